// Images: pixels in memory, PNG and SVG decoding, PNG encoding and QR codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tc/ui/geometry.hpp"

namespace tc::ui {

enum class AlphaMode { Straight, Premultiplied };

// A top-down image of 4 bytes per pixel in the order blue, green, red, alpha,
// rows packed without padding.
struct Image {
  int width = 0;
  int height = 0;
  AlphaMode alpha = AlphaMode::Straight;
  std::vector<std::uint8_t> pixels;

  static Image blank(int width, int height, AlphaMode alpha = AlphaMode::Straight);
  bool empty() const noexcept { return width <= 0 || height <= 0; }
  std::size_t stride() const noexcept { return static_cast<std::size_t>(width) * 4; }
  // The pixel with straight alpha, whatever the image's own mode.
  Color pixel(int x, int y) const;
};

Image to_premultiplied(Image image);
Image to_straight(Image image);

// The largest image the decoders accept, on each side; bigger pictures are
// refused before any pixel memory is allocated.
inline constexpr int max_image_side = 4096;

// Decodes PNG bytes (nothing but PNG is tried). With a width and height
// above 0 the picture is scaled to that size. Throws "Could not read the image.".
Image decode_png(std::span<const std::uint8_t> bytes, int width = 0, int height = 0);
// Encodes as PNG with alpha. Throws "Could not encode the image.".
std::vector<std::uint8_t> encode_png(const Image& image);
// Renders an SVG document into width x height pixels (premultiplied); the
// document cannot reach any file or network resource. Throws "Could not read the image.".
Image render_svg(std::span<const std::uint8_t> bytes, int width, int height);

// A QR code of text (text mode, error correction level medium).
struct QrCode {
  int size = 0;
  std::vector<bool> modules;  // row by row, true for a dark module
  bool dark(int x, int y) const noexcept {
    return x >= 0 && y >= 0 && x < size && y < size &&
           modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                   static_cast<std::size_t>(x)];
  }
};
// Throws "The text is too long for a QR code.".
QrCode make_qr_code(std::string_view text);

}  // namespace tc::ui
