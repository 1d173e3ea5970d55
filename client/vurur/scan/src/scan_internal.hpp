// Pieces of the scan that tests reach directly.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tc/barcode_scan.hpp"

namespace tc::scan_internal {

// What a decoded payload gives: its text, or (error set) the sentence that
// refuses it.
struct Outcome {
  std::string code;
  std::string error;
};
Outcome check_payload(std::string payload);

// The first capture device among the entries "video<N>" of the folder, in
// the order of N.
std::unique_ptr<FrameSource> make_camera_source(const std::filesystem::path& folder);

}  // namespace tc::scan_internal
