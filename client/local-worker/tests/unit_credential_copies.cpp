// The proxy's credentials are read from every request head; no copy of them
// may be left in memory the worker gives back. This test program watches
// every block released through the global allocator while the code under
// test runs, and counts the blocks that still hold the credentials.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "tc/http_relay.hpp"
#include "tc/local_worker.hpp"
#include "tc/pipe_rules.hpp"
#include "tovelssh/http_message.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<int> copies{0};
const char* watched = nullptr;
std::size_t watched_size = 0;

void look_at(void* block) noexcept {
  if (block == nullptr || !watching.load()) return;
  if (::memmem(block, ::malloc_usable_size(block), watched, watched_size) != nullptr) copies.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  look_at(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  look_at(block);
  std::free(block);
}

namespace {

// "user:" and a password, as the session makes them; long enough to live
// outside any string object.
const std::string credentials = "Basic dXNlcjpxN3BMbTJ2WDlrUjRzVDh3WjFuQjZjRjNoSjVnRDBh";
const std::string secret = credentials.substr(6);

// Counts the copies of the credentials that `run` released.
template <typename Run>
int copies_released_by(Run run) {
  watched = secret.data();
  watched_size = secret.size();
  copies = 0;
  watching = true;
  run();
  watching = false;
  return copies.load();
}

// A head as a browser with many cookies sends it, more than one read's
// worth (its lines, without the empty one that ends it).
std::string large_head(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nProxy-Authorization: " + credentials +
         "\r\nCookie: " + std::string(9000, 'c') + "\r\nProxy-Connection: keep-alive";
}

TEST(CredentialCopies, NoneIsLeftByReadingARequest) {
  const std::string head = large_head("http://localhost:8080/") + "\r\n\r\n";
  bool authorized = false;
  const int left = copies_released_by([&] {
    const TovelSSHHTTPReadHandler handler{
        [](void* context, const TovelSSHHTTPHeadInfo* read) {
          const TovelSSHHTTPField* field =
              tovelssh_http_field(read->fields, read->field_count, "proxy-authorization", nullptr);
          *static_cast<bool*>(context) =
              field != nullptr && tc::same_secret(std::string_view(field->value, field->value_length), credentials);
          return static_cast<int>(TOVELSSH_HTTP_GO_ON);
        },
        nullptr, nullptr};
    TovelSSHHTTPReader* reader = tovelssh_http_reader_create(true, &handler, &authorized);
    // In pieces, as a head with many cookies arrives.
    for (std::size_t at = 0; at < head.size(); at += 1000) {
      std::size_t taken = 0;
      tovelssh_http_read(reader, head.data() + at, std::min<std::size_t>(1000, head.size() - at), &taken);
    }
    tovelssh_http_reader_free(reader);
  });
  EXPECT_TRUE(authorized);
  EXPECT_EQ(left, 0);
}

// The whole first step of a connection, up to a target the proxy refuses:
// the head comes in several reads.
TEST(CredentialCopies, NoneIsLeftByTheProxysFirstRead) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const std::string bytes = large_head("http://example.com/") + "\r\n\r\n";
  ASSERT_EQ(::send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  tc::ClientSlots slots(tc::local_connection_limit, tc::local_waiting_limit, tc::local_arrival_limit);
  const auto client = slots.arrive(tc::UniqueFd(ends[0]));
  ASSERT_TRUE(client);
  const std::string challenge = "Basic realm=\"TovelCove-test\"";
  std::mutex channel_lock;
  tc::LocalProxyContext context;
  context.slots = &slots;
  context.client = client.get();
  context.expected_credentials = &credentials;
  context.challenge = &challenge;
  context.channel_lock = &channel_lock;
  const int left = copies_released_by([&] { tc::serve_browser_connection(context); });
  EXPECT_EQ(left, 0);
  EXPECT_EQ(slots.held(), 0u);
  std::string answer(4096, '\0');
  const ssize_t got = ::recv(ends[1], answer.data(), answer.size(), 0);
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_NE(answer.find("This window can only connect to apps on this PC."), std::string::npos) << answer;
  ::close(ends[1]);
}

// The relay holds heads while they come in, and may be dropped with a
// refused head still in it.
TEST(CredentialCopies, NoneIsLeftByTheRelay) {
  int browser[2], app[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, browser), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
  const std::string head = large_head("/") + "\r\nOrigin: http://other.example\r\n\r\n";
  const tc::RequestJudge judge = [](const TovelSSHHTTPHeadInfo&, bool) {
    tc::RequestVerdict verdict;
    verdict.kind = tc::RequestVerdict::refuse;
    verdict.answer = tc::pipe_refusal_response(403);
    return verdict;
  };
  std::thread browser_side([&] {
    for (std::size_t at = 0; at < head.size(); at += 100)
      ::send(browser[1], head.data() + at, std::min<std::size_t>(100, head.size() - at), MSG_NOSIGNAL);
  });
  const int left = copies_released_by([&] { tc::relay_http(browser[0], judge, nullptr, tc::RelayOptions{}, {}, app[0]); });
  browser_side.join();
  EXPECT_EQ(left, 0);
  std::string answer(64, '\0');
  const ssize_t got = ::recv(browser[1], answer.data(), answer.size(), 0);
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  for (const int fd : {browser[0], browser[1], app[0], app[1]}) ::close(fd);
}

}  // namespace
