// Dialogs over another program's window on Wayland: a compositor with the
// xdg-foreign protocol (sway) exports the client window's handle, and a
// message box opened without an owner of its own imports it and asks to be
// that window's child, as the client's protocol log shows; the compositor
// places it. sway runs headless, as the local test user (it refuses root),
// and so does the probe that plays both sides.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Process {
  GSubprocess* process = nullptr;
  GDataInputStream* out = nullptr;
  ~Process() {
    if (!process) return;
    g_subprocess_force_exit(process);
    g_subprocess_wait(process, nullptr, nullptr);
    if (out) g_object_unref(out);
    g_object_unref(process);
  }
  std::string line() {
    gsize length = 0;
    char* text = out ? g_data_input_stream_read_line(out, &length, nullptr, nullptr) : nullptr;
    std::string read = text ? std::string(text, length) : std::string("(ended)");
    g_free(text);
    return read;
  }
};

bool start(Process& p, const std::vector<std::string>& argv, bool pipes) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  const auto flags = pipes ? static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE)
                           : static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                           G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  p.process = g_subprocess_newv(args.data(), flags, &error);
  if (error) g_error_free(error);
  if (p.process && pipes) p.out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(p.process));
  return p.process != nullptr;
}

std::string output_of(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  Process p;
  p.process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
  if (!p.process) return {};
  GBytes* bytes = nullptr;
  g_subprocess_communicate(p.process, nullptr, nullptr, &bytes, nullptr, nullptr);
  std::string text;
  if (bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    text.assign(data, size);
    g_bytes_unref(bytes);
  }
  return text;
}

// The node of the tree (tiled or floating) with that name.
std::optional<nlohmann::json> node_named(const nlohmann::json& node, const std::string& name, bool& floating,
                                         bool in_floating = false) {
  if (node.value("name", "") == name) {
    floating = in_floating;
    return node;
  }
  for (const char* list : {"nodes", "floating_nodes"})
    if (node.contains(list))
      for (const auto& child : node[list])
        if (auto found = node_named(child, name, floating, in_floating || std::string(list) == "floating_nodes"))
          return found;
  return std::nullopt;
}

TEST(WaylandOwner, AMessageBoxImportsTheExportedWindowAsItsParent) {
  const passwd* user = ::getpwnam("tovelcove-t1");
  if (::geteuid() != 0 || !user) GTEST_SKIP() << "needs root and the local test user (scripts/test-users)";
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/setpriv"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/bootstrap)";
  char pattern[] = "/tmp/tc-wayland-owner-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path runtime = pattern;
  std::ofstream(runtime / "config") << "xwayland disable\noutput * resolution 1280x800\ndefault_border none\n";
  ASSERT_EQ(::chown(runtime.c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(::chown((runtime / "config").c_str(), user->pw_uid, user->pw_gid), 0);
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                            "--regid=" + std::to_string(user->pw_gid), "--init-groups", "--",
                                            "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + runtime.string(),
                                            "XDG_RUNTIME_DIR=" + runtime.string()};
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };

  Process sway;
  ASSERT_TRUE(start(sway, with({"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                                "/usr/bin/sway", "--config", (runtime / "config").string()}),
                    false));
  std::string display, ipc;
  for (int i = 0; i < 600 && (display.empty() || ipc.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& entry : fs::directory_iterator(runtime)) {
      const std::string name = entry.path().filename();
      if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) display = name;
      if (name.rfind("sway-ipc.", 0) == 0) ipc = entry.path().string();
    }
  }
  ASSERT_FALSE(display.empty()) << "sway did not start";

  Process probe;
  // The client's side of the protocol is logged: what the box asks of the compositor.
  const fs::path protocol = runtime / "protocol.log";
  ASSERT_TRUE(start(probe,
                    with({"WAYLAND_DISPLAY=" + display, "GDK_BACKEND=wayland", "WAYLAND_DEBUG=client", "/bin/sh", "-c",
                          "exec \"$0\" 2>\"$1\"", TC_WAYLAND_OWNER_PROBE, protocol.string()}),
                    true));
  // A stuck probe ends by the watchdog rather than holding the run.
  std::atomic<bool> finished = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) g_subprocess_force_exit(probe.process);
  });
  const std::string handle = probe.line();
  EXPECT_EQ(handle.rfind("handle wayland:", 0), 0u) << handle;
  EXPECT_EQ(probe.line(), "shown");

  // The box imported the window's handle and asked to be its child.
  std::ifstream log(protocol);
  const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const std::string exported = handle.substr(std::string("handle wayland:").size());
  EXPECT_NE(said.find(".import(new id zxdg_imported_v1@"), std::string::npos) << said.size();
  EXPECT_NE(said.find(", \"" + exported + "\")"), std::string::npos) << exported;
  EXPECT_NE(said.find("zxdg_imported_v1@"), std::string::npos);
  const auto imported = said.find(".import(new id zxdg_imported_v1@");
  if (imported != std::string::npos) {
    const auto id_start = imported + std::string(".import(new id ").size();
    const std::string object = said.substr(id_start, said.find(',', id_start) - id_start);
    EXPECT_NE(said.find(object + ".set_parent_of(wl_surface@"), std::string::npos) << object;
  }

  // The compositor shows it, floating above the window; where it goes is
  // the compositor's choice (sway: the output's middle).
  // (It draws its first frame a little after GTK maps it.)
  nlohmann::json tree;
  bool client_floats = false, box_floats = false;
  std::optional<nlohmann::json> client, box;
  for (int i = 0; i < 300 && !(client && box); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = nlohmann::json::parse(output_of(with({"SWAYSOCK=" + ipc, "/usr/bin/swaymsg", "-r", "-t", "get_tree"})),
                                 nullptr, false);
    if (tree.is_discarded()) continue;
    client = node_named(tree, "Tovel Cove", client_floats);
    box = node_named(tree, "Trust server — Tovel Cove", box_floats);
  }
  ASSERT_TRUE(client && box) << tree.dump();
  EXPECT_FALSE(client_floats);
  EXPECT_TRUE(box_floats);

  g_output_stream_close(g_subprocess_get_stdin_pipe(probe.process), nullptr, nullptr);
  g_subprocess_wait(probe.process, nullptr, nullptr);
  finished = true;
  watchdog.join();
  fs::remove_all(runtime);
}

}  // namespace
