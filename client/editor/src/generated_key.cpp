// Making a key through the pairing worker: a fresh folder, the worker on a
// private channel in a job, one answer, and a check of what it left behind.
#include "tc/generated_key.hpp"

#include <stdexcept>
#include <system_error>

#include "tc/channel.hpp"
#include "tc/key_commands.hpp"
#include "tc/messages.hpp"
#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/settings.hpp"

namespace tc {
namespace {

constexpr char invalid_identity[] = "The key helper returned an invalid identity.";

// Wipes every field of a packet when it goes.
struct FieldsWiper {
  Packet& packet;
  ~FieldsWiper() {
    for (std::string& part : packet.parts) wipe(part);
  }
};

}  // namespace

GeneratedKey::~GeneratedKey() {
  if (kept || directory.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(directory, error);
}

std::filesystem::path key_file_path(const std::filesystem::path& directory) { return directory / "id_ecdsa"; }

std::shared_ptr<GeneratedKey> generate_key(const std::filesystem::path& settings_folder, const KeyWorker& worker) {
  auto key = std::make_shared<GeneratedKey>();
  // The folder of every key is private, and so is the folder they share.
  protect_session_directory(settings_folder / "Keys", "");
  key->directory = settings_folder / "Keys" / create_identifier();
  protect_session_directory(key->directory, "");

  auto [channel, child_end] = create_private_channels();
  const std::filesystem::path program =
      worker.program.empty() ? application_directory() / "tovel-cove-pairing" : worker.program;
  std::unique_ptr<ChildProcess> child =
      start_trusted_helper(program, {std::to_string(child_end->read), std::to_string(child_end->write)},
                           {child_end->read, child_end->write}, true, false);
  child_end.reset();

  {
    Packet startup{kind_of(Message::Startup), 0, {key->directory.string(), "new-key"}};
    FieldsWiper wiper{startup};
    write_packet(*channel, startup);
  }

  if (!child->wait(worker.limit)) {
    child->close_job();
    child->wait(std::chrono::milliseconds(5000));
    throw std::runtime_error("Key generation timed out. Please try again.");
  }

  // The answer was written before the worker ended; the channel kept it.
  Packet answer = read_packet(*channel);
  FieldsWiper wiper{answer};
  if (answer.kind == kind_of(Message::Failed)) {
    if (answer.parts.empty()) throw std::runtime_error("Could not generate a key.");
    throw std::runtime_error(answer.parts[0]);
  }
  if (answer.kind != kind_of(Message::Ready) || answer.parts.size() != 1) throw std::runtime_error(invalid_identity);

  const std::filesystem::path private_key = key_file_path(key->directory);
  std::error_code error;
  const auto status = std::filesystem::status(private_key, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw std::filesystem::filesystem_error("status", private_key, error);
  if (!std::filesystem::is_regular_file(status)) throw std::runtime_error(invalid_identity);

  key->public_key = answer.parts[0];
  key_setup_command_posix(key->public_key);  // throws for a line that is not ours
  return key;
}

}  // namespace tc
