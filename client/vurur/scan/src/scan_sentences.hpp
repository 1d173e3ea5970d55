// The sentences a scan ends with; the camera source and the scan share them.
#pragma once

namespace tc::scan_sentences {

// The tests expect this when the device folder holds nothing that can capture; a node that exists
// but may not be opened gives kAccessDenied instead.
inline constexpr const char* kNoCamera =
    "No camera barcode scanner is available. Connect a camera, or paste the sharing link instead.";
inline constexpr const char* kInUse =
    "The camera is in use. Close the other camera app and try again, or paste the sharing link.";
// No picture came within the no_response limit; pictures that come but show no code end with
// kNoCode instead.
inline constexpr const char* kNoResponse = "The camera scanner did not respond. Try again, or paste the sharing link.";
inline constexpr const char* kNoPreview = "This camera does not provide a video preview. Paste the sharing link instead.";
inline constexpr const char* kPreviewFailed = "Could not start the camera preview. Paste the sharing link instead.";
// Also used when the byte count differs from width * height * 4, such as 15 bytes for a 2 x 2
// picture.
inline constexpr const char* kBadDimensions = "The camera preview dimensions are unsupported.";
inline constexpr const char* kNoCode = "No QR code was scanned. Try again, or paste the sharing link.";
inline constexpr const char* kClosed =
    "The camera scanner was closed. Try scanning again, or paste the sharing link.";
inline constexpr const char* kReadError = "The camera could not read the QR code. Try again, or paste the sharing link.";
// Given for an empty payload or one over 8192 bytes; other UTF-8 text passes check_payload even
// when it is no link.
inline constexpr const char* kNotALink = "This QR code does not contain a valid Tovel Cove link.";
inline constexpr const char* kNotUtf8 = "This QR code does not contain a valid UTF-8 link.";
inline constexpr const char* kAccessDenied =
    "Camera access is unavailable. Make sure your account may use the camera (the video group), or paste the "
    "sharing link.";
// Followed by the system's message, then kStartFailedEnd.
inline constexpr const char* kStartFailed = "Could not start the camera scanner. ";
// The leading space separates it from the system's message.
inline constexpr const char* kStartFailedEnd = " You can paste the sharing link instead.";

}  // namespace tc::scan_sentences
