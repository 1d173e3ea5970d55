// A new SSH key for this PC, made by the pairing worker in a folder of its
// own under the settings folder's "Keys".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tc {

struct GeneratedKey {
  std::filesystem::path directory;  // <settings folder>/Keys/<identifier>
  std::string public_key;           // the public key line
  bool kept = false;                // set once a saved server uses the key

  GeneratedKey() = default;
  GeneratedKey(const GeneratedKey&) = delete;
  GeneratedKey& operator=(const GeneratedKey&) = delete;
  // Removes the folder with everything in it unless the key is kept.
  ~GeneratedKey();
};

// The private key file of a key folder.
std::filesystem::path key_file_path(const std::filesystem::path& directory);

// Who makes the key and how long it may take; tests put a stand-in here.
struct KeyWorker {
  std::filesystem::path program;  // empty: tovel-cove-pairing beside this program
  std::chrono::milliseconds limit{15000};
};

// Starts the pairing worker on a new key folder and waits for its answer;
// blocks up to the limit and 5 s more: never on the UI thread. Throws a
// user-facing sentence ("Key generation timed out. Please try again.", the
// worker's own failure, "The key helper returned an invalid identity.", "The
// key helper returned an invalid public key."); the folder is gone then.
std::shared_ptr<GeneratedKey> generate_key(const std::filesystem::path& settings_folder, const KeyWorker& worker = {});

}  // namespace tc
