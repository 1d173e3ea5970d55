// Copies of the files a person chose for a page: made by the broker, with
// the person's rights, into the session's uploads folder, where the window
// and its page processes may read them and nothing else of the person's.
// The session's folder is the window's, so everything below it is reached
// by descriptor and no link is followed there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tc {

// Limits of one choice.
inline constexpr std::size_t max_upload_paths = 150;      // files or folders chosen at once
inline constexpr std::size_t max_upload_entries = 10000;  // files and folders copied in all
inline constexpr int max_upload_depth = 64;
// Kept free on the session's file system, beside the copies.
inline constexpr std::uint64_t upload_free_margin = 64ull << 20;

// Whether `name` may name a session's uploads folder or an upload: one plain
// component of letters, digits, braces, dots, dashes and underscores (no
// leading dot), at most 64 bytes.
bool is_upload_name(const std::string& name) noexcept;

// Copies the chosen paths into the new folder `upload` below `parent` (an
// open folder; `upload` must not exist yet), read-only, their times kept:
// each into a folder of its own numbered from 1 ("1/report.pdf",
// "2/photos/2024/a.jpg"; two chosen of one name keep theirs), a folder's
// hidden entries, links and special files left out as a page would not get
// them. Returns the paths of what was chosen, relative to `upload`. On failure nothing is left. Throws
// "Choose at most 150 files at once, or a folder that holds them.", "The
// folder holds too many files to hand to a page (at most 10,000).", "There is
// not enough free space to hand these files to the page.", "A chosen file's
// name is not UTF-8 text: rename it to hand it to the page.", "Could not
// read <name>." and "Could not hand the files to the page."
std::vector<std::string> copy_for_upload(int parent, const std::string& upload,
                                         const std::vector<std::filesystem::path>& chosen, bool folders);

// Removes `name` below the open folder `parent` with everything it holds,
// never following a link. Missing is no failure; returns false when
// something could not be removed.
bool remove_tree_at(int parent, const std::string& name) noexcept;

}  // namespace tc
