/*
 * Turns PNG and SVG bytes into pixel images, writes images back out as PNG, and lays text out as a
 * QR module grid. Pixels are four bytes each in the order blue, green, red, alpha, with an alpha
 * mode saying whether the colours are already multiplied by alpha. Decoded PNGs come out straight,
 * while encoding converts a copy to premultiplied first because cairo works on that form. Failures
 * of the libraries are reported as std::runtime_error with a short text for the user.
 */
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>

#include <qrcodegen.hpp>

#include <cstring>
#include <stdexcept>

#include "tc/ui/canvas.hpp"
#include "tc/ui/image.hpp"

namespace tc::ui {
namespace {

constexpr char unreadable[] = "Could not read the image.";

// Closes and releases the loader on every way out of decode_png, throws included. A loader has to
// be closed before its last reference goes; closing one that is already closed does nothing.
struct LoaderGuard {
  GdkPixbufLoader* loader;
  ~LoaderGuard() {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
};

// Shared between decode_png and the size callback: the wanted size goes in, the verdict on the
// declared size comes back.
struct SizeRequest {
  int width;
  int height;
  bool too_large = false;
};

// Runs while the loader parses, once the header has given the size but before pixels are decoded.
// The limit applies to the size the PNG declares.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* request = static_cast<SizeRequest*>(data);
  if (width <= 0 || height <= 0 || width > max_image_side || height > max_image_side) {
    // A zero size makes the loader stop before it allocates the picture.
    request->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  // Both sides must be positive to scale; with either at zero or below, the picture keeps its own
  // size. The aspect ratio is not kept here.
  if (request->width > 0 && request->height > 0) {
    gdk_pixbuf_loader_set_size(loader, request->width, request->height);
  }
}

// Copies the pixels into an Image of its own, so the pixbuf may be released afterwards. Anything
// but 8 bits per sample with at least three channels is refused.
Image from_pixbuf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3 || width <= 0 || height <= 0) {
    throw std::runtime_error(unreadable);
  }
  const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
  Image image = Image::blank(width, height, AlphaMode::Straight);
  for (int y = 0; y < height; ++y) {
    // Rows are found by the rowstride, which may include padding beyond width * channels.
    const guint8* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * image.stride();
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      // GdkPixbuf stores red first, Image blue first: an opaque red pixel 255, 0, 0 becomes 0, 0,
      // 255, 255.
      out[4 * x + 0] = p[2];
      out[4 * x + 1] = p[1];
      out[4 * x + 2] = p[0];
      out[4 * x + 3] = has_alpha ? p[3] : 255;
    }
  }
  return image;
}

// The PNG stream may arrive in several chunks, so each is added at the end.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Negative sides count as zero. The sides are set before stride() is asked for, and the zero fill
// makes every pixel transparent.
Image Image::blank(int width, int height, AlphaMode alpha) {
  Image image;
  image.width = std::max(0, width);
  image.height = std::max(0, height);
  image.alpha = alpha;
  image.pixels.assign(image.stride() * static_cast<std::size_t>(image.height), 0);
  return image;
}

// Gives the colour in straight form whatever the alpha mode; a point outside the image reads as
// transparent black.
Color Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0, 0};
  const std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
  Color c{p[2], p[1], p[0], p[3]};
  // Undoes the multiplication with rounding: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128
  // = 128. Alpha 0 would divide by zero, and 255 changes nothing.
  if (alpha == AlphaMode::Premultiplied && c.a != 0 && c.a != 255) {
    const auto unmultiply = [&](std::uint8_t v) {
      return static_cast<std::uint8_t>(std::min(255, (v * 255 + c.a / 2) / c.a));
    };
    c = {unmultiply(c.r), unmultiply(c.g), unmultiply(c.b), c.a};
  }
  return c;
}

// Works on its own copy. The division by 255 loses precision: 200 at alpha 128 becomes 100, and
// to_straight turns that into 199, so repeated conversions are not lossless.
Image to_premultiplied(Image image) {
  if (image.alpha == AlphaMode::Premultiplied) return image;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const unsigned a = image.pixels[i + 3];
    for (std::size_t k = 0; k < 3; ++k) image.pixels[i + k] = static_cast<std::uint8_t>((image.pixels[i + k] * a + 127) / 255);
  }
  image.alpha = AlphaMode::Premultiplied;
  return image;
}

Image to_straight(Image image) {
  if (image.alpha == AlphaMode::Straight) return image;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const unsigned a = image.pixels[i + 3];
    // Fully transparent pixels keep their colour bytes, since there is no alpha to divide by.
    if (a == 0 || a == 255) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      image.pixels[i + k] = static_cast<std::uint8_t>(std::min(255u, (image.pixels[i + k] * 255 + a / 2) / a));
    }
  }
  image.alpha = AlphaMode::Straight;
  return image;
}

// A positive width and height ask for that exact size; otherwise the PNG's own size is used.
Image decode_png(std::span<const std::uint8_t> bytes, int width, int height) {
  if (bytes.empty()) throw std::runtime_error(unreadable);
  // Only the PNG loader: the other loaders of gdk-pixbuf never see these bytes.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) throw std::runtime_error(unreadable);
  LoaderGuard guard{loader};
  SizeRequest request{width, height};
  // Connected before the first write, because the signal fires while the bytes are parsed.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &request);
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
  if (!written || request.too_large) throw std::runtime_error(unreadable);
  if (!gdk_pixbuf_loader_close(loader, nullptr)) throw std::runtime_error(unreadable);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf || request.too_large) throw std::runtime_error(unreadable);
  // The loader owns the pixbuf, so it is copied here, before the guard lets the loader go.
  return from_pixbuf(pixbuf);
}

std::vector<std::uint8_t> encode_png(const Image& image) {
  if (image.empty() || image.pixels.size() < image.stride() * static_cast<std::size_t>(image.height)) {
    throw std::runtime_error("Could not encode the image.");
  }
  // The surface draws on these bytes without copying them, so this image has to outlive it.
  Image premultiplied = to_premultiplied(image);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      premultiplied.pixels.data(), CAIRO_FORMAT_ARGB32, premultiplied.width, premultiplied.height,
      static_cast<int>(premultiplied.stride()));
  std::vector<std::uint8_t> out;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_bytes, &out);
  // Released before the status is looked at, so that the throw below leaks nothing.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("Could not encode the image.");
  return out;
}

// Draws the document into a canvas of exactly the given size; unlike in decode_png, both sides are
// required.
Image render_svg(std::span<const std::uint8_t> bytes, int width, int height) {
  if (bytes.empty() || width <= 0 || height <= 0 || width > max_image_side || height > max_image_side) {
    throw std::runtime_error(unreadable);
  }
  // Without a base file the document can reference nothing outside itself.
  RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), nullptr);
  if (!handle) throw std::runtime_error(unreadable);
  ImageCanvas target(width, height);
  auto* cairo = dynamic_cast<CairoCanvas*>(&target.canvas());
  const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  const bool rendered = cairo && rsvg_handle_render_document(handle, cairo->context(), &viewport, nullptr);
  g_object_unref(handle);
  if (!rendered) throw std::runtime_error(unreadable);
  return target.image();
}

// The text ends at its first NUL, as encodeText takes a C string. The modules are stored row by
// row: at size 21, x = 3, y = 2 is entry 2 * 21 + 3 = 45.
QrCode make_qr_code(std::string_view text) {
  try {
    // Text mode: the encoder picks numeric, alphanumeric or byte segments.
    const std::string data(text.substr(0, text.find('\0')));
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(data.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    QrCode result;
    result.size = code.getSize();
    result.modules.resize(static_cast<std::size_t>(result.size) * static_cast<std::size_t>(result.size));
    for (int y = 0; y < result.size; ++y) {
      for (int x = 0; x < result.size; ++x) {
        result.modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(result.size) +
                       static_cast<std::size_t>(x)] = code.getModule(x, y);
      }
    }
    return result;
  } catch (const qrcodegen::data_too_long&) {
    throw std::runtime_error("The text is too long for a QR code.");
  }
}

}  // namespace tc::ui
