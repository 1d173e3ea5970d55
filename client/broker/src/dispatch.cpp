// The request table of the browser channel: each kind's shape, its work and
// its reply. Requests that need the user (dialogs, the clipboard) hand one
// step to the UI thread and wait for it, holding up the next request.
#include "dispatch.hpp"
#include "broker_internal.hpp"
#include "tc/updater_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "downloads.hpp"
#include "tc/endpoint_entries.hpp"
#include "tc/messages.hpp"
#include "tc/platform/path_walk.hpp"
#include "tc/server_files.hpp"
#include "tc/server_list.hpp"
#include "tc/server_list_text.hpp"
#include "tc/settings.hpp"
#include "tc/socket_tabs.hpp"
#include "tc/ssh_command.hpp"
#include "tc/ui.hpp"
#include "tovelssh/endpoint_records.h"

namespace tc::broker {
namespace {

constexpr char not_connected[] = "The server is not connected.";
constexpr char this_pc_always_available[] = "This PC is always available.";
constexpr char invalid_endpoint_icon_request[] = "Invalid endpoint icon request.";

// What a kind must carry: its field count and whether it must be a request
// (non-zero id).
constexpr int one_or_more = -1;  // a session id and whatever follows
constexpr int own_check = -2;    // the request words its own refusal
struct Shape {
  Message kind;
  int fields;
  bool request;
};
// A new kind needs a row here and a case in dispatch; lacking either, it is refused as
// unsupported. The kinds marked false may arrive with id 0, as reports that wait for no answer,
// though endpoint_icon still refuses id 0 where an answer must be matched to its question.
constexpr Shape shapes[] = {
    {Message::OpenHome, 1, true},
    {Message::Close, 1, true},
    {Message::ListServers, 0, true},
    {Message::EditServer, 1, true},
    {Message::RemoveServer, 1, true},
    {Message::StartPairing, 0, true},
    {Message::CancelPairing, 0, true},
    {Message::DownloadBegin, 1, true},
    {Message::DownloadDone, 1, true},
    {Message::DownloadFailed, 1, true},
    {Message::CopySessionSshCommand, 1, true},
    {Message::InstallHome, 1, true},
    {Message::CheckForUpdates, 0, true},
    {Message::OpenPairingLink, 0, true},
    {Message::ReceiveSharedServer, 0, true},
    {Message::ShareServer, 1, true},
    {Message::OpenInternetUrl, 1, true},
    {Message::ReorderServer, 1, true},
    {Message::ReportSocketTab, one_or_more, false},
    {Message::EndpointIcon, own_check, false},
    {Message::StoreEndpointIcon, own_check, false},
    {Message::CopyServerSshCommand, 1, true},
    {Message::ChooseFiles, 3, true},
    {Message::EndUpload, 1, true},
    {Message::PrintBegin, 1, true},
    {Message::PrintDone, 1, true},
    {Message::PrintFailed, 1, true},
    {Message::ShowNotification, own_check, true},
};

// Runs before any handler, which is why handlers index request.parts without checking its size;
// the own_check kinds must do that themselves. EditServer with two fields, or with one field and
// id 0, is refused here.
void check_shape(const Packet& request) {
  const auto shape = std::find_if(std::begin(shapes), std::end(shapes),
                                  [&](const Shape& s) { return kind_of(s.kind) == request.kind; });
  if (shape == std::end(shapes)) throw std::runtime_error(unsupported_session_operation);
  const std::size_t count = request.parts.size();
  const bool count_ok = shape->fields == own_check     ? true
                        : shape->fields == one_or_more ? count >= 1
                                                       : count == static_cast<std::size_t>(shape->fields);
  if (!count_ok || (shape->request && request.id == 0)) throw std::runtime_error(invalid_session_request);
}

// Writes to a session's worker; a worker that is gone has ended the session.
void write_to_worker(Session& session, const Packet& packet) {
  // The copy's fields are wiped on return, also when the write throws; the caller's packet is left
  // as it was.
  WipedPacket copy(packet);
  try {
    write_packet(*session.worker->channel, copy.packet);
  } catch (const std::exception&) {
    throw std::runtime_error(broker::session_closed);
  }
}

}  // namespace

// Reads the list from disk on each call, so an id removed since the browser last listed the
// servers throws here. This PC is answered without the file, which does not hold it.
Server saved_server(const std::filesystem::path& settings_folder, const std::string& id) {
  if (id == this_pc_server_id) return this_pc_server();
  for (Server& server : load_servers(settings_folder / "servers.txt"))
    if (server.id == id) return std::move(server);
  throw std::runtime_error("The selected server no longer exists.");
}

std::string list_servers(const std::filesystem::path& settings_folder) {
  std::vector<Server> servers = load_servers(settings_folder / "servers.txt");
  try {
    // Icons are decoration: a failure to read them is logged and the list still goes out. A
    // failure to read the servers themselves is not caught here.
    apply_server_icons(settings_folder / "server-icons.txt", servers);
  } catch (const std::exception& e) {
    std::cerr << "Could not read server icons: " << e.what() << '\n';
  }
  // Added after the icons and before the order, so that the saved order can place This PC among
  // the SSH servers.
  servers.push_back(this_pc_server());
  apply_server_order(settings_folder / "server-order.txt", servers);
  return encode_server_list(servers);
}

// For example, the text "a\"b" c gives the two ids a"b and c. An empty pair of quotes gives an
// empty id, and a quote in the middle of a bare word is an ordinary character. Blank text gives an
// empty list.
std::vector<std::string> parse_server_order(const std::string& text) {
  // Quoted strings with backslash escapes; a bare word counts as one string,
  // as stream extraction of a quoted string reads it.
  std::vector<std::string> ids;
  std::size_t at = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (;;) {
    while (at < text.size() && space(text[at])) ++at;
    if (at == text.size()) break;
    std::string id;
    if (text[at] == '"') {
      bool closed = false;
      for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '\\') {
          // A backslash as the last character escapes nothing; closed stays false and the text is
          // refused below.
          if (++at == text.size()) break;
          c = text[at];
        } else if (c == '"') {
          // Steps past the closing quote. No space is required after it, so "ab"cd reads as two
          // ids, ab and cd.
          ++at;
          closed = true;
          break;
        }
        id.push_back(c);
      }
      if (!closed) throw std::runtime_error("Invalid server order.");
    } else {
      while (at < text.size() && !space(text[at])) id.push_back(text[at++]);
    }
    // Tested before adding, so exactly max_order_entries ids are still accepted.
    if (ids.size() == max_order_entries) throw std::runtime_error("Too many servers in order.");
    ids.push_back(std::move(id));
  }
  return ids;
}

void RequestDispatch::reply_ok(std::uint32_t id, std::vector<std::string> fields) {
  host_.send(Packet{kind_of(Message::Ok), id, std::move(fields)});
}

// Each case either replies itself or passes the request to a method that does; a refusal leaves as
// an exception whose text is the sentence to report. It runs on the caller's thread, so a handler
// waiting in on_ui delays what comes after it.
void RequestDispatch::dispatch(const Packet& request) {
  check_shape(request);
  const auto& f = request.parts;
  switch (static_cast<Message>(request.kind)) {
    case Message::OpenHome:
    case Message::InstallHome:
      return open_home(request);
    case Message::Close:
      return close_session(request);
    case Message::ListServers:
      host_.send(Packet{kind_of(Message::ListServers), request.id, {list_servers(host_.settings_folder())}});
      return;
    case Message::EditServer:
      return edit_server(request);
    case Message::RemoveServer:
      return remove_server(request);
    case Message::StartPairing:
      return start_pairing(request);
    case Message::CancelPairing:
      stop_pairing();
      return reply_ok(request.id);
    case Message::DownloadBegin:
      return begin_download(request);
    case Message::DownloadDone:
    case Message::DownloadFailed:
      return end_download(request, request.kind == kind_of(Message::DownloadDone));
    case Message::CopySessionSshCommand: {
      // Copied out, so the wait for the UI thread does not depend on the session staying open.
      const Server server = host_.connected_session(f[0])->server;
      return copy_ssh_command(request, server);
    }
    case Message::CopyServerSshCommand:
      return copy_ssh_command(request, saved_server(host_.settings_folder(), f[0]));
    case Message::CheckForUpdates:
      // The handle lets the updater place its windows over the client window; it is empty when no
      // window has been reported.
      start_updater(true, host_.program_folder(), broker::client_window_handle());
      return reply_ok(request.id);
    case Message::OpenPairingLink:
    case Message::ReceiveSharedServer:
    case Message::ShareServer:
      return start_sharing(request);
    case Message::OpenInternetUrl:
      return open_internet_url(request);
    case Message::ReorderServer:
      return reorder_servers(request);
    case Message::ReportSocketTab:
      return report_socket_tab(request);
    case Message::EndpointIcon:
    case Message::StoreEndpointIcon:
      return endpoint_icon(request);
    case Message::ChooseFiles:
      return desktop_.choose_files(request);
    case Message::EndUpload:
      return desktop_.end_upload(request);
    case Message::PrintBegin:
      return desktop_.begin_print(request);
    case Message::PrintDone:
    case Message::PrintFailed:
      return desktop_.end_print(request, request.kind == kind_of(Message::PrintDone));
    case Message::ShowNotification:
      return desktop_.show_notification(request);
    default:
      throw std::runtime_error(unsupported_session_operation);
  }
}

// Serves both OpenHome and InstallHome. This PC is answered by the broker itself, while for an SSH
// server the request goes on to the worker under the browser's own id, and nothing is sent from
// here.
void RequestDispatch::open_home(const Packet& request) {
  const auto session = host_.connected_session(request.parts[0]);
  const bool install = request.kind == kind_of(Message::InstallHome);
  if (session->is_this_pc()) {
    if (install) return host_.install_home(session, request.id);
    host_.send(Packet{kind_of(Message::HomeAddress), request.id, this_pc_home_address(*session)});
    return;
  }
  // Set before the write, since the reader could handle the answer before write_to_worker returns.
  // The exchange lets one request through at a time, whether it opens or installs.
  if (session->home_loading.exchange(true)) throw std::runtime_error("Home is already loading.");
  // The worker's HomeAddress comes back through the session's reader, which
  // clears home_loading.
  try {
    write_to_worker(*session, Packet{request.kind, request.id, {}});
  } catch (const std::exception&) {
    // No answer will come for a request that was not written, so the flag is cleared here or home
    // could not be loaded again in this session.
    session->home_loading = false;
    throw;
  }
}

void RequestDispatch::close_session(const Packet& request) {
  // Closing what is already gone is no failure: the browser only wants it ended.
  const auto session = host_.find_session(request.parts[0]);
  // The exchange makes closing happen once: a second Close finds the flag set, sends the worker
  // nothing and still gets its Ok.
  if (session && !session->closing.exchange(true) && session->worker) {
    if (session->is_this_pc()) {
      // This PC's worker is ended through its job, whereas an SSH worker is asked to leave by a
      // Close packet.
      if (session->worker->process) session->worker->process->close_job();
    } else {
      try {
        write_packet(*session->worker->channel, Packet{kind_of(Message::Close), 0, {}});
      } catch (const std::exception&) {
        // The worker is gone already; its reader cleans up.
      }
    }
  }
  reply_ok(request.id);
}

void RequestDispatch::edit_server(const Packet& request) {
  const std::string& id = request.parts[0];
  if (id == this_pc_server_id) throw std::runtime_error(this_pc_always_available);
  Server server;
  // An empty id asks for a new server, which starts with a fresh id and port 22.
  if (!id.empty()) {
    server = saved_server(host_.settings_folder(), id);
  } else {
    server.id = create_identifier();
    server.port = 22;
  }
  // Kept to tell after the dialog whether the person changed the place or the account.
  const Server before = server;
  const ServerEditor& editor = host_.server_editor();
  if (!editor) throw std::runtime_error("The server editor is not available in this version of Tovel Cove.");
  const std::filesystem::path folder = host_.settings_folder();
  std::optional<EditedServer> edited = on_ui<std::optional<EditedServer>>(
      {&host_.stop_flag()}, [&editor, server, folder](std::function<void(std::optional<EditedServer>)> done) {
        editor(server, folder, std::move(done));
      });
  // Cancelling is no failure: the reply is an Ok without fields and nothing is written.
  if (!edited) return reply_ok(request.id);

  Server& result = edited->server;
  // Taken only after the dialog, so the settings are not locked while the person types. The list
  // is loaded again under the lock, because it may have changed in the meantime.
  const auto lock = lock_server_settings(folder);
  const bool moved = result.host != before.host || result.port != before.port || result.ssh_config != before.ssh_config;
  // The stored host key belongs to the old place; kept, it would be held against a different
  // machine.
  if (moved) result.host_key.clear();
  const auto path = folder / "servers.txt";
  std::vector<Server> servers = load_servers(path);
  // Looked up before the id may change below, so the edited server replaces its old entry instead
  // of standing beside it. If user ann becomes bob on id A, found is A's entry, the result gets a
  // new id B, and B is written over A. A server removed while the dialog was open is not found and
  // is added again.
  const auto found =
      std::find_if(servers.begin(), servers.end(), [&](const Server& saved) { return saved.id == result.id; });
  // Another account or place is another server: its icon, order and
  // sessions must not carry over.
  if (!result.gateway && (moved || result.user != before.user)) result.id = create_identifier();
  if (found != servers.end())
    *found = result;
  else
    servers.push_back(result);
  save_servers(path, servers);
  // A changed id leaves the old id's icon without a server, so the icons are saved again against
  // the new list.
  if (result.id != before.id) forget_server_icons(servers);
  // Only when the editor asks for key setup does the reply carry the server, encoded as a list of
  // one, with the id it was saved under.
  if (edited->key_setup)
    reply_ok(request.id, {encode_server_list({result})});
  else
    reply_ok(request.id);
}

void RequestDispatch::remove_server(const Packet& request) {
  const std::string& id = request.parts[0];
  if (id == this_pc_server_id) throw std::runtime_error(this_pc_always_available);
  // Refuses an unknown id before asking, and supplies the name for the question.
  const Server server = saved_server(host_.settings_folder(), id);
  const bool confirmed = on_ui<bool>({&host_.stop_flag()}, [name = server.name](std::function<void(bool)> done) {
    ui::MessageBoxSpec spec;
    spec.title = "Remove server — Tovel Cove";
    spec.text = "Remove \u201c" + name + "\u201d from saved servers?";
    spec.icon = ui::MessageIcon::Question;
    spec.buttons = ui::MessageButtons::YesNo;
    // No is the default, so pressing Enter without reading removes nothing.
    spec.default_button = ui::DialogResult::No;
    ui_backend().message_box(nullptr, spec,
                             [done = std::move(done)](ui::DialogResult answer) { done(answer == ui::DialogResult::Yes); });
  });
  // The fields tell the browser what happened: none when the person declined, the server's id once
  // it is removed.
  if (!confirmed) return reply_ok(request.id);
  const auto folder = host_.settings_folder();
  const auto lock = lock_server_settings(folder);
  // Loaded again under the lock, as the list may have changed while the question was open. If the
  // server is already gone, erase_if removes nothing and the reply is the same.
  std::vector<Server> servers = load_servers(folder / "servers.txt");
  std::erase_if(servers, [&](const Server& saved) { return saved.id == id; });
  save_servers(folder / "servers.txt", servers);
  forget_server_icons(servers);
  reply_ok(request.id, {id});
}

// Both callers hold the settings lock and have already saved the servers, so a failure here is
// logged rather than thrown: the change itself stands.
void RequestDispatch::forget_server_icons(const std::vector<Server>& servers) {
  try {
    const auto path = host_.settings_folder() / "server-icons.txt";
    save_server_icons(path, load_server_icons(path), servers);
  } catch (const std::exception& e) {
    std::cerr << "Could not forget server icons: " << e.what() << '\n';
  }
}

void RequestDispatch::begin_download(const Packet& request) {
  if (downloads_.size() >= max_pending_downloads) throw std::runtime_error("Too many pending downloads.");
  const std::optional<std::filesystem::path> destination = on_ui<std::optional<std::filesystem::path>>(
      {&host_.stop_flag()}, [name = request.parts[0]](std::function<void(std::optional<std::filesystem::path>)> done) {
        choose_download_path(name, std::move(done));
      });
  // A cancelled dialog is answered with DownloadFailed under the request's id and no fields; no
  // download is recorded.
  if (!destination) {
    host_.send(Packet{kind_of(Message::DownloadFailed), request.id, {}});
    return;
  }
  // The staged file is named by this id and not by the name the page suggested, which is used only
  // for the dialog.
  const std::string id = create_identifier();
  // The run's folder is the window's: its staging folder is reached (and
  // made, should it be gone) without following a link the window put there.
  const auto staging = host_.run_folder() / "Downloads";
  if (!platform::open_walking(staging, O_PATH | O_DIRECTORY, true))
    throw std::runtime_error("The download could not be prepared.");
  // The destination stays on this side: the reply holds only the id and the staging path, and
  // end_download looks the destination up again.
  downloads_[id] = *destination;
  host_.send(Packet{kind_of(Message::DownloadBegin), request.id, {id, (staging / id).string()}});
}

void RequestDispatch::end_download(const Packet& request, bool done) {
  const auto found = downloads_.find(request.parts[0]);
  if (found == downloads_.end()) throw std::runtime_error("Unknown download.");
  const auto staging = host_.run_folder() / "Downloads" / found->first;
  // Copied because the erase below destroys the key, while the name is still needed to remove the
  // staged file.
  const std::string name = found->first;
  // If this throws, neither the entry nor the staged file has been removed, so the id stays valid
  // for a further DownloadDone or for DownloadFailed. A failed download skips this step and is
  // only cleaned up.
  if (done) finish_download(staging, found->second);
  downloads_.erase(found);
  // Removed through the staging folder's descriptor, never through a link.
  if (const UniqueFd folder = platform::open_walking(staging.parent_path(), O_RDONLY | O_DIRECTORY))
    ::unlinkat(folder.get(), name.c_str(), 0);
  reply_ok(request.id);
}

void RequestDispatch::copy_ssh_command(const Packet& request, const Server& server) {
  if (server.id == this_pc_server_id) throw std::runtime_error("There is no SSH connection.");
  // Built before the UI step, so an error in making it is thrown directly to the caller.
  const std::string command = ssh_command(server);
  // The bool carries no answer; it only lets on_ui know that the clipboard step has finished.
  on_ui<bool>({&host_.stop_flag()}, [command](std::function<void(bool)> done) {
    copy_to_clipboard(nullptr, command);
    done(true);
  });
  reply_ok(request.id);
}

void RequestDispatch::start_sharing(const Packet& request) {
  // Stays empty for OpenPairingLink, which starts the program without arguments.
  std::vector<std::string> arguments;
  if (request.kind == kind_of(Message::ReceiveSharedServer)) arguments = {"--receive"};
  if (request.kind == kind_of(Message::ShareServer)) {
    const std::string& id = request.parts[0];
    if (id == this_pc_server_id) throw std::runtime_error("This PC cannot be shared as an SSH server.");
    // Called for its check alone: it throws when the id is no longer saved, and the server it
    // returns is dropped.
    saved_server(host_.settings_folder(), id);
    arguments = {"--share", id};
  }
  start_user_program(host_.program_folder(), "tovel-cove-vurur", arguments,
                     "The Tovel Cove sharing program (tovel-cove-vurur) is missing beside tovel-cove. Build or "
                     "reinstall Tovel Cove.");
  reply_ok(request.id);
}

void RequestDispatch::open_internet_url(const Packet& request) {
  open_in_default_browser(public_url_to_open(request.parts[0]));
  reply_ok(request.id);
}

void RequestDispatch::reorder_servers(const Packet& request) {
  // Parsed before the lock is taken, so malformed text is refused without touching the saved
  // order.
  const std::vector<std::string> ids = parse_server_order(request.parts[0]);
  const auto folder = host_.settings_folder();
  {
    const auto lock = lock_server_settings(folder);
    std::vector<Server> servers = load_servers(folder / "servers.txt");
    // This PC is not in servers.txt but has a place in the order, so it is added to the servers
    // the ids are saved against.
    servers.push_back(this_pc_server());
    save_server_order(folder / "server-order.txt", ids, servers);
  }
  reply_ok(request.id);
}

void RequestDispatch::report_socket_tab(const Packet& request) {
  // Everything after the session id. Stepping past the first field relies on check_shape having
  // required at least one.
  const std::vector<std::string> tab(request.parts.begin() + 1, request.parts.end());
  validate_socket_tab(tab);
  const auto session = host_.connected_session(request.parts[0]);
  // The worker gets the report with id 0, as no answer is awaited from it. For This PC the tab is
  // only validated and acknowledged.
  if (!session->is_this_pc()) write_to_worker(*session, Packet{request.kind, 0, tab});
  reply_ok(request.id);
}

void RequestDispatch::endpoint_icon(const Packet& request) {
  const bool store = request.kind == kind_of(Message::StoreEndpointIcon);
  const auto& f = request.parts;
  // The count must be tested first, since the tests after it index the fields: the session id, the
  // three parts of the endpoint and, when storing, the icon's bytes. The port is converted only
  // after the endpoint has passed.
  if (f.size() != (store ? 5u : 4u) || !is_valid_endpoint(f[1], f[2], f[3]) ||
      (store && !tovelssh_endpoint_icon_is_valid(reinterpret_cast<const std::uint8_t*>(f[4].data()), f[4].size())))
    throw std::runtime_error(invalid_endpoint_icon_request);
  const auto session = host_.connected_session(f[0]);
  const int port = std::stoi(f[3]);
  if (!session->is_this_pc()) {
    if (store) {
      write_to_worker(*session, Packet{request.kind, 0, {f[1], f[2], f[3], f[4]}});
      // Acknowledged as soon as the packet is written; whether the worker kept the icon is not
      // reported back.
      reply_ok(request.id);
    } else {
      // The worker's answer goes back with this id through the session's
      // reader; the worker takes an id-0 question for a broken channel and
      // would end the whole connection.
      if (request.id == 0) throw std::runtime_error(invalid_session_request);
      write_to_worker(*session, Packet{request.kind, request.id, {f[1], f[2], f[3]}});
    }
    return;
  }
  if (store) {
    try {
      this_pc_store_endpoint_icon(f[1], f[2], port, f[4]);
    } catch (const std::exception& e) {
      // Storing is only a cache, so a failure is logged and the browser still gets its Ok.
      std::cerr << "Could not cache the endpoint icon: " << e.what() << '\n';
    }
    return reply_ok(request.id);
  }
  std::string icon;
  try {
    icon = this_pc_endpoint_icon(f[1], f[2], port);
  } catch (const std::exception&) {
    icon.clear();  // no icon is as good an answer as a failed read
  }
  // An empty field means there is no icon to show.
  host_.send(Packet{kind_of(Message::EndpointIcon), request.id, {std::move(icon)}});
}

}  // namespace tc::broker
