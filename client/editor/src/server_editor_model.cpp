// The server editor's rules, kept apart from the window so that every one
// of them can be checked without a display.
#include "tc/server_editor_model.hpp"

#include <algorithm>
#include <limits>

#include "tc/server_list.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

// Picks the mode from the record alone, password first. An ssh_config record gives NewKey here;
// the constructor changes that to SshConfig when a config file is available to use.
SignIn own_choice(const Server& server) {
  if (server.password) return SignIn::Password;
  if (server.ssh_config) return SignIn::NewKey;
  if (!server.key_path.empty()) return SignIn::ExistingKey;
  return SignIn::NewKey;
}

// Both shown() and enabled() rely on this list. A new form control left out of it would stay
// visible in the key step and usable while a key is being made.
bool is_main_step_control(EditorControl control) {
  switch (control) {
    case EditorControl::NameLabel: case EditorControl::Name: case EditorControl::HostLabel: case EditorControl::Host:
    case EditorControl::PortLabel: case EditorControl::Port: case EditorControl::UserLabel: case EditorControl::User:
    case EditorControl::ConnectUsing: case EditorControl::NewKey: case EditorControl::ExistingKey:
    case EditorControl::ConnectThrough: case EditorControl::ConnectThroughLabel: case EditorControl::NewGateway:
    case EditorControl::Password: case EditorControl::UseSshConfig: case EditorControl::Suggestions:
    case EditorControl::KeyFileLabel: case EditorControl::KeyFile: case EditorControl::ChooseKeyFile:
    case EditorControl::Hint:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Gives 0 for empty text or any character that is not a digit, spaces included. Large numbers
// stick at the 32-bit maximum instead of wrapping round to a valid port: "99999999999" gives
// 4294967295. The value is capped after each digit, so the 64-bit product can't overflow.
std::uint32_t read_port(const std::string& text) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'),
                                    std::numeric_limits<std::uint32_t>::max());
  }
  return static_cast<std::uint32_t>(value);
}

ServerEditorModel::ServerEditorModel(Server server, const std::vector<Server>& saved, bool ssh_config_available,
                                     std::string ssh_config_path)
    : server_(std::move(server)),
      ssh_config_available_(ssh_config_available),
      ssh_config_path_(std::move(ssh_config_path)) {
  mode_ = own_choice(server_);
  // With a config file, a record without a host, such as a new server, starts in SshConfig mode.
  // Port 0 leaves the port field blank, so a preset 22 doesn't override the config's port.
  if (ssh_config_available_) {
    if (server_.ssh_config) {
      mode_ = SignIn::SshConfig;
      if (server_.host.empty()) server_.port = 0;
    } else if (server_.host.empty()) {
      mode_ = SignIn::SshConfig;
      server_.port = 0;
    }
  }

  for (const Server& other : saved) {
    // A server can't be its own gateway, and the entry for this PC is not offered either.
    if (other.id == server_.id || other.id == this_pc_server_id) continue;
    candidates_.push_back(other);
  }
  if (!server_.gateways.empty()) {
    const Server& first = server_.gateways.front();
    const bool listed = std::any_of(candidates_.begin(), candidates_.end(),
                                    [&](const Server& candidate) { return candidate.id == first.id; });
    // A gateway that is no longer among the saved servers is added from the record's own copy, so
    // opening and saving the editor doesn't silently drop it.
    if (!listed) candidates_.push_back(first);
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      // The index is one higher than the position in candidates_, because 0 stands for the direct
      // connection.
      if (candidates_[i].id == first.id) fields.gateway = static_cast<int>(i) + 1;
    }
  }

  fields.name = server_.name;
  fields.host = server_.host;
  fields.user = server_.user;
  fields.key_file = server_.key_path;
  if (server_.port != 0) fields.port = std::to_string(server_.port);
}

bool ServerEditorModel::shown(EditorControl control) const {
  switch (control) {
    case EditorControl::UseSshConfig: case EditorControl::Suggestions:
      return !key_step_ && ssh_config_available_;
    case EditorControl::ConnectThrough: case EditorControl::ConnectThroughLabel: case EditorControl::NewGateway:
      return !key_step_ && mode_ != SignIn::SshConfig;
    case EditorControl::KeyFileLabel: case EditorControl::KeyFile: case EditorControl::ChooseKeyFile:
      return !key_step_ && mode_ == SignIn::ExistingKey;
    case EditorControl::Guide: case EditorControl::Back:
      return key_step_;
    default:
      // Controls outside the form's list, such as the heading, Cancel and Confirm, are shown in
      // both steps.
      return is_main_step_control(control) ? !key_step_ : true;
  }
}

namespace {

// Why the fields cannot be saved as they are, in the order a reader fixes
// them; empty when they can.
std::string fields_problem(const EditorFields& fields, SignIn mode) {
  const std::string user = trim(fields.user);
  if (user.find('@') != std::string::npos)
    return "Enter the user name without \u201c@\u201d: the account name alone, with the server in Host.";
  if (!fields.port.empty()) {
    const std::uint32_t port = read_port(fields.port);
    if (port < 1 || port > 65535) return "Enter a port from 1 to 65535 (SSH servers usually listen on 22).";
  }
  if (fields.port.empty() && mode != SignIn::SshConfig) return "Enter the server\u2019s SSH port (usually 22).";
  if (trim(fields.host).empty()) return "Enter the server\u2019s host name or address.";
  if (mode != SignIn::SshConfig && user.empty()) return "Enter your user name on the server.";
  if (mode == SignIn::ExistingKey && trim(fields.key_file).empty()) return "Choose your private key file.";
  return {};
}

}  // namespace

// While busy, the form is locked and Confirm is off, but controls outside the form, Cancel among
// them, stay usable.
bool ServerEditorModel::enabled(EditorControl control) const {
  if (control == EditorControl::Confirm) {
    if (busy_) return false;
    if (key_step_) return system_ != ServerSystem::None;
    return fields_problem(fields, mode_).empty();
  }
  return is_main_step_control(control) ? !busy_ : true;
}

std::string ServerEditorModel::problem() const {
  if (busy_ || key_step_) return {};
  // A port of "22" does not count as typed, because choose() fills it in by itself. Any other port
  // does.
  const bool typed = !trim(fields.name).empty() || !trim(fields.host).empty() || !trim(fields.user).empty() ||
                     (!fields.port.empty() && fields.port != "22");
  // An empty form is no mistake: its hint says what to do.
  return typed ? fields_problem(fields, mode_) : std::string();
}

// Has three outcomes: the problem alone once something was typed, the missing item followed by the
// usual hint on an untouched form, or just the hint. A blank form with port 22 in password mode
// asks for the host name and then explains the password.
std::string ServerEditorModel::hint_line() const {
  if (std::string shown = problem(); !shown.empty()) return shown;
  // A greyed button alone does not say what it waits for.
  if (!busy_ && !key_step_)
    if (const std::string needed = fields_problem(fields, mode_); !needed.empty()) return needed + " " + hint();
  return hint();
}

std::string ServerEditorModel::heading() const {
  if (key_step_) return "Authorize This Device";
  if (server_.gateway) return server_.host.empty() ? "New Gateway" : "Edit Gateway";
  return "Configure Server";
}

std::string ServerEditorModel::window_title() const { return heading() + " \u2014 Tovel Cove"; }

std::string ServerEditorModel::confirm_text() const {
  if (busy_) return "Creating key\u2026";
  if (key_step_)
    return server_.gateway ? "I\u2019ve Authorized the Key \u2014 Save" : "I\u2019ve Authorized the Key \u2014 Connect";
  return mode_ == SignIn::NewKey ? "Next" : "Save";
}

std::string ServerEditorModel::hint() const {
  switch (mode_) {
    case SignIn::SshConfig: return "Leave username and port blank to use the values from your SSH config.";
    case SignIn::NewKey: return "Create a key for this PC. Next, you\u2019ll authorize its public key on your server.";
    case SignIn::Password: return "You\u2019ll enter your password when connecting. It is never saved.";
    case SignIn::ExistingKey: return "Your private key stays on this PC. Passphrases are requested when connecting.";
  }
  return {};
}

std::string ServerEditorModel::user_placeholder() const {
  return mode_ == SignIn::SshConfig ? "From SSH config" : "Your account on the server";
}

std::vector<std::string> ServerEditorModel::gateway_entries() const {
  std::vector<std::string> entries{direct_connection_entry};
  for (const Server& candidate : candidates_) entries.push_back(candidate.name);
  return entries;
}

// Keeps the port in step with the mode. Switching to SshConfig clears a "22" but keeps a port such
// as 2222; switching away fills an empty port with "22". Choosing SshConfig again when it is
// already set leaves a typed "22" alone.
void ServerEditorModel::choose(SignIn choice) {
  if (choice == SignIn::SshConfig) {
    if (mode_ != SignIn::SshConfig && fields.port == "22") fields.port.clear();
  } else if (fields.port.empty()) {
    fields.port = "22";
  }
  mode_ = choice;
}

// Port and user are cleared so that the values from the SSH config apply to the alias.
void ServerEditorModel::choose_alias(const std::string& alias) {
  fields.host = alias;
  fields.port.clear();
  fields.user.clear();
  mode_ = SignIn::SshConfig;
}

void ServerEditorModel::add_gateway(const Server& gateway) {
  candidates_.push_back(gateway);
  // The new size is the index of the entry just added: with two candidates before, gateway becomes
  // 3, which collect() reads as candidates_[2].
  fields.gateway = static_cast<int>(candidates_.size());
}

// Builds a record from the form without changing the model, so it can be called in both steps. It
// starts from a copy of server_, which carries over the id, the gateway flag and whatever the form
// does not show. Throws if the record is refused.
Server ServerEditorModel::collect() const {
  Server record = server_;
  record.name = trim(fields.name);
  record.host = trim(fields.host);
  record.user = trim(fields.user);
  if (record.name.empty()) record.name = record.host;
  // Anything above 65535 is refused by the validation; keep it out of range
  // without overflowing.
  record.port = static_cast<std::int32_t>(std::min<std::uint32_t>(read_port(fields.port), 65536));
  record.password = mode_ == SignIn::Password;
  record.ssh_config = mode_ == SignIn::SshConfig;
  switch (mode_) {
    case SignIn::Password: case SignIn::SshConfig: record.key_path.clear(); break;
    // Lets the record pass the validation until the key exists.
    case SignIn::NewKey: record.key_path = "pending"; break;
    case SignIn::ExistingKey: record.key_path = trim(fields.key_file); break;
  }
  // An index of 0 or one past the end of the candidates counts as a direct connection. SshConfig
  // mode drops the gateways as well, since "Connect through" is hidden there.
  const bool direct = fields.gateway <= 0 || static_cast<std::size_t>(fields.gateway) > candidates_.size();
  if (direct || mode_ == SignIn::SshConfig) {
    record.gateways.clear();
  } else {
    const Server& chosen = candidates_[static_cast<std::size_t>(fields.gateway) - 1];
    // If the chosen gateway is already the first one, the record's list is left untouched, along
    // with any further gateways in it.
    if (record.gateways.empty() || record.gateways.front().id != chosen.id) record.gateways = {chosen};
  }
  record.validate();
  ssh_route(record);
  return record;
}

// Requires a key in the model. collect() puts in the placeholder path, which is replaced by the
// real key file before the record is validated a second time.
Server ServerEditorModel::finish_with_key() {
  Server record = collect();
  record.password = false;
  record.key_path = key_file_path(key_->directory).string();
  record.validate();
  // Set after the validation has passed: if it throws, the key is not marked as kept and the model
  // is unchanged.
  key_->kept = true;
  // A gateway is just saved, while a server is connected to right away, as confirm_text() says on
  // the button.
  connect_ = !record.gateway;
  server_ = record;
  return record;
}

}  // namespace tc
