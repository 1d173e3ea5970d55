// The view of a sandbox that runs as another account than root, its caller.
//
// bubblewrap builds the sandbox's mount view as the account it runs as, so it
// could not reach a granted folder below one only root may enter (root's
// home, a private temporary folder). So root prepares a view first, in a
// mount namespace of the child's own: a bind of every path the sandbox gets,
// each at a place of that view the account can enter. bubblewrap then binds
// from there. The binds change no file's owner or mode: what the account may
// do with a file is still what they allow it.
//
// Root follows no link another account could have made or could change on
// the way to a path it binds (a name in /tmp/.X11-unix, say): each path is
// walked here as path_walk.hpp walks, and the child binds what that walk
// found, or nothing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "tc/platform/path_walk.hpp"
#include "tc/platform/process.hpp"

namespace tc::platform::detail {

class AccountView {
 public:
  // Where the sandbox's launcher finds the path in the view; the same path
  // is put there once. Throws SpawnError (confine, ELOOP) for a path that
  // passes a link another account could have made.
  const std::string& stage(const std::filesystem::path& path);

  // In the forked child, which must still have root's rights: makes the view
  // and then becomes the account. A staged path that does not exist is left
  // out (so the launcher's optional binds skip it, as they would the path);
  // one that is no longer what the walk found fails.
  // False with errno set when the view or the account cannot be had; the
  // child must not go on then. Async-signal-safe.
  bool enter(const Account& account) noexcept;

 private:
  // Each path as walked: no link in it, and what was found there (an empty
  // path for one that did not exist).
  std::vector<WalkedPath> sources_;
  std::vector<std::string> staged_;
  std::vector<int> opened_;  // sized here, filled in the child
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tc::platform::detail
