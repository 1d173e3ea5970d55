// Downloads of a page. The sandboxed browser cannot write where the user
// keeps files: a document response that is an attachment is saved by the
// web view into a staging file that the broker names (DownloadBegin), and
// the broker moves it to the place the user chose (DownloadDone) or forgets
// it (DownloadFailed). Each session keeps a short history of its downloads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tc/web/web_view.hpp"

namespace tc {

// One download of a session as its history shows it.
struct DownloadStatus {
  std::string name;   // the suggested file name
  std::string state;  // download_saving, download_saved or the failure
};
using DownloadHistory = std::vector<std::shared_ptr<DownloadStatus>>;

inline constexpr std::size_t max_download_history = 100;
// The history text ends with the entry that brings it to this many bytes.
inline constexpr std::size_t download_history_text_limit = 12001;

inline constexpr char download_saving[] = "Saving…";
inline constexpr char download_saved[] = "Saved";
inline constexpr char download_default_name[] = "download";
inline constexpr char download_cancelled[] = "Download cancelled.";
inline constexpr char download_started_status[] = "Saving download…";
inline constexpr char download_saved_status[] = "Download saved.";
inline constexpr char no_downloads_text[] = "No downloads in this window yet.";
inline constexpr char downloads_caption[] = "Downloads — Tovel Cove";
inline constexpr char staging_file_failed[] = "Could not create the sandbox download.";
inline constexpr char download_interrupted[] = "The download was interrupted.";
inline constexpr char download_flush_failed[] = "Could not finish the download.";
inline constexpr char download_event_invalid[] = "Invalid browser download event.";

// A document response's download verdict from its headers (later headers of
// a name replace earlier ones): an attachment disposition or an
// application/octet-stream type, in any letter case.
bool is_download_response(const web::Headers& headers);
// The file name a Content-Disposition value suggests: the percent-decoded
// filename*=UTF-8'' value, else the filename= value (quoted, or up to the
// first ";"), else "download". Throws the decoding errors of a bad escape.
std::string download_file_name(std::string_view disposition);
// The file name of a URL's last path segment, percent-decoded; "download"
// when that is empty, not a plain name or not decodable.
std::string url_file_name(const std::string& url);
// The value of the last header of that name (compared without case).
std::string last_header(const web::Headers& headers, std::string_view name);

// Appends a download to a session's history, dropping the oldest beyond 100.
void add_download(DownloadHistory& history, std::shared_ptr<DownloadStatus> status);
// The history as the Downloads box lists it: newest first, each entry its
// name and state, cut after the entry that reaches 12001 bytes.
std::string download_history_text(const DownloadHistory& history);

}  // namespace tc
