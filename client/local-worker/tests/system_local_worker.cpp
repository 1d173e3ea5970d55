// tovel-cove-local as the broker starts it: in the sandbox without network,
// with the test playing the broker on its channel.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/process.hpp"

namespace {

using namespace std::chrono_literals;

// Holds the test's end of the channel together with the worker it leads to; a test writes the
// startup packet to the one and reads the outcome from the other or from the exit status.
struct Started {
  std::unique_ptr<tc::Endpoint> channel;
  std::unique_ptr<tc::ChildProcess> child;

  // Gives -1 when the wait yields no status within 30 seconds or a signal ended the worker, so
  // neither can pass for an expected 1 or 2.
  int exit_code() {
    const auto status = child->wait(30s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

Started start_worker(const tc::SandboxIdentity& identity, const std::filesystem::path& session,
                     const std::vector<int>& extra = {}) {
  auto [parent, child_end] = tc::create_private_channels();
  // Each descriptor is listed twice, as text for the worker to read and as a number in the
  // handles; with 7 as an extra, both lists end in 7. The handles own nothing, so child_end must
  // outlive the start call.
  std::vector<std::string> arguments = {std::to_string(child_end->read), std::to_string(child_end->write)};
  std::vector<int> handles = {child_end->read, child_end->write};
  for (const int fd : extra) {
    arguments.push_back(std::to_string(fd));
    handles.push_back(fd);
  }
  Started started;
  started.child = tc::start_sandbox_process(identity, true, TC_LOCAL_WORKER_PROGRAM, arguments, session, handles, false);
  started.channel = std::move(parent);
  return started;
}

TEST(LocalWorker, RunsOnlyInItsSandboxWithAWholeStartup) {
  const auto outside = tc::test::run_command({TC_LOCAL_WORKER_PROGRAM, "3", "4"});
  EXPECT_EQ(outside.exit_code, 2);

  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  // One field fewer and one more than the three of a whole startup.
  for (const std::size_t fields : {2u, 4u}) {
    SCOPED_TRACE(fields);
    Started worker = start_worker(identity, temp / ("fields-" + std::to_string(fields)));
    tc::write_packet(*worker.channel, tc::Packet{tc::kind_of(tc::Message::Startup), 0,
                                                 std::vector<std::string>(fields, "field")});
    EXPECT_EQ(worker.exit_code(), 2);
  }
}

TEST(LocalWorker, CannotMakeANetworkSocketOfItsOwn) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  // Without the browser's listening socket the worker must listen itself,
  // which its sandbox refuses: it ends without reporting a port.
  Started worker = start_worker(identity, temp / "alone");
  tc::write_packet(*worker.channel, tc::Packet{tc::kind_of(tc::Message::Startup), 0, {"user", "secret", "realm"}});
  EXPECT_EQ(worker.exit_code(), 1);
  // The worker has already ended, so this read cannot wait on it; a port reported before the exit
  // would be returned here and fail the test.
  EXPECT_THROW(tc::read_packet(*worker.channel), std::runtime_error);

  // With one it reports that socket's port.
  tc::UniqueFd listener = tc::make_loopback_listener();
  // The listener is only lent: the test keeps it open to ask it for its port below.
  Started served = start_worker(identity, temp / "served", {listener.get()});
  tc::write_packet(*served.channel, tc::Packet{tc::kind_of(tc::Message::Startup), 0, {"user", "secret", "realm"}});
  const tc::Packet ready = tc::read_packet(*served.channel);
  EXPECT_EQ(ready.kind, tc::kind_of(tc::Message::Ready));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The port is stored in network byte order: 8080 would read as 36895 on a little-endian machine
  // without ntohs.
  EXPECT_EQ(ready.parts, std::vector<std::string>{std::to_string(ntohs(address.sin_port))});
}

}  // namespace
