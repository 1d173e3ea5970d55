// A VururView that records what the window shows and answers its questions
// and prompts from a script (or leaves them open for the test to answer),
// with helpers to run the headless UI until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/test/process.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/vurur_view.hpp"
#include "tc/vurur_window.hpp"

namespace tc::vurur::test {

class FakeView : public VururView {
 public:
  struct Asked {
    Question question;
    std::function<void(bool)> answer;  // null once answered
  };
  struct Prompted {
    std::string host;
    PasswordPromptKind kind;
  };

  void set_title(const std::string& text) override { title = text; }
  void set_text(Control control, const std::string& text) override { texts[control] = text; }
  std::string text(Control control) const override {
    const auto it = texts.find(control);
    return it == texts.end() ? std::string() : it->second;
  }
  void show(Control control, bool visible) override { shown[control] = visible; }
  void enable(Control control, bool enabled) override { enabled_[control] = enabled; }
  void set_read_only(Control control, bool value) override { read_only[control] = value; }
  void move(Control control, Box box) override { boxes[control] = box; }
  void focus(Control control) override { focused = control; }
  void set_server_items(const std::vector<std::string>& list) override {
    items = list;
    ticks.assign(list.size(), false);
  }
  std::vector<bool> ticked() const override { return ticks; }
  void set_qr(std::optional<QrModules> code) override { qr = std::move(code); }
  void refresh_scan_view() override { ++scan_refreshes; }
  void start_frame_timer() override { timer = true; }
  void stop_frame_timer() override { timer = false; }
  void bring_to_front() override {}
  void copy_to_clipboard(const std::string& text) override { clipboard = text; }
  void ask(const Question& question, std::function<void(bool)> answer) override {
    asked.push_back({question, std::move(answer)});
    if (answers.empty()) return;
    const bool yes = answers.front();
    answers.pop_front();
    answer_last(yes);
  }
  void prompt_secret(const Server& hop, PasswordPromptKind kind,
                     std::function<void(std::optional<std::string>)> done) override {
    prompts.push_back({hop.host, kind});
    std::optional<std::string> secret;
    if (!secrets.empty()) {
      secret = secrets.front();
      secrets.pop_front();
    }
    done(std::move(secret));
  }
  void destroy() override { destroyed = true; }

  // Answers the most recent open question.
  void answer_last(bool yes) {
    for (auto it = asked.rbegin(); it != asked.rend(); ++it)
      if (it->answer) {
        auto answer = std::move(it->answer);
        it->answer = nullptr;
        answer(yes);
        return;
      }
    ADD_FAILURE() << "no open question";
  }
  bool question_open() const {
    for (const auto& a : asked)
      if (a.answer) return true;
    return false;
  }
  bool is_shown(Control control) const {
    const auto it = shown.find(control);
    return it == shown.end() || it->second;
  }
  bool is_enabled(Control control) const {
    const auto it = enabled_.find(control);
    return it == enabled_.end() || it->second;
  }
  std::string info() const { return text(Control::info); }

  std::string title;
  std::map<Control, std::string> texts;
  std::map<Control, bool> shown;
  std::map<Control, bool> enabled_;
  std::map<Control, bool> read_only;
  std::map<Control, Box> boxes;
  std::optional<Control> focused;
  std::vector<std::string> items;
  std::vector<bool> ticks;
  std::optional<QrModules> qr;
  int scan_refreshes = 0;
  bool timer = false;
  std::string clipboard;
  std::vector<Asked> asked;
  std::deque<bool> answers;  // scripted answers to the next questions
  std::vector<Prompted> prompts;
  std::deque<std::optional<std::string>> secrets;  // scripted prompt answers (nothing: cancelled)
  bool destroyed = false;
};

// The headless UI thread of a test: the test's own thread.
class HeadlessUi {
 public:
  HeadlessUi() { tc::initialize_ui(backend_); }
  ~HeadlessUi() { tc::shutdown_ui(); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Runs posted tasks until the condition holds (workers and the SSH loop
  // post from their threads).
  bool until(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(60) * tc::test::patience_scale) {
    return tc::test::wait_until(
        [&] {
          backend_->pump();
          return condition();
        },
        limit);
  }
  void pump() { backend_->pump(); }
  tc::ui::HeadlessBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<tc::ui::HeadlessBackend> backend_ = tc::ui::HeadlessBackend::create();
};

// A window and its view, shut down like the program does when the test ends.
struct Grant {
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  std::shared_ptr<VururWindow> window;

  explicit Grant(VururOptions options) : window(VururWindow::make(view, std::move(options))) {}
  ~Grant() { window->shut_down(); }
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
};

}  // namespace tc::vurur::test
