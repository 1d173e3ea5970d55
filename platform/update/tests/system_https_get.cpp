// The HTTPS GET against a real TLS server with a test CA: what it refuses,
// what it hands back, and a cancel from another thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tc/platform/https_get.hpp"
#include "tc/test/fake_file_server.hpp"
#include "tc/test/process.hpp"

namespace {

using tc::platform::HttpsGetOutcome;
using tc::platform::HttpsGetRequest;
using tc::test::FakeFileServer;
using tc::test::FileRule;

// A scripted answer for one path.
FileRule answer(const std::string& path, int status, std::string body = {}) {
  FileRule rule;
  rule.path = path;
  rule.status = status;
  rule.body = std::move(body);
  return rule;
}

// Takes the rule by value and hands it back, so it can wrap answer(...) inside a table row; the
// body is then given by its length instead of its text.
FileRule with_size(FileRule rule, std::size_t size, bool no_length = false) {
  rule.body_size = size;
  rule.no_length = no_length;
  return rule;
}

// One server is started for the whole suite and shared through the static pointer. Its rules are
// cleared before each test, so a test registers the answers it needs itself.
class HttpsGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeFileServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->clear_rules(); }

  // The cap defaults to 1 << 20, that is 1,048,576 bytes. The test CA goes into every request made
  // here; a test that wants the certificate refused has to clear it again.
  HttpsGetRequest request(const std::string& path, std::uint64_t max_bytes = 1 << 20) const {
    HttpsGetRequest r;
    r.url = server_->base_url() + path;
    r.max_bytes = max_bytes;
    r.ca_file = server_->ca_file().string();
    return r;
  }

  static FakeFileServer* server_;
};
FakeFileServer* HttpsGet::server_ = nullptr;

TEST_F(HttpsGet, AnswersAndRefusals) {
  server_->put("/feed.xml", "<updates/>");
  struct Case {
    const char* name;
    FileRule rule;  // status 0 and no path: none
    std::string path;
    std::uint64_t max_bytes;
    HttpsGetOutcome outcome;
    long status;
    std::string body;
    std::string location;
  };
  // Nothing useful answers at this address, so a client that followed the redirect could not come
  // back with the 302 the table expects.
  const std::string elsewhere = "https://localhost:1/feed.xml";
  FileRule moved = answer("/moved", 302, "see there");
  moved.headers = {{"Location", elsewhere}};
  FileRule relative = answer("/here", 301);
  relative.headers = {{"Location", "/feed.xml?again=1"}};
  // The cap is inclusive: "<updates/>" is 10 bytes, so a cap of 10 completes and a cap of 9 is
  // too_large. An answer over the cap keeps its status 200 but hands back no partial body.
  const Case cases[] = {
      {"a file", {}, "/feed.xml", 1024, HttpsGetOutcome::complete, 200, "<updates/>", ""},
      {"exactly the cap", {}, "/feed.xml", 10, HttpsGetOutcome::complete, 200, "<updates/>", ""},
      {"missing", {}, "/none.xml", 1024, HttpsGetOutcome::complete, 404, "", ""},
      {"redirect seen, not followed", moved, "/moved", 1024, HttpsGetOutcome::complete, 302, "", elsewhere},
      {"relative redirect made absolute", relative, "/here", 1024, HttpsGetOutcome::complete, 301, "",
       server_->base_url() + "/feed.xml?again=1"},
      {"server error body dropped", answer("/broken", 500, "oops"), "/broken", 1024, HttpsGetOutcome::complete,
       500, "", ""},
      {"length over the cap", with_size(answer("/big", 200), 2048), "/big", 1024, HttpsGetOutcome::too_large, 200,
       "", ""},
      {"streamed over the cap", with_size(answer("/stream", 200), 200000, true), "/stream", 1024,
       HttpsGetOutcome::too_large, 200, "", ""},
      {"one byte over the cap", {}, "/feed.xml", 9, HttpsGetOutcome::too_large, 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with an empty rule rely on the file put above, or on there being none at that path,
    // which gives the 404.
    if (!c.rule.path.empty()) server_->add_rule(c.rule);
    // Starts out filled, so the rows that expect an empty body also prove that old contents are
    // cleared.
    std::string body = "stale";
    const auto result = tc::platform::https_get(request(c.path, c.max_bytes), body);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(result.location, c.location);
  }
}

TEST_F(HttpsGet, RefusesPlainHttpAndUntrustedCertificates) {
  server_->put("/feed.xml", "<updates/>");
  std::string body;
  for (const std::string url : {"http://example.org/feed.xml", "ftp://127.0.0.1/feed.xml", "not a url",
                                "file:///etc/passwd"}) {
    auto r = request("");
    r.url = url;
    // The loopback exception is switched on here to show how narrow it is: it admits neither http
    // to another host nor another scheme on 127.0.0.1.
    r.allow_loopback_http = true;
    EXPECT_EQ(tc::platform::https_get(r, body).outcome, HttpsGetOutcome::bad_url) << url;
  }
  // Plain http even to loopback only when the caller allows it.
  auto plain = request("");
  plain.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/feed.xml";
  EXPECT_EQ(tc::platform::https_get(plain, body).outcome, HttpsGetOutcome::bad_url);

  // The system's authorities do not know the test CA.
  auto untrusted = request("/feed.xml");
  untrusted.ca_file.clear();
  EXPECT_EQ(tc::platform::https_get(untrusted, body).outcome, HttpsGetOutcome::tls_failed);
  EXPECT_TRUE(body.empty());
}

TEST_F(HttpsGet, WritesEveryByteToADescriptor) {
  std::string content;
  // The i / 251 term keeps the pattern from repeating every 256 bytes: position 0 holds 0,
  // position 256 holds 1793, which is 1 as a byte. A lost or swapped block therefore changes the
  // comparison.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7 + i / 251));
  server_->put("/package.tar.gz", content);
  tc::test::TempDir dir;
  const std::string path = (dir / "download").string();
  // Opened for reading too, because the test reads the result back through the same descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const auto result = tc::platform::https_get_to_fd(request("/package.tar.gz", content.size()), fd);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.bytes, content.size());
  // One byte of room more than the content, so a file that came out too long shows up as a larger
  // pread count.
  std::string back(content.size() + 1, '\0');
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(content.size()));
  back.resize(content.size());
  EXPECT_EQ(back, content);
  ::close(fd);
}

TEST_F(HttpsGet, CancelFromAnotherThreadEndsAStalledTransfer) {
  FileRule slow = with_size(answer("/slow", 200), 100000);
  slow.stall_after = 1000;
  // The server's pause and the client's stall timeout are both 600 seconds, far beyond the 60
  // second waits below (before scaling), so the cancel is what ends the transfer.
  slow.stall_ms = 600000;
  server_->add_rule(slow);
  tc::platform::HttpsCancel cancel;
  std::promise<void> first_bytes;
  bool announced = false;
  auto r = request("/slow");
  r.stall_timeout = std::chrono::seconds(600);
  // Needs a thread of its own: a deferred task would not start until get(), and the wait for the
  // first bytes would run out.
  auto transfer = std::async(std::launch::async, [&] {
    return tc::platform::https_get(
        r,
        [&](std::string_view) {
          // A promise may be set only once, and the callback can run for several chunks.
          if (!announced) first_bytes.set_value();
          announced = true;
          return true;
        },
        &cancel);
  });
  ASSERT_EQ(first_bytes.get_future().wait_for(std::chrono::seconds(60) * tc::test::patience_scale),
            std::future_status::ready);
  cancel.cancel();
  ASSERT_EQ(transfer.wait_for(std::chrono::seconds(60) * tc::test::patience_scale), std::future_status::ready);
  const auto result = transfer.get();
  EXPECT_EQ(result.outcome, HttpsGetOutcome::cancelled);
  // Exactly the 1000 bytes sent before the stall are counted, out of a body of 100,000.
  EXPECT_EQ(result.bytes, 1000u);
  // Once cancelled it stays so: a later transfer does not start.
  std::string body;
  EXPECT_EQ(tc::platform::https_get(request("/slow"), body, &cancel).outcome, HttpsGetOutcome::cancelled);
}

}  // namespace
