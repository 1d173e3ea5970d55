// Helper channels on a reactor that writes to memory: the helper's output
// split anywhere, pings and pongs in service mode, what ends a channel as a
// protocol error (and with which text), frames for streams the client does
// not know, and stream ids across the wrap-around.
#include "helper_reactor.hpp"

#include <gtest/gtest.h>

namespace {

using helper_reactor::frame;
using helper_reactor::MemoryReactor;
using helper_reactor::Opens;
using helper_reactor::Owner;

TEST(HelperChannel, ServiceOutputSplitAnywhereDecodesTheSameAndPingsAreAnswered) {
  const std::string output = frame(TOVELSSH_FRAME_PONG, 0) + frame(TOVELSSH_FRAME_HELLO, 0) +
                             frame(TOVELSSH_FRAME_PING, 5, "abc") + frame(TOVELSSH_FRAME_WATCH_STATE, 3, "\x01") +
                             frame(TOVELSSH_FRAME_RESULT, 4, std::string(70000, 'r'));
  for (size_t piece : {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}, output.size()}) {
    SCOPED_TRACE(piece);
    Owner owner;  // outlives the reactor, whose end still tells it
    MemoryReactor m;
    m.on([&] {
      m.start(owner, true);
      for (size_t at = 0; at < output.size(); at += piece)
        m.deliver(output.data() + at, std::min(piece, output.size() - at));
    });
    // The pong before the hello goes to the owner too.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {TOVELSSH_FRAME_PONG, 0}, {TOVELSSH_FRAME_WATCH_STATE, 3}, {TOVELSSH_FRAME_RESULT, 4}};
    EXPECT_EQ(owner.frames, want);
    EXPECT_EQ(owner.outcomes, std::vector<uint32_t>{TOVELSSH_HELPER_READY});
    std::string queued;
    m.on([&] { queued = m.queued(); });
    EXPECT_NE(queued.find(frame(TOVELSSH_FRAME_PONG, 5, "abc")), std::string::npos);
  }
}

TEST(HelperChannel, WhatEndsAChannel) {
  std::string oversized = frame(TOVELSSH_FRAME_DATA, 1);
  oversized[12] = 0x01;  // length 0x00100001
  oversized[14] = 0x10;
  std::string largest = oversized;
  largest[12] = 0x00;  // exactly 1 MiB: waits for the payload
  std::string version = frame(TOVELSSH_FRAME_HELLO, 0);
  version[4] = 2;
  const std::string hello = frame(TOVELSSH_FRAME_HELLO, 0);
  struct Case {
    const char* what;
    bool service;
    std::string output;
    bool stderr_too_large;
    const char* message;  // nullptr: the channel keeps running
  } cases[] = {
      {"bad magic", false, "TRB2" + hello.substr(4), false, "tovelssh-helper sent invalid frame magic"},
      {"another version", false, version, false, "tovelssh-helper sent an unsupported protocol version"},
      {"above 1 MiB", false, hello + oversized, false, "tovelssh-helper sent an oversized frame"},
      {"exactly 1 MiB", false, hello + largest, false, nullptr},
      {"a second hello", false, hello + hello, false, "Invalid socket channel frame."},
      {"a hello with an id", false, frame(TOVELSSH_FRAME_HELLO, 7), false, "Invalid socket channel frame."},
      {"a hello with a payload", false, frame(TOVELSSH_FRAME_HELLO, 0, "x"), false, "Invalid socket channel frame."},
      {"an unknown type", false, hello + frame(25, 1), false, "Invalid socket channel frame."},
      {"a service frame in bridge mode", false, hello + frame(TOVELSSH_FRAME_RESULT, 1), false,
       "Invalid socket channel frame."},
      {"frame_opened above 4096 bytes", false, hello + frame(TOVELSSH_FRAME_OPENED, 1, std::string(4097, 'o')),
       false, "Invalid socket channel frame."},
      {"a watch state before the hello", true, frame(TOVELSSH_FRAME_WATCH_STATE, 1, "\x01"), false,
       "Invalid socket channel frame."},
      {"standard error above 4 MiB", true, hello, true, "Failed to buffer tovelssh-helper stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owner owner;  // outlives the reactor, whose end still tells it
    MemoryReactor m;
    m.on([&] {
      m.start(owner, c.service);
      m.deliver(c.output);
      if (c.stderr_too_large) {
        const std::string text(1 << 20, 'e');
        int i = 0;
        for (; i < 5 && !owner.ended(); ++i) m.deliver(text, true);
        EXPECT_EQ(i, 5);  // the fifth MiB passes 4 MiB
      }
    });
    if (c.message == nullptr) {
      EXPECT_FALSE(owner.ended());
      continue;
    }
    ASSERT_TRUE(owner.ended());
    EXPECT_EQ(owner.outcomes.back(), TOVELSSH_HELPER_PROTOCOL_ERROR);
    EXPECT_EQ(owner.message, c.message);
    EXPECT_TRUE(m.reactor()->state == TOVELSSH_REACTOR_OPEN);  // the session survives
  }
}

TEST(HelperChannel, FramesForStreamsTheClientDoesNotKnow) {
  Owner owner;
  MemoryReactor m;
  m.on([&] {
    m.start(owner, false);
    m.deliver(frame(TOVELSSH_FRAME_HELLO, 0));
  });
  ASSERT_EQ(owner.outcomes, std::vector<uint32_t>{TOVELSSH_HELPER_READY});
  struct Case {
    uint8_t type;
    bool answered;
  } cases[] = {{TOVELSSH_FRAME_DATA, true},         {TOVELSSH_FRAME_EOF, true},
               {TOVELSSH_FRAME_OPENED, true},       {TOVELSSH_FRAME_CLOSE, false},
               {TOVELSSH_FRAME_OPEN_FAILED, false}, {TOVELSSH_FRAME_OPEN_REFUSED, false}};
  uint32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    std::string before, after;
    m.on([&] {
      before = m.queued();
      m.deliver(frame(c.type, ++id, c.type == TOVELSSH_FRAME_DATA ? "bytes" : ""));
      after = m.queued();
    });
    ASSERT_FALSE(owner.ended()) << owner.message;
    EXPECT_EQ(after.substr(before.size()), c.answered ? frame(TOVELSSH_FRAME_CLOSE, id) : "");
  }
}

TEST(HelperChannel, StreamIdsWrapPastZeroAndSkipIdsInUse) {
  Owner owner;
  Opens opens;
  MemoryReactor m;
  TovelSSHHandle channel{};
  std::vector<uint32_t> ids;
  m.on([&] {
    channel = m.start(owner, false);
    m.deliver(frame(TOVELSSH_FRAME_HELLO, 0));
    SSHReactor* r = m.reactor();
    auto open = [&](int i) {
      opens.entries[i].owner = &opens;
      opens.entries[i].request = TovelSSHHelperOpenRequest{Opens::done, &opens.entries[i]};
      TovelSSHHandle stream{};
      EXPECT_EQ(tovelsshpriv_helper_stream_open(r, channel, &stream, &opens.entries[i].request, 30000), 0);
      ids.push_back(tovelsshpriv_helper_stream_id(r, channel, stream));
    };
    open(0);  // id 1
    tovelsshpriv_helper_channel_set_next_stream_id(r, channel, 0xFFFFFFFFu);
    open(1);  // the last id
    open(2);  // wraps, skips 0 and 1 (still opening)
    // The helper's answers reach the right opens.
    m.deliver(frame(TOVELSSH_FRAME_OPEN_FAILED, 0xFFFFFFFFu, "too many streams") +
              frame(TOVELSSH_FRAME_OPENED, 2) + frame(TOVELSSH_FRAME_OPEN_REFUSED, 1, "nothing"));
  });
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 0xFFFFFFFFu, 2}));
  EXPECT_EQ(opens.entries[0].outcome, TOVELSSH_STREAM_NOTHING_LISTENING);
  EXPECT_EQ(opens.entries[0].payload, "nothing");
  EXPECT_EQ(opens.entries[1].outcome, TOVELSSH_STREAM_FAILED);
  EXPECT_EQ(opens.entries[1].payload, "too many streams");
  EXPECT_EQ(opens.entries[2].outcome, TOVELSSH_STREAM_OPENED);
  // The channel's end reaches the open stream's owner no more (it has
  // opened); the channel ends with the session.
  m.on([&] { tovelsshpriv_reactor_fail_helper_channels(m.reactor(), 8); });
  EXPECT_EQ(owner.outcomes.back(), TOVELSSH_HELPER_SESSION_FAILED);
}

}  // namespace
