#pragma once
// An update's download: a fresh private folder in the user's cache, the
// file written there over HTTPS within the announced size, and its Ed25519
// signature checked over the very bytes that were written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tc/platform/https_get.hpp"
#include "tc/platform/update_feed.hpp"

namespace tc::platform::update {

// The most any update may weigh, whatever its feed says.
inline constexpr std::uint64_t max_update_bytes = 512ull << 20;

// "${XDG_CACHE_HOME:-~/.cache}/Tovel Cove/updates": the parent of every
// download's own folder.
std::filesystem::path staging_root();

// Why a download was refused: a complete sentence for the dialog.
class DownloadFailure : public std::runtime_error {
 public:
  explicit DownloadFailure(const std::string& message, bool cancelled = false)
      : std::runtime_error(message), cancelled_(cancelled) {}
  bool cancelled() const noexcept { return cancelled_; }

 private:
  bool cancelled_;
};

// A verified download, with its detached signature (the feed's base64 text)
// beside it as "<file>.sig". The file stays open (and so unchanged by us)
// until this goes away; then the file and its folder are removed.
class StagedUpdate {
 public:
  StagedUpdate(int fd, std::filesystem::path folder, std::filesystem::path file)
      : fd_(fd), folder_(std::move(folder)), file_(std::move(file)) {}
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;
  ~StagedUpdate();
  const std::filesystem::path& file() const noexcept { return file_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

struct DownloadRequest {
  FeedItem item;
  PublicKey key{};
  // The running version: the signed package must name a newer one.
  std::string current_version;
  std::string ca_file;
  std::filesystem::path staging_root;
  // Bytes so far and the announced length; called on the downloading thread.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
};

// Throws DownloadFailure (cancelled() when `cancel` ended it); nothing is
// left behind in the staging root then.
std::unique_ptr<StagedUpdate> download_update(const DownloadRequest& request, HttpsCancel* cancel);

}  // namespace tc::platform::update
