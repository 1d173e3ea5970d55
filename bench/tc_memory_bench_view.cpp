// The other side of the memory bench: the same web view (WebKitGTK) in a
// plain window of tabs, as a program that shows web pages without anything
// of ours would: the engine's own context, network session and settings,
// GTK's own renderer and the C library's own allocator settings, and no
// proxy (the pages come through `ssh -L`).
//
//   tc_memory_bench_view WIDTH HEIGHT
//
// Commands on standard input, one a line; tabs are counted from 1 in the
// order they show:
//   open URL     a tab at the end, shown, loading URL
//   dup N        a copy of tab N after it, shown, loading the page tab N shows
//   go N URL     tab N, shown, loads URL
//   close N      tab N closes
//   quit
// On standard output: "ready" once the window is shown, and "title N TEXT"
// whenever the title of tab N changes (tabs after an insertion or a closed
// tab are told again under their new numbers).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Program {
  GtkWidget* window = nullptr;
  GtkWidget* notebook = nullptr;
  std::vector<WebKitWebView*> tabs;
  std::string input;
  GMainLoop* loop = nullptr;
};

Program program;

void tell_title(std::size_t index) {
  const char* title = webkit_web_view_get_title(program.tabs[index]);
  std::printf("title %zu %s\n", index + 1, title ? title : "");
  std::fflush(stdout);
}

void tell_titles_from(std::size_t index) {
  for (std::size_t i = index; i < program.tabs.size(); ++i) tell_title(i);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  for (std::size_t i = 0; i < program.tabs.size(); ++i)
    if (program.tabs[i] == view) tell_title(i);
}

void show(std::size_t index) {
  gtk_notebook_set_current_page(GTK_NOTEBOOK(program.notebook), static_cast<int>(index));
}

void insert_tab(std::size_t index, const std::string& url) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
  gtk_notebook_insert_page(GTK_NOTEBOOK(program.notebook), GTK_WIDGET(view), gtk_label_new("Tab"),
                           static_cast<int>(index));
  program.tabs.insert(program.tabs.begin() + static_cast<long>(index), view);
  show(index);
  webkit_web_view_load_uri(view, url.c_str());
  tell_titles_from(index);
}

// Tab N of a command, as an index; false when there is no such tab.
bool tab_index(const std::string& number, std::size_t& index) {
  const long n = std::strtol(number.c_str(), nullptr, 10);
  if (n < 1 || static_cast<std::size_t>(n) > program.tabs.size()) return false;
  index = static_cast<std::size_t>(n - 1);
  return true;
}

void run(const std::string& line) {
  const auto space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  const auto second = rest.find(' ');
  const std::string argument = rest.substr(0, second);
  std::size_t index = 0;
  if (command == "open") {
    insert_tab(program.tabs.size(), rest);
  } else if (command == "dup" && tab_index(argument, index)) {
    const char* uri = webkit_web_view_get_uri(program.tabs[index]);
    insert_tab(index + 1, uri ? uri : "about:blank");
  } else if (command == "go" && second != std::string::npos && tab_index(argument, index)) {
    show(index);
    webkit_web_view_load_uri(program.tabs[index], rest.substr(second + 1).c_str());
  } else if (command == "close" && tab_index(argument, index)) {
    gtk_notebook_remove_page(GTK_NOTEBOOK(program.notebook), static_cast<int>(index));
    program.tabs.erase(program.tabs.begin() + static_cast<long>(index));
    tell_titles_from(index);
  } else if (command == "quit") {
    g_main_loop_quit(program.loop);
  } else {
    std::fprintf(stderr, "unknown command: %s\n", line.c_str());
  }
}

gboolean on_input(int fd, GIOCondition, gpointer) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got <= 0) {
    g_main_loop_quit(program.loop);
    return G_SOURCE_REMOVE;
  }
  program.input.append(buffer, static_cast<std::size_t>(got));
  for (auto end = program.input.find('\n'); end != std::string::npos; end = program.input.find('\n')) {
    const std::string line = program.input.substr(0, end);
    program.input.erase(0, end + 1);
    if (!line.empty()) run(line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_close_request(GtkWindow*, gpointer) {
  g_main_loop_quit(program.loop);
  return TRUE;
}

void on_map(GtkWidget*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 1 ? std::atoi(argv[1]) : 1100;
  const int height = argc > 2 ? std::atoi(argv[2]) : 720;
  gtk_init();
  // Straight to the pages: the forwarded ports are on this machine.
  webkit_network_session_set_proxy_settings(webkit_network_session_get_default(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                            nullptr);
  program.loop = g_main_loop_new(nullptr, FALSE);
  program.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(program.window), "Web view");
  gtk_window_set_default_size(GTK_WINDOW(program.window), width, height);
  program.notebook = gtk_notebook_new();
  gtk_window_set_child(GTK_WINDOW(program.window), program.notebook);
  g_signal_connect(program.window, "map", G_CALLBACK(on_map), nullptr);
  g_signal_connect(program.window, "close-request", G_CALLBACK(on_close_request), nullptr);
  g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_input, nullptr);
  gtk_window_present(GTK_WINDOW(program.window));
  g_main_loop_run(program.loop);
  gtk_window_destroy(GTK_WINDOW(program.window));
  return 0;
}
