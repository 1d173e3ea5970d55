// The server editor dialog on the UI layer: painted labels, radio buttons,
// buttons and field frames around native text fields, laid out by
// layout_editor and kept in step with the ServerEditorModel.
#include "tc/server_editor.hpp"

#include <map>
#include <stdexcept>
#include <thread>

#include "tc/key_setup_guide.hpp"
#include "tc/server_editor_layout.hpp"
#include "tc/server_editor_model.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_config.hpp"
#include "tc/ui.hpp"

namespace tc {
namespace {

using C = EditorControl;
using ui::scale;

constexpr int max_field_characters = 32768;

// Fonts are made per call from the dpi, so each paint uses the size for the dpi its host reports
// at that moment.
ui::Font editor_font(int dpi) { return ui::Font::pixels(14, 400, dpi); }
ui::Font editor_heading_font(int dpi) { return ui::Font::pixels(24, 600, dpi); }

// One of the sign-in choices.
class RadioButton : public ui::Button {
 public:
  // The caller strips the "&" mnemonic marks first; the text given here is drawn as it stands.
  explicit RadioButton(std::string text) : ui::Button(std::move(text)) {
    set_focusable(true);
    set_cursor(ui::Cursor::Pointer);
  }
  // Called for each radio on every EditorDialog::update(), which also runs while the user types;
  // an unchanged state returns early and asks for no repaint.
  void set_checked(bool checked) {
    if (checked_ == checked) return;
    checked_ = checked;
    invalidate();
  }
  bool checked() const noexcept { return checked_; }
  // Enter goes on to the default button, as it does from a text field.
  bool on_key(const ui::KeyEvent& event) override {
    return event.key != ui::Key::Enter && ui::Button::on_key(event);
  }
  void paint(ui::Canvas& canvas) override {
    // Without a host there is no dpi to ask for, so 96, the unscaled size, stands in.
    const int dpi = host() ? host()->dpi() : 96;
    const ui::Rect r = local_bounds();
    const int d = scale(18, dpi);
    // The circle is centred in the row: at 96 dpi a row 24 high and a circle of 18 leave (24 - 18)
    // / 2 = 3 above it.
    const ui::Rect circle{r.left + scale(1, dpi), r.top + (r.height() - d) / 2, r.left + scale(1, dpi) + d,
                          r.top + (r.height() - d) / 2 + d};
    const ThemeColor ring = checked_ ? ThemeColor::Accent : hot() ? ThemeColor::Text : ThemeColor::SecondaryText;
    // The checked mark is one ellipse: a ring 5 wide in the accent colour leaves the
    // surface-coloured middle showing as the dot. Unchecked, the ring is 1 wide.
    canvas.ellipse(circle, theme_color(ThemeColor::Surface), ui::Pen{theme_color(ring), scale(checked_ ? 5 : 1, dpi)});
    const ui::Rect label{circle.right + scale(10, dpi), r.top, r.right, r.bottom};
    const ThemeColor color = enabled_in_tree() ? ThemeColor::Text : ThemeColor::SecondaryText;
    // draw_text returns the area the text took, so the focus rectangle below hugs the caption
    // instead of spanning the whole row.
    const ui::Rect used = canvas.draw_text(text(), label, editor_font(dpi), theme_color(color),
                                           ui::text::single_line | ui::text::vcenter | ui::text::path_ellipsis);
    if (focused())
      canvas.focus_rect({used.left - scale(3, dpi), r.top + scale(2, dpi), used.right + scale(3, dpi),
                         r.bottom - scale(2, dpi)},
                        theme_color(ThemeColor::Text));
  }

 private:
  bool checked_ = false;
};

// The closed "Connect through" list: the chosen entry and an arrow.
class DropDown : public ui::Button {
 public:
  DropDown() {
    set_focusable(true);
    set_cursor(ui::Cursor::Pointer);
  }
  void paint(ui::Canvas& canvas) override {
    const int dpi = host() ? host()->dpi() : 96;
    const ui::Rect r = local_bounds();
    canvas.rounded_rect(r, scale(8, dpi), theme_color(hot() ? ThemeColor::Hover : ThemeColor::Surface),
                        ui::Pen{theme_color(ThemeColor::Border), 1});
    const ThemeColor color = enabled_in_tree() ? ThemeColor::Text : ThemeColor::SecondaryText;
    // The text stops 28 short of the right edge, which keeps a long gateway name clear of the
    // arrow centred 15 from that edge.
    canvas.draw_text(text(), {r.left + scale(10, dpi), r.top, r.right - scale(28, dpi), r.bottom}, editor_font(dpi),
                     theme_color(color), ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
    const int cx = r.right - scale(15, dpi), cy = (r.top + r.bottom) / 2;
    // Three points make a downward arrow: at 96 dpi the ends lie 4 to each side and 2 above the
    // centre, the tip 2 below it.
    const ui::Point chevron[] = {{cx - scale(4, dpi), cy - scale(2, dpi)}, {cx, cy + scale(2, dpi)},
                                 {cx + scale(4, dpi), cy - scale(2, dpi)}};
    canvas.polyline(chevron, ui::Pen{theme_color(color), std::max(1, scale(1, dpi)), ui::LineCap::Round, true});
    if (focused()) canvas.focus_rect(r.inset(scale(4, dpi)), theme_color(ThemeColor::Text));
  }
};

// Drops the "&" that marks a shortcut letter and keeps the character after it. "Display &Name"
// becomes "Display Name", "&&" becomes a single "&", and an "&" at the very end stays because
// nothing follows it.
std::string without_prefix(std::string text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    plain += text[i];
  }
  return plain;
}

// Owns the window and the model, and moves data between the two: read_fields() copies the text
// fields into the model, update() shows the model's state on the controls. Window callbacks, menus
// and the key thread hold the dialog weakly; the lasting strong reference is the one in
// open_dialogs(). Because the object can outlive its window for a moment, late callbacks check
// gone_ as well as the weak pointer.
class EditorDialog : public std::enable_shared_from_this<EditorDialog> {
 public:
  EditorDialog(ServerEditorModel model, std::filesystem::path folder, ServerEditorServices services,
               std::function<void(std::optional<ServerEditorResult>)> done)
      : model_(std::move(model)), folder_(std::move(folder)), services_(std::move(services)), done_(std::move(done)) {}

  // The order matters: build() registers the views that layout() looks up, and layout() ends in
  // update(), so the window is filled and placed before present() shows it. If no window can be
  // created this throws before the dialog enters open_dialogs(), and the dialog then dies with the
  // caller's pointer.
  void open(ui::Window* owner) {
    ui::WindowOptions options;
    options.title = model_.window_title();
    // Windows work in logical pixels; the desktop scales them.
    options.size = editor_client_size(96);
    options.min_size = options.size;
    options.resizable = false;
    // Without an owner there is nothing to block, so the dialog opens as an ordinary window.
    options.modal = owner != nullptr;
    options.owner = owner;
    window_ = ui_backend().create_window(options);
    if (!window_) throw std::runtime_error(server_editor_failure);
    apply_window_theme(*window_);
    window_->host().set_background(theme_color(ThemeColor::Window));
    build();
    layout();
    sweep();
    // From here the list keeps the dialog alive; edit_server drops its own pointer as soon as
    // open() returns.
    open_dialogs().push_back(shared_from_this());
    window_->present();
    field(C::Host).focus();
  }

 private:
  // ---------------------------------------------------------- building
  void build() {
    const int dpi = window_->dpi();
    ui::View& root = window_->root();
    const std::weak_ptr<EditorDialog> weak = weak_from_this();
    // Turns a member function into a callback that holds the dialog weakly. A strong pointer would
    // close a circle, since the dialog owns the window, the window its views and the views these
    // callbacks, and none of them would be freed.
    const auto on = [weak](void (EditorDialog::*method)()) {
      return [weak, method] {
        if (auto self = weak.lock()) (self.get()->*method)();
      };
    };
    constexpr unsigned line = ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis;

    add(C::Heading, root.emplace_child<ThemedLabel>(editor_heading_font(dpi), ThemeColor::Text, line));
    const std::pair<C, const char*> labels[] = {
        {C::NameLabel, "Display &Name"}, {C::HostLabel, "SSH &Host"},         {C::PortLabel, "SSH &Port"},
        {C::UserLabel, "&Username"},     {C::ConnectUsing, "Connect Using"}, {C::KeyFileLabel, "Private key &file"},
        {C::ConnectThroughLabel, "Connect through"}};
    for (const auto& [control, text] : labels) {
      auto& label = root.emplace_child<ThemedLabel>(editor_font(dpi), ThemeColor::Text, line);
      label.set_text(without_prefix(text));
      add(control, label);
    }
    add(C::Hint, root.emplace_child<ThemedLabel>(editor_font(dpi), ThemeColor::SecondaryText, ui::text::word_break));

    // Frames first: the fields are drawn over them.
    for (C control : {C::Name, C::Host, C::Port, C::User, C::KeyFile}) frames_[control] = &root.emplace_child<FieldFrame>();
    // Each field gets its callbacks here, keyed by its control, and shares that key with its frame
    // in frames_, so focus on the field is painted by the frame around it.
    for (C control : {C::Name, C::Host, C::Port, C::User, C::KeyFile}) {
      ui::TextFieldOptions field_options;
      field_options.max_length = max_field_characters;
      auto& text_field = static_cast<ui::TextField&>(root.add_child(ui_backend().create_text_field(field_options)));
      text_field.set_font(editor_font(dpi));
      text_field.set_focusable(true);
      text_field.set_on_change([weak, control] {
        if (auto self = weak.lock()) self->field_changed(control);
      });
      text_field.set_on_focus([weak, control](bool focused) {
        if (auto self = weak.lock()) self->frames_[control]->set_focused_field(focused);
      });
      add(control, text_field);
    }
    field(C::Name).set_text(model_.fields.name);
    field(C::Host).set_text(model_.fields.host);
    field(C::User).set_text(model_.fields.user);
    field(C::KeyFile).set_text(model_.fields.key_file);
    field(C::Port).set_text(model_.fields.port);
    field(C::Name).set_accessible_name("Display Name");
    field(C::Host).set_accessible_name("SSH Host");
    field(C::Port).set_accessible_name("SSH Port");
    field(C::User).set_accessible_name("Username");
    field(C::KeyFile).set_accessible_name("Private key file");
    field(C::Name).set_placeholder("A friendly name for this server");
    field(C::Host).set_placeholder("server.example.com");
    // Returning true swallows the key. One character outside 0 to 9 is enough to refuse the whole
    // event; an event with empty text skips the loop and passes.
    field(C::Port).set_key_filter([](const ui::KeyEvent& event) {
      // Digits only; keys that type nothing (moves, deletes) pass.
      for (const char c : event.text) {
        if (c < '0' || c > '9') return true;
      }
      return false;
    });

    const std::pair<SignIn, std::string> choices[] = {{SignIn::SshConfig, model_.use_ssh_config_text()},
                                                      {SignIn::NewKey, "Set Up a &New Key"},
                                                      {SignIn::ExistingKey, "Use an Existing &Key"},
                                                      {SignIn::Password, "Use a Pass&word"}};
    // Captions lose their "&" before they reach the button, since RadioButton paints its text
    // unchanged.
    for (const auto& [choice, text] : choices) {
      auto& radio = root.emplace_child<RadioButton>(without_prefix(text));
      radio.set_on_click([weak, choice = choice] {
        if (auto self = weak.lock()) self->choose(choice);
      });
      radios_[choice] = &radio;
      // The cast relies on each SignIn value being equal to the EditorControl value of its radio
      // button. Renumbering either enum alone would register the radios under the wrong controls,
      // and layout, visibility and enabling would follow the wrong key.
      add(static_cast<C>(choice), radio);
    }

    // Makes a push button, hooks it to a dialog method and registers it under its control. The
    // painter captures dpi and accent by value because it runs long after build() has returned.
    const auto push = [&](C control, const char* text, bool accent, void (EditorDialog::*method)()) -> ui::Button& {
      auto& button = root.emplace_child<ui::Button>(text);
      button.set_focusable(true);
      button.set_painter([dpi, accent](ui::Canvas& c, const ui::Button& b) {
        // The longest caption ("I've Authorized the Key — Connect") is drawn
        // a little smaller where the desktop's font is wider than designed.
        ui::Font font = editor_font(dpi);
        // Takes one pixel off at a time until the caption fits the width less 16, or the size
        // reaches 11. At 96 dpi the sizes tried are 14, 13, 12 and 11; at 11 the loop stops even
        // if the text is still too wide.
        while (font.pixel_size > scale(11, dpi) &&
               ui::measure_text(b.text(), font).width > b.bounds().width() - scale(16, dpi))
          --font.pixel_size;
        draw_dialog_button(c, b, accent, font);
      });
      button.set_on_click(on(method));
      add(control, button);
      return button;
    };
    push(C::Suggestions, "Suggestions\u2026", false, &EditorDialog::suggest);
    push(C::ChooseKeyFile, "Choose\u2026", false, &EditorDialog::choose_key_file);
    auto& gateways = root.emplace_child<DropDown>();
    gateways.set_accessible_name("Connect through");
    gateways.set_on_click(on(&EditorDialog::open_gateway_list));
    add(C::ConnectThrough, gateways);
    push(C::NewGateway, "New Gateway\u2026", false, &EditorDialog::new_gateway);

    guide_ = &root.emplace_child<KeySetupGuide>();
    // The guide gets its window before it is shown; its pick callback leads to system_picked(),
    // which is what lets the key step be confirmed.
    guide_->set_window(window_.get());
    guide_->set_on_pick(on(&EditorDialog::system_picked));
    add(C::Guide, *guide_);

    push(C::Back, "Back", false, &EditorDialog::back);
    auto& cancel = push(C::Cancel, "Cancel", false, &EditorDialog::cancel);
    auto& confirm = push(C::Confirm, "Next", true, &EditorDialog::confirm);
    // The default button is the one RadioButton leaves the Enter key to.
    window_->host().set_default_button(&confirm);
    window_->host().set_cancel_button(&cancel);

    // A request to close the window is treated as Cancel, so the caller still gets its answer
    // (nullopt) and the window goes by the same posted close as after any other ending.
    window_->set_on_close_request([weak] {
      if (auto self = weak.lock()) self->cancel();
      return false;
    });
    // Runs when the window goes for whatever reason. If finish() has already answered, done_ is
    // empty and answer() calls nobody; otherwise the caller learns here that there is no result.
    // Setting gone_ turns away menu, file and key callbacks that arrive later.
    window_->set_on_destroy([weak] {
      if (auto self = weak.lock()) {
        self->answer(std::nullopt);
        self->gone_ = true;
        self->guide_->stop_timers();
        // Let go of the dialog while the UI still runs.
        post_to_ui([weak] {
          // Posted rather than done at once, because erasing the last strong reference here would
          // destroy the dialog and its window inside the window's own callback. The locked pointer
          // also keeps the dialog alive until the erase has finished.
          if (auto dialog = weak.lock()) std::erase(open_dialogs(), dialog);
        });
      }
    });
  }

  void add(C control, ui::View& view) { views_[control] = &view; }
  // Throws std::out_of_range for a control that was not registered, so each control placed by
  // layout_editor needs an add() in build().
  ui::View& view(C control) { return *views_.at(control); }
  // The cast is unchecked: use it just for the controls build() made as text fields, which are
  // Name, Host, Port, User and KeyFile.
  ui::TextField& field(C control) { return static_cast<ui::TextField&>(view(control)); }

  // ---------------------------------------------------------- layout and state
  void layout() {
    const int dpi = window_->dpi();
    const EditorLayout placed = layout_editor(dpi, model_.ssh_config_available(), model_.mode());
    for (const auto& [control, rect] : placed.controls) {
      ui::Rect r = rect;
      // The layout gives the open list's height; closed it is one row.
      if (control == C::ConnectThrough) r.bottom = r.top + editor_y(30, dpi);
      view(control).set_bounds(r);
    }
    for (const EditFrame& frame : placed.frames) frames_[frame.control]->set_bounds(frame.frame);
    update();
  }

  // Pushes the model's state to the controls without touching the text in the fields, so it can
  // run on each keystroke without moving what the user is typing.
  void update() {
    for (const auto& [control, v] : views_) {
      v->set_visible(model_.shown(control));
      v->set_enabled(model_.enabled(control));
    }
    for (const auto& [control, frame] : frames_) frame->set_visible(model_.shown(control));
    for (const auto& [choice, radio] : radios_) radio->set_checked(model_.checked(choice));
    view(C::Heading).set_text(model_.heading());
    window_->set_title(model_.window_title());
    view(C::Confirm).set_text(model_.confirm_text());
    // The hint gives way to the reason the confirm button is greyed out,
    // and starts with what it waits for while nothing was typed.
    auto& hint = static_cast<ThemedLabel&>(view(C::Hint));
    hint.set_color(model_.problem().empty() ? ThemeColor::SecondaryText : ThemeColor::Error);
    hint.set_text(model_.hint_line());
    field(C::User).set_placeholder(model_.user_placeholder());
    field(C::Port).set_placeholder("SSH Config");
    const auto entries = model_.gateway_entries();
    const auto chosen = static_cast<std::size_t>(model_.fields.gateway);
    // Entry 0 is the direct connection, so the list is never empty and front() is valid. A
    // negative gateway index turns into a huge std::size_t and falls back to that entry too.
    view(C::ConnectThrough).set_text(chosen < entries.size() ? entries[chosen] : entries.front());
    window_->root().invalidate();
  }

  // Call this before any model change that depends on the form, so the model works on what is on
  // screen now.
  void read_fields() {
    model_.fields.name = field(C::Name).text();
    model_.fields.host = field(C::Host).text();
    model_.fields.port = field(C::Port).text();
    model_.fields.user = field(C::User).text();
    model_.fields.key_file = field(C::KeyFile).text();
  }

  void field_changed(C) {
    // During key creation and the key step the model keeps the values that were confirmed, so the
    // record shown in the guide and the one saved at the end agree.
    if (model_.key_step() || model_.busy()) return;
    read_fields();
    update();
  }

  // Passes the picked system to the model; update() then enables the confirm button, which in the
  // key step waits for a system other than None.
  void system_picked() {
    model_.set_system(guide_->system());
    update();
  }

  void fail(const std::string& message) { show_error(window_.get(), message); }

  // ---------------------------------------------------------- commands
  void choose(SignIn choice) {
    if (model_.busy()) return;
    // The typed port must be in the model first, because choose() decides from it whether to fill
    // in or clear "22". The result is written back to the field below.
    read_fields();
    model_.choose(choice);
    field(C::Port).set_text(model_.fields.port);
    layout();
  }

  // Offers the host aliases of the SSH config in a menu. The menu answers through a callback,
  // possibly after this method has returned, so the callback carries its own copy of the aliases.
  void suggest() {
    if (model_.busy()) return;
    const std::vector<std::string> aliases = ssh_config_host_aliases(config_path());
    if (aliases.empty()) {
      ui::MessageBoxSpec spec;
      spec.title = "SSH Config";
      spec.text = "No host aliases were found in ~/.ssh/config.";
      spec.icon = ui::MessageIcon::Information;
      ui_backend().message_box(window_.get(), spec, [](ui::DialogResult) {});
      return;
    }
    std::vector<ui::MenuItem> items;
    for (std::size_t i = 0; i < aliases.size(); ++i) {
      ui::MenuItem item;
      // Ids start at 1, which leaves smaller numbers to mean that nothing was chosen. The first
      // alias has id 1 and is read back as aliases[0].
      item.id = static_cast<int>(i) + 1;
      item.text = aliases[i];
      items.push_back(std::move(item));
    }
    const std::weak_ptr<EditorDialog> weak = weak_from_this();
    ui_backend().popup_menu(*window_, view(C::Suggestions).rect_in_host(), std::move(items),
                            [weak, aliases](int chosen) {
                              auto self = weak.lock();
                              if (!self || self->gone_ || chosen < 1 || chosen > static_cast<int>(aliases.size()))
                                return;
                              // Keeps the name typed so far; choose_alias() then replaces the host
                              // and clears port and user, and the three fields are set to match.
                              self->read_fields();
                              self->model_.choose_alias(aliases[static_cast<std::size_t>(chosen) - 1]);
                              self->field(C::Host).set_text(self->model_.fields.host);
                              self->field(C::Port).set_text({});
                              self->field(C::User).set_text({});
                              // Picking an alias switches the mode to SshConfig, which hides
                              // controls and can move the hint, so a full layout is needed.
                              self->layout();
                            });
  }

  void choose_key_file() {
    if (model_.busy()) return;
    ui::SaveDialogSpec spec;
    spec.title = "Choose an SSH private key";
    spec.filter_name = "All files";
    spec.filter_pattern = "*";
    // The save dialog is used here to pick a file that already exists.
    spec.open_existing = true;
    const std::weak_ptr<EditorDialog> weak = weak_from_this();
    try {
      ui_backend().save_file_dialog(window_.get(), spec, [weak](std::optional<std::string> path) {
        auto self = weak.lock();
        // An empty path means the user picked nothing; the field then keeps its text.
        if (!self || self->gone_ || !path) return;
        self->field(C::KeyFile).set_text(*path);
        self->read_fields();
        self->update();
      });
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  void open_gateway_list() {
    if (model_.busy()) return;
    const auto entries = model_.gateway_entries();
    std::vector<ui::MenuItem> items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ui::MenuItem item;
      item.id = static_cast<int>(i) + 1;
      item.text = entries[i];
      // Menu row i matches fields.gateway directly: 0 is the direct connection, 1 the first
      // candidate. The id is one higher, so picking the second row gives chosen = 2 and gateway =
      // 1.
      item.checked = static_cast<int>(i) == model_.fields.gateway;
      items.push_back(std::move(item));
    }
    const std::weak_ptr<EditorDialog> weak = weak_from_this();
    ui_backend().popup_menu(*window_, view(C::ConnectThrough).rect_in_host(), std::move(items), [weak](int chosen) {
      auto self = weak.lock();
      if (!self || self->gone_ || chosen < 1) return;
      self->model_.fields.gateway = chosen - 1;
      self->update();
    });
  }

  // Opens a second editor, owned by this window, for a fresh gateway record. A confirmed gateway
  // is written to servers.txt at once, so it stays saved even if this dialog is cancelled
  // afterwards.
  void new_gateway() {
    if (model_.busy()) return;
    Server gateway;
    gateway.id = create_identifier();
    gateway.port = 22;
    gateway.gateway = true;
    const std::weak_ptr<EditorDialog> weak = weak_from_this();
    try {
      edit_server(
          window_.get(), gateway, folder_,
          [weak](std::optional<ServerEditorResult> result) {
            auto self = weak.lock();
            if (!self || self->gone_ || !result) return;
            try {
              // The lock is held across load, append and save. Reading the list again under it,
              // instead of using the one from when the dialog opened, keeps entries saved in the
              // meantime.
              const auto lock = lock_server_settings(self->folder_);
              const auto path = self->folder_ / "servers.txt";
              std::vector<Server> servers = load_servers(path);
              servers.push_back(result->server);
              save_servers(path, servers);
            } catch (const std::exception& e) {
              self->fail(e.what());
              return;
            }
            // Reached after the save has succeeded, so the list does not offer a gateway that is
            // missing from the file.
            self->model_.add_gateway(result->server);
            self->update();
          },
          services_);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  void back() {
    if (model_.busy()) return;
    model_.leave_key_step();
    update();
    // The focus was in the key step, whose controls update() has just hidden, so it moves back to
    // a visible field.
    field(C::Host).focus();
  }

  void cancel() { finish(std::nullopt); }

  // One button drives both steps. In the first, password, existing key and SSH config save and
  // finish, while a new key leads to make_key() and show_key_step(). In the second, the finished
  // key is put into the record and the dialog ends. Errors from the model are shown and leave the
  // dialog open.
  void confirm() {
    if (model_.busy()) return;
    if (!model_.key_step()) read_fields();
    Server record;
    try {
      // Validates in both steps, so a record the model refuses is reported before a key is made or
      // a result is handed out.
      record = model_.collect();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    if (!model_.key_step()) {
      if (model_.mode() != SignIn::NewKey) {
        model_.save(record);
        return finish(ServerEditorResult{record, false});
      }
      // A key the model already holds is used again, for instance when the user went back to
      // correct a field, and no second one is generated.
      if (model_.key()) return show_key_step();
      return make_key();
    }
    // The button is greyed out in this state; the check also covers a confirm that arrives some
    // other way.
    if (model_.system() == ServerSystem::None) return;
    try {
      record = model_.finish_with_key();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    finish(ServerEditorResult{record, model_.connect()});
  }

  // Generates the key on its own thread so the window keeps responding. Busy disables the main
  // step's controls and the confirm button, but Cancel stays enabled.
  void make_key() {
    model_.set_busy(true);
    update();
    const std::weak_ptr<EditorDialog> weak = weak_from_this();
    auto maker = services_.make_key;
    if (!maker) maker = [](const std::filesystem::path& folder) { return generate_key(folder); };
    // The thread holds the dialog weakly and hands the key back to the UI
    // thread; a key nobody takes any more removes its folder when it goes.
    std::thread([weak, maker = std::move(maker), folder = folder_] {
      // Exceptions must not leave the thread function, as that would end the program; the message
      // travels to the UI thread as text instead.
      std::shared_ptr<GeneratedKey> key;
      std::string failure;
      try {
        key = maker(folder);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      post_to_ui([weak, key = std::move(key), failure = std::move(failure)]() mutable {
        // The weak pointer is locked here, on the UI thread, and not in the worker, so the worker
        // can't end up holding the last reference and destroying the window. After Cancel,
        // answered_ is already set although the window may still exist, and the key is dropped.
        auto self = weak.lock();
        if (!self || self->gone_ || self->answered_) return;
        self->key_made(std::move(key), failure);
      });
    }).detach();
  }

  // Busy ends first, whether or not there is a key, so that a failure leaves a form the user can
  // work with and try again.
  void key_made(std::shared_ptr<GeneratedKey> key, const std::string& failure) {
    model_.set_busy(false);
    if (key) model_.set_key(std::move(key));
    update();
    // Covers a maker that threw and one that returned null without a message; the latter gets the
    // general text.
    if (!failure.empty() || !model_.key()) return fail(failure.empty() ? "Could not generate a key." : failure);
    show_key_step();
  }

  void show_key_step() {
    Server record;
    try {
      // The model still has no key path for a new key, so collect() fills in a placeholder that
      // passes the validation. The guide gets this record for its instructions.
      record = model_.collect();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    model_.enter_key_step();
    // Makes the guide visible before it is filled and before its first tab takes the focus.
    update();
    guide_->show(record, model_.key()->public_key);
    guide_->first_tab().focus();
  }

  // ---------------------------------------------------------- ending
  void finish(std::optional<ServerEditorResult> result) {
    answer(std::move(result));
    // The window goes once its callbacks have returned.
    auto self = shared_from_this();
    post_to_ui([self] {
      if (self->window_) self->window_->close();
    });
  }

  void answer(std::optional<ServerEditorResult> result) {
    answered_ = true;
    // Moves the callback out before calling it, so it runs at most once even if it leads back
    // here. A moved-from std::function has an unspecified state, hence the explicit reset to
    // nullptr.
    if (auto done = std::move(done_)) {
      done_ = nullptr;
      done(std::move(result));
    }
  }

  std::filesystem::path config_path() const {
    return services_.ssh_config_path.empty() ? ssh_config_path() : services_.ssh_config_path;
  }

  // Touched from the UI thread alone, so it has no lock; the key thread reaches the dialog through
  // post_to_ui.
  static std::vector<std::shared_ptr<EditorDialog>>& open_dialogs() {
    static std::vector<std::shared_ptr<EditorDialog>> dialogs;
    return dialogs;
  }
  // Clears out dialogs whose windows are gone but whose posted removal has not run yet.
  static void sweep() {
    std::erase_if(open_dialogs(), [](const std::shared_ptr<EditorDialog>& dialog) { return dialog->gone_; });
  }

  ServerEditorModel model_;
  std::filesystem::path folder_;
  ServerEditorServices services_;
  std::function<void(std::optional<ServerEditorResult>)> done_;
  std::unique_ptr<ui::Window> window_;
  // These pointers do not own anything: the views belong to the window's root and are valid as
  // long as the window is.
  std::map<C, ui::View*> views_;
  std::map<C, FieldFrame*> frames_;
  std::map<SignIn, RadioButton*> radios_;
  KeySetupGuide* guide_ = nullptr;
  // Set once the caller has been answered, possibly before the window closes; gone_ below is set
  // when the window is destroyed.
  bool answered_ = false;
  bool gone_ = false;
};

// Symbolic links are followed. With the error_code overload a missing or unreachable path gives
// false instead of an exception.
bool is_regular_file_after_links(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

void edit_server(ui::Window* owner, const Server& server, const std::filesystem::path& settings_folder,
                 std::function<void(std::optional<ServerEditorResult>)> done, ServerEditorServices services) {
  // Resolved once here, so the model's check and label and the later alias list refer to the same
  // file.
  if (services.ssh_config_path.empty()) services.ssh_config_path = ssh_config_path();
  // A failure to read the saved servers is told as it is; the dialog does not open.
  const std::vector<Server> saved = load_servers(settings_folder / "servers.txt");
  // The model reads the path out of services, so it has to be built before services is moved into
  // the dialog on the next statement.
  ServerEditorModel model(server, saved, is_regular_file_after_links(services.ssh_config_path),
                          services.ssh_config_path.string());
  auto dialog = std::make_shared<EditorDialog>(std::move(model), settings_folder, std::move(services), std::move(done));
  dialog->open(owner);
}

}  // namespace tc
