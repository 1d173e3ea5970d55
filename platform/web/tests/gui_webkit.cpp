// The WebKitGTK engine against a real authenticating proxy, under a real X
// display (Xvfb). Each test loads few pages and checks many things on them,
// since every new site costs a web process.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tc/endpoint_hosts.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/process.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/web/webkit.hpp"

namespace tc::web {
namespace {

using test::HttpProxy;
using test::HttpRequest;
using test::HttpResponse;

// --- Display, loop and artifacts ---------------------------------------------

// False without a display; otherwise a private environment and GTK are set up once.
bool start_gtk() {
  static const bool started = test::gui::prepare_environment() && gtk_init_check();
  return started;
}

// Runs the GTK loop until the condition holds; false after the limit.
bool wait_for(const std::function<bool()>& condition, int seconds = 60) {
  return test::gui::wait_until(condition, seconds);
}

std::filesystem::path artifact(const std::string& name) { return test::gui::artifact_path(name); }

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A square PNG of one colour.
std::string png_of(int side, unsigned red, unsigned green, unsigned blue) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, red / 255.0, green / 255.0, blue / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string bytes;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(surface);
  return bytes;
}

// The engine's web processes below this test process (the sandbox puts them
// a level or two deeper).
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent_of;
  std::map<pid_t, std::string> name_of;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    parent_of[pid] = parent;
    name_of[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, name] : name_of) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = parent_of[pid]; up > 1; up = parent_of.count(up) ? parent_of[up] : 0)
      if (up == ::getpid()) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

// --- Fixture -------------------------------------------------------------------

// What a new session sends to have the proxy ask for its credentials: a name
// the session proxy keeps for itself and answers without the server.
constexpr char kCredentialsQuestion[] = "http://tovelssh.localhost/";

class WebKitViews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!start_gtk()) GTEST_SKIP() << "No display: the WebKitGTK tests need X (run them under xvfb-run -a).";
    first_in_process_ = !engine_made_;
    engine_made_ = true;
    engine_ = create_webkit_engine();
    port_ = proxy_.port();
    const std::string port = std::to_string(port_);
    numeric_ = "http://127.0.0.1:" + port;
    named_ = "http://localhost:" + port;
    socket_ = "http://" + encode_unix_host("/run/app/web.sock") + ":" + port;
  }

  void TearDown() override {
    for (GtkWindow* window : windows_) gtk_window_destroy(window);
    windows_.clear();
    wait_for([] { return true; });
  }

  // An environment on the test proxy, whose credentials carry the realm given.
  std::shared_ptr<Environment> environment(const std::string& realm, const std::string& password = "proxy-password") {
    EnvironmentOptions options;
    options.profile_folder = test::gui::web_profile_folder();
    options.proxy_port = port_;
    options.credentials = [realm, password]() {
      return std::optional<ProxyCredentials>(ProxyCredentials{SecretString(std::string_view("proxy-user")), SecretString(std::string_view(password)), realm});
    };
    return engine_->create_environment(options);
  }
  std::shared_ptr<Environment> environment() { return environment(proxy_.options().realm); }

  // Puts the view into a window of its own, as the page's host would.
  void show(WebView& view) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_window_set_child(GTK_WINDOW(window), gtk_widget_of(view));
    gtk_window_present(GTK_WINDOW(window));
    windows_.push_back(GTK_WINDOW(window));
  }

  // Loads the address and waits for the navigation's end.
  NavigationCompleted load(WebView& view, const std::string& uri) {
    std::optional<NavigationCompleted> result;
    auto previous = view.events().on_navigation_completed;
    view.events().on_navigation_completed = [&](const NavigationCompleted& completed) { result = completed; };
    view.navigate(uri);
    const bool ended = wait_for([&] { return result.has_value(); });
    view.events().on_navigation_completed = previous;
    if (!ended) {
      ADD_FAILURE() << "The navigation to " << uri << " did not end.";
      return {};
    }
    return *result;
  }

  ScriptResult evaluate(WebView& view, const std::string& script) {
    std::optional<ScriptResult> result;
    view.evaluate(script, [&](const ScriptResult& outcome) { result = outcome; });
    if (!wait_for([&] { return result.has_value(); })) {
      ADD_FAILURE() << "The script did not finish: " << script;
      return {};
    }
    return *result;
  }

  // Every request reached the proxy as a proxy request for one of the test
  // hosts (or the session's question for the proxy's credentials): nothing
  // was sent anywhere else, nor straight to the port.
  void expect_only_proxied_requests() {
    for (const HttpRequest& request : proxy_.requests()) {
      SCOPED_TRACE(request.method + " " + request.target);
      EXPECT_TRUE(request.proxied);
      EXPECT_NE(request.method, "CONNECT");
      const bool known = request.target.rfind(numeric_ + "/", 0) == 0 || request.target.rfind(named_ + "/", 0) == 0 ||
                         request.target.rfind(socket_ + "/", 0) == 0 || request.target == kCredentialsQuestion;
      EXPECT_TRUE(known);
    }
  }

  // The engine picks its renderers once in a process, when its first view
  // draws: only the first test of a process may pick others.
  static inline bool engine_made_ = false;
  bool first_in_process_ = false;

  test::TempDir folder_;
  HttpProxy proxy_;
  int port_ = 0;
  std::string numeric_, named_, socket_;
  std::unique_ptr<Engine> engine_;
  std::vector<GtkWindow*> windows_;
};

// --- Tests -----------------------------------------------------------------

TEST_F(WebKitViews, PagesOfEveryLocalHostLoadOnlyThroughTheAuthenticatedProxy) {
  const std::string page =
      "<!doctype html><html><head><link rel=icon href=/icon.png>"
      "<script>document.title = 'marker ' + window.tcMarker;</script></head>"
      "<body style='margin:0;background:#fff;font:20px sans-serif'>"
      "<h1 style='background:#2060c0;color:#fff;padding:20px'>Served through the proxy</h1>"
      "<p>needle one, Needle two, NEEDLE three</p><p id=data>waiting</p>"
      "<script>fetch('/data.json').then(r => r.json()).then(j => { document.getElementById('data').textContent = j.text; })"
      "</script></body></html>";
  for (const std::string& origin : {numeric_, named_, socket_}) {
    proxy_.add_page(origin + "/", HttpResponse::html(page));
    proxy_.add_page(origin + "/data.json", HttpResponse::of_type("application/json", "{\"text\":\"fetched\"}"));
    proxy_.add_page(origin + "/icon.png", HttpResponse::of_type("image/png", png_of(16, 0x20, 0x80, 0xc0)));
  }

  auto session = environment();
  auto view = session->create_view();
  view->add_document_start_script("window.tcMarker = 'at document start';");
  show(*view);
  std::vector<std::string> titles;
  view->events().on_title_changed = [&](const std::string& title) { titles.push_back(title); };
  int icons = 0;
  view->events().on_favicon_changed = [&] { ++icons; };

  for (const std::string& origin : {socket_, named_, numeric_}) {
    SCOPED_TRACE(origin);
    const NavigationCompleted completed = load(*view, origin + "/");
    EXPECT_TRUE(completed.succeeded()) << completed.message;
    EXPECT_EQ(completed.http_status, 200);
    EXPECT_EQ(view->uri(), origin + "/");
    // The title may follow the end of the load.
    EXPECT_TRUE(wait_for([&] { return view->title() == "marker at document start"; })) << view->title();
    ASSERT_TRUE(wait_for([&] { return evaluate(*view, "document.getElementById('data').textContent").json == "\"fetched\""; }));
  }

  // The icon arrives as straight BGRA pixels, scaled on request.
  ASSERT_TRUE(wait_for([&] { return icons > 0 && view->favicon().has_value(); }));
  const auto icon = view->favicon(8);
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 8);
  ASSERT_EQ(icon->bgra.size(), 8u * 8u * 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(icon->bgra.begin(), icon->bgra.begin() + 4),
            (std::vector<std::uint8_t>{0xc0, 0x80, 0x20, 0xff}));

  // Find counts matches in any case; zoom changes the layout width.
  std::optional<std::size_t> matches;
  view->find("needle", FindOptions{}, [&](std::size_t count) { matches = count; });
  ASSERT_TRUE(wait_for([&] { return matches.has_value(); }));
  EXPECT_EQ(*matches, 3u);
  view->end_find();
  const int width = std::stoi(evaluate(*view, "window.innerWidth").json);
  view->set_zoom(2.0);
  EXPECT_DOUBLE_EQ(view->zoom(), 2.0);
  ASSERT_TRUE(wait_for([&] { return std::stoi(evaluate(*view, "window.innerWidth").json) == width / 2; }));
  view->set_zoom(1.0);

  // A picture of the page for a person to look at.
  GdkTexture* shot = nullptr;
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(gtk_widget_of(*view)), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        *static_cast<GdkTexture**>(data) = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
      },
      &shot);
  ASSERT_TRUE(wait_for([&] { return shot != nullptr; }));
  EXPECT_TRUE(gdk_texture_save_to_png(shot, artifact("web-view-page.png").c_str()));
  g_object_unref(shot);

  // Every page, fetch and icon went through the proxy with the answer to its
  // challenge. (The icons of the first two origins may be cancelled by the
  // next navigation before they are asked for, so requests are not counted.)
  const auto requests = proxy_.requests();
  const auto authorized = [&](const std::string& target) {
    return std::any_of(requests.begin(), requests.end(),
                       [&](const HttpRequest& r) { return r.target == target && r.authorized; });
  };
  for (const std::string& origin : {numeric_, named_, socket_}) {
    EXPECT_TRUE(authorized(origin + "/")) << origin;
    EXPECT_TRUE(authorized(origin + "/data.json")) << origin;
  }
  EXPECT_TRUE(authorized(numeric_ + "/icon.png"));
  EXPECT_FALSE(requests.front().authorized);  // the first one met the challenge
  EXPECT_EQ(requests.front().target, kCredentialsQuestion);
  expect_only_proxied_requests();
}


// The proxy's challenge is answered through the UI loop, which is busy
// drawing when a page starts; a new session answers it while its first view
// is still being made, so that its pages' requests carry the credentials
// from the first one on.
TEST_F(WebKitViews, ANewSessionHasTheProxyCredentialsBeforeItsFirstPageLoads) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<title>first</title>"));
  proxy_.add_page(numeric_ + "/second", HttpResponse::html("<title>second</title>"));
  const auto questions = [&] {
    const auto requests = proxy_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const HttpRequest& r) { return r.target == kCredentialsQuestion && r.authorized; });
  };

  auto session = environment();
  auto view = session->create_view();
  int downloads = 0;
  view->events().on_download_started = [&](std::shared_ptr<Download>) { ++downloads; };
  ASSERT_TRUE(wait_for([&] { return questions() == 1; }));
  show(*view);
  const NavigationCompleted first = load(*view, numeric_ + "/");
  EXPECT_TRUE(first.succeeded()) << first.message;

  // A later view of the session neither asks again nor meets the challenge.
  auto other = session->create_view();
  other->events().on_download_started = [&](std::shared_ptr<Download>) { ++downloads; };
  show(*other);
  const NavigationCompleted second = load(*other, numeric_ + "/second");
  EXPECT_TRUE(second.succeeded()) << second.message;

  const auto requests = proxy_.requests();
  for (const HttpRequest& request : requests) {
    // The engine loads icons without the session's credentials, always.
    if (request.target == kCredentialsQuestion || request.target.ends_with("/favicon.ico")) continue;
    SCOPED_TRACE(request.target);
    EXPECT_TRUE(request.authorized);
  }
  EXPECT_EQ(questions(), 1);
  // The question is no download of the page's.
  EXPECT_EQ(downloads, 0);
  expect_only_proxied_requests();
}

// A view made ahead of its session (its process started, its credentials
// not known yet) meets the challenge once the session is ready.
TEST_F(WebKitViews, AViewMadeAheadOfItsSessionHasTheCredentialsBeforeItsFirstPageLoads) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<title>first</title>"));
  const auto questions = [&] {
    const auto requests = proxy_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const HttpRequest& r) { return r.target == kCredentialsQuestion && r.authorized; });
  };
  bool ready = false;
  EnvironmentOptions options;
  options.profile_folder = test::gui::web_profile_folder();
  options.proxy_port = port_;
  options.credentials = [&ready, realm = proxy_.options().realm]() -> std::optional<ProxyCredentials> {
    if (!ready) return std::nullopt;
    return ProxyCredentials{SecretString(std::string_view("proxy-user")),
                            SecretString(std::string_view("proxy-password")), realm};
  };
  auto session = engine_->create_environment(options);
  session->start_process();
  auto view = session->create_view();
  show(*view);
  EXPECT_FALSE(wait_for([&] { return questions() > 0; }, 1));

  ready = true;
  view->session_ready();
  ASSERT_TRUE(wait_for([&] { return questions() == 1; }));
  const NavigationCompleted first = load(*view, numeric_ + "/");
  EXPECT_TRUE(first.succeeded()) << first.message;
  for (const HttpRequest& request : proxy_.requests()) {
    if (request.target == kCredentialsQuestion || request.target.ends_with("/favicon.ico")) continue;
    SCOPED_TRACE(request.target);
    EXPECT_TRUE(request.authorized);
  }
  EXPECT_EQ(questions(), 1);
  expect_only_proxied_requests();
}

TEST_F(WebKitViews, RefusedChallengesEndTheLoadWithoutADialogAndAnAppsRefusalShows) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<p>never shown</p>"));
  HttpResponse own_challenge = HttpResponse::html("<p>The app's own login</p>");
  own_challenge.status = 401;
  own_challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + proxy_.options().realm + "\"");
  proxy_.add_page(numeric_ + "/private", own_challenge);

  const struct {
    const char* name;
    std::string realm, password, path;
    LoadError error;
  } cases[] = {
      {"a proxy challenge of another realm", "Another realm", "proxy-password", "/", LoadError::ProxyAuthenticationRequired},
      {"a retry after the proxy refused the password", proxy_.options().realm, "wrong", "/",
       LoadError::ProxyAuthenticationRequired},
      {"an origin server's own challenge", proxy_.options().realm, "proxy-password", "/private",
       LoadError::AuthenticationRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = environment(c.realm, c.password)->create_view();
    show(*view);
    std::vector<NavigationCompleted> ends;
    view->events().on_navigation_completed = [&](const NavigationCompleted& completed) { ends.push_back(completed); };
    view->navigate(numeric_ + c.path);
    // With a dialog of the engine's own the load would wait for it forever.
    ASSERT_TRUE(wait_for([&] { return !ends.empty(); }));
    EXPECT_EQ(ends.front().error, c.error) << ends.front().message;
    EXPECT_FALSE(ends.front().succeeded());
    if (c.error == LoadError::AuthenticationRequired) {
      // The app's refusal is what the view shows, as a browser shows it.
      EXPECT_EQ(ends.front().http_status, 401);
      EXPECT_EQ(evaluate(*view, "document.body.textContent").json, "\"The app's own login\"");
    } else {
      // Refused once, the engine asks no more in this session and takes the
      // proxy's refusal for the document: that is still no success.
      const NavigationCompleted again = load(*view, numeric_ + c.path);
      EXPECT_EQ(again.error, c.error) << again.message;
    }
  }
  const auto requests = proxy_.requests();
  // The wrong password was sent once and not again after the refusal.
  const auto wrong = "Basic " + test::base64_encode("proxy-user:wrong");
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const HttpRequest& r) { return r.header("Proxy-Authorization") == wrong; }),
            1);
  expect_only_proxied_requests();
}

// The engine asks the same policy for frames; only a redirect of the top
// document's load under way is known to be the top document's.
TEST_F(WebKitViews, ARedirectOfTheTopDocumentIsKnownAsSuchAFramesIsNot) {
  const auto moved = [](const std::string& to) {
    HttpResponse response = HttpResponse::html("");
    response.status = 302;
    response.headers.emplace_back("Location", to);
    return response;
  };
  proxy_.add_page(numeric_ + "/moved", moved("/host"));
  proxy_.add_page(numeric_ + "/host", HttpResponse::html("<title>host</title><iframe src=/framed></iframe>"
                                                        "<iframe srcdoc='<p>inline</p>'></iframe>"));
  proxy_.add_page(numeric_ + "/framed", moved("/framed-target"));
  proxy_.add_page(numeric_ + "/framed-target", HttpResponse::html("<p>in a frame</p>"));

  auto view = environment()->create_view();
  show(*view);
  std::map<std::string, NavigationAction> asked;
  view->events().on_navigation_policy = [&](const NavigationAction& action) {
    asked[action.uri] = action;
    return Decision::Allow;
  };
  ASSERT_TRUE(load(*view, numeric_ + "/moved").succeeded());
  ASSERT_TRUE(wait_for([&] { return asked.count(numeric_ + "/framed-target") && asked.count("about:srcdoc"); }));
  EXPECT_EQ(view->title(), "host");
  EXPECT_FALSE(asked.at(numeric_ + "/moved").top_document);  // no redirect: the engine does not say
  EXPECT_TRUE(asked.at(numeric_ + "/host").redirect);
  EXPECT_TRUE(asked.at(numeric_ + "/host").top_document);
  EXPECT_FALSE(asked.at(numeric_ + "/framed").top_document);
  EXPECT_TRUE(asked.at(numeric_ + "/framed-target").redirect);
  EXPECT_FALSE(asked.at(numeric_ + "/framed-target").top_document);
  EXPECT_FALSE(asked.at("about:srcdoc").top_document);
}

TEST_F(WebKitViews, PolicyRefusesNavigationsAndPopupsShareTheSessionAndScripts) {
  proxy_.add_page(numeric_ + "/",
                  HttpResponse::html("<a id=refused href=/refused>refused</a><a id=allowed href=/allowed>allowed</a>"
                                     "<button id=open onclick=\"window.popup = window.open('/popup')\">open</button>"
                                     "<button id=other onclick=\"window.other = window.open('/other')\">other</button>"));
  proxy_.add_page(numeric_ + "/allowed", HttpResponse::html("<title>allowed</title>"));
  proxy_.add_page(numeric_ + "/popup", HttpResponse::html("<script>document.title = 'popup ' + window.tcMarker;</script>"));

  auto session = environment();
  auto view = session->create_view();
  view->add_document_start_script("window.tcMarker = 'scripted';");
  show(*view);
  std::vector<NavigationAction> asked;
  view->events().on_navigation_policy = [&](const NavigationAction& action) {
    asked.push_back(action);
    return action.uri.find("/refused") == std::string::npos ? Decision::Allow : Decision::Cancel;
  };
  std::vector<NavigationStarted> started;
  view->events().on_navigation_started = [&](const NavigationStarted& navigation) { started.push_back(navigation); };
  ASSERT_TRUE(load(*view, numeric_ + "/").succeeded());

  // A refused link never leaves the page; an allowed one starts a new navigation.
  evaluate(*view, "document.getElementById('refused').click()");
  ASSERT_TRUE(wait_for([&] { return asked.back().uri == numeric_ + "/refused"; }));
  EXPECT_EQ(asked.back().kind, NavigationKind::LinkClicked);
  EXPECT_TRUE(asked.back().user_gesture);
  evaluate(*view, "document.getElementById('allowed').click()");
  ASSERT_TRUE(wait_for([&] { return view->title() == "allowed"; }));
  EXPECT_FALSE(proxy_.received(numeric_ + "/refused"));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].uri, numeric_ + "/allowed");
  EXPECT_GT(started[1].id, started[0].id);
  EXPECT_TRUE(view->can_go_back());
  view->go_back();
  ASSERT_TRUE(wait_for([&] { return evaluate(*view, "location.pathname + !!document.getElementById('open')").json == "\"/true\""; }));

  // A script's window.open, started by a click, asks for a new window.
  std::unique_ptr<WebView> popup;
  bool gesture = false;
  std::string requested;
  view->events().on_new_window = [&](NewWindowRequest& request) {
    gesture = request.user_gesture();
    requested = request.uri();
    popup = request.create_view();
    show(*popup);
  };
  evaluate(*view, "document.getElementById('open').click()");
  ASSERT_TRUE(wait_for([&] { return popup && popup->title() == "popup scripted"; }));
  EXPECT_TRUE(gesture);
  EXPECT_EQ(requested, numeric_ + "/popup");
  EXPECT_EQ(&popup->environment(), session.get());
  EXPECT_EQ(evaluate(*view, "window.popup.document.title").json, "\"popup scripted\"");
  // A request the handler leaves without a view gives the script null.
  int refused = 0;
  view->events().on_new_window = [&](NewWindowRequest&) { ++refused; };
  EXPECT_EQ(evaluate(*view, "document.getElementById('other').click(); window.other === null").json, "true");
  EXPECT_EQ(refused, 1);
  expect_only_proxied_requests();
}

TEST_F(WebKitViews, DialogsAndPermissionRequestsReachTheirHandlers) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<p>dialogs</p>"));
  auto view = environment()->create_view();
  show(*view);
  ASSERT_TRUE(load(*view, numeric_ + "/").succeeded());

  // Answered later from the loop, as the page's own dialog would.
  std::vector<std::shared_ptr<ScriptDialog>> dialogs;
  view->events().on_script_dialog = [&](std::shared_ptr<ScriptDialog> dialog) { dialogs.push_back(std::move(dialog)); };
  evaluate(*view,
           "setTimeout(() => { alert('hello'); const a = confirm('first?'); const b = confirm('second?');"
           " const c = prompt('name?', 'suggested'); const d = prompt('again?');"
           " document.title = [a, b, c, d].join('|'); }, 0)");
  const struct {
    DialogKind kind;
    const char* message;
    const char* default_text;
    bool accept;
    const char* text;
  } answers[] = {
      {DialogKind::Alert, "hello", "", true, ""},
      {DialogKind::Confirm, "first?", "", true, ""},
      {DialogKind::Confirm, "second?", "", false, ""},
      {DialogKind::Prompt, "name?", "suggested", true, "typed"},
      {DialogKind::Prompt, "again?", "", false, ""},
  };
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    ASSERT_TRUE(wait_for([&] { return dialogs.size() > i; })) << i;
    ScriptDialog& dialog = *dialogs[i];
    EXPECT_EQ(dialog.kind(), answers[i].kind);
    EXPECT_EQ(dialog.message(), answers[i].message);
    EXPECT_EQ(dialog.default_text(), answers[i].default_text);
    EXPECT_EQ(dialog.uri(), numeric_ + "/");
    if (answers[i].accept)
      dialog.accept(answers[i].text);
    else
      dialog.dismiss();
    EXPECT_TRUE(dialog.answered());
  }
  ASSERT_TRUE(wait_for([&] { return view->title() == "true|false|typed|"; })) << view->title();

  // Location and notifications ask the handler; refused, the page hears so.
  std::vector<std::shared_ptr<PermissionRequest>> asked;
  view->events().on_permission = [&](std::shared_ptr<PermissionRequest> request) { asked.push_back(std::move(request)); };
  evaluate(*view,
           "navigator.geolocation.getCurrentPosition(() => { window.located = 'yes' }, e => { window.located = 'no' });"
           "Notification.requestPermission().then(p => { window.notifying = p }); 1");
  ASSERT_TRUE(wait_for([&] { return asked.size() == 2; }));
  std::set<PermissionKind> kinds;
  for (const auto& request : asked) {
    kinds.insert(request->kind());
    EXPECT_EQ(request->uri(), numeric_ + "/");
    request->deny();
  }
  EXPECT_EQ(kinds, (std::set<PermissionKind>{PermissionKind::Geolocation, PermissionKind::Notifications}));
  ASSERT_TRUE(wait_for([&] { return evaluate(*view, "window.located + ' ' + window.notifying").json == "\"no denied\""; }));
}

TEST_F(WebKitViews, DownloadsPrintingAndAStoppedWebProcess) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<h1>Printable</h1><a id=get href=/report>report</a>"));
  HttpResponse attachment = HttpResponse::of_type("text/plain", "the report's contents\n");
  attachment.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.txt\"");
  proxy_.add_page(numeric_ + "/report", attachment);
  proxy_.add_page(numeric_ + "/direct", HttpResponse::of_type("application/octet-stream", std::string(100000, 'x')));

  auto view = environment()->create_view();
  show(*view);
  std::vector<ResponseInfo> responses;
  view->events().on_response_policy = [&](const ResponseInfo& response) {
    responses.push_back(response);
    return response.header("content-disposition").rfind("attachment", 0) == 0 ? ResponseAction::Download
                                                                               : ResponseAction::Use;
  };
  ASSERT_TRUE(load(*view, numeric_ + "/").succeeded());

  // A response turned into a download goes to the path the program chose,
  // chosen after the engine asked (as the broker's answer would come).
  std::shared_ptr<Download> started;
  std::string suggested;
  std::optional<std::filesystem::path> saved;
  view->events().on_download_started = [&](std::shared_ptr<Download> download) {
    started = std::move(download);
    started->events().on_destination = [&](const std::string& name) { suggested = name; };
    started->events().on_finished = [&](const std::filesystem::path& file) { saved = file; };
  };
  std::optional<NavigationCompleted> link_end;
  view->events().on_navigation_completed = [&](const NavigationCompleted& completed) { link_end = completed; };
  evaluate(*view, "document.getElementById('get').click()");
  ASSERT_TRUE(wait_for([&] { return !suggested.empty(); }));
  EXPECT_EQ(suggested, "report.txt");
  started->set_destination(folder_ / "chosen.txt");
  ASSERT_TRUE(wait_for([&] { return saved.has_value(); }));
  EXPECT_EQ(*saved, folder_ / "chosen.txt");
  EXPECT_EQ(read_file(folder_ / "chosen.txt"), "the report's contents\n");
  ASSERT_TRUE(wait_for([&] { return link_end.has_value(); }));
  EXPECT_EQ(link_end->error, LoadError::Download);
  EXPECT_EQ(view->uri(), numeric_ + "/");

  // A download the program starts; an existing file is never overwritten.
  std::filesystem::path existing = folder_ / "existing.bin";
  std::ofstream(existing) << "keep";
  struct Outcome {
    std::optional<std::filesystem::path> finished;
    std::optional<std::string> failed;
  };
  const auto fetch = [&](const std::filesystem::path& destination) {
    auto outcome = std::make_shared<Outcome>();
    auto download = view->download(numeric_ + "/direct");
    download->events().on_destination = [download = download.get(), destination](const std::string&) {
      download->set_destination(destination);
    };
    download->events().on_finished = [outcome](const std::filesystem::path& file) { outcome->finished = file; };
    download->events().on_failed = [outcome](const std::string& message, bool) { outcome->failed = message; };
    EXPECT_TRUE(wait_for([&] { return outcome->finished || outcome->failed; }));
    return *outcome;
  };
  const Outcome direct = fetch(folder_ / "direct.bin");
  EXPECT_TRUE(direct.finished);
  EXPECT_EQ(read_file(folder_ / "direct.bin"), std::string(100000, 'x'));
  const Outcome refused = fetch(existing);
  ASSERT_TRUE(refused.failed);
  EXPECT_EQ(*refused.failed, "Could not create the download file: File exists.");
  EXPECT_EQ(read_file(existing), "keep");

  // Printing into a PDF file (kept for a person to look at).
  const auto pdf = artifact("web-view-print.pdf");
  std::filesystem::remove(pdf);
  std::optional<std::string> printed;
  view->print_to_pdf(pdf, [&](const std::string& error) { printed = error; });
  ASSERT_TRUE(wait_for([&] { return printed.has_value(); }));
  EXPECT_EQ(*printed, "");
  EXPECT_EQ(read_file(pdf).substr(0, 5), "%PDF-");

  // Killing the web process is reported.
  std::optional<ProcessFailure> failure;
  view->events().on_process_failed = [&](ProcessFailure reason) { failure = reason; };
  const auto processes = web_processes();
  ASSERT_FALSE(processes.empty());
  for (const pid_t pid : processes) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return failure.has_value(); }));
  EXPECT_EQ(*failure, ProcessFailure::Crashed);
  expect_only_proxied_requests();
}

// A tab that closes lets its web process go while the session lives on:
// the engine keeps no process of a closed page for a later one of its site.
TEST_F(WebKitViews, AClosedViewsWebProcessEndsWhileItsSessionLives) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<h1>Stays</h1>"));
  proxy_.add_page(socket_ + "/", HttpResponse::html("<h1>Closes</h1>"));
  auto session = environment();
  auto staying = session->create_view();
  show(*staying);
  ASSERT_TRUE(load(*staying, numeric_ + "/").succeeded());
  const auto before = web_processes();
  ASSERT_FALSE(before.empty());

  auto closing = session->create_view();
  show(*closing);
  ASSERT_TRUE(load(*closing, socket_ + "/").succeeded());
  std::vector<pid_t> its;
  for (const pid_t pid : web_processes())
    if (std::find(before.begin(), before.end(), pid) == before.end()) its.push_back(pid);
  ASSERT_FALSE(its.empty());

  gtk_window_destroy(windows_.back());
  windows_.pop_back();
  closing.reset();
  EXPECT_TRUE(wait_for([&] {
    const auto now = web_processes();
    return std::none_of(its.begin(), its.end(),
                        [&](pid_t pid) { return std::find(now.begin(), now.end(), pid) != now.end(); });
  }, 30));
  // The other page's process is still there.
  const auto now = web_processes();
  EXPECT_TRUE(std::all_of(before.begin(), before.end(),
                          [&](pid_t pid) { return std::find(now.begin(), now.end(), pid) != now.end(); }));
  expect_only_proxied_requests();
}

// A tab that goes from the server's home page to an app, and on to another
// app, lets the process of each page it left go while it lives on (a step
// back loads the page again): the session's first tab, made ahead with its
// web process, and a later one loading behind the others alike.
TEST_F(WebKitViews, APageLeftForAnotherSiteLetsItsWebProcessGo) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<title>Home</title><h1>Home</h1>"));
  proxy_.add_page(named_ + "/app", HttpResponse::html("<title>App</title><h1>App</h1>"));
  proxy_.add_page(socket_ + "/", HttpResponse::html("<title>Socket app</title><h1>Socket app</h1>"));
  const auto added_since = [](const std::vector<pid_t>& before) {
    std::vector<pid_t> added;
    for (const pid_t pid : web_processes())
      if (std::find(before.begin(), before.end(), pid) == before.end()) added.push_back(pid);
    return added;
  };
  for (const bool first_tab : {true, false}) {
    SCOPED_TRACE(first_tab ? "the first tab, made ahead and shown" : "a later tab, behind the others");
    const auto before = web_processes();
    auto session = environment();
    if (first_tab) {
      session->start_process();
      EXPECT_TRUE(wait_for([&] { return !added_since(before).empty(); })) << "no web process started ahead";
    }
    auto view = session->create_view();
    if (first_tab) show(*view);
    ASSERT_TRUE(load(*view, numeric_ + "/").succeeded());
    EXPECT_FALSE(view->can_go_back());
    const auto home = added_since(before);
    ASSERT_FALSE(home.empty());

    ASSERT_TRUE(load(*view, named_ + "/app").succeeded());
    EXPECT_TRUE(wait_for([&] {
      const auto now = web_processes();
      return std::none_of(home.begin(), home.end(),
                          [&](pid_t pid) { return std::find(now.begin(), now.end(), pid) != now.end(); });
    }, 30)) << "the home page's web process is still there after 30 s";
    // What stays is the page's process and at most one the engine starts
    // ahead for the next page.
    ASSERT_TRUE(load(*view, socket_ + "/").succeeded());
    EXPECT_TRUE(wait_for([&] { return added_since(before).size() <= 2; }, 30))
        << added_since(before).size() << " web processes for one page after 30 s";

    std::optional<NavigationCompleted> back;
    view->events().on_navigation_completed = [&](const NavigationCompleted& completed) { back = completed; };
    view->go_back();
    ASSERT_TRUE(wait_for([&] { return back.has_value(); }));
    EXPECT_TRUE(back->succeeded());
    EXPECT_EQ(evaluate(*view, "document.title").json, "\"App\"");
    if (first_tab) {
      gtk_window_destroy(windows_.back());
      windows_.pop_back();
    }
  }
  expect_only_proxied_requests();
}

// A view tells that a newly committed document has drawn once the
// document's own picture is in the view, whichever way the engine draws
// (the renderers of a desktop, or the light ones an earlier test of this
// process picked): the window's frame at the news shows the new document,
// never the page before, and it comes however long the document takes.
// The second app's page comes in a colour of its own, then its script holds
// the page's thread for seconds after the load before the page takes its
// last colour (a big app building its page on a busy machine); the engine
// may or may not draw the first colour before that.
TEST_F(WebKitViews, ANewDocumentIsToldDrawnOnceItsOwnPictureIsInTheView) {
  unsetenv("GSK_RENDERER");
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  constexpr std::uint32_t before = 0x2060c0, arrived = 0xc06020, built = 0x20a040;
  const auto page = [](std::uint32_t colour, const std::string& script) {
    char shown[8];
    std::snprintf(shown, sizeof shown, "#%06x", colour);
    return HttpResponse::html("<!doctype html><html style='background:" + std::string(shown) +
                              "'><body style='margin:0;height:100vh'><script>" + script + "</script></body></html>");
  };
  const std::string first = numeric_ + "/", same_origin = numeric_ + "/later", other_origin = "http://127.0.0.1:8385/",
                    plain = numeric_ + "/plain";
  const std::string builder = "addEventListener('load', () => setTimeout(() => {"
                              "  const end = Date.now() + 4000; while (Date.now() < end);"
                              "  document.documentElement.style.background = '#20a040'; }))";
  proxy_.add_page(first, page(before, ""));
  proxy_.add_page(same_origin, page(arrived, builder));
  proxy_.add_page(other_origin, page(arrived, builder));
  proxy_.add_page(plain, page(built, ""));
  auto view = environment()->create_view();
  show(*view);
  GtkWidget* window = GTK_WIDGET(windows_.back());

  // The colour in the window's middle after each frame it draws.
  struct Screen {
    GtkWidget* window;
    std::vector<std::uint32_t> colours;
  } screen{window, {}};
  // Held, and let go however the test ends.
  struct Watch {
    GdkFrameClock* clock;
    gulong handler;
    ~Watch() {
      g_signal_handler_disconnect(clock, handler);
      g_object_unref(clock);
    }
  } watch{GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(window))), 0};
  watch.handler = g_signal_connect(watch.clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
    auto* shown = static_cast<Screen*>(data);
    if (const auto top = test::gui::top_window_of(shown->window)) {
      const ui::Image shot = test::gui::grab(*top);
      if (shot.width > 0 && shot.height > 0) shown->colours.push_back(shot.pixel(shot.width / 2, shot.height / 2).to_rgb());
    }
  }), &screen);

  for (const std::string& later : {plain, same_origin, other_origin, plain}) {
    SCOPED_TRACE(later);
    ASSERT_TRUE(load(*view, first).succeeded());
    ASSERT_TRUE(wait_for([&] { return !screen.colours.empty() && screen.colours.back() == before; }));

    std::size_t drawn_at = 0;  // the frames drawn before the news
    // As a page lifts what covered the view at the news, the window draws
    // its next frame at once.
    view->events().on_navigation_drawn = [&](std::uint64_t) {
      drawn_at = screen.colours.size();
      gtk_widget_queue_draw(window);
    };
    view->navigate(later);
    // The frame after the news shows the new document's own picture.
    const auto own = [&](std::uint32_t colour) { return colour == arrived || colour == built; };
    ASSERT_TRUE(wait_for([&] { return drawn_at != 0 && screen.colours.size() > drawn_at; }, 120))
        << "drawn " << drawn_at << " of " << screen.colours.size() << " frames";
    EXPECT_TRUE(own(screen.colours[drawn_at])) << std::hex << screen.colours[drawn_at];
    EXPECT_EQ(std::count(screen.colours.begin() + static_cast<std::ptrdiff_t>(drawn_at), screen.colours.end(), before), 0)
        << "the page before showed after the news";
    ASSERT_TRUE(wait_for([&] { return screen.colours.back() == built; }, 60));
    view->events().on_navigation_drawn = nullptr;
  }
}

// A lasting cookie outlives the session where the profile keeps cookies:
// the next session on the same profile sends it; a session whose profile
// keeps none sends nothing of it, nor does the one after it.
TEST_F(WebKitViews, ALastingCookieOutlivesTheSessionOnlyWhereTheProfileKeepsCookies) {
  HttpResponse signed_in = HttpResponse::html("<title>Signed in</title>");
  signed_in.headers.emplace_back("Set-Cookie", "login=ann; Max-Age=86400; Path=/; HttpOnly");
  proxy_.add_page(numeric_ + "/login", signed_in);
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<title>App</title>"));
  const auto cookie_of_last_visit = [&] {
    std::string cookie = "(none)";
    for (const HttpRequest& request : proxy_.requests())
      if (request.target == numeric_ + "/") cookie = request.header("Cookie");
    return cookie;
  };
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "a profile that keeps cookies" : "a profile that keeps none");
    const std::filesystem::path profile = test::gui::web_profile_folder();
    const auto session = [&] {
      EnvironmentOptions options;
      options.profile_folder = profile;
      options.proxy_port = port_;
      options.keep_cookies = keep;
      options.credentials = [realm = proxy_.options().realm]() {
        return std::optional<ProxyCredentials>(
            ProxyCredentials{SecretString(std::string_view("proxy-user")), SecretString(std::string_view("proxy-password")), realm});
      };
      return engine_->create_environment(options);
    };
    {
      auto view = session()->create_view();
      ASSERT_TRUE(load(*view, numeric_ + "/login").succeeded());
      ASSERT_TRUE(load(*view, numeric_ + "/").succeeded());
      EXPECT_EQ(cookie_of_last_visit(), "login=ann");
    }
    // The session ends with its last view; the next one starts on the same profile.
    wait_for([] { return false; }, 2);
    auto view = session()->create_view();
    ASSERT_TRUE(load(*view, numeric_ + "/").succeeded());
    EXPECT_EQ(cookie_of_last_visit(), keep ? "login=ann" : "");
  }
}

TEST_F(WebKitViews, TheHostPlacesThePageInAWindowOfTheUiLayer) {
  proxy_.add_page(numeric_ + "/", HttpResponse::html("<body style='margin:0;background:#2060c0;color:#fff;font:24px sans-serif'>"
                                                     "<p style='padding:20px'>Hosted by the UI layer</p></body>"));
  auto backend = ui::create_gtk_backend("org.tovelcove.WebViewTest");
  ui::WindowOptions options;
  options.title = "Web view host";
  options.size = {640, 480};
  auto window = backend->create_window(options);
  window->host().set_background(ui::Color{0xee, 0xee, 0xee, 0xff});

  auto view = environment()->create_view();
  auto& host = static_cast<WebViewHost&>(window->root().add_child(view->make_host()));
  EXPECT_EQ(&host.web_view(), view.get());
  host.set_bounds(ui::Rect{0, 56, 640, 480});  // under a toolbar of 56 pixels
  window->show();
  ASSERT_TRUE(load(*view, numeric_ + "/").succeeded());

  GtkWidget* widget = gtk_widget_of(*view);
  EXPECT_EQ(gtk_widget_get_root(widget), GTK_ROOT(ui::gtk_window_of(*window)));
  ASSERT_TRUE(wait_for([&] { return gtk_widget_get_width(widget) == 640 && gtk_widget_get_height(widget) == 424; }));
  ui::Image shot;
  ASSERT_TRUE(wait_for([&] {
    shot = window->capture();
    return !shot.empty() && shot.pixel(600, 400) == (ui::Color{0x20, 0x60, 0xc0, 0xff});
  }));
  EXPECT_EQ(shot.pixel(600, 20), (ui::Color{0xee, 0xee, 0xee, 0xff}));  // the toolbar's place stays the window's
  const auto png = ui::encode_png(shot);
  std::ofstream(artifact("web-view-host.png"), std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                      static_cast<std::streamsize>(png.size()));

  // Hiding the host view hides the page, and the page knows.
  host.set_visible(false);
  ASSERT_TRUE(wait_for([&] { return evaluate(*view, "document.visibilityState").json == "\"hidden\""; }));
  EXPECT_FALSE(gtk_widget_get_visible(widget));
  host.set_visible(true);
  ASSERT_TRUE(wait_for([&] { return evaluate(*view, "document.visibilityState").json == "\"visible\""; }));

  window->root().remove_child(host);
  view.reset();
  window->close();
}

}  // namespace
}  // namespace tc::web
