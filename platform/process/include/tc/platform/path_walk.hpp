// Reaching files without being steered by another account.
//
// A program that runs with more rights than the accounts around it (root,
// whose window runs as an account of its own; any user, beside /tmp) must
// not let a name another account made decide what it opens, makes, changes
// or removes. Every walk here goes one component at a time, each opened
// through its folder's descriptor without following a link, and so never
// leaves the folders it was pinned to. Links are followed only where no
// account but root and the caller's own could have made or could change
// them: in a folder only those accounts own and may write (/lib -> usr/lib,
// a link in the user's own home), or in a sticky folder when one of them
// owns the link.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tc/unique_fd.hpp"

namespace tc::platform {

// Opens the absolute `path`, walking it from "/" as above. With `make`,
// missing folders are made on the way, as `mkdir -p` makes them (mode 0777
// less the file creation mask; the caller gives the last one away or
// changes its mode by descriptor). `flags` apply to the last
// component (O_PATH, O_RDONLY | O_DIRECTORY…), with O_CLOEXEC; with
// O_NOFOLLOW the last component may not be a link at all. An invalid descriptor with errno set on failure: ELOOP for a
// link another account could have made (or more than 40 links), EINVAL for
// a relative path, else as openat and mkdirat set it.
UniqueFd open_walking(const std::filesystem::path& path, int flags, bool make = false);

// Opens `relative` below the folder `base` in the same way; no link at all
// is followed (below a folder of ours there are none).
UniqueFd open_below(int base, const std::filesystem::path& relative, int flags, bool make = false);

// Where open_walking(path, O_PATH) leads, as a path of no links at all, and
// what it found there (device and inode). False with errno set as
// open_walking sets it.
struct WalkedPath {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
bool resolve_walking(const std::filesystem::path& path, WalkedPath& out);

// Opens a path of no links (as resolve_walking gives) one component at a
// time, following none: O_PATH, -1 with errno set where a component is
// missing (ENOENT, ENOTDIR) or a link (ELOOP). Async-signal-safe (for a
// child between fork and execve); paths longer than PATH_MAX fail with
// ENAMETOOLONG.
int open_without_links(const char* path) noexcept;

// Removes the entry `name` of the folder `parent`, and when it is a folder
// everything below it, each through its folder's descriptor: a link is
// removed, never followed, and a folder swapped for a link meanwhile is not
// entered. False with errno set when something stayed (ENOENT counts as
// removed).
bool remove_below(int parent, const std::string& name) noexcept;

// remove_below for the last component of `path`, its folder reached by
// open_walking. True when nothing is there any more.
bool remove_walking(const std::filesystem::path& path) noexcept;

}  // namespace tc::platform
