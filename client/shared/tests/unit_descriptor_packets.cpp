// Packets that carry a descriptor beside them over a private channel, and the
// loopback listener the browser makes for a session proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tc/sandbox.hpp"

namespace {

TEST(DescriptorPackets, ADescriptorTravelsBesideItsPacketAndOnlyThere) {
  auto [parent, child] = tc::create_private_channels();
  const tc::UniqueFd listener = tc::make_loopback_listener();
  ASSERT_TRUE(listener);

  // A packet without one, one with one, then a large one without.
  tc::write_packet(*child, tc::Packet{9, 1, {"before"}});
  tc::write_packet_with_descriptor(*child, tc::Packet{9, 2, {"listening", "x"}}, listener.get());
  tc::write_packet(*child, tc::Packet{9, 3, {std::string(100000, 'a')}});

  tc::UniqueFd received;
  EXPECT_EQ(tc::read_packet_with_descriptor(*parent, received).parts, std::vector<std::string>{"before"});
  EXPECT_FALSE(received);
  const tc::Packet with = tc::read_packet_with_descriptor(*parent, received);
  EXPECT_EQ(with.id, 2u);
  EXPECT_EQ(with.parts, (std::vector<std::string>{"listening", "x"}));
  ASSERT_TRUE(received);
  EXPECT_NE(received.get(), listener.get());
  EXPECT_EQ(::fcntl(received.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The same listening socket: a connection made to the port reaches it.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(received.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(address.sin_port, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept4(received.get(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(client);

  EXPECT_EQ(tc::read_packet_with_descriptor(*parent, received).parts.at(0).size(), 100000u);
  EXPECT_FALSE(received);

  // A reader that expects none still reads the packet (the descriptor is dropped).
  tc::write_packet_with_descriptor(*child, tc::Packet{9, 4, {"plain"}}, listener.get());
  EXPECT_EQ(tc::read_packet(*parent).parts, std::vector<std::string>{"plain"});
  // A channel that ends reads as one that ended.
  child.reset();
  EXPECT_THROW(tc::read_packet_with_descriptor(*parent, received), std::runtime_error);
}

// Several descriptors beside one packet arrive in the order sent; more than
// a reader can take are refused rather than lost without a word.
TEST(DescriptorPackets, SeveralDescriptorsKeepTheirOrderAndTooManyAreRefused) {
  auto [parent, child] = tc::create_private_channels();
  const tc::UniqueFd listener = tc::make_loopback_listener();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const tc::UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);

  tc::write_packet_with_descriptors(*child, tc::Packet{1, 0, {"both"}}, {pipe_read.get(), listener.get()});
  std::vector<tc::UniqueFd> received;
  EXPECT_EQ(tc::read_packet_with_descriptors(*parent, received).parts, std::vector<std::string>{"both"});
  ASSERT_EQ(received.size(), 2u);
  int listening = 0;
  socklen_t length = sizeof listening;
  EXPECT_NE(::getsockopt(received[0].get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);  // the pipe
  ASSERT_EQ(::getsockopt(received[1].get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 1);

  // Five at once: more than the reader takes.
  const std::vector<int> five(5, pipe_read.get());
  EXPECT_THROW(tc::write_packet_with_descriptors(*child, tc::Packet{1, 0, {"five"}}, five), std::runtime_error);
  // A whole packet's bytes, as a writer sends them.
  auto [frame_in, frame_out] = tc::create_private_channels();
  tc::write_packet(*frame_out, tc::Packet{1, 0, {"five"}});
  unsigned char frame[64];
  const ssize_t frame_size = ::read(frame_in->read, frame, sizeof frame);
  ASSERT_GT(frame_size, 4);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 5)] = {};
  iovec chunk{frame, static_cast<std::size_t>(frame_size)};
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * 5);
  std::memcpy(CMSG_DATA(header), five.data(), sizeof(int) * 5);
  ASSERT_EQ(::sendmsg(child->write, &message, 0), frame_size);
  EXPECT_THROW(tc::read_packet_with_descriptors(*parent, received), std::runtime_error);
  EXPECT_TRUE(received.empty());
}

}  // namespace
