// The browser program's start-up, its events outside any session, and its end.
#include "tc/browser_program.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "tc/browser.hpp"
#include "tc/client_window.hpp"
#include "tc/hosted_app_link.hpp"
#include "tc/connection.hpp"
#include "tc/messages.hpp"
#include "tc/number_text.hpp"
#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/server_files.hpp"
#include "tc/session_client.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"

namespace tc {


void open_link(const std::string& session_folder, const std::string& link) {
  if (!link.empty()) {
    const HostedAppLink parsed = parse_hosted_app_link(link);
    if (ClientWindow::registry().empty()) ClientWindow::create(session_folder, true);
    if (ClientWindow::registry().empty()) return;
    ClientWindow& window = *ClientWindow::registry().back();
    const auto& servers = window.servers();
    auto found = std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.id == parsed.server_id; });
    if (found == servers.end()) throw std::runtime_error("The server in this link is not saved in Tovel Cove.");
    window.confirm_hosted_app(*found, parsed.target);
    return;
  }
  const auto registry = ClientWindow::registry();
  ClientWindow* source = nullptr;
  for (ClientWindow* w : registry)
    if (w->window() && w->window()->is_active()) source = w;
  if (!source && !registry.empty()) source = registry.back();
  if (source && source->has_window())
    source->new_window();
  else
    ClientWindow::create(session_folder, true);
}

namespace {

int descriptor(unsigned long long value) {
  // A number beyond the descriptor range names no descriptor at all (rather
  // than, cut short, some other one).
  return value > static_cast<unsigned long long>(INT_MAX) ? -1 : static_cast<int>(value);
}

void show_and_wait(const std::string& message) {
  ui::Backend& backend = ui_backend();
  ui::MessageBoxSpec spec;
  spec.title = error_box_caption;
  spec.text = message;
  spec.icon = ui::MessageIcon::Error;
  backend.message_box(nullptr, spec, [](ui::DialogResult) { quit_ui_loop(); });
  run_ui_loop();
}

void startup_event(const std::string& session_folder, const Packet& event) {
  if (event.kind == kind_of(Message::OpenLink) && event.parts.size() == 1) {
    try {
      open_link(session_folder, event.parts[0]);
    } catch (const std::exception& e) {
      show_error(nullptr, e.what());
    }
  } else if (event.kind == kind_of(Message::ServerIcon) && event.parts.size() == 2) {
    ClientWindow::set_server_icon(event.parts[0], event.parts[1]);
  } else if (event.kind == kind_of(Message::Close) && event.parts.empty()) {
    // An update closes the windows as a person would: each page ends its
    // downloads and sessions the usual way, and the last window ends the run.
    for (ClientWindow* window : ClientWindow::registry()) window->close_window();
  }
}

}  // namespace

int run_browser(const std::vector<std::string>& arguments, const BrowserProgram& program) {
  const bool sandboxed = program.in_sandbox ? program.in_sandbox() : in_app_container();
  if (!sandboxed) return 2;

  Packet startup;
  PartsWipe wiper(startup);
  bool ui_started = false;
  try {
    if (program.backend)
      initialize_ui(program.backend());
    else
      initialize_ui();
    ui_started = true;
    if (program.prepare_pages) program.prepare_pages();
    set_page_factory(program.pages);

    if (arguments.size() != 3) throw std::runtime_error(start_through_broker);
    const unsigned long long write_fd = read_stoull(arguments[2]);
    const unsigned long long read_fd = read_stoull(arguments[1]);
    auto endpoint = std::make_unique<Endpoint>(descriptor(read_fd), descriptor(write_fd));

    startup = read_packet(*endpoint);
    if (startup.kind != kind_of(Message::Startup) || startup.parts.size() != 3)
      throw std::runtime_error(invalid_browser_startup);
    utf8_to_utf16(startup.parts[0]);  // a path that is not UTF-8 ends the start here
    const std::string session_folder = startup.parts[0];
    set_session_folder(session_folder);
    const unsigned long broker_pid = read_stoul(startup.parts[1]);

    SessionClient::instance().start(std::move(endpoint), static_cast<pid_t>(broker_pid));
    start_connection_events([session_folder](const Packet& event) { startup_event(session_folder, event); });
    open_link(session_folder, {});
    if (!startup.parts[2].empty()) {
      try {
        open_link(session_folder, startup.parts[2]);
      } catch (const std::exception& e) {
        show_error(nullptr, e.what());
      }
    }
    run_ui_loop();
  } catch (const std::exception& e) {
    if (ui_started) {
      show_and_wait(e.what());
    } else {
      std::fprintf(stderr, "Tovel Cove: %s\n", e.what());
    }
    SessionClient::instance().shutdown();
    shutdown_ui();
    return 1;
  }
  SessionClient::instance().shutdown();
  shutdown_ui();
  return 0;
}

}  // namespace tc
