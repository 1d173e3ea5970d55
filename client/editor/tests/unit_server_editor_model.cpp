// The server editor's rules without a window: the choice a record opens in,
// what is shown and enabled, the collected record and its refusals, the
// "Connect through" list, and where the controls sit.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tc/server_editor_layout.hpp"
#include "tc/server_editor_model.hpp"
#include "tc/server_list.hpp"
#include "tc/test/process.hpp"

namespace {

using tc::EditorControl;
using tc::Server;
using tc::ServerEditorModel;
using tc::SignIn;

// The record opens as ExistingKey, because it has a key path and neither password nor ssh_config
// set; a test that wants another opening choice clears key_path first. The port is left at the
// default of Server, which the "key file" case below expects to show as "22".
Server record(const std::string& name, const std::string& host) {
  Server server;
  server.name = name;
  server.host = host;
  server.user = "ann";
  server.key_path = "/keys/id_ecdsa";
  return server;
}

ServerEditorModel open(const Server& server, bool config = true, const std::vector<Server>& saved = {}) {
  return ServerEditorModel(server, saved, config, "/home/ann/.ssh/config");
}

// The editor of the record with the sign-in chosen and the fields typed.
ServerEditorModel typed(const Server& server, SignIn mode, const std::string& host, const std::string& user,
                        const std::string& port, const std::string& key_file) {
  // The choice comes before the fields because choosing can itself change the port: it may fill an
  // empty one with "22" or empty one that holds "22". Typed the other way round, a case with a
  // blank port could end up testing "22".
  auto model = open(server);
  model.choose(mode);
  model.fields.host = host;
  model.fields.user = user;
  model.fields.port = port;
  model.fields.key_file = key_file;
  return model;
}

// Turns the outcome of collect into a text that can be compared: the sentence it throws, or
// "(accepted)". Only std::runtime_error is caught, so an exception of another kind leaves the
// helper and fails the test.
std::string refusal(const ServerEditorModel& model) {
  try {
    model.collect();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ServerEditorModel, OpeningChoiceFollowsTheRecordAndTheConfigFile) {
  Server fresh;
  // The same record with port 22 is opened with and without a config file: the field is blank in
  // the first case and "22" in the second, so the opening choice decides what is shown, not the
  // stored number alone.
  fresh.port = 22;
  Server alias = record("Alias", "lab");
  alias.ssh_config = true;
  alias.key_path.clear();
  // Port 0 in a record means that no port was given, and the field shows it as blank. It stays
  // blank even when the config file is gone and the alias opens as NewKey.
  alias.port = 0;
  Server password = record("P", "p.example");
  password.password = true;
  password.key_path.clear();
  Server keyless = record("K", "k.example");
  keyless.key_path.clear();
  struct Case {
    const char* what;
    Server server;
    bool config;
    SignIn mode;
    std::string port;
  };
  // The config flag matters only for new and alias records. The password and key file records are
  // opened with the flag true and still keep their own sign-in.
  const Case cases[] = {
      {"new, config file", fresh, true, SignIn::SshConfig, ""},
      {"new, no config file", fresh, false, SignIn::NewKey, "22"},
      {"alias, config file", alias, true, SignIn::SshConfig, ""},
      {"alias, config file gone", alias, false, SignIn::NewKey, ""},
      {"password", password, true, SignIn::Password, "22"},
      {"key file", record("A", "a.example"), true, SignIn::ExistingKey, "22"},
      {"no key file yet", keyless, false, SignIn::NewKey, "22"},
  };
  for (const Case& c : cases) {
    const auto model = open(c.server, c.config);
    EXPECT_EQ(model.mode(), c.mode) << c.what;
    EXPECT_EQ(model.fields.port, c.port) << c.what;
  }
}

TEST(ServerEditorModel, ShownAndEnabledControlsPerStep) {
  using C = EditorControl;
  // Each flag stands for a group of controls that must appear and vanish together; the loops below
  // check every member of the group against it.
  struct Case {
    SignIn mode;
    bool config;
    bool ssh_config_row, gateways, key_file;
  };
  // The config row depends on the file and not on the sign-in, so it is missing only in the last
  // case. The gateway controls are hidden for SshConfig alone, and the key file controls are shown
  // for ExistingKey alone.
  const Case cases[] = {
      {SignIn::SshConfig, true, true, false, false},
      {SignIn::NewKey, true, true, true, false},
      {SignIn::ExistingKey, true, true, true, true},
      {SignIn::Password, false, false, true, false},
  };
  for (const Case& c : cases) {
    auto model = open(record("A", "a.example"), c.config);
    model.choose(c.mode);
    // The expectations in the loops carry no message of their own, so the trace names the sign-in
    // whose case failed.
    SCOPED_TRACE(static_cast<int>(c.mode));
    for (C control : {C::UseSshConfig, C::Suggestions}) EXPECT_EQ(model.shown(control), c.ssh_config_row);
    for (C control : {C::ConnectThrough, C::ConnectThroughLabel, C::NewGateway})
      EXPECT_EQ(model.shown(control), c.gateways);
    for (C control : {C::KeyFile, C::KeyFileLabel, C::ChooseKeyFile}) EXPECT_EQ(model.shown(control), c.key_file);
    for (C control : {C::Host, C::Hint, C::Password, C::Heading, C::Cancel, C::Confirm})
      EXPECT_TRUE(model.shown(control));
    EXPECT_FALSE(model.shown(C::Guide));
    EXPECT_FALSE(model.shown(C::Back));
  }

  auto model = open(record("A", "a.example"));
  model.choose(SignIn::NewKey);
  // While the model is busy the form is locked but Cancel stays usable. The flag is cleared again
  // before the key step, so that a greyed confirm button there can only come from the system not
  // yet picked.
  model.set_busy(true);
  EXPECT_FALSE(model.enabled(C::Host));
  EXPECT_FALSE(model.enabled(C::Confirm));
  EXPECT_TRUE(model.enabled(C::Cancel));
  EXPECT_EQ(model.confirm_text(), "Creating key\u2026");
  model.set_busy(false);
  model.enter_key_step();
  for (C control : {C::Name, C::Host, C::Port, C::User, C::NewKey, C::UseSshConfig, C::ConnectThrough, C::Hint})
    EXPECT_FALSE(model.shown(control));
  EXPECT_TRUE(model.shown(C::Guide));
  EXPECT_TRUE(model.shown(C::Back));
  EXPECT_FALSE(model.enabled(C::Confirm)) << "no system picked yet";
  // No key has been set on this model, so what enables the button here is the picked system, not
  // the presence of a key.
  model.set_system(tc::ServerSystem::Mac);
  EXPECT_TRUE(model.enabled(C::Confirm));
  EXPECT_EQ(model.heading(), "Authorize This Device");
  EXPECT_EQ(model.window_title(), "Authorize This Device \u2014 Tovel Cove");
  EXPECT_EQ(model.confirm_text(), "I\u2019ve Authorized the Key \u2014 Connect");
}

TEST(ServerEditorModel, ConfirmNeedsHostUserAndAUsablePort) {
  struct Case {
    SignIn mode;
    std::string host, user, port, key_file;
    bool enabled;
  };
  // Most refused cases differ from an accepted one in a single field. 65535 and 65536 stand on
  // either side of the upper limit, and 99999999999999 is too large for 32 bits, so a port that
  // wrapped while being read would show up. Blanks count as empty. SshConfig lets user and port be
  // blank, but a port that is typed must still be in range.
  const Case cases[] = {
      {SignIn::Password, "h", "u", "22", "", true},
      {SignIn::Password, "  ", "u", "22", "", false},
      {SignIn::Password, "h", " ", "22", "", false},
      {SignIn::Password, "h", "u", "", "", false},
      {SignIn::Password, "h", "u", "0", "", false},
      {SignIn::Password, "h", "u", "65535", "", true},
      {SignIn::Password, "h", "u", "65536", "", false},
      {SignIn::Password, "h", "u", "99999999999999", "", false},
      {SignIn::ExistingKey, "h", "u", "22", " ", false},
      {SignIn::ExistingKey, "h", "u", "22", "/k", true},
      {SignIn::SshConfig, "h", "", "", "", true},
      {SignIn::SshConfig, "h", "", "0", "", false},
      {SignIn::SshConfig, "", "", "", "", false},
      {SignIn::NewKey, "h", "u", "2222", "", true},
      {SignIn::Password, "h", "ann@h", "22", "", false},
      {SignIn::SshConfig, "h", "@", "", "", false},
  };
  for (const Case& c : cases) {
    // The record keeps its name "A", so a missing name can't be the reason for a greyed button in
    // any of these cases.
    const auto model = typed(record("A", "a.example"), c.mode, c.host, c.user, c.port, c.key_file);
    EXPECT_EQ(model.enabled(EditorControl::Confirm), c.enabled)
        << static_cast<int>(c.mode) << " '" << c.host << "' '" << c.user << "' '" << c.port << "'";
  }
}

// The hint says why the confirm button is greyed out, once anything was typed.
TEST(ServerEditorModel, TheReasonConfirmIsGreyedOutIsShown) {
  struct Case {
    const char* name;
    SignIn mode;
    std::string host, user, port, key_file;
    std::string problem;
  };
  const Case cases[] = {
      {"an empty form", SignIn::Password, "", "", "22", "", ""},
      {"a port above the range", SignIn::Password, "h", "u", "70000", "",
       "Enter a port from 1 to 65535 (SSH servers usually listen on 22)."},
      {"port 0", SignIn::SshConfig, "h", "", "0", "", "Enter a port from 1 to 65535 (SSH servers usually listen on 22)."},
      {"no port", SignIn::Password, "h", "u", "", "", "Enter the server\u2019s SSH port (usually 22)."},
      {"the host in the user name", SignIn::Password, "", "ann@lab.example", "22", "",
       "Enter the user name without \u201c@\u201d: the account name alone, with the server in Host."},
      {"no host", SignIn::Password, "", "ann", "22", "", "Enter the server\u2019s host name or address."},
      {"no user", SignIn::NewKey, "h", "", "22", "", "Enter your user name on the server."},
      {"no key file", SignIn::ExistingKey, "h", "u", "22", "", "Choose your private key file."},
      {"all there", SignIn::ExistingKey, "h", "u", "22", "/k", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = typed(record("", ""), c.mode, c.host, c.user, c.port, c.key_file);
    EXPECT_EQ(model.problem(), c.problem);
    // The host term is there for the empty form, which has no problem to report and yet can't be
    // confirmed. "All there" has no problem either, but its host is "h", so confirm is enabled.
    EXPECT_EQ(model.enabled(EditorControl::Confirm), c.problem.empty() && c.host != "");
    if (!c.problem.empty()) {
      EXPECT_EQ(model.hint_line(), c.problem);
    }
  }
}

// On a form nothing was typed into, the hint line starts with what the
// greyed confirm button waits for, without calling it a mistake.
TEST(ServerEditorModel, AnEmptyFormSaysWhatTheConfirmButtonWaitsFor) {
  // Each expected line is the sentence about the missing host, a space, and then the ordinary hint
  // of that sign-in.
  const std::pair<SignIn, const char*> cases[] = {
      {SignIn::SshConfig,
       "Enter the server\u2019s host name or address. Leave username and port blank to use the values from your SSH "
       "config."},
      {SignIn::NewKey,
       "Enter the server\u2019s host name or address. Create a key for this PC. Next, you\u2019ll authorize its public "
       "key on your server."},
  };
  for (const auto& [mode, line] : cases) {
    // A form counts as untouched when its port is what the choice itself fills in: "22" for
    // NewKey, blank for SshConfig. Any other port could be reported as a problem and take the
    // place of the expected line.
    const auto model = typed(record("", ""), mode, "", "", mode == SignIn::SshConfig ? "" : "22", "");
    EXPECT_FALSE(model.enabled(EditorControl::Confirm));
    EXPECT_EQ(model.problem(), "");
    EXPECT_EQ(model.hint_line(), line);
  }
  // A form that can be saved shows the hint alone.
  const auto ready = typed(record("", ""), SignIn::Password, "h", "u", "22", "");
  EXPECT_EQ(ready.hint_line(), ready.hint());
}

TEST(ServerEditorModel, TextsPerChoiceAndRecordKind) {
  // One model goes through all the choices, so the texts have to follow the current choice and not
  // the one the record opened in.
  auto model = open(record("A", "a.example"));
  // Only NewKey says "Next", because the key step follows it; the other choices save straight from
  // the form.
  const std::pair<SignIn, std::pair<const char*, const char*>> hints[] = {
      {SignIn::SshConfig, {"Leave username and port blank to use the values from your SSH config.", "Save"}},
      {SignIn::NewKey, {"Create a key for this PC. Next, you\u2019ll authorize its public key on your server.", "Next"}},
      {SignIn::Password, {"You\u2019ll enter your password when connecting. It is never saved.", "Save"}},
      {SignIn::ExistingKey,
       {"Your private key stays on this PC. Passphrases are requested when connecting.", "Save"}},
  };
  for (const auto& [mode, texts] : hints) {
    model.choose(mode);
    EXPECT_EQ(model.hint(), texts.first);
    EXPECT_EQ(model.confirm_text(), texts.second);
    EXPECT_EQ(model.user_placeholder(), mode == SignIn::SshConfig ? "From SSH config" : "Your account on the server");
  }
  EXPECT_EQ(model.heading(), "Configure Server");
  EXPECT_EQ(model.use_ssh_config_text(), "Use /home/ann/.ssh/config");

  // An empty host is what makes the record count as new: the title says "New Gateway" here, and
  // once the host is set the heading says "Edit Gateway".
  Server gateway;
  gateway.gateway = true;
  auto fresh_gateway = open(gateway);
  EXPECT_EQ(fresh_gateway.window_title(), "New Gateway \u2014 Tovel Cove");
  gateway.host = "jump.example";
  auto saved_gateway = open(gateway);
  EXPECT_EQ(saved_gateway.heading(), "Edit Gateway");
  saved_gateway.enter_key_step();
  // A gateway ends the key step with "Save" where a server has "Connect", in line with connect()
  // staying false for gateways after finish_with_key.
  EXPECT_EQ(saved_gateway.confirm_text(), "I\u2019ve Authorized the Key \u2014 Save");
}

TEST(ServerEditorModel, SwitchingChoicesFillsAndEmptiesThePort) {
  Server fresh;
  // With a config file present the new record opens as SshConfig, which is why its port starts
  // blank.
  auto model = open(fresh);
  ASSERT_EQ(model.fields.port, "");
  model.choose(SignIn::Password);
  EXPECT_EQ(model.fields.port, "22");
  model.choose(SignIn::SshConfig);
  EXPECT_EQ(model.fields.port, "");
  model.choose(SignIn::ExistingKey);
  // Only the usual 22 is taken out on the way to SshConfig; a different number was typed on
  // purpose and survives the switch.
  model.fields.port = "2222";
  model.choose(SignIn::SshConfig);
  EXPECT_EQ(model.fields.port, "2222");
  // Picking an alias empties the port even when it holds "2222", since a blank field is what lets
  // the value from the SSH config apply.
  model.choose_alias("lab");
  EXPECT_EQ(model.fields.host, "lab");
  EXPECT_EQ(model.fields.port, "");
  EXPECT_EQ(model.mode(), SignIn::SshConfig);
}

TEST(ServerEditorModel, CollectedRecord) {
  Server fresh;
  // The same model is collected again after each switch, so every choice must also undo what the
  // one before it set: NewKey clears ssh_config, and Password clears the key path "pending".
  auto model = open(fresh);
  model.fields.host = "  lab  ";
  Server saved = model.collect();
  EXPECT_EQ(saved.name, "lab") << "an empty name becomes the host";
  EXPECT_EQ(saved.port, 0);
  EXPECT_EQ(saved.user, "");
  EXPECT_TRUE(saved.ssh_config);
  EXPECT_EQ(saved.key_path, "");
  EXPECT_EQ(saved.id, fresh.id);

  model.choose(SignIn::NewKey);
  model.fields.user = "ann";
  saved = model.collect();
  // No key exists yet at this point, so "pending" stands in the path until finish_with_key puts in
  // the real one.
  EXPECT_EQ(saved.key_path, "pending");
  // The port was 0 in the record collected before; switching to NewKey filled the blank field with
  // "22".
  EXPECT_EQ(saved.port, 22);
  EXPECT_FALSE(saved.ssh_config);
  model.choose(SignIn::Password);
  saved = model.collect();
  EXPECT_TRUE(saved.password);
  EXPECT_EQ(saved.key_path, "");
  model.choose(SignIn::ExistingKey);
  model.fields.key_file = " /keys/lab ";
  EXPECT_EQ(model.collect().key_path, "/keys/lab");

  // User, port and key file are valid here, so the host alone causes the refusal: a blank, a URL
  // scheme and a backslash are each enough.
  const std::pair<std::string, std::string> refused[] = {
      {"lab box", "Enter an SSH hostname or IP address, without a URL or port."},
      {"https://lab", "Enter an SSH hostname or IP address, without a URL or port."},
      {"lab\\x", "Enter an SSH hostname or IP address, without a URL or port."},
  };
  for (const auto& [host, sentence] : refused) {
    model.fields.host = host;
    EXPECT_EQ(refusal(model), sentence) << host;
  }
  // The host is made valid again first, leaving the port as the only fault. collect checks the
  // range itself and does not rely on the confirm button having been greyed.
  model.fields.host = "lab";
  model.fields.port = "65536";
  EXPECT_EQ(refusal(model), "Enter a name, hostname, username, and port from 1 to 65535.");
}

TEST(ServerEditorModel, ConnectThroughCandidatesAndRoutes) {
  Server jump = record("Jump", "jump.example");
  jump.gateway = true;
  Server other = record("Other", "other.example");
  other.gateway = true;
  Server edited = record("Edited", "edited.example");
  edited.gateways = {jump};
  Server this_pc = record("This PC", "localhost");
  this_pc.id = tc::this_pc_server_id;
  // Saved: the record itself and This PC never appear; a first gateway that
  // is missing from the saved list is appended.
  auto model = open(edited, true, {edited, this_pc, other});
  // fields.gateway is an index into this list, with 0 for the direct connection. Other is the
  // saved gateway at 1, and Jump, known only from the record's own route, follows at 2.
  EXPECT_EQ(model.gateway_entries(), (std::vector<std::string>{"Direct connection", "Other", "Jump"}));
  EXPECT_EQ(model.fields.gateway, 2);

  // The same first gateway keeps the whole list; another replaces it.
  Server far = record("Far", "far.example");
  Server routed = record("Routed", "routed.example");
  routed.gateways = {jump, far};
  // The list is Direct connection, Jump, Other. The record's route is Jump and then Far, but only
  // its first gateway decides the selected entry, so the index is 1.
  auto kept = open(routed, true, {jump, other});
  kept.choose(SignIn::ExistingKey);
  ASSERT_EQ(kept.fields.gateway, 1);
  // Index 1 still names the first gateway of the stored route, so both hops are kept. Choosing
  // Other at index 2 drops Far as well and leaves a route of one.
  EXPECT_EQ(kept.collect().gateways.size(), 2u);
  kept.fields.gateway = 2;
  ASSERT_EQ(kept.collect().gateways.size(), 1u);
  EXPECT_EQ(kept.collect().gateways[0].id, other.id);
  kept.fields.gateway = 0;
  EXPECT_TRUE(kept.collect().gateways.empty());
  kept.fields.gateway = 1;
  // The selection is still 1, yet the record is collected without gateways: SshConfig hides the
  // list and takes no route from it.
  kept.choose(SignIn::SshConfig);
  EXPECT_TRUE(kept.collect().gateways.empty());

  // A gateway whose own route runs through the edited record is refused.
  Server looped = record("Looped", "looped.example");
  looped.gateway = true;
  Server base = record("Base", "base.example");
  base.gateway = true;
  looped.gateways = {base};
  auto cycle = open(base, true, {looped});
  // Base would go through Looped, and Looped already goes through Base. collect must therefore
  // look at the chosen gateway's own route, not just at the edited record.
  cycle.choose(SignIn::ExistingKey);
  cycle.fields.gateway = 1;
  EXPECT_EQ(refusal(cycle), "SSH route contains a cycle or exceeds 16 hops.");

  // Sixteen gateways before the server are the most a route may have.
  std::vector<Server> chain;
  // Hop i is reached through Hop i-1, so choosing it puts i+1 gateways before the target. Entry 0
  // is the direct connection, which makes entry 16 Hop 15 with 16 gateways, just allowed, and
  // entry 17 Hop 16 with 17, one too many.
  for (int i = 0; i < 17; ++i) {
    Server hop = record("Hop " + std::to_string(i), "hop" + std::to_string(i) + ".example");
    hop.gateway = true;
    // The previous hop is stored as a copy together with its own gateways, so the link must be set
    // before the hop is pushed and copied in turn.
    if (!chain.empty()) hop.gateways = {chain.back()};
    chain.push_back(hop);
  }
  auto longest = open(record("Target", "target.example"), false, chain);
  longest.fields.gateway = 16;  // Hop 15: sixteen gateways before the target
  EXPECT_EQ(refusal(longest), "(accepted)");
  longest.fields.gateway = 17;
  EXPECT_EQ(refusal(longest), "SSH route contains a cycle or exceeds 16 hops.");

  // A gateway made with "New Gateway…" is listed and chosen at once.
  Server made = record("Made", "made.example");
  made.gateway = true;
  // The list held three entries, indices 0 to 2, so the added gateway lands at 3 and becomes the
  // selection.
  model.add_gateway(made);
  EXPECT_EQ(model.gateway_entries().back(), "Made");
  EXPECT_EQ(model.fields.gateway, 3);
}

TEST(ServerEditorModel, SavingFromTheKeyStepKeepsTheKeyAndAsksToConnect) {
  tc::test::TempDir folder;
  for (const bool gateway : {false, true}) {
    Server server = record("Lab", "lab.example");
    server.gateway = gateway;
    // The record starts as a password one, so the test also shows that finishing with a key clears
    // the flag.
    server.password = true;
    auto model = open(server, false);
    model.choose(SignIn::NewKey);
    // The test keeps its own pointer to the key it hands over, so it can see the mark the model
    // sets on that shared object.
    auto key = std::make_shared<tc::GeneratedKey>();
    key->directory = folder / (gateway ? "gateway" : "server");
    model.set_key(key);
    // The steps follow the order of the dialog: the key is set, the key step entered and the
    // system picked before finish_with_key builds the record.
    model.enter_key_step();
    model.set_system(tc::ServerSystem::Linux);
    const Server saved = model.finish_with_key();
    EXPECT_EQ(saved.key_path, (key->directory / "id_ecdsa").string());
    EXPECT_FALSE(saved.password);
    EXPECT_TRUE(key->kept);
    EXPECT_EQ(model.connect(), !gateway);
    EXPECT_EQ(model.server().key_path, saved.key_path);
  }
}

TEST(ServerEditorLayout, DesignAt96DpiAndScaled) {
  using C = EditorControl;
  EXPECT_EQ(tc::editor_client_size(96), (tc::ui::Size{560, 615}));
  // 144 dpi is 1.5 times 96: 560 becomes 840, and 615 becomes 922.5, which is rounded up to 923.
  EXPECT_EQ(tc::editor_client_size(144), (tc::ui::Size{840, 923}));
  const auto at96 = tc::layout_editor(96, true, SignIn::NewKey);
  struct Case {
    C control;
    tc::ui::Rect rect;
  };
  // Rectangles are left, top, right, bottom. The layout also places controls that aren't shown
  // together: Guide covers the area of the form fields, and the model decides which of them is
  // visible. ConnectThrough ends at 641, below the client height of 615, so a rectangle need not
  // lie inside the window.
  const Case table[] = {
      {C::Heading, {28, 22, 532, 54}},      {C::NameLabel, {28, 58, 532, 77}},
      {C::Name, {40, 88, 520, 107}},        {C::Host, {40, 160, 412, 179}},
      {C::Port, {452, 160, 520, 179}},      {C::Suggestions, {284, 125, 424, 149}},
      {C::UseSshConfig, {28, 299, 532, 323}}, {C::NewKey, {28, 328, 276, 352}},
      {C::ExistingKey, {284, 328, 532, 352}}, {C::Password, {28, 357, 532, 381}},
      {C::Hint, {28, 400, 532, 437}},       {C::ConnectThrough, {180, 505, 390, 641}},
      {C::Guide, {28, 70, 532, 504}},       {C::Back, {28, 553, 118, 587}},
      {C::Cancel, {194, 553, 284, 587}},    {C::Confirm, {296, 553, 532, 587}},
  };
  for (const Case& c : table) {
    const tc::ui::Rect& r = at96.controls.at(c.control);
    EXPECT_EQ(r, c.rect) << static_cast<int>(c.control) << ": " << r.left << "," << r.top << "," << r.right << ","
                         << r.bottom;
  }
  ASSERT_EQ(at96.frames.size(), 5u);
  // The frame is larger than the control it surrounds: Name runs from 40 to 520 across, its frame
  // from 28 to 532, which leaves 12 on each side.
  EXPECT_EQ(at96.frames[0], (tc::EditFrame{C::Name, {28, 80, 532, 116}}));
  EXPECT_EQ(at96.frames[1].control, C::Host);

  // Twice the dpi doubles every rectangle.
  const auto at192 = tc::layout_editor(192, true, SignIn::NewKey);
  for (const auto& [control, r] : at96.controls) {
    const auto& big = at192.controls.at(control);
    EXPECT_EQ(big, (tc::ui::Rect{2 * r.left, 2 * r.top, 2 * r.right, 2 * r.bottom})) << static_cast<int>(control);
  }

  // Without a config file the choices move up by the missing row; with an
  // existing key the hint moves below the key file field.
  const auto no_config = tc::layout_editor(96, false, SignIn::NewKey);
  // Expected positions are given as design heights and converted by editor_y, so they keep to the
  // layout's own rounding. The two choices are 386 - 352 = 34 apart in the design.
  EXPECT_EQ(no_config.controls.at(C::NewKey).top, tc::editor_y(352, 96));
  EXPECT_EQ(no_config.controls.at(C::Password).top, tc::editor_y(386, 96));
  const auto existing = tc::layout_editor(96, true, SignIn::ExistingKey);
  // The sum is 542 in design heights; its 34 equals the step between the rows of choices above.
  EXPECT_EQ(existing.controls.at(C::Hint).top, tc::editor_y(436 + 34 + 72, 96));
  EXPECT_GT(existing.controls.at(C::Hint).top, existing.frames[4].frame.bottom);
}

}  // namespace
