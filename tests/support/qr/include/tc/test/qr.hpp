// Reads the QR codes a picture shows, as a phone's scanner would.
#pragma once

#include <string>
#include <vector>

#include "tc/ui/image.hpp"

namespace tc::test {

// The texts of the QR codes found in the image (its pixels are taken as grey
// levels over white), in the scanner's order.
std::vector<std::string> read_qr_codes(const tc::ui::Image& image);

}  // namespace tc::test
