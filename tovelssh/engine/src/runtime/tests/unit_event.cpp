// The event queue, event payloads, errors, and application requests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto_util.h"
#include "engine_testing.hpp"
#include "helper_client/packaged_binary.h"
#include "runtime/event.h"
#include "runtime/pool.h"
#include "runtime/services.h"
#include "tovelssh/endpoint_records.h"

namespace {

using engine_testing::readable;
using engine_testing::run_on;

// Event and error texts are pointers with explicit lengths. Building the string from the length
// keeps embedded zero bytes, so comparisons cover the whole text.
std::string text(const char* data, size_t length) { return std::string(data, length); }

std::string message(const TovelSSHError& error) {
  return text(error.message, error.message_length);
}

// What request completions received.
struct Completions {
  // Held by each callback and by seen(). The other fields are read by tests without the lock,
  // after the control queue has run the work that writes them.
  std::mutex mutex;
  std::vector<int32_t> results;
  std::string password;
  bool password_given = false;
  // Not released here: a test that receives a binary passes it to
  // tovelsshpriv_packaged_binary_release itself.
  TovelSSHPackagedBinary* binary = nullptr;
  // Starting at -1 keeps "no callback ran" apart from a real code of 0, which some declined
  // requests are expected to report.
  int32_t error_domain = -1;
  int32_t error_code = -1;
  std::string error_message;

  static void host_key(void* user, int32_t result) {
    auto* c = static_cast<Completions*>(user);
    std::lock_guard<std::mutex> guard(c->mutex);
    c->results.push_back(result);
  }
  // This callback has to dispose of the password buffer. The bytes are copied out first, because
  // the wipe and free at the end run on every path, including the one where password is null.
  static void password_answer(void* user, int32_t result, char* password, size_t length) {
    auto* c = static_cast<Completions*>(user);
    std::lock_guard<std::mutex> guard(c->mutex);
    c->results.push_back(result);
    c->password_given = password != nullptr;
    if (password != nullptr) {
      // The terminator sits just past the counted bytes, so length does not include it. The assign
      // that follows uses length and so keeps zero bytes inside the password.
      EXPECT_EQ(password[length], '\0');
      c->password.assign(password, length);
    }
    tovelsshpriv_wipe_free(password, length);
  }
  // The error is dereferenced whatever the result is, so it must be non-null on success too, where
  // its message is expected to be empty. Copying the message into a string frees later checks from
  // the lifetime of the error's own storage.
  static void helper_binary(void* user, int32_t result, TovelSSHPackagedBinary* binary,
                            const TovelSSHError* error) {
    auto* c = static_cast<Completions*>(user);
    std::lock_guard<std::mutex> guard(c->mutex);
    c->results.push_back(result);
    c->binary = binary;
    c->error_domain = error->domain;
    c->error_code = error->code;
    c->error_message = message(*error);
  }
  // Returns a copy made under the lock, so a caller can compare it while later completions append
  // to the original.
  std::vector<int32_t> seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return results;
  }
};

// Each test gets its own queue and pool. Request ids therefore start at 1 in each test, and the
// tests use literal ids that match the order in which they issue requests.
class EventTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but googletest still runs TearDown, which is why
  // pool_ starts as null and is checked there.
  void SetUp() override {
    events_ = tovelssh_event_queue_create();
    ASSERT_NE(events_, nullptr);
    TovelSSHSessionConfig config = engine_testing::password_config();
    TovelSSHError error;
    pool_ = tovelssh_session_pool_create(events_, &config, &error);
    ASSERT_NE(pool_, nullptr) << message(error);
  }
  // The pool posts into the queue, so it must be fully closed before the queue is freed. A test
  // that closes the pool itself sets pool_ to null to skip the first step.
  void TearDown() override {
    if (pool_ != nullptr) engine_testing::close_and_wait(events_, pool_);
    tovelssh_event_queue_free(events_);
  }

  // Runs the function on the pool's control queue. Callers pass lambdas that capture locals by
  // reference and poll straight afterwards, so they depend on run_on returning only once the
  // function has finished.
  void on_control(std::function<void()> function) {
    run_on(tovelsshpriv_session_pool_queue(pool_), std::move(function));
  }

  // The node is given up to the post call and not touched again here. A null error posts a
  // successful completion. The assertion leaves just this helper, so a failed allocation shows up
  // in the caller as a missing event.
  void post_done(uint64_t tag, const TovelSSHError* error = nullptr) {
    TovelSSHEventNode* event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_DONE, tag);
    ASSERT_NE(event, nullptr);
    tovelsshpriv_event_post(event, error);
  }

  // The vector is sized to the capacity first and then cut to the count the queue returned. The
  // returned structs are copies, but the texts they point to belong to the queue and last until
  // the next poll, so tests check them before polling again.
  std::vector<TovelSSHEvent> poll(size_t capacity) {
    std::vector<TovelSSHEvent> got(capacity);
    got.resize(tovelssh_event_queue_poll(events_, got.data(), capacity));
    return got;
  }

  // Outlives the pool, whose close completes the requests still pending.
  Completions completions_;
  TovelSSHEventQueue* events_ = nullptr;
  // Null when creation failed or when the test has already closed the pool.
  TovelSSHSessionPool* pool_ = nullptr;
};

TEST_F(EventTest, DescriptorIsReadableExactlyWhileEventsArePending) {
  // Asking twice must give the same descriptor, so an application can register it once with its
  // event loop.
  int descriptor = tovelssh_event_queue_handle(events_);
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(tovelssh_event_queue_handle(events_), descriptor);
  EXPECT_FALSE(readable(descriptor));
  for (uint64_t tag = 1; tag <= 3; ++tag) post_done(tag);
  EXPECT_TRUE(readable(descriptor));

  // Three events against a capacity of 2: tags 1 and 2 come out in posting order and tag 3 stays,
  // so the descriptor must remain readable after a partial poll.
  auto first = poll(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].tag, 1u);
  EXPECT_EQ(first[1].tag, 2u);
  EXPECT_TRUE(readable(descriptor));  // one is still pending

  auto second = poll(2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].tag, 3u);
  EXPECT_EQ(second[0].kind, TOVELSSH_EVENT_DONE);
  EXPECT_EQ(second[0].pool, pool_);
  EXPECT_FALSE(readable(descriptor));
  // Polling an empty queue returns zero events instead of waiting, and leaves the descriptor
  // unreadable.
  EXPECT_EQ(poll(2).size(), 0u);
  EXPECT_FALSE(readable(descriptor));
}

TEST_F(EventTest, TextsOfPolledEventsStayUntilTheNextPoll) {
  TovelSSHError error;
  void* storage = nullptr;
  TovelSSHError base{};
  base.domain = TOVELSSH_ERROR_DOMAIN_SSH;
  base.code = TOVELSSH_SSH_NO_SESSION;
  // The domain and code come from base, while the message is built from the format. The precision
  // argument 4 cuts "host.test" to "host", so the text becomes "host:22: Name unknown (-2).". The
  // storage is released by the caller with free.
  tovelsshpriv_error_format(&error, &storage, &base, "Failed to resolve %.*s:%d: %s (%d).", 4,
                            "host.test", 22, "Name unknown", -2);
  post_done(7, &error);
  std::free(storage);  // the event keeps its own copy

  auto got = poll(1);
  ASSERT_EQ(got.size(), 1u);
  // Refers to the struct inside got, whose message pointer leads to text held by the queue. The
  // checks below therefore come before the second poll at the end.
  const TovelSSHError& stored = got[0].data.completion.error;
  // More posts do not disturb texts handed out already.
  post_done(8);
  EXPECT_EQ(message(stored), "Failed to resolve host:22: Name unknown (-2).");
  EXPECT_EQ(stored.message[stored.message_length], '\0');
  EXPECT_EQ(stored.domain, TOVELSSH_ERROR_DOMAIN_SSH);
  EXPECT_EQ(stored.code, TOVELSSH_SSH_NO_SESSION);
  // An error without detail still has a non-null detail pointer with length 0, so a reader of the
  // event can use pointer and length without a null check.
  EXPECT_EQ(stored.detail_length, 0u);
  ASSERT_NE(stored.detail, nullptr);
  EXPECT_EQ(poll(1).size(), 1u);
}

TEST_F(EventTest, CompletionPayloadsAreCopiedOnlyOnSuccess) {
  // The zero byte in the middle shows that output is carried by length: all five bytes must
  // arrive, not just "out".
  const uint8_t out[] = {'o', 'u', 't', 0, 'x'};
  TovelSSHCommandResult result{out, sizeof out, reinterpret_cast<const uint8_t*>("err"), 3, 7};
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_COMMAND_RESULT, 1);
  tovelsshpriv_event_post_command_result(event, &result, nullptr);
  TovelSSHError failure;
  TOVELSSH_ERROR_SSH(&failure, TOVELSSH_SSH_COMMAND_TIMEOUT, "The SSH command timed out.");
  event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_COMMAND_RESULT, 2);
  // The same filled result is passed together with an error. The event must then carry the error
  // alone, with a null output of length 0, as checked on got[1].
  tovelsshpriv_event_post_command_result(event, &result, &failure);
  TovelSSHSocketBridgeInfo bridges[3] = {{1, "/run/a.sock", 11, false},
                                         {2, "/run/b.sock", 11, true},
                                         {5, "/c", 2, false}};
  event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_SOCKET_BRIDGES, 3);
  tovelsshpriv_event_post_socket_bridges(event, bridges, 3, nullptr);
  event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_PROXY_STARTED, 4);
  tovelsshpriv_event_post_proxy_started(event, 8080, "user", 4, "pass", 4, nullptr);
  event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_HOMEPAGE, 5);
  tovelsshpriv_event_post_homepage(event, true, "http://x/", 9, "/etc/tovelssh/homepage", 22, nullptr);
  event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_ENDPOINT_ICON, 6);
  // Reports "nothing found" without an error. The check on got[5] expects a completion that
  // succeeded with found set to false, which is distinct from a failure.
  tovelsshpriv_event_post_optional_data(event, false, nullptr, 0, nullptr);

  auto got = poll(8);
  ASSERT_EQ(got.size(), 6u);
  const TovelSSHCommandResult& command = got[0].data.completion.result.command;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(command.output), command.output_length),
            std::string("out\0x", 5));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(command.error_output), command.error_output_length), "err");
  EXPECT_EQ(command.exit_status, 7);

  EXPECT_EQ(message(got[1].data.completion.error), "The SSH command timed out.");
  EXPECT_EQ(got[1].data.completion.result.command.output_length, 0u);
  EXPECT_EQ(got[1].data.completion.result.command.output, nullptr);

  const TovelSSHSocketBridgesResult& listed = got[2].data.completion.result.socket_bridges;
  ASSERT_EQ(listed.count, 3u);
  // The array itself must be a copy, since the caller's array may be gone by the time the event is
  // polled. The path checks after it confirm that each copied entry still leads to its own text.
  EXPECT_NE(listed.entries, bridges);
  EXPECT_EQ(listed.entries[1].bridge_id, 2u);
  EXPECT_TRUE(listed.entries[1].privileged);
  EXPECT_EQ(text(listed.entries[1].path, listed.entries[1].path_length), "/run/b.sock");
  EXPECT_EQ(text(listed.entries[2].path, listed.entries[2].path_length), "/c");

  const TovelSSHProxyStartedResult& started = got[3].data.completion.result.proxy_started;
  EXPECT_EQ(started.port, 8080);
  EXPECT_EQ(text(started.password, started.password_length), "pass");

  const TovelSSHHomepageResult& homepage = got[4].data.completion.result.homepage;
  EXPECT_TRUE(homepage.found);
  EXPECT_EQ(text(homepage.url, homepage.url_length), "http://x/");
  EXPECT_EQ(text(homepage.source_path, homepage.source_path_length), "/etc/tovelssh/homepage");

  EXPECT_FALSE(got[5].data.completion.result.data.found);
  EXPECT_EQ(got[5].data.completion.error.domain, TOVELSSH_ERROR_DOMAIN_NONE);
}

// A completion must not be lost when its payload cannot be stored, or the caller waiting on its
// tag would never hear back. The event arrives with the original tag, an allocation error in place
// of the payload, and a data length of 0.
TEST_F(EventTest, ACompletionWhoseTextsCannotBeKeptStillArrives) {
  const uint8_t byte = 0;
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_HELPER_REPLY, 3);
  // Adding just 4 to this length wraps round to 0, so the size calculation has to detect overflow.
  // Only one byte really exists behind the pointer, so the length must be refused before anything
  // is copied.
  tovelsshpriv_event_post_data(event, &byte, SIZE_MAX - 3, nullptr);  // cannot be laid out
  auto got = poll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, 3u);
  const TovelSSHError& error = got[0].data.completion.error;
  EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_ENGINE);
  EXPECT_EQ(error.code, TOVELSSH_ENGINE_ALLOCATION);
  EXPECT_EQ(error.errno_value, 12);
  EXPECT_EQ(message(error), "Could not allocate an TovelSSH event.");
  EXPECT_EQ(got[0].data.completion.result.data.length, 0u);
}

TEST_F(EventTest, NotificationsCarryTagZeroAndTheirTexts) {
  TovelSSHError refused;
  TOVELSSH_ERROR_SSH(&refused, TOVELSSH_SSH_NOTHING_LISTENING, "Nothing is listening at the destination.");
  // Set after the macro, which takes only the code and the message. The check on the polled event
  // shows that this extra field travels with the error.
  refused.channel_reason = 2;
  // Only the address matters: it is passed as the context and must come back unchanged, so the
  // application can tell which object the failure belongs to.
  int proxy = 0;
  on_control([&] {
    tovelsshpriv_session_pool_post_socket_state(pool_, "/run/app.sock", 13, 1);
    tovelsshpriv_session_pool_post_connect_failure(pool_, &proxy, "localhost", 9, 8080, nullptr, 0,
                                                   &refused);
  });
  auto got = poll(4);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, TOVELSSH_EVENT_SOCKET_STATE);
  EXPECT_EQ(got[0].tag, 0u);
  EXPECT_EQ(text(got[0].data.socket_state.path, got[0].data.socket_state.path_length), "/run/app.sock");
  EXPECT_EQ(got[0].data.socket_state.present, 1);
  const TovelSSHConnectFailedNotice& failed = got[1].data.connect_failed;
  EXPECT_EQ(failed.context, &proxy);
  EXPECT_EQ(text(failed.host, failed.host_length), "localhost");
  EXPECT_EQ(failed.port, 8080);
  // The null socket path with length 0 arrives as an empty path, which marks this failure as one
  // for a host and port.
  EXPECT_EQ(failed.socket_path_length, 0u);
  EXPECT_EQ(failed.error.code, TOVELSSH_SSH_NOTHING_LISTENING);
  EXPECT_EQ(failed.error.channel_reason, 2u);
  EXPECT_EQ(message(failed.error), "Nothing is listening at the destination.");
}

// An endpoint notice holds the complete current list, so a newer list can replace an unpolled one
// without losing information. The replacement keeps the place of the older event in the queue.
TEST_F(EventTest, EndpointChangesBeforeAPollCoalesceInPlace) {
  char kind[] = "tcp", first_host[] = "localhost", second_host[] = "example", name[] = "App",
       owner[] = "root", detail[] = "Web app";
  TovelSSHEndpointRecord first{kind, first_host, 8080, name, owner, detail};
  TovelSSHEndpointRecord second[2] = {{kind, second_host, 80, name, owner, detail},
                                      {kind, first_host, 8081, name, owner, detail}};
  on_control([&] { tovelsshpriv_session_pool_post_endpoints(pool_, true, &first, 1); });
  post_done(1);
  on_control([&] { tovelsshpriv_session_pool_post_endpoints(pool_, true, second, 2); });

  auto got = poll(8);
  // Three posts give two events. The single record for port 8080 is gone, the two newer records
  // stand in its place, and that event still comes before the completion with tag 1 that was
  // posted between the two changes.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, TOVELSSH_EVENT_ENDPOINTS);
  const TovelSSHEndpointsNotice& endpoints = got[0].data.endpoints;
  EXPECT_TRUE(endpoints.available);
  ASSERT_EQ(endpoints.count, 2u);
  EXPECT_STREQ(endpoints.records[0].address, "example");
  EXPECT_NE(endpoints.records[0].address, second_host);  // a copy
  EXPECT_EQ(endpoints.records[1].port, 8081);
  EXPECT_EQ(got[1].tag, 1u);

  // After the poll a change is a new event; no records means not available.
  on_control([&] { tovelsshpriv_session_pool_post_endpoints(pool_, true, nullptr, 0); });
  got = poll(8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].data.endpoints.available);
  EXPECT_EQ(got[0].data.endpoints.count, 0u);
}

TEST_F(EventTest, HostKeyRequestsCarryTheKeyTypeAndTakeOneAnswer) {
  Completions& completions = completions_;
  // An SSH key blob starts with a string: a four-byte big-endian length, then that many bytes.
  // Here the length is 7 and the bytes spell "ssh-rsa", which becomes the key type.
  const uint8_t blob[] = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 0, 1, 1};
  // Three bytes cannot hold the four-byte length, so the key type has to come out empty without
  // reading past the end.
  const uint8_t short_blob[] = {0, 0, 0};
  // The length claims 9 bytes but one follows. The key type is empty again, and the request still
  // reaches the application, because the answer does not depend on a readable type.
  const uint8_t lying_blob[] = {0, 0, 0, 9, 'x'};
  const char fingerprint[] = "SHA256:abc";
  on_control([&] {
    tovelsshpriv_session_pool_request_host_key(pool_, blob, sizeof blob, fingerprint, 10,
                                               Completions::host_key, &completions);
    tovelsshpriv_session_pool_request_host_key(pool_, short_blob, sizeof short_blob, fingerprint,
                                               10, Completions::host_key, &completions);
    tovelsshpriv_session_pool_request_host_key(pool_, lying_blob, sizeof lying_blob, fingerprint,
                                               10, Completions::host_key, &completions);
  });
  auto got = poll(4);
  ASSERT_EQ(got.size(), 3u);
  const TovelSSHHostKeyRequest& request = got[0].data.host_key;
  EXPECT_EQ(got[0].kind, TOVELSSH_EVENT_HOST_KEY);
  EXPECT_EQ(request.request_id, 1u);
  EXPECT_EQ(text(request.key_type, request.key_type_length), "ssh-rsa");
  EXPECT_EQ(request.key_length, sizeof blob);
  EXPECT_EQ(std::memcmp(request.key, blob, sizeof blob), 0);
  EXPECT_EQ(text(request.fingerprint, request.fingerprint_length), "SHA256:abc");
  EXPECT_EQ(got[1].data.host_key.key_type_length, 0u);
  EXPECT_EQ(got[2].data.host_key.key_type_length, 0u);
  EXPECT_EQ(got[2].data.host_key.request_id, 3u);

  // Four answers lead to two completions: id 1 is answered, its second answer and the unknown id
  // 42 have no effect, and id 2 is declined. Request 3 stays pending until TearDown closes the
  // pool, so its callback needs the fixture's completions_ rather than a local.
  tovelssh_answer_host_key(pool_, 1, true);
  tovelssh_answer_host_key(pool_, 1, false);  // already answered: ignored
  tovelssh_answer_host_key(pool_, 2, false);
  tovelssh_answer_host_key(pool_, 42, true);  // unknown: ignored
  // Answers take effect on the control queue, so it has to be drained before the results are read.
  engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
  EXPECT_EQ(completions.seen(), (std::vector<int32_t>{TOVELSSH_REQUEST_ANSWERED, TOVELSSH_REQUEST_DECLINED}));
}

TEST_F(EventTest, WithdrawalIsSilentBeforeThePollAndAnEventAfterIt) {
  Completions& completions = completions_;
  // Requests are grouped by the address of their requester. Both requests below use this one, so a
  // single withdrawal covers the two of them.
  int requester = 0;
  on_control([&] {
    tovelsshpriv_session_pool_request_sudo_password(pool_, &requester, &requester,
                                                    reinterpret_cast<const uint8_t*>("/run/a"), 6, 1,
                                                    nullptr, Completions::password_answer,
                                                    &completions);
    tovelsshpriv_session_pool_request_sudo_password(pool_, &requester, &requester,
                                                    reinterpret_cast<const uint8_t*>("/run/b"), 6, 1,
                                                    nullptr, Completions::password_answer,
                                                    &completions);
  });
  auto got = poll(1);  // the first is seen, the second still pending
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.sudo_password.request_id, 1u);
  EXPECT_EQ(got[0].data.sudo_password.context, &requester);
  EXPECT_EQ(got[0].data.sudo_password.attempt, 1);
  EXPECT_EQ(got[0].data.sudo_password.previous_error.domain, TOVELSSH_ERROR_DOMAIN_NONE);
  EXPECT_TRUE(readable(tovelssh_event_queue_handle(events_)));

  // A different address matches no pending request, so this withdrawal must complete nothing.
  int other = 0;
  on_control([&] { tovelsshpriv_session_pool_withdraw_requests(pool_, &other); });
  EXPECT_TRUE(completions.seen().empty());
  on_control([&] { tovelsshpriv_session_pool_withdraw_requests(pool_, &requester); });
  // Both callbacks have run by the time on_control returns, with no extra drain. Each requester
  // callback is told of the withdrawal, whether or not the application had seen the request.
  EXPECT_EQ(completions.seen(), (std::vector<int32_t>{TOVELSSH_REQUEST_WITHDRAWN, TOVELSSH_REQUEST_WITHDRAWN}));
  EXPECT_FALSE(completions.password_given);

  got = poll(4);
  ASSERT_EQ(got.size(), 1u);  // the unpolled request vanished without a trace
  EXPECT_EQ(got[0].kind, TOVELSSH_EVENT_REQUEST_WITHDRAWN);
  EXPECT_EQ(got[0].data.withdrawn.request_id, 1u);
  // The application polled request 1, so it gets one withdrawal event to dismiss it. Request 2 was
  // removed from the queue before being seen, and once that one event is taken nothing is left to
  // keep the descriptor readable.
  EXPECT_FALSE(readable(tovelssh_event_queue_handle(events_)));

  // A late answer to a withdrawn request completes nothing a second time.
  tovelssh_answer_password(pool_, 1, reinterpret_cast<const uint8_t*>("pw"), 2);
  engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
  EXPECT_EQ(completions.seen().size(), 2u);
}

TEST_F(EventTest, PasswordAnswersAndDeclines) {
  Completions& completions = completions_;
  // Each call issues one more request, so the ids run from 1 to 5 in the order of the calls. None
  // of them is polled first: a request can be answered before its event has been taken.
  auto ask = [&] {
    on_control([&] {
      tovelsshpriv_session_pool_request_sudo_password(pool_, nullptr, nullptr, nullptr, 0, 2,
                                                      nullptr, Completions::password_answer,
                                                      &completions);
    });
  };
  ask();
  // Five bytes with a zero in the middle must reach the callback whole, so the length decides
  // where the password ends.
  tovelssh_answer_password(pool_, 1, reinterpret_cast<const uint8_t*>("pa\0ss"), 5);
  engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
  EXPECT_EQ(completions.password, std::string("pa\0ss", 5));
  ask();
  tovelssh_decline_password(pool_, 2);
  ask();
  // A length that leaves no room for a terminator must be refused before copying, as the source
  // holds far fewer bytes. The request is still completed, as declined, so the requester is not
  // left waiting.
  tovelssh_answer_password(pool_, 3, reinterpret_cast<const uint8_t*>("x"), SIZE_MAX);
  ask();
  // A null pointer with a non-zero length is treated as a decline.
  tovelssh_answer_password(pool_, 4, nullptr, 3);
  ask();
  // An empty password is a real answer, unlike the null one above: the callback receives a
  // non-null buffer of length 0.
  tovelssh_answer_password(pool_, 5, reinterpret_cast<const uint8_t*>(""), 0);
  engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
  EXPECT_EQ(completions.seen(),
            (std::vector<int32_t>{TOVELSSH_REQUEST_ANSWERED, TOVELSSH_REQUEST_DECLINED,
                                  TOVELSSH_REQUEST_DECLINED, TOVELSSH_REQUEST_DECLINED,
                                  TOVELSSH_REQUEST_ANSWERED}));
  EXPECT_TRUE(completions.password_given);
  // The callback leaves this field alone on a decline, so it held "pa\0ss" until the last answer.
  // Finding it empty proves that the empty password was delivered.
  EXPECT_EQ(completions.password, "");
}

TEST_F(EventTest, HelperBinaryRequestsIgnoreOtherKindsOfAnswer) {
  Completions& completions = completions_;
  on_control([&] {
    tovelsshpriv_session_pool_request_helper_binary(pool_, "linux-x86_64-musl", 17,
                                                    Completions::helper_binary, &completions);
  });
  auto got = poll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0].data.helper_binary.platform, got[0].data.helper_binary.platform_length),
            "linux-x86_64-musl");
  // The id is right but the pending request is of another kind. Both calls must be ignored,
  // because this callback takes different arguments from those of a password or host key answer.
  tovelssh_answer_password(pool_, 1, reinterpret_cast<const uint8_t*>("pw"), 2);
  tovelssh_answer_host_key(pool_, 1, true);
  engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
  EXPECT_TRUE(completions.seen().empty());  // still pending
  // Without an error from the application, the engine supplies its own: the application domain,
  // code 1 and the default message checked below.
  tovelssh_fail_helper_binary(pool_, 1, nullptr);
  engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
  EXPECT_EQ(completions.seen(), (std::vector<int32_t>{TOVELSSH_REQUEST_DECLINED}));
  EXPECT_EQ(completions.error_domain, TOVELSSH_ERROR_DOMAIN_APPLICATION);
  EXPECT_EQ(completions.error_code, 1);
  EXPECT_EQ(completions.error_message,
            "The application did not provide the packaged socket-bridge binary.");
}

TEST_F(EventTest, ProvidedHelperBinariesAreMappedAndChecked) {
  std::string name = testing::TempDir() + "tovelssh-helper-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // terminator instead of the string itself.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  int file = mkstemp(path.data());
  ASSERT_GE(file, 0);
  // Nine bytes: three of padding, then a region that starts with the gzip signature 0x1f 0x8b. The
  // padding makes the offset matter.
  const unsigned char content[] = {'p', 'a', 'd', 0x1f, 0x8b, 8, 0, 'z', 'z'};
  ASSERT_EQ(write(file, content, sizeof content), static_cast<ssize_t>(sizeof content));
  close(file);

  struct Case {
    uint64_t offset, length;
    int32_t result;
    const char* error;
  };
  // Offset 3 with length 6 ends exactly at byte 9 and is accepted. Offset 0 lies within the file
  // but starts with 'p', so the signature check fails. Offset 3 with length 7 would end at 10,
  // past the file, and a length of 0 is refused as a region too.
  const Case cases[] = {
      {3, 6, TOVELSSH_REQUEST_ANSWERED, ""},
      {0, 9, TOVELSSH_REQUEST_DECLINED, "The packaged socket-bridge binary is not gzip-compressed."},
      {3, 7, TOVELSSH_REQUEST_DECLINED,
       "The packaged socket-bridge region is not within a readable regular file."},
      {3, 0, TOVELSSH_REQUEST_DECLINED,
       "The packaged socket-bridge region is not within a readable regular file."},
  };
  // Counts on across the cases, because they share one pool and each request takes the next id.
  uint64_t id = 0;
  for (const auto& c : cases) {
    Completions completions;  // each request is completed within its round
    on_control([&] {
      tovelsshpriv_session_pool_request_helper_binary(pool_, "linux", 5, Completions::helper_binary,
                                                      &completions);
    });
    ++id;
    tovelssh_provide_helper_binary(pool_, id, open(path.data(), O_RDONLY | O_CLOEXEC), c.offset, c.length);
    engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
    EXPECT_EQ(completions.seen(), std::vector<int32_t>{c.result}) << c.offset << "+" << c.length;
    EXPECT_EQ(completions.error_message, c.error);
    // A binary is handed over exactly when the request is answered. The release call after this
    // check also runs with null in the declined cases.
    EXPECT_EQ(completions.binary != nullptr, c.result == TOVELSSH_REQUEST_ANSWERED);
    tovelsshpriv_packaged_binary_release(completions.binary);
  }
  unlink(path.data());
  poll(8);
}

TEST_F(EventTest, PackageAnswersFromAFolderRefuseOddNamesWithAnAnswer) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const std::string folder = testing::TempDir() + "helpers-" + std::to_string(getpid());
  mkdir(folder.c_str(), 0700);
  {
    // Starts with the gzip signature and holds no complete archive, which is enough here because
    // the answer checks the start of the data and does not unpack it.
    const unsigned char gzip[] = {0x1f, 0x8b, 8, 0, 'z'};
    // The file name is built round the platform name, so an answer for "linux-x86_64-musl" finds
    // this file in the folder.
    FILE* out = fopen((folder + "/tovelcove-helper-linux-x86_64-musl.tar.gz").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(gzip, 1, sizeof gzip, out);
    fclose(out);
  }
  struct Case {
    std::string platform;
    int32_t result, code;
    std::string error;
  };
  // An invalid name gives code 0 and a message that quotes it. The well-formed "macos-arm64" has
  // no file in the folder and gives code 2; its empty error text means that the message is not
  // compared.
  const Case cases[] = {
      {"linux-x86_64-musl", TOVELSSH_REQUEST_ANSWERED, 0, ""},
      // A name that would reach another file still gets an answer.
      {"../linux-x86_64-musl", TOVELSSH_REQUEST_DECLINED, 0, "Invalid helper platform: ../linux-x86_64-musl"},
      {"Linux", TOVELSSH_REQUEST_DECLINED, 0, "Invalid helper platform: Linux"},
      {"", TOVELSSH_REQUEST_DECLINED, 0, "Invalid helper platform: "},
      {"macos-arm64", TOVELSSH_REQUEST_DECLINED, 2, ""},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    Completions completions;
    on_control([&] {
      // The request names platform "x", yet the first case succeeds with another name: the
      // platform passed with the answer selects the file, not the one in the request.
      tovelsshpriv_session_pool_request_helper_binary(pool_, "x", 1, Completions::helper_binary, &completions);
    });
    tovelssh_answer_helper_binary(pool_, ++id, c.platform.data(), c.platform.size(), folder.c_str());
    engine_testing::drain(tovelsshpriv_session_pool_queue(pool_));
    EXPECT_EQ(completions.seen(), std::vector<int32_t>{c.result});
    // Domain and code are compared for declined requests, so the code 0 in the answered row is not
    // checked.
    if (c.result != TOVELSSH_REQUEST_ANSWERED) {
      EXPECT_EQ(completions.error_domain, TOVELSSH_ERROR_DOMAIN_APPLICATION);
      EXPECT_EQ(completions.error_code, c.code);
      if (!c.error.empty()) {
        EXPECT_EQ(completions.error_message, c.error);
      }
    }
    tovelsshpriv_packaged_binary_release(completions.binary);
  }
  std::filesystem::remove_all(folder);
  poll(16);
}

// Every package the client can install, from the output of the POSIX and
// Windows platform probes, and the probe outputs that name none.
TEST(PackagedHelper, PlatformProbeOutputNamesAPackage) {
  // A probe is a machine word and a system word, with white space around them ignored. Both words
  // must match in full, so "aarch64x musl" and a third word give no name. The pair counts, not
  // each word alone: "x86 windows" has a package while "x86 darwin" and "x86 musl" have none.
  const struct {
    const char* probe;
    const char* name;
  } cases[] = {
      // Each cell of the table once.
      {"ARM64 windows\r\n", "windows-arm64"},     {"AMD64 windows\r\n", "windows-x64"},
      {"x86 windows\r\n", "windows-x86"},         {"arm64 darwin\n", "macos-arm64"},
      {"x86_64 darwin\n", "macos-x86_64"},         {"aarch64 glibc\n", "linux-aarch64-glibc"},
      {"x86_64 glibc\n", "linux-x86_64-glibc"},    {"armv7l glibc\n", "linux-armv7-glibc"},
      {"aarch64 musl\n", "linux-aarch64-musl"},    {"x86_64 musl\n", "linux-x86_64-musl"},
      {"armv7l musl\n", "linux-armv7-musl"},
      // Other spellings of the same machines; a 32-bit shell on a 64-bit ARM kernel.
      {"  AMD64 windows\r\n", "windows-x64"},      {"amd64 glibc", "linux-x86_64-glibc"},
      {"aarch64 musl", "linux-aarch64-musl"},       {"armv8l glibc\n", "linux-armv7-glibc"},
      {"armv7 musl\n", "linux-armv7-musl"},         {"arm64 glibc\n", "linux-aarch64-glibc"},
      // Empty cells and text that is not a probe's.
      {"i686 glibc\n", nullptr},                   {"x86 darwin", nullptr},
      {"x86 musl", nullptr},                        {"armv7l windows", nullptr},
      {"armv7l darwin", nullptr},                   {"x86_64 glibc extra", nullptr},
      {"x86_64", nullptr},                          {"x86_64glibc", nullptr},
      {"x86_64 freebsd", nullptr},                  {"aarch64x musl", nullptr},
      {"riscv64 glibc\n", nullptr},                 {"", nullptr},
  };
  for (const auto& c : cases) {
    const char* name = tovelsshpriv_helper_package_name(c.probe, std::strlen(c.probe));
    // EXPECT_STREQ accepts null and treats it as equal only to null, so the rows without a package
    // need no separate branch.
    EXPECT_STREQ(name, c.name) << c.probe;
  }
}

TEST_F(EventTest, AClosingPoolWithdrawsEveryRequestAndRefusesNewOnes) {
  Completions& completions = completions_;
  on_control([&] {
    tovelsshpriv_session_pool_request_host_key(pool_, nullptr, 0, nullptr, 0, Completions::host_key,
                                                &completions);
  });
  // Polling matters to the outcome: a request the application has seen is withdrawn with an event,
  // while an unseen one would disappear silently and change the list of kinds below.
  ASSERT_EQ(poll(1).size(), 1u);  // seen by the application
  TovelSSHQueue* control = tovelsshpriv_session_pool_queue(pool_);
  // The queued function is a plain function pointer and cannot capture, so its two values travel
  // through this struct. It is declared outside the gate's block because the function runs after
  // the gate opens.
  struct Late {
    TovelSSHSessionPool* pool;
    Completions* completions;
  } late{pool_, &completions};
  {
    // The close, then a new request, queue up behind the gate in this order.
    engine_testing::Gate gate(control);
    ASSERT_TRUE(tovelssh_session_pool_close(pool_, 5));
    tovelsshpriv_queue_async(control, &late, [](void* context) {
      auto* l = static_cast<Late*>(context);
      tovelsshpriv_session_pool_request_host_key(l->pool, nullptr, 0, nullptr, 0,
                                                 Completions::host_key, l->completions);
    });
  }
  TovelSSHEvent event;
  std::vector<int32_t> kinds;
  // Collects kinds up to the closed event. If next_event reports none, the loop ends and the
  // comparison below fails on the missing kind.
  while (engine_testing::next_event(events_, &event)) {
    kinds.push_back(event.kind);
    if (event.kind == TOVELSSH_EVENT_CLOSED) break;
  }
  // One withdrawal event for two withdrawn requests: the first had been polled, while the late one
  // was refused at once and never became an event. A host key event for the late request would
  // appear in this list.
  EXPECT_EQ(kinds, (std::vector<int32_t>{TOVELSSH_EVENT_REQUEST_WITHDRAWN, TOVELSSH_EVENT_CLOSED}));
  EXPECT_EQ(completions.seen(),
            (std::vector<int32_t>{TOVELSSH_REQUEST_WITHDRAWN, TOVELSSH_REQUEST_WITHDRAWN}));
  // The pool has finished closing, so TearDown must not close it again.
  pool_ = nullptr;
}

TEST(EngineErrors, ConstructorsCopiesAndFormats) {
  TovelSSHError error;
  TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_PROXY, "Invalid HTTP proxy port.", 22);
  EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_ENGINE);
  EXPECT_EQ(error.errno_value, 22);
  EXPECT_EQ(error.underlying_code, 0);
  EXPECT_EQ(error.detail_length, 0u);
  // Reuses an error that is already filled in, so the code and message of the proxy error must
  // both be replaced.
  tovelsshpriv_error_closing(&error);
  EXPECT_EQ(error.code, TOVELSSH_ENGINE_CLOSING);
  EXPECT_EQ(message(error), "The SSH connection is closing.");

  TovelSSHError base{};
  base.domain = TOVELSSH_ERROR_DOMAIN_SSH;
  base.code = TOVELSSH_SSH_SETUP;
  base.underlying_code = -6;
  base.detail = "Failed to allocate SSH session";
  base.detail_length = std::strlen(base.detail);
  void* storage = nullptr;
  // The new message replaces the one in base, while domain, code, underlying code and detail are
  // taken over. The detail text is copied as well, so the result does not depend on base staying
  // alive.
  tovelsshpriv_error_format(&error, &storage, &base, "Failed %s.", "here");
  EXPECT_EQ(message(error), "Failed here.");
  EXPECT_EQ(text(error.detail, error.detail_length), "Failed to allocate SSH session");
  EXPECT_EQ(error.underlying_code, -6);
  EXPECT_NE(error.detail, base.detail);

  TovelSSHError copy;
  void* copy_storage = nullptr;
  tovelsshpriv_error_copy(&copy, &error, &copy_storage);
  // The source's storage is freed before the copy is read, so a copy that still pointed into it
  // would be reading freed memory.
  std::free(storage);
  EXPECT_EQ(message(copy), "Failed here.");
  EXPECT_EQ(text(copy.detail, copy.detail_length), "Failed to allocate SSH session");
  EXPECT_EQ(copy.code, TOVELSSH_SSH_SETUP);
  std::free(copy_storage);

  // An error without texts needs no storage. copy_storage still holds the pointer freed above, so
  // the null check proves that the function writes it even when there is nothing to allocate, and
  // a caller can pass it to free in either case.
  TovelSSHError empty{};
  empty.domain = TOVELSSH_ERROR_DOMAIN_HOST_KEY;
  empty.code = 1;
  tovelsshpriv_error_copy(&copy, &empty, &copy_storage);
  EXPECT_EQ(copy_storage, nullptr);
  EXPECT_EQ(copy.domain, TOVELSSH_ERROR_DOMAIN_HOST_KEY);

  // Builds an SSH error straight from a code, with no base to inherit from. The storage pointer is
  // overwritten here and again has to be freed by the caller.
  tovelsshpriv_error_ssh_format(&error, &storage, TOVELSSH_SSH_CHANNEL_REJECTED,
                                "The SSH server rejected the channel (reason %u).", 2u);
  EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_SSH);
  EXPECT_EQ(message(error), "The SSH server rejected the channel (reason 2).");
  std::free(storage);
}

}  // namespace
