// What a page asks of the desktop, on the headless UI and the fake engine with
// the broker's requests recorded: permissions asked only where Yes gives
// something, files for an upload through the broker and their copies' end,
// notifications, dropped files and printing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "page_fixture.hpp"
#include "tc/page_rules.hpp"

namespace {

using tc::Message;
using tc::test::FakeWebView;
using tc::test::key_event;
using tc::test::SentRequest;
using tc::web::PermissionKind;
using Fields = std::vector<std::string>;

tc::Packet reply(Message kind, Fields fields = {}) { return tc::Packet{tc::kind_of(kind), 0, std::move(fields)}; }

class PageDesktopTest : public tc::test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    tc::set_session_folder(folder_ / "session");
  }
  void TearDown() override {
    PageTest::TearDown();
    tc::set_session_folder({});
  }
  // The last request of that kind, which the test answers.
  SentRequest last(Message kind) {
    const auto all = sent(kind);
    EXPECT_FALSE(all.empty()) << tc::message_name(tc::kind_of(kind));
    return all.empty() ? SentRequest{} : all.back();
  }
};

TEST_F(PageDesktopTest, PermissionsAreAskedOnlyWhereYesGivesThePageSomething) {
  auto page = ready_page();
  FakeWebView& web = view();
  web.load("http://localhost:8080/");
  backend_->pump();

  // What nothing here can give is refused at once, and the page says why, once.
  const struct {
    PermissionKind kind;
    const char* reason;
  } refused[] = {{PermissionKind::Microphone, tc::microphone_refused_text},
                 {PermissionKind::Camera, tc::camera_refused_text},
                 {PermissionKind::CameraAndMicrophone, tc::camera_and_microphone_refused_text},
                 {PermissionKind::Geolocation, tc::location_refused_text}};
  for (const auto& c : refused) {
    auto request = web.request_permission(c.kind);
    backend_->pump();
    EXPECT_TRUE(request->answered());
    EXPECT_FALSE(request->allowed());
    EXPECT_EQ(page->status, c.reason);
    page->set_status("");
    web.request_permission(c.kind);
    backend_->pump();
    EXPECT_EQ(page->status, "") << "said twice: " << c.reason;
  }
  // Where the engine refuses a camera by itself, the page still says why, once.
  auto other_page = tc::Browser::open_tab(page, window_->root(), "");
  pages_.push_back(other_page);
  backend_->pump();
  FakeWebView& other_web = view(1);
  other_web.ask_for_devices(PermissionKind::Camera);
  EXPECT_EQ(other_page->status, tc::camera_refused_text);
  other_page->set_status("");
  other_web.request_permission(PermissionKind::Camera);
  EXPECT_EQ(other_page->status, "");
  auto other = web.request_permission(PermissionKind::Other);
  EXPECT_TRUE(other->answered());
  EXPECT_FALSE(other->allowed());
  EXPECT_TRUE(backend_->messages().empty());

  // The clipboard is the window's to read: asked, with No for Enter.
  auto clipboard = web.request_permission(PermissionKind::ClipboardRead);
  backend_->pump();
  ASSERT_EQ(backend_->messages().size(), 1u);
  EXPECT_EQ(backend_->messages()[0].spec.title, "Site permission — Tovel Cove");
  EXPECT_EQ(backend_->messages()[0].spec.text, "http://localhost:8080/\n\nAllow this page to read your clipboard?");
  EXPECT_EQ(backend_->messages()[0].owner, window_.get());
  backend_->press_enter(0);
  backend_->pump();
  EXPECT_TRUE(clipboard->answered());
  EXPECT_FALSE(clipboard->allowed());
  clipboard = web.request_permission(PermissionKind::ClipboardRead);
  backend_->pump();
  backend_->answer(1, tc::ui::DialogResult::Yes);
  backend_->pump();
  EXPECT_TRUE(clipboard->allowed());

  // Notifications are asked for where the desktop shows them.
  auto notifications = web.request_permission(PermissionKind::Notifications);
  backend_->pump();
  EXPECT_EQ(last(Message::ShowNotification).fields, Fields{});
  EXPECT_EQ(backend_->messages().size(), 2u);
  last(Message::ShowNotification).reply(reply(Message::Ok));
  backend_->pump();
  ASSERT_EQ(backend_->messages().size(), 3u);
  EXPECT_EQ(backend_->messages()[2].spec.text, "http://localhost:8080/\n\nAllow this page to show notifications?");
  backend_->answer(2, tc::ui::DialogResult::Yes);
  backend_->pump();
  EXPECT_TRUE(notifications->allowed());
  // Where it does not, they are refused with the broker's reason, asked nothing.
  notifications = web.request_permission(PermissionKind::Notifications);
  last(Message::ShowNotification).reply(reply(Message::Failed, {"No notification service."}));
  backend_->pump();
  EXPECT_TRUE(notifications->answered());
  EXPECT_FALSE(notifications->allowed());
  EXPECT_EQ(backend_->messages().size(), 3u);
  EXPECT_EQ(page->status, "No notification service.");

  // A page closed before its question runs refuses.
  auto late = web.request_permission(PermissionKind::ClipboardRead);
  page->destroy_window();
  backend_->pump();
  EXPECT_TRUE(late->answered());
  EXPECT_FALSE(late->allowed());
}

TEST_F(PageDesktopTest, FilesForAnUploadComeFromTheBrokerAndTheirCopiesEndWithTheDocument) {
  auto page = ready_page();
  FakeWebView& web = view();
  web.load("http://localhost:8080/");
  backend_->pump();
  // The environment's folder of chosen files, named after its profile, which its pages may read.
  const auto folder = engine_.environments().at(0)->upload_folder();
  EXPECT_EQ(folder, folder_ / "session" / "Uploads" / "profile");
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  struct Case {
    bool multiple, directory;
    Fields types;
    const char* what;
    const char* lines;
  };
  const Case cases[] = {{false, false, {}, "file", ""},
                        {true, false, {"image/png", "image/*"}, "files", "image/png\nimage/*"},
                        {true, true, {}, "folder", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto chooser = web.choose_files(c.multiple, c.directory, c.types);
    EXPECT_EQ(last(Message::ChooseFiles).fields, (Fields{"profile", c.what, c.lines}));
    EXPECT_FALSE(chooser->answered());  // until the person has chosen
    last(Message::ChooseFiles).reply(reply(Message::ChooseFiles));
    EXPECT_TRUE(chooser->answered());
    EXPECT_TRUE(chooser->selected().empty());
  }

  // Chosen: the copies' paths go to the page.
  auto chooser = web.choose_files(true);
  last(Message::ChooseFiles).reply(reply(Message::ChooseFiles, {"profile/{A}", "/s/Uploads/profile/{A}/1/a.txt",
                                                                "/s/Uploads/profile/{A}/2/b.txt"}));
  EXPECT_EQ(chooser->selected(), (std::vector<std::filesystem::path>{"/s/Uploads/profile/{A}/1/a.txt",
                                                                     "/s/Uploads/profile/{A}/2/b.txt"}));
  EXPECT_TRUE(sent(Message::EndUpload).empty());
  // A refusal: nothing chosen, and the reason on the status line.
  auto refused = web.choose_files(false);
  last(Message::ChooseFiles).reply(reply(Message::Failed, {"There is not enough free space to hand these files to the page."}));
  EXPECT_TRUE(refused->answered());
  EXPECT_TRUE(refused->selected().empty());
  EXPECT_EQ(page->status, "There is not enough free space to hand these files to the page.");

  // The document that holds them is replaced: the copies go.
  web.load("http://localhost:8080/next");
  backend_->pump();
  ASSERT_EQ(sent(Message::EndUpload).size(), 1u);
  EXPECT_EQ(last(Message::EndUpload).fields, Fields{"profile/{A}"});

  // Chosen while the page closes: the copies go at once, and the page gets nothing.
  auto closing = web.choose_files(false);
  const auto request = last(Message::ChooseFiles);
  web.choose_files(false);  // a second field, whose choice comes before the page goes
  last(Message::ChooseFiles).reply(reply(Message::ChooseFiles, {"profile/{B}", "/s/Uploads/profile/{B}/1/c.txt"}));
  page->destroy_window();
  backend_->pump();
  EXPECT_EQ(last(Message::EndUpload).fields, Fields{"profile/{B}"});
  request.reply(reply(Message::ChooseFiles, {"profile/{C}", "/s/Uploads/profile/{C}/1/d.txt"}));
  EXPECT_EQ(last(Message::EndUpload).fields, Fields{"profile/{C}"});
  EXPECT_TRUE(closing->answered());
  EXPECT_TRUE(closing->selected().empty());
}

TEST_F(PageDesktopTest, NotificationsAndDroppedFilesAreSaidWhereThePersonSeesThem) {
  auto page = ready_page();
  FakeWebView& web = view();
  web.load("http://localhost:8080/");
  backend_->pump();
  web.notify("Build done", "All green");
  EXPECT_EQ(last(Message::ShowNotification).fields, (Fields{"Build done", "All green", "http://localhost:8080/"}));
  last(Message::ShowNotification).reply(reply(Message::Ok));
  EXPECT_EQ(page->status, "");
  web.notify("Build failed", "");
  last(Message::ShowNotification).reply(reply(Message::Failed, {"The desktop did not show the notification."}));
  EXPECT_EQ(page->status, "The desktop did not show the notification.");

  web.drop_files();
  EXPECT_EQ(page->status, tc::file_drop_refused_text);
}

TEST_F(PageDesktopTest, PrintGoesThroughTheBrokersDialogAndTheDrawingReachesIt) {
  auto page = ready_page();
  FakeWebView& web = view();
  web.load("http://localhost:8080/");
  web.set_title("Quarterly Report");
  backend_->pump();

  // Ctrl+P: the broker's dialog; cancelled there, nothing is drawn.
  EXPECT_TRUE(page->shortcut(key_event(tc::ui::Key::P, tc::ui::modifier::control)));
  backend_->pump();
  EXPECT_EQ(last(Message::PrintBegin).fields, Fields{"Quarterly Report"});
  last(Message::PrintBegin).reply(reply(Message::PrintBegin));
  EXPECT_TRUE(web.pending_prints.empty());

  // Chosen: drawn into the broker's file with the chosen settings, then told.
  page->print();
  last(Message::PrintBegin).reply(
      reply(Message::PrintBegin, {"{P}", "/s/Downloads/{P}.ps", "[Print Settings]\nn-copies=2\n", "ps"}));
  EXPECT_EQ(page->status, tc::printing_text);
  ASSERT_EQ(web.pending_prints.size(), 1u);
  EXPECT_EQ(web.pending_prints[0].file, "/s/Downloads/{P}.ps");
  EXPECT_EQ(web.pending_prints[0].settings, "[Print Settings]\nn-copies=2\n");
  EXPECT_EQ(web.pending_prints[0].format, "ps");
  web.answer_print();
  EXPECT_EQ(last(Message::PrintDone).fields, Fields{"{P}"});
  last(Message::PrintDone).reply(reply(Message::Ok));
  EXPECT_EQ(page->status, tc::printed_text);

  // Drawing failed: the broker forgets it; the printer refused: its reason shows.
  page->print();
  last(Message::PrintBegin).reply(reply(Message::PrintBegin, {"{Q}", "/s/Downloads/{Q}.pdf", "", "pdf"}));
  web.answer_print("no pages");
  EXPECT_EQ(last(Message::PrintFailed).fields, Fields{"{Q}"});
  last(Message::PrintFailed).reply(reply(Message::Ok));
  EXPECT_EQ(page->status, tc::print_failed_text);
  page->print();
  last(Message::PrintBegin).reply(reply(Message::Failed, {"This printer takes neither PDF nor PostScript documents."}));
  EXPECT_EQ(page->status, "This printer takes neither PDF nor PostScript documents.");

  // The page closed while the dialog was open: the broker still hears the print ended.
  page->print();
  const auto open = last(Message::PrintBegin);
  page->destroy_window();
  backend_->pump();
  open.reply(reply(Message::PrintBegin, {"{R}", "/s/Downloads/{R}.pdf", "", "pdf"}));
  EXPECT_EQ(last(Message::PrintFailed).fields, Fields{"{R}"});
}

}  // namespace
