// The state of the server editor and every rule that decides what it shows
// and what it saves, without any window: which sign-in choice a record opens
// in, which controls are shown and enabled, the texts of the heading, the
// hint and the confirm button, the "Connect through" list and the record
// collected from the fields. The dialog (server_editor.hpp) draws this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tc/generated_key.hpp"
#include "tc/servers.hpp"

namespace tc {

// The editor's controls. The numbers name them in layouts and tests.
enum class EditorControl : int {
  Confirm = 1,
  Cancel = 2,
  NameLabel = 1034,
  Name = 1010,
  HostLabel = 1035,
  Host = 1011,
  PortLabel = 1036,
  Port = 1012,
  UserLabel = 1037,
  User = 1013,
  ConnectUsing = 1038,
  NewGateway = 1094,
  ConnectThroughLabel = 1093,
  ConnectThrough = 1092,
  UseSshConfig = 1090,
  NewKey = 1030,
  ExistingKey = 1016,
  Password = 1017,
  Suggestions = 1091,
  KeyFileLabel = 1039,
  KeyFile = 1014,
  ChooseKeyFile = 1015,
  Hint = 1040,
  Back = 1048,
  Heading = 1032,
  Guide = 1218,
};

// How the server signs in; the values are the controls that choose them.
enum class SignIn : int { SshConfig = 1090, NewKey = 1030, ExistingKey = 1016, Password = 1017 };

// The server systems the key setup guide has instructions for.
enum class ServerSystem : int { None = 0, Linux = 1201, Windows = 1202, Mac = 1203 };

inline constexpr char direct_connection_entry[] = "Direct connection";

// What the user typed, as the fields hold it.
struct EditorFields {
  std::string name;
  std::string host;
  std::string port;
  std::string user;
  std::string key_file;
  int gateway = 0;  // entry of "Connect through": 0 is "Direct connection"
};

class ServerEditorModel {
 public:
  // Opens the record: picks the sign-in choice (an empty host opens in "Use
  // SSH config" with an empty port where the configuration file exists),
  // fills the fields and builds the "Connect through" list from the saved
  // servers (without the record itself and This PC).
  ServerEditorModel(Server server, const std::vector<Server>& saved, bool ssh_config_available,
                    std::string ssh_config_path);

  // ---- what is shown
  bool shown(EditorControl control) const;
  bool enabled(EditorControl control) const;
  bool checked(SignIn choice) const { return mode_ == choice; }
  std::string heading() const;
  std::string window_title() const;
  std::string confirm_text() const;
  std::string hint() const;
  // Why the confirm button is greyed out, as a sentence; empty when it is
  // not, and while nothing has been typed yet (the form says it all then).
  std::string problem() const;
  // The hint line under the sign-in choices: the problem when there is one;
  // on a form nothing was typed into yet, what the greyed confirm button
  // waits for first, then the hint; else the hint.
  std::string hint_line() const;
  std::string user_placeholder() const;
  std::string use_ssh_config_text() const { return "Use " + ssh_config_path_; }
  // "Direct connection", then the name of every candidate.
  std::vector<std::string> gateway_entries() const;
  const std::vector<Server>& candidates() const noexcept { return candidates_; }

  // ---- commands
  // A sign-in choice: a key or password choice fills an empty port with 22,
  // "Use SSH config" empties a port of exactly 22.
  void choose(SignIn choice);
  // A host alias picked under "Suggestions…".
  void choose_alias(const std::string& alias);
  // A gateway made with "New Gateway…" and saved: listed and selected.
  void add_gateway(const Server& gateway);
  // The record the fields describe, validated with its route. Throws the
  // validation sentence.
  Server collect() const;

  // ---- the key step
  // True when "Next" is to make a key (no key yet, sign-in "New Key").
  bool needs_key() const { return mode_ == SignIn::NewKey && !key_; }
  void set_busy(bool busy) { busy_ = busy; }
  void set_key(std::shared_ptr<GeneratedKey> key) { key_ = std::move(key); }
  const std::shared_ptr<GeneratedKey>& key() const noexcept { return key_; }
  void enter_key_step() { key_step_ = true; }
  void leave_key_step() { key_step_ = false; }
  void set_system(ServerSystem system) { system_ = system; }
  ServerSystem system() const noexcept { return system_; }
  // The record saved from the key step: the new key's file, no password;
  // keeps the key folder and asks to connect unless it is a gateway entry.
  // Throws the validation sentence.
  Server finish_with_key();

  // The saved record and whether the caller is to connect to it, once the
  // dialog ended as saved.
  void save(Server server) { server_ = std::move(server); }

  EditorFields fields;
  const Server& server() const noexcept { return server_; }
  SignIn mode() const noexcept { return mode_; }
  bool key_step() const noexcept { return key_step_; }
  bool busy() const noexcept { return busy_; }
  bool connect() const noexcept { return connect_; }
  bool ssh_config_available() const noexcept { return ssh_config_available_; }

 private:
  Server server_;
  std::vector<Server> candidates_;
  bool ssh_config_available_;
  std::string ssh_config_path_;
  SignIn mode_ = SignIn::NewKey;
  bool key_step_ = false;
  bool busy_ = false;
  bool connect_ = false;
  ServerSystem system_ = ServerSystem::None;
  std::shared_ptr<GeneratedKey> key_;
};

// The port field read as an unsigned decimal number: 0 when empty or not a
// number, and a value above 65535 stays above it.
std::uint32_t read_port(const std::string& text);

}  // namespace tc
