/*
 * Finds the small icon shown beside a page's address and keeps it for later visits, in memory and
 * in the profile folder. When a load begins, or the address moves to another site, the stored icon
 * for that address is put up at once. When the load ends, a script run in the page draws its icon
 * links, and its answer either replaces the icon or sends the work on to the web view's own
 * favicon. New pixels are stored under both the page and its site. favicon_generation ties these
 * steps together: it moves on with each new load or request, so a late answer is dropped.
 */
#include "tc/page_icons.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "tc/browser.hpp"
#include "tc/text.hpp"
#include "tc/toolbar_glyphs.hpp"
#include "tc/ui.hpp"

namespace tc {

// Keyed by the icon file's path. An entry whose present is false records a file that gave no icon.
// The map has no lock, so its users must share one thread.
std::map<std::string, CachedPageIcon>& page_icon_cache() {
  static std::map<std::string, CachedPageIcon> cache;
  return cache;
}

// The returned reference lasts until the map is next cleared, so copy from it before caching
// another icon.
CachedPageIcon& cache_page_icon(const std::string& file, CachedPageIcon icon) {
  auto& cache = page_icon_cache();
  // A full cache is emptied whole rather than trimmed; replacing an entry it already holds clears
  // nothing.
  if (cache.size() >= max_cached_page_icons && cache.find(file) == cache.end()) cache.clear();
  return cache[file] = std::move(icon);
}

std::vector<std::string> page_icon_keys(const std::string& url) {
  const auto separator = url.find("://");
  if (url.size() <= 2 || separator == std::string::npos) return {};
  const std::string scheme = ascii_lowercase(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") return {};
  const auto end = std::min(url.find_first_of("/?#", separator + 3), url.size());
  const std::string origin = ascii_lowercase(url.substr(0, end));
  std::string path = "/";
  if (end < url.size() && url[end] == '/') path = url.substr(end, url.find_first_of("?#", end) - end);
  return {origin + path, origin};
}

// The key is hashed with 64-bit FNV-1a, whose result is the same in every run. Changing the steps
// or constants would leave the icons already on disk unfound.
std::filesystem::path page_icon_path(const std::filesystem::path& profile_folder, const std::string& key) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : key) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64 ".bgra", hash);
  return profile_folder / page_icons_folder / name;
}

// The file holds the side length in four bytes, lowest first, then side * side * 4 bytes of
// pixels. A missing, short or out-of-range file gives an icon that is not present.
CachedPageIcon read_page_icon_file(const std::filesystem::path& file) {
  CachedPageIcon icon;
  std::ifstream in(file, std::ios::binary);
  unsigned char head[4];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return icon;
  const auto side = static_cast<std::int32_t>(static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                                              static_cast<std::uint32_t>(head[2]) << 16 |
                                              static_cast<std::uint32_t>(head[3]) << 24);
  // Checked before the allocation, so a damaged header cannot ask for a huge buffer. A top byte of
  // 0x80 or more makes the side negative and fails here too.
  if (side < 1 || side > max_page_icon_size) return icon;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4);
  if (!in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()))) return icon;
  icon.pixels = std::move(pixels);
  icon.size = side;
  icon.present = true;
  return icon;
}

// The folder must exist already. Pixels go to a temporary file that is renamed over the real one,
// so a write that fails midway leaves the earlier icon whole.
bool write_page_icon_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& pixels, int size) {
  if (size < 1 || size > max_page_icon_size ||
      pixels.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4)
    return false;
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    // The block closes the stream before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    const auto side = static_cast<std::uint32_t>(size);
    const unsigned char head[4] = {static_cast<unsigned char>(side), static_cast<unsigned char>(side >> 8),
                                   static_cast<unsigned char>(side >> 16), static_cast<unsigned char>(side >> 24)};
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    // Pushes buffered bytes out now, so that a full disk shows in the check that follows.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

// Builds an expression, not a statement; the caller puts "return" before it. It yields a flat RGBA
// array, "fallback" when links exist but none could be drawn, or null. For size 16, a 16 pixel
// link scores 9984, a 32 pixel one 9968 and an 8 pixel one 8: the smallest that is large enough
// wins, after scalable ones. Images are requested with CORS because a canvas tainted by another
// origin refuses to give its pixels.
std::string favicon_script(int size) {
  // The page's icon links, best first; each loaded as an image and drawn at
  // the wanted size. "fallback" asks for the engine's own favicon.
  static constexpr char rest[] = R"JS(;
        if (!/^https?:$/.test(location.protocol)) return null;
        const links = Array.from(document.querySelectorAll('link[rel]'))
            .filter(link => /(^|\s)(icon|apple-touch-icon|apple-touch-icon-precomposed)(\s|$)/i.test(link.rel));
        const score = link => {
            if (link.type === 'image/svg+xml' || /\.svg(?:[?#]|$)/i.test(link.href) || link.sizes.contains('any')) return 100000;
            const sizes = Array.from(link.sizes).map(value => parseInt(value, 10)).filter(Number.isFinite);
            const width = Math.max(0, ...sizes);
            return width >= size ? 10000 - width : width;
        };
        links.sort((a, b) => score(b) - score(a));
        const urls = [...new Set(links.map(link => link.href))];
        if (!urls.length) urls.push(new URL('/favicon.ico', location.href).href);
        for (const url of urls.slice(0, 4)) {
            try {
                const image = new Image(size, size);
                image.crossOrigin = 'anonymous';
                await new Promise((resolve, reject) => {
                    const timer = setTimeout(() => { image.src = ''; reject(new Error('timeout')); }, 3000);
                    image.onload = () => { clearTimeout(timer); resolve(); };
                    image.onerror = () => { clearTimeout(timer); reject(new Error('image')); };
                    image.src = url;
                });
                const canvas = document.createElement('canvas');
                canvas.width = canvas.height = size;
                const context = canvas.getContext('2d');
                context.drawImage(image, 0, 0, size, size);
                return Array.from(context.getImageData(0, 0, size, size).data);
            } catch (_) { }
        }
        return links.length ? "fallback" : null;
    })())JS";
  // The fixed text begins with the semicolon that ends this declaration.
  return "(async () => {\n        const size = " + std::to_string(size) + rest;
}

// The size must be the one the script was given, as the array's length is checked against it: 16
// needs exactly 1024 numbers.
FaviconAnswer read_favicon_answer(const web::ScriptResult& result, int size) {
  FaviconAnswer answer;
  if (!result.ok || size < 1 || size > max_page_icon_size) return answer;
  try {
    const auto value = nlohmann::json::parse(result.json.empty() ? std::string("null") : result.json);
    if (value.is_string() && value.get<std::string>() == "fallback") {
      answer.kind = FaviconAnswer::Kind::Fallback;
      return answer;
    }
    const std::size_t count = static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
    if (!value.is_array() || value.size() != count) return answer;
    std::vector<std::uint8_t> bgra(count);
    for (std::size_t i = 0; i < count; i += 4) {
      std::uint8_t rgba[4];
      for (std::size_t c = 0; c < 4; ++c) {
        const auto& number = value[i + c];
        if (!number.is_number()) return answer;
        // Clamped first, because converting an out-of-range double to a byte is undefined.
        rgba[c] = static_cast<std::uint8_t>(std::clamp(number.get<double>(), 0.0, 255.0));
      }
      // The canvas gives red first, the stored form blue first: 10, 20, 30, 255 becomes 30, 20,
      // 10, 255.
      bgra[i] = rgba[2];
      bgra[i + 1] = rgba[1];
      bgra[i + 2] = rgba[0];
      bgra[i + 3] = rgba[3];
    }
    answer.kind = FaviconAnswer::Kind::Icon;
    answer.bgra = std::move(bgra);
  } catch (const std::exception&) {
    answer.kind = FaviconAnswer::Kind::None;
  }
  return answer;
}

// ---------------------------------------------------------------- the page's icon

namespace {

// The clamp keeps the size within what the answer reader and the icon files accept.
int favicon_pixels(const ui::View* window) {
  const int dpi = window && window->host() ? window->host()->dpi() : 96;
  return std::clamp(ui::scale(16, dpi), 1, max_page_icon_size);
}

}  // namespace

void Browser::refresh_favicon() {
  // The page left still shows its own icon: asked now, it would give that.
  if (!webview || !holds_addressed_document()) return;
  // Makes answers to earlier requests stale.
  const unsigned request = ++favicon_generation;
  // Address and size are captured now, since both may differ by the time the script answers.
  const std::string url = address;
  const int size = favicon_pixels(window);
  std::weak_ptr<Browser> weak = weak_from_this();
  const auto changed = [](Browser& page) {
    if (page.window) page.window->invalidate(page.address_rect);
    if (page.on_state_changed) page.on_state_changed();
  };
  try {
    webview->call_async_function("return " + favicon_script(size) + ";", {},
                                 [weak, request, url, size, changed](const web::ScriptResult& result) {
                                   auto page = weak.lock();
                                   if (!page || !page->window || request != page->favicon_generation) return;
                                   FaviconAnswer answer = read_favicon_answer(result, size);
                                   if (answer.kind == FaviconAnswer::Kind::Fallback) {
                                     page->fallback_favicon(request, url);
                                     return;
                                   }
                                   page->favicon = std::move(answer.bgra);
                                   // An answer without pixels takes down the icon on show, but the
                                   // stored one stays for the next load.
                                   page->favicon_size = page->favicon.empty() ? 0 : size;
                                   if (!page->favicon.empty()) page->store_favicon(url);
                                   changed(*page);
                                 });
  } catch (const std::exception&) {
    favicon.clear();
    favicon_size = 0;
    changed(*this);
  }
}

// Runs under the number of the request that led here, without taking a new one.
void Browser::fallback_favicon(unsigned request_generation, const std::string& url) {
  if (!webview || !window || request_generation != favicon_generation) return;
  const int size = favicon_pixels(window);
  favicon.clear();
  favicon_size = 0;
  const auto icon = webview->favicon(size);
  // An icon of any other size is refused, leaving the page with none.
  if (icon && icon->width == size && icon->height == size &&
      icon->bgra.size() == static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) {
    favicon = icon->bgra;
    favicon_size = size;
    store_favicon(url);
  }
  window->invalidate(address_rect);
  if (on_state_changed) on_state_changed();
}

// The page's own icon is preferred, then its site's. Callers advance favicon_generation first, so
// an answer for the page left cannot overwrite this one.
void Browser::load_cached_favicon(const std::string& url) {
  favicon.clear();
  favicon_size = 0;
  if (profile_folder.empty()) return;
  auto& cache = page_icon_cache();
  for (const std::string& key : page_icon_keys(url)) {
    const std::string file = page_icon_path(profile_folder, key).string();
    auto found = cache.find(file);
    // Misses are cached too, sparing a disk read on each later load.
    const CachedPageIcon& icon = found != cache.end() ? found->second : cache_page_icon(file, read_page_icon_file(file));
    if (icon.present) {
      favicon = icon.pixels;
      favicon_size = icon.size;
      return;
    }
  }
}

// The site's key takes the icon stored last, which pages of that site not seen before then borrow.
void Browser::store_favicon(const std::string& url) {
  if (profile_folder.empty() || favicon.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(profile_folder / page_icons_folder, ignored);
  for (const std::string& key : page_icon_keys(url)) {
    const std::filesystem::path file = page_icon_path(profile_folder, key);
    // Memory is updated whether or not the file can be written, and this replaces a recorded miss.
    cache_page_icon(file.string(), CachedPageIcon{favicon, favicon_size, true});
    (void)write_page_icon_file(file, favicon, favicon_size);
  }
  learn_endpoint_icon(url);
}

}  // namespace tc
