// The session channel between this test and a real child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tc/channel.hpp"
#include "tc/test/process.hpp"

namespace {

struct ChildChannel {
  std::unique_ptr<tc::Endpoint> parent;
  std::unique_ptr<tc::test::Child> child;

  ChildChannel() {
    auto [p, c] = tc::create_private_channels();
    parent = std::move(p);
    tc::test::ChildOptions options;
    options.keep_fds = {c->read, c->write};
    child = std::make_unique<tc::test::Child>(
        std::vector<std::string>{TC_TEST_CHILD, "echo", std::to_string(c->read), std::to_string(c->write)}, options);
    // The parent drops its copy of the child's end, so that the child's exit
    // is seen as the end of the channel.
  }
};

TEST(ChannelWithChild, LargestFramesAndMostPartsEchoBack) {
  ChildChannel channel;
  const tc::Packet largest{35, 1, {"text", std::string(1048576, '\0')}};
  tc::Packet most{1, 2, {}};
  for (int i = 0; i < 155; ++i) most.parts.push_back("part " + std::to_string(i));
  // The largest body the channel allows: one text part filling 2 MiB.
  const tc::Packet fullest{3, 3, {std::string(tc::max_packet_body - 24, 'z')}};
  for (const tc::Packet* packet : std::vector<const tc::Packet*>{&largest, &most, &fullest}) {
    tc::write_packet(*channel.parent, *packet);
    const tc::Packet back = tc::read_packet(*channel.parent);
    EXPECT_EQ(back.kind, packet->kind);
    EXPECT_EQ(back.id, packet->id);
    EXPECT_EQ(back.parts, packet->parts);
  }
  tc::write_packet(*channel.parent, tc::Packet{99, 0, {}});
  EXPECT_EQ(channel.child->wait_exit_code(), 0);
}

TEST(ChannelWithChild, MalformedFramesAreRefusedByTheChild) {
  ChildChannel channel;
  const auto send_raw = [&](const std::vector<unsigned char>& frame) {
    ASSERT_EQ(::write(channel.parent->write, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  // Bad magic with a valid length: the child consumes the frame, stays aligned
  // and reports the sentence back.
  std::vector<unsigned char> bad = {20, 0, 0, 0, 'T', 'C', 'I', 'X', 1, 0, 0, 0};
  bad.resize(24, 0);
  send_raw(bad);
  tc::Packet reply = tc::read_packet(*channel.parent);
  EXPECT_EQ(reply.kind, 4);
  EXPECT_EQ(reply.parts.at(0), "Invalid session protocol message.");

  // A text part that is not UTF-8.
  tc::write_packet(*channel.parent, tc::Packet{1, 1, {"\xC3("}});
  reply = tc::read_packet(*channel.parent);
  EXPECT_EQ(reply.parts.at(0), "Invalid UTF-8 text.");

  // The channel still works afterwards.
  tc::write_packet(*channel.parent, tc::Packet{7, 8, {"ok"}});
  EXPECT_EQ(tc::read_packet(*channel.parent).parts.at(0), "ok");
}

TEST(ChannelWithChild, ChildExitEndsTheChannel) {
  ChildChannel channel;
  channel.child->kill();
  channel.child->wait();
  try {
    tc::read_packet(*channel.parent);
    FAIL() << "read after the child's exit succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The isolated session disconnected.");
  }
}

}  // namespace
