// Downloads of a page on the fake web engine, with the test playing the
// broker: which responses are downloads and what they are called, the road
// DownloadBegin → staging file → DownloadDone, every way a download ends,
// and the session's history.
#include <gtest/gtest.h>

#include <fstream>

#include "page_fixture.hpp"
#include "tc/downloads.hpp"

namespace {

using tc::Message;
using tc::test::PageTest;
using tc::web::FakeDownload;
using tc::web::Headers;
using tc::web::ResponseAction;

TEST(DownloadHeaders, VerdictAndSuggestedName) {
  struct Case {
    Headers headers;
    bool download;
    std::string name;  // "!" for a decoding error
  };
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/html"}, {"Content-Disposition", "inline"}}, false, ""},
      {{{"content-disposition", "Attachment; FILENAME=a.txt"}}, true, "a.txt"},
      {{{"Content-Type", "Application/Octet-Stream; charset=utf-8"}}, true, "download"},
      {{{"Content-Disposition", "attachment; filename=\"plain.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"}},
       true, "résumé.pdf"},
      {{{"Content-Disposition", "attachment; filename=\"a;b.txt\""}}, true, "a;b.txt"},
      {{{"Content-Disposition", "attachment; filename=  a.txt; size=3"}}, true, "a.txt"},
      {{{"Content-Disposition", "attachment; filename=\"open"}}, true, "open"},
      {{{"Content-Disposition", "attachment; filename*=utf-8''bad%2"}}, true, "!"},
      // A later header of the same name counts.
      {{{"Content-Disposition", "attachment; filename=old"}, {"Content-Disposition", "inline"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().second);
    EXPECT_EQ(tc::is_download_response(c.headers), c.download);
    if (!c.download) continue;
    const std::string disposition = tc::last_header(c.headers, "content-disposition");
    if (c.name == "!")
      EXPECT_THROW(tc::download_file_name(disposition), std::runtime_error);
    else
      EXPECT_EQ(tc::download_file_name(disposition), c.name);
  }
}

TEST(DownloadHeaders, NameFromTheAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/builds/app-1.2.tar.gz", "app-1.2.tar.gz"},
      {"http://127.0.0.1:8080/files/r%C3%A9sum%C3%A9.zip?token=a/b#top", "résumé.zip"},
      {"http://127.0.0.1:8080/", "download"},
      {"http://127.0.0.1:8080/a/%2E%2E", "download"},
      {"http://127.0.0.1:8080/a%2Fb.zip", "download"},
      {"http://127.0.0.1:8080/a%5Cb.zip", "download"},
      {"http://127.0.0.1:8080/line%0Abreak.zip", "download"},
      {"http://127.0.0.1:8080/100%25.zip", "100%.zip"},
      {"blob:http://127.0.0.1:8080/5b2c", "download"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(tc::url_file_name(url), name) << url;
}

TEST(DownloadHistory, CappedAtOneHundredAndListedNewestFirst) {
  tc::DownloadHistory history;
  EXPECT_EQ(tc::download_history_text(history), "No downloads in this window yet.");
  for (int i = 1; i <= 101; ++i)
    tc::add_download(history, std::make_shared<tc::DownloadStatus>(tc::DownloadStatus{"f" + std::to_string(i), "Saved"}));
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front()->name, "f2");
  EXPECT_TRUE(tc::download_history_text(history).starts_with("f101\nSaved\n\nf100\nSaved\n\n"));

  // The text ends with the entry that reaches 12001 bytes.
  tc::DownloadHistory long_names;
  for (int i = 0; i < 5; ++i)
    tc::add_download(long_names, std::make_shared<tc::DownloadStatus>(tc::DownloadStatus{std::string(5000, 'a' + i), "Saved"}));
  const std::string text = tc::download_history_text(long_names);
  EXPECT_EQ(text.size(), 3 * (5000 + 6) + 2 * 2);
  EXPECT_EQ(text.substr(0, 5), "eeeee");
}

class PageDownloads : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    page_ = ready_page();
    staging_ = folder_ / "Downloads";
    std::filesystem::create_directories(staging_);
  }

  // The page's web view answers a document response with these headers.
  ResponseAction respond(const Headers& headers, const std::string& uri = "http://127.0.0.1:8080/file",
                         bool shown = true) {
    view().begin_navigation(uri);
    tc::web::ResponseInfo info;
    info.uri = uri;
    info.status = 200;
    info.main_frame = true;
    info.mime_supported = shown;
    info.headers = headers;
    return view().respond(info);
  }

  // A response that became a download, its engine side asking for a place.
  std::shared_ptr<FakeDownload> begin(const std::string& name = "report.txt") {
    EXPECT_EQ(respond({{"Content-Disposition", "attachment; filename=" + name}}), ResponseAction::Download);
    auto download = view().start_download("http://127.0.0.1:8080/file");
    download->respond(name);
    return download;
  }

  const tc::DownloadHistory& history() const { return connection_->downloads; }
  // Answers the last request of the kind.
  void reply(Message kind, tc::Packet packet) {
    auto found = sent(kind);
    ASSERT_FALSE(found.empty());
    found.back().reply(packet);
    backend_->pump();
  }
  static tc::Packet packet(Message kind, std::vector<std::string> parts = {}) {
    return tc::Packet{tc::kind_of(kind), 7, std::move(parts)};
  }

  std::shared_ptr<tc::Browser> page_;
  std::filesystem::path staging_;
};

TEST_F(PageDownloads, SavedThroughTheBrokersStagingFile) {
  auto download = begin();
  EXPECT_TRUE(page_->downloading);
  EXPECT_EQ(page_->status, "Saving download…");
  ASSERT_EQ(sent(Message::DownloadBegin).size(), 1u);
  EXPECT_EQ(sent(Message::DownloadBegin)[0].fields, std::vector<std::string>{"report.txt"});
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0]->state, "Saving…");
  EXPECT_TRUE(download->destination().empty());  // nothing is written before the broker answers

  const auto file = staging_ / "{id-1}";
  reply(Message::DownloadBegin, packet(Message::DownloadBegin, {"{id-1}", file.string()}));
  EXPECT_EQ(download->destination(), file);
  std::ofstream(file) << "body";
  download->finish();
  ASSERT_EQ(sent(Message::DownloadDone).size(), 1u);
  EXPECT_EQ(sent(Message::DownloadDone)[0].fields, std::vector<std::string>{"{id-1}"});
  EXPECT_EQ(history()[0]->state, "Saving…");  // until the broker has copied it

  reply(Message::DownloadDone, packet(Message::Ok));
  EXPECT_EQ(history()[0]->state, "Saved");
  EXPECT_EQ(page_->status, "Download saved.");
  EXPECT_FALSE(page_->downloading);
  EXPECT_TRUE(sent(Message::DownloadFailed).empty());

  // Plain pages are not downloads.
  EXPECT_EQ(respond({{"Content-Type", "text/html"}}), ResponseAction::Use);
}

TEST_F(PageDownloads, WhatTheWebViewCannotShowIsSavedUnderItsAddressName) {
  EXPECT_EQ(respond({{"Content-Type", "application/zip"}}, "http://127.0.0.1:8080/dist/site.zip", false),
            ResponseAction::Download);
  EXPECT_EQ(respond({{"Content-Type", "application/pdf"}, {"Content-Disposition", "inline; filename=\"Q3.pdf\""}},
                    "http://127.0.0.1:8080/report", false),
            ResponseAction::Download);
  // Nothing to show and nothing to save: the page stays.
  tc::web::ResponseInfo empty;
  empty.uri = "http://127.0.0.1:8080/ping";
  empty.status = 204;
  empty.main_frame = true;
  empty.mime_supported = false;
  EXPECT_EQ(view().respond(empty), ResponseAction::Ignore);
  // The attachment rule keeps its own default name.
  EXPECT_EQ(respond({{"Content-Type", "application/octet-stream"}}, "http://127.0.0.1:8080/blob.bin", false),
            ResponseAction::Download);
  const auto begun = sent(Message::DownloadBegin);
  ASSERT_EQ(begun.size(), 3u);
  EXPECT_EQ(begun[0].fields, std::vector<std::string>{"site.zip"});
  EXPECT_EQ(begun[1].fields, std::vector<std::string>{"Q3.pdf"});
  EXPECT_EQ(begun[2].fields, std::vector<std::string>{"download"});
  EXPECT_EQ(page_->status, "Saving download…");
  EXPECT_FALSE(page_->failed);
}

TEST_F(PageDownloads, EveryEndTellsTheBrokerAndTheHistory) {
  // The user cancelled the save dialog: no identifier, nothing more to say.
  auto cancelled = begin("a.txt");
  reply(Message::DownloadBegin, packet(Message::DownloadFailed));
  EXPECT_TRUE(cancelled->cancelled());
  EXPECT_EQ(history().back()->state, "Download cancelled.");
  EXPECT_EQ(page_->status, "Download cancelled.");
  EXPECT_FALSE(page_->failed);

  // The broker refused with its reason.
  auto refused = begin("b.txt");
  reply(Message::DownloadBegin, packet(Message::Failed, {"Too many pending downloads."}));
  EXPECT_TRUE(refused->ended());
  EXPECT_EQ(history().back()->state, "Too many pending downloads.");
  EXPECT_EQ(page_->status, "Too many pending downloads.");

  // The staging file exists: the web view layer refuses it, the broker
  // forgets the download, and its own reason wins.
  auto existing = begin("c.txt");
  reply(Message::DownloadBegin, packet(Message::DownloadBegin, {"{id-3}", (staging_ / "{id-3}").string()}));
  existing->fail("Could not create the download file: File exists.");
  ASSERT_EQ(sent(Message::DownloadFailed).size(), 1u);
  EXPECT_EQ(sent(Message::DownloadFailed)[0].fields, std::vector<std::string>{"{id-3}"});
  EXPECT_EQ(history().back()->state, "Saving…");
  reply(Message::DownloadFailed, packet(Message::Ok));
  EXPECT_EQ(history().back()->state, "Could not create the sandbox download.");
  EXPECT_TRUE(sent(Message::DownloadDone).empty());

  // The network broke off.
  auto broken = begin("d.txt");
  reply(Message::DownloadBegin, packet(Message::DownloadBegin, {"{id-4}", (staging_ / "{id-4}").string()}));
  broken->fail("Connection reset");
  reply(Message::DownloadFailed, packet(Message::Failed, {"Unknown download."}));
  EXPECT_EQ(history().back()->state, "Unknown download.");
  EXPECT_EQ(page_->status, "Unknown download.");

  // A page closed while its download runs ends it at once, not at a next
  // chunk that may never come (the program may end first): the web view
  // stops and the broker hears of it now. One whose place the broker is
  // still asking for ends too, and the broker forgets the place it gives.
  auto orphan = begin("e.txt");
  reply(Message::DownloadBegin, packet(Message::DownloadBegin, {"{id-5}", (staging_ / "{id-5}").string()}));
  auto asking = begin("f.txt");
  page_->destroy_window();
  EXPECT_TRUE(orphan->cancelled());
  EXPECT_TRUE(asking->cancelled());
  ASSERT_EQ(sent(Message::DownloadFailed).size(), 3u);
  EXPECT_EQ(sent(Message::DownloadFailed).back().fields, std::vector<std::string>{"{id-5}"});
  EXPECT_EQ(history().back()->state, "Download cancelled.");  // f.txt: the broker has no identifier yet
  reply(Message::DownloadFailed, packet(Message::Ok));
  EXPECT_EQ(history()[4]->state, "Download cancelled.");
  reply(Message::DownloadBegin, packet(Message::DownloadBegin, {"{id-6}", (staging_ / "{id-6}").string()}));
  ASSERT_EQ(sent(Message::DownloadFailed).size(), 4u);
  EXPECT_EQ(sent(Message::DownloadFailed).back().fields, std::vector<std::string>{"{id-6}"});
  EXPECT_TRUE(asking->destination().empty());
  EXPECT_EQ(history().size(), 6u);
}

TEST_F(PageDownloads, ADownloadTheBrokerCannotHearEndsWithTheReason) {
  auto platform = tc::browser_platform();
  platform.request = [](Message, std::vector<std::string>, std::function<void(const tc::Packet&)>) {
    throw std::runtime_error("The session broker is unavailable.");
  };
  tc::set_browser_platform(platform);
  EXPECT_EQ(respond({{"Content-Disposition", "attachment; filename=x.bin"}}), ResponseAction::Ignore);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0]->state, "The session broker is unavailable.");
  EXPECT_FALSE(page_->downloading);
  EXPECT_EQ(page_->status, "The session broker is unavailable.");

  // A name that cannot be decoded refuses the response before anything starts.
  EXPECT_EQ(respond({{"Content-Disposition", "attachment; filename*=UTF-8''%zz"}}), ResponseAction::Ignore);
  EXPECT_EQ(page_->status, "Invalid URL escape.");
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(PageDownloads, LateEngineSideOfARefusedDownloadIsCancelled) {
  EXPECT_EQ(respond({{"Content-Disposition", "attachment; filename=late.txt"}}), ResponseAction::Download);
  reply(Message::DownloadBegin, packet(Message::Failed, {"No room."}));
  auto late = view().start_download("http://127.0.0.1:8080/file");
  EXPECT_TRUE(late->cancelled());
  EXPECT_EQ(sent(Message::DownloadBegin).size(), 1u);  // not taken for a new download

  // One the page did not decide on (a link's download attribute) goes to the broker too.
  auto own = view().start_download("http://127.0.0.1:8080/other");
  own->respond("other.zip");
  ASSERT_EQ(sent(Message::DownloadBegin).size(), 2u);
  EXPECT_EQ(sent(Message::DownloadBegin)[1].fields, std::vector<std::string>{"other.zip"});
  EXPECT_EQ(history().back()->name, "other.zip");
}

TEST_F(PageDownloads, CtrlJListsTheSessionsDownloads) {
  auto download = begin("first.txt");
  reply(Message::DownloadBegin, packet(Message::DownloadFailed));
  begin("second.txt");
  EXPECT_TRUE(page_->shortcut(tc::test::key_event(tc::ui::Key::J, tc::ui::modifier::control)));
  backend_->pump();
  ASSERT_EQ(backend_->messages().size(), 1u);
  const auto& shown = backend_->messages()[0];
  EXPECT_EQ(shown.spec.title, "Downloads — Tovel Cove");
  EXPECT_EQ(shown.spec.text, "second.txt\nSaving…\n\nfirst.txt\nDownload cancelled.");
  EXPECT_EQ(shown.spec.icon, tc::ui::MessageIcon::Information);
  EXPECT_EQ(shown.owner, window_.get());
}

}  // namespace
