// Page icons: the icon of the web page a page shows, found by a script in
// the page (its icon links, drawn at the toolbar's size) or the engine's
// own favicon, kept in a process-wide memory cache and in small files in the
// session's profile folder, so that a page seen before shows its icon at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tc/web/web_view.hpp"

namespace tc {

inline constexpr int max_page_icon_size = 128;
inline constexpr char page_icons_folder[] = "PageIcons";

struct CachedPageIcon {
  std::vector<std::uint8_t> pixels;  // BGRA, straight alpha, size x size
  int size = 0;
  bool present = false;  // false: the file was missing or invalid
};

// By full file path, so that the pages of every session share it safely.
// UI thread only.
std::map<std::string, CachedPageIcon>& page_icon_cache();
// The cache holds what the pages seen lately need, not every page ever
// visited (a long session of an app with many paths would grow without end):
// it starts again from the files when it is full.
inline constexpr std::size_t max_cached_page_icons = 256;
CachedPageIcon& cache_page_icon(const std::string& file, CachedPageIcon icon);

// The exact page key, then the origin key, of an http or https URL; none
// for any other URL.
std::vector<std::string> page_icon_keys(const std::string& url);
// profile folder / "PageIcons" / the key's 64-bit FNV-1a hash as "%016llx.bgra".
std::filesystem::path page_icon_path(const std::filesystem::path& profile_folder, const std::string& key);

// An icon file: the side length (32-bit little endian, 1 to 128), then the
// pixels; anything else or anything shorter reads as absent.
CachedPageIcon read_page_icon_file(const std::filesystem::path& file);
// Writes a temporary file beside it and renames it over the file; false
// when that failed (the previous file stays).
bool write_page_icon_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& pixels, int size);

// The page script that resolves to the icon as size x size x 4 RGBA
// numbers, to "fallback" (the page's icon links all failed), or to null.
std::string favicon_script(int size);

struct FaviconAnswer {
  enum class Kind { None, Fallback, Icon };
  Kind kind = Kind::None;
  std::vector<std::uint8_t> bgra;  // of an icon
};
// Reads the script's result: exactly 4 x size x size numbers make an icon.
FaviconAnswer read_favicon_answer(const web::ScriptResult& result, int size);

}  // namespace tc
