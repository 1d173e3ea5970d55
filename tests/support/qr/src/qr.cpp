/*
 * Flattens a picture into 8-bit grey levels and has the ZBar library look for QR codes in them,
 * returning the decoded texts. An empty picture, a failed scan and a picture without codes all
 * give an empty list.
 */
#include "tc/test/qr.hpp"

#include <zbar.h>

#include <cstdint>
#include <memory>

namespace tc::test {

using namespace zbar;

std::vector<std::string> read_qr_codes(const tc::ui::Image& image) {
  std::vector<std::string> texts;
  if (image.empty()) return texts;
  // Grey levels, transparency counted as white paper.
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const tc::ui::Color c = image.pixel(x, y);
      const int level = (c.r * 299 + c.g * 587 + c.b * 114) / 1000;
      // Blends over white: black at alpha 128 gives 255 * 127 / 255 = 127, and alpha 0 gives 255
      // whatever the colour.
      grey[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>((level * c.a + 255 * (255 - c.a)) / 255);
    }
  const std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
      zbar_image_scanner_create(), zbar_image_scanner_destroy);
  // Every symbology goes off before QR comes on, so other bar codes add no texts.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  const std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> frame(zbar_image_create(), zbar_image_destroy);
  zbar_image_set_format(frame.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(frame.get(), static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
  // The null handler leaves the pixels owned by `grey`, which must outlive the scan.
  zbar_image_set_data(frame.get(), grey.data(), grey.size(), nullptr);
  if (zbar_scan_image(scanner.get(), frame.get()) <= 0) return texts;
  for (const zbar_symbol_t* symbol = zbar_image_first_symbol(frame.get()); symbol; symbol = zbar_symbol_next(symbol))
    texts.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  return texts;
}

}  // namespace tc::test
