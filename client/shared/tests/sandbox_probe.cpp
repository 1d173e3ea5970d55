// A child program for the launcher tests. It answers the test's questions
// over its session channel:
//   sandbox_probe <read> <write>            serves requests until the channel ends
//   sandbox_probe launch <probe> <folder> [browser]
//                                           starts <probe> as a sandboxed worker (or as the
//                                           browser, which then starts a "sleep"), prints its
//                                           pid and waits for stdin to close
//   sandbox_probe no-userns <probe> <folder>
//                                           in a user namespace of its own that allows no
//                                           further ones, tries to start <probe> as a sandboxed
//                                           worker: prints "started", the launcher's sentence,
//                                           or "unavailable" when it cannot set that up
//   sandbox_probe ask <probe> <folder> ssh|local|browser <kind> [<part>]...
//                                           starts <probe> in the sandbox of that child (with the
//                                           entry program beside this launcher), asks it one
//                                           request and prints the reply's parts, one a line;
//                                           what the child wrote comes on its standard error
//   sandbox_probe isolate <probe> <read> <write> <folder> setup|plain [<resource>]...
//                                           starts <probe> in an isolated session (with the entry
//                                           program beside this launcher) whose channel is the two
//                                           inherited descriptors, prints "started" or the launcher's
//                                           sentence and waits for stdin to close; for each line
//                                           "wait" it prints how the session ended ("exited <code>",
//                                           "ended by signal <n>") or "running" after 30 s
//   sandbox_probe listen <socket> <file uid> <server uid> <backlog> once|serve|stall
//                                           a pipe server: binds, gives the socket file to
//                                           <file uid>, listens as <server uid>, prints
//                                           "listening", then answers "hello" to one
//                                           connection, to all, or to none
//   sandbox_probe connect <pipe> <allowlist> drops its capabilities, connects to the pipe and
//                                           prints "connected" or the refusal
// Requests (kind, parts) and replies:
//   1 report          confinement, descriptors at start, working folder, then the environment
//   2 create <path>   "created" or "denied <errno>"
//   3 read <path>     "read" or "denied <errno>"
//   4 fork            "forked" or "denied <errno>"
//   5 exec <program>  "denied <errno>" (on success the probe is gone)
//   6 thread          "ok"
//   7 setsid          "ok" or "denied <errno>"
//   8 spawn-sleeper   pid of a forked "sleep" or "denied <errno>"
//   9 signal <pid>    "ok" or "denied <errno>" for signal 0
//  10 helper          the sentence start_trusted_helper throws, or "started"
//  11 finish          finish_isolated_setup, then "ok" or its sentence
//  12 unix <path>     connects to a Unix socket: "connected" or "denied <errno>"
//  13 tcp <ip> <port> connects to an IPv4 address: "connected" or "denied <errno>"
//  14 open <path>     opens an existing file for reading and writing: "opened" or "denied <errno>"
//  15 capabilities    the effective capability set, as /proc/self/status shows it
//  16 proxy-socket    "listening" and the port, with a loopback listening socket beside the reply
//  17 run <program> <argument>...
//                     runs the program and answers its exit status and standard output
//  18 namespaces      tries a new user namespace with clone, joining the net namespace of
//                     process 1 with setns, then a new user namespace with unshare: for
//                     each "ok" or "denied <errno>"
//  19 abstract <name> connects to the abstract Unix socket: "connected" or "denied <errno>"
//  20 stdio           for descriptors 0 to 2, reopened for reading through /proc/self/fd:
//                     "terminal", "no terminal" or "denied <errno>"
//  21 say <tag> <count>
//                     writes lines "<tag> out <i>" to standard output and "<tag> err <i>" to
//                     standard error, each in two pieces, then "<tag> last words" without a
//                     line end: "said"
//  22 finish-threaded finish_isolated_setup while a second thread runs, then "ok" or its sentence
//  23 pairs <datagram name> <stream name>
//                     socket pairs against abstract sockets of those names: a datagram pair's
//                     sendto and its connect then send, a SOCK_RAW pair's sendto ("sent" or
//                     "denied <errno>" each), a stream and a seqpacket pair's connect, also
//                     once the peer is gone ("connected" or "denied <errno>"), a message over a
//                     stream and over a seqpacket pair ("ok" or "denied <errno>"), and an
//                     Internet socket pair ("made" or "denied <errno>")
//  24 bind <abstract name> <path>
//                     names sockets, which stay open until the probe ends: an end of a stream
//                     socket pair bound to the abstract name, one bound to the path, one given
//                     a name of the kernel's choice (autobind), and a TCP socket bound to
//                     127.0.0.1 ("bound" or "denied <errno>" each); then a route netlink
//                     socket connected to the kernel that joins the address group ("joined"
//                     or "denied <errno>")
//  25 implicit <abstract name>
//                     with a loopback listening socket beside the request (a connection waiting
//                     on it): accepts that connection and sets TCP_NODELAY on it ("accepted" or
//                     "denied <errno>"); listens on a TCP socket never bound, IPv4 then IPv6
//                     ("listening <port>" or "denied <errno>" each); on an end of a stream, then
//                     of a seqpacket socket pair, sets SO_PASSCRED, then on new ones
//                     SO_PASSPIDFD ("set" or "denied <errno>"), connects the end to the abstract
//                     name and sends on it, and says whether the end has a name then ("named"
//                     or "no name"): eight answers; then SO_SNDBUF on a pair's end ("set" or
//                     "denied <errno>")
//  30 read-back <tag> <count>
//                     where it may fork, starts a sibling that writes lines "<tag> line <i>" to
//                     standard error; meanwhile, and until the sibling has ended, reads what it can
//                     of descriptors 1 and 2 reopened for reading through /proc/self/fd: for each
//                     "denied <errno>" or "took <bytes>"
//  31 flood <tag>     a thread writes lines "<tag> flood <i>" to standard output without pause,
//                     in large writes: "flooding"
//  32 stop-flood      stops that thread: the number of lines it wrote
//  33 write <hex>...  writes each part, decoded from hexadecimal, and a line end to standard
//                     error: "written"
//  34 say-at-once <tag> <count>
//                     writes lines "<tag> line <i>" to standard output in one write: "said"
//  35 output-queued   what waits in the send buffer of standard output (a socket), and
//                     that buffer's size, in bytes: two parts, or "denied <errno>"
//  99                 exits with 0
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tc/channel.hpp"
#include "tc/pipe_access.hpp"
#include "tc/sandbox.hpp"

namespace {

std::string denied() { return "denied " + std::to_string(errno); }

std::string confinement() {
  const bool container = tc::in_app_container();
  const bool restricted = tc::is_token_restricted();
  if (container && restricted) return "both";
  if (container) return "app_container";
  if (restricted) return "restricted";
  return "none";
}

std::string descriptors() {
  std::string list;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    if (!list.empty()) list += ",";
    list += std::to_string(fd);
  }
  return list;
}

// The descriptors the probe was started with, before it opened any of its own.
std::string initial_descriptors;

socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// What socket pairs of each type reach of the abstract sockets of the host.
std::vector<std::string> socket_pairs(const std::string& datagram_name, const std::string& stream_name) {
  std::vector<std::string> answers;
  sockaddr_un datagram{}, stream{};
  const socklen_t datagram_size = abstract_address(datagram_name, datagram);
  const socklen_t stream_size = abstract_address(stream_name, stream);
  const auto* datagram_address = reinterpret_cast<const sockaddr*>(&datagram);
  const auto* stream_address = reinterpret_cast<const sockaddr*>(&stream);
  const auto with_pair = [&](int type, const std::function<std::string(int, int&)>& use) {
    int ends[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return answers.push_back(denied());
    answers.push_back(use(ends[0], ends[1]));
    ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
  };
  const auto sent = [](ssize_t n) { return n == 1 ? std::string("sent") : denied(); };
  for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
    with_pair(type, [&](int end, int) {
      return sent(::sendto(end, "d", 1, MSG_DONTWAIT | MSG_NOSIGNAL, datagram_address, datagram_size));
    });
    if (type == SOCK_DGRAM)
      with_pair(type, [&](int end, int) {
        if (::connect(end, datagram_address, datagram_size) != 0) return denied();
        return sent(::send(end, "c", 1, MSG_DONTWAIT | MSG_NOSIGNAL));
      });
  }
  for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    with_pair(type, [&](int end, int) {
      return ::connect(end, stream_address, stream_size) == 0 ? std::string("connected") : denied();
    });
    with_pair(type, [&](int end, int& peer) {
      ::close(peer);
      peer = -1;
      return ::connect(end, stream_address, stream_size) == 0 ? std::string("connected") : denied();
    });
  }
  for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    with_pair(type, [&](int end, int peer) {
      char got = 0;
      if (::send(end, "m", 1, MSG_NOSIGNAL) != 1 || ::recv(peer, &got, 1, 0) != 1) return denied();
      return std::string(got == 'm' ? "ok" : "garbled");
    });
  }
  int ends[2];
  if (::socketpair(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    answers.push_back("made");
  } else {
    answers.push_back(denied());
  }
  return answers;
}

// The sockets request 24 named, open until the probe ends.
std::vector<int> named_sockets;

std::vector<std::string> bind_names(const std::string& abstract_name, const std::string& path) {
  std::vector<std::string> answers;
  const auto bind_pair_end = [&](const sockaddr* address, socklen_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return answers.push_back(denied());
    const bool bound = ::bind(ends[0], address, size) == 0;
    answers.push_back(bound ? "bound" : denied());
    named_sockets.insert(named_sockets.end(), {ends[0], ends[1]});
  };
  sockaddr_un address{};
  bind_pair_end(reinterpret_cast<const sockaddr*>(&address), abstract_address(abstract_name, address));
  address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bind_pair_end(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  bind_pair_end(reinterpret_cast<const sockaddr*>(&address), sizeof address.sun_family);

  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  answers.push_back(tcp >= 0 && ::bind(tcp, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0
                        ? "bound"
                        : denied());
  if (tcp >= 0) named_sockets.push_back(tcp);

  const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const int group = RTNLGRP_IPV4_IFADDR;
  answers.push_back(netlink >= 0 && ::connect(netlink, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) == 0 &&
                            ::setsockopt(netlink, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0
                        ? "joined"
                        : denied());
  if (netlink >= 0) named_sockets.push_back(netlink);
  return answers;
}

// The descriptor that came beside the request being answered, if any.
tc::UniqueFd handed;

// Request 25: the names the kernel gives a socket without bind, and what a
// proxy does with a listener made for it.
std::vector<std::string> implicit_names(const std::string& abstract_name) {
  std::vector<std::string> answers;
  const int one = 1;
  const int client = handed ? ::accept4(handed.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
  answers.push_back(client >= 0 && ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0
                        ? "accepted"
                        : denied());
  if (client >= 0) ::close(client);

  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (fd >= 0 && ::listen(fd, 8) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      const auto port = family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
      answers.push_back("listening " + std::to_string(ntohs(port)));
      named_sockets.push_back(fd);  // listening while the probe lives
    } else {
      answers.push_back(denied());
      if (fd >= 0) ::close(fd);
    }
  }

  constexpr int so_passpidfd = 76;  // Linux 6.5; older headers lack it
  sockaddr_un address{};
  const socklen_t size = abstract_address(abstract_name, address);
  for (const int option : {SO_PASSCRED, so_passpidfd}) {
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
      int ends[2];
      if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) {
        answers.insert(answers.end(), {denied(), denied()});
        continue;
      }
      answers.push_back(::setsockopt(ends[0], SOL_SOCKET, option, &one, sizeof one) == 0 ? "set" : denied());
      [[maybe_unused]] const int connected = ::connect(ends[0], reinterpret_cast<const sockaddr*>(&address), size);
      [[maybe_unused]] const ssize_t sent = ::send(ends[0], "m", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      sockaddr_un name{};
      socklen_t name_length = sizeof name;
      const bool named = ::getsockname(ends[0], reinterpret_cast<sockaddr*>(&name), &name_length) == 0 &&
                         name_length > sizeof name.sun_family;
      answers.push_back(named ? "named" : "no name");
      named_sockets.insert(named_sockets.end(), {ends[0], ends[1]});
    }
  }

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    answers.push_back(denied());
  } else {
    const int room = 65536;
    answers.push_back(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room) == 0 ? "set" : denied());
    ::close(ends[0]);
    ::close(ends[1]);
  }
  return answers;
}

// Tries to read back, through /proc, what goes to descriptors 1 and 2, while
// a sibling of the same sandbox (where it may fork) writes its lines there.
std::vector<std::string> read_back(const std::string& tag, int count) {
  const pid_t sibling = ::fork();
  if (sibling == 0) {
    for (int i = 0; i < count; ++i) {
      const std::string line = tag + " line " + std::to_string(i) + "\n";
      if (::write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    }
    ::_exit(0);
  }
  int reopened[2];
  std::string answers[2];
  std::size_t taken[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string path = "/proc/self/fd/" + std::to_string(i + 1);
    reopened[i] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reopened[i] < 0) answers[i] = denied();
  }
  for (bool ended = sibling <= 0;;) {
    char buffer[4096];
    for (int i = 0; i < 2; ++i)
      for (ssize_t n; reopened[i] >= 0 && (n = ::read(reopened[i], buffer, sizeof buffer)) > 0;)
        taken[i] += static_cast<std::size_t>(n);
    if (ended) break;
    ended = ::waitpid(sibling, nullptr, WNOHANG) != 0;
  }
  for (int i = 0; i < 2; ++i)
    if (reopened[i] >= 0) {
      answers[i] = "took " + std::to_string(taken[i]);
      ::close(reopened[i]);
    }
  return {answers[0], answers[1]};
}

// The thread of request 31.
std::thread flood_thread;
std::atomic<bool> flood_stop{false};
std::atomic<long> flood_lines{0};

void flood(const std::string& tag) {
  for (long i = 0; !flood_stop;) {
    std::string batch;
    while (batch.size() < 60000) batch += tag + " flood " + std::to_string(i++) + "\n";
    for (std::size_t done = 0; done < batch.size();) {
      const ssize_t n = ::write(1, batch.data() + done, batch.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    flood_lines = i;
  }
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

tc::Packet answer(const tc::Packet& request) {
  tc::Packet reply{request.kind, request.id, {}};
  const std::string argument = request.parts.empty() ? std::string() : request.parts[0];
  switch (request.kind) {
    case 1: {
      reply.parts.push_back(confinement());
      reply.parts.push_back(initial_descriptors);
      char folder[4096];
      reply.parts.push_back(::getcwd(folder, sizeof folder) ? folder : "?");
      for (char** entry = ::environ; *entry; ++entry) reply.parts.push_back(*entry);
      break;
    }
    case 2: {
      const int fd = ::open(argument.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      reply.parts.push_back(fd >= 0 ? "created" : denied());
      if (fd >= 0) ::close(fd);
      break;
    }
    case 3: {
      const int fd = ::open(argument.c_str(), O_RDONLY | O_CLOEXEC);
      reply.parts.push_back(fd >= 0 ? "read" : denied());
      if (fd >= 0) ::close(fd);
      break;
    }
    case 4: {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      reply.parts.push_back(pid > 0 ? "forked" : denied());
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      break;
    }
    case 5: {
      char* const argv[] = {const_cast<char*>(argument.c_str()), nullptr};
      ::execv(argument.c_str(), argv);
      reply.parts.push_back(denied());
      break;
    }
    case 6: {
      bool ran = false;
      std::thread([&ran] { ran = true; }).join();
      reply.parts.push_back(ran ? "ok" : "not run");
      break;
    }
    case 7:
      reply.parts.push_back(::setsid() >= 0 ? "ok" : denied());
      break;
    case 8: {
      const pid_t pid = ::fork();
      if (pid == 0) {
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
        ::execv("/bin/sleep", argv);
        ::_exit(127);
      }
      reply.parts.push_back(pid > 0 ? std::to_string(pid) : denied());
      break;
    }
    case 9:
      reply.parts.push_back(::kill(static_cast<pid_t>(std::stol(argument)), 0) == 0 ? "ok" : denied());
      break;
    case 10:
      try {
        tc::start_trusted_helper("/bin/true", {}, {}, true, false);
        reply.parts.push_back("started");
      } catch (const std::exception& e) {
        reply.parts.push_back(e.what());
      }
      break;
    case 11:
    case 22: {
      std::mutex mutex;
      std::condition_variable changed;
      bool done = false;
      std::thread second;
      if (request.kind == 22)
        second = std::thread([&] {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return done; });
        });
      try {
        tc::finish_isolated_setup();
        reply.parts.push_back("ok");
      } catch (const std::exception& e) {
        reply.parts.push_back(e.what());
      }
      if (second.joinable()) {
        {
          std::lock_guard lock(mutex);
          done = true;
        }
        changed.notify_all();
        second.join();
      }
      break;
    }
    case 12: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, argument.c_str(), sizeof address.sun_path - 1);
      const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      reply.parts.push_back(connected ? "connected" : denied());
      if (fd >= 0) ::close(fd);
      break;
    }
    case 13: {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(request.parts.at(1))));
      const bool parsed = ::inet_pton(AF_INET, argument.c_str(), &address.sin_addr) == 1;
      const bool connected =
          fd >= 0 && parsed && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      reply.parts.push_back(connected ? "connected" : denied());
      if (fd >= 0) ::close(fd);
      break;
    }
    case 14: {
      const int fd = ::open(argument.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      reply.parts.push_back(fd >= 0 ? "opened" : denied());
      if (fd >= 0) ::close(fd);
      break;
    }
    case 15: {
      std::ifstream status("/proc/self/status");
      std::string line, value = "?";
      while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0) value = line.substr(line.find_first_not_of(" \t", 7));
      reply.parts.push_back(value);
      break;
    }
    case 17: {
      int output[2];
      if (::pipe2(output, O_CLOEXEC) != 0) {
        reply.parts.push_back(denied());
        break;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(output[1], 1);
        std::vector<char*> argv;
        for (const auto& part : request.parts) argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(output[1]);
      std::string text;
      char buffer[4096];
      for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
      ::close(output[0]);
      int status = 0;
      if (pid > 0) ::waitpid(pid, &status, 0);
      reply.parts.push_back(pid > 0 && WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "failed");
      reply.parts.push_back(text);
      break;
    }
    case 18: {
      const long child = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
      if (child == 0) ::syscall(SYS_exit_group, 0);
      if (child > 0) ::waitpid(static_cast<pid_t>(child), nullptr, 0);
      reply.parts.push_back(child > 0 ? "ok" : denied());
      const int net = ::open("/proc/1/ns/net", O_RDONLY | O_CLOEXEC);
      reply.parts.push_back(net >= 0 && ::setns(net, CLONE_NEWNET) == 0 ? "ok" : denied());
      if (net >= 0) ::close(net);
      reply.parts.push_back(::unshare(CLONE_NEWUSER) == 0 ? "ok" : denied());
      break;
    }
    case 19: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      const socklen_t size = abstract_address(argument, address);
      const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
      reply.parts.push_back(connected ? "connected" : denied());
      if (fd >= 0) ::close(fd);
      break;
    }
    case 20:
      for (int fd = 0; fd < 3; ++fd) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int reopened = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (reopened < 0) {
          reply.parts.push_back(denied());
          continue;
        }
        reply.parts.push_back(::isatty(fd) || ::isatty(reopened) ? "terminal" : "no terminal");
        ::close(reopened);
      }
      break;
    case 21: {
      const auto put = [](int fd, const std::string& text) {
        const std::size_t half = text.size() / 2;
        bool written = ::write(fd, text.data(), half) == static_cast<ssize_t>(half);
        written = written && ::write(fd, text.data() + half, text.size() - half) ==
                                 static_cast<ssize_t>(text.size() - half);
        return written;
      };
      bool written = true;
      for (int i = 0; i < std::stoi(request.parts.at(1)); ++i)
        written = written && put(1, argument + " out " + std::to_string(i) + "\n") &&
                  put(2, argument + " err " + std::to_string(i) + "\n");
      written = written && put(2, argument + " last words");
      reply.parts.push_back(written ? "said" : denied());
      break;
    }
    case 23:
      reply.parts = socket_pairs(argument, request.parts.at(1));
      break;
    case 24:
      reply.parts = bind_names(argument, request.parts.at(1));
      break;
    case 25:
      reply.parts = implicit_names(argument);
      break;
    case 30:
      reply.parts = read_back(argument, std::stoi(request.parts.at(1)));
      break;
    case 31:
      flood_stop = false;
      flood_thread = std::thread(flood, argument);
      reply.parts.push_back("flooding");
      break;
    case 32:
      flood_stop = true;
      if (flood_thread.joinable()) flood_thread.join();
      reply.parts.push_back(std::to_string(flood_lines.load()));
      break;
    case 34: {
      std::string lines;
      for (int i = 0; i < std::stoi(request.parts.at(1)); ++i) lines += argument + " line " + std::to_string(i) + "\n";
      std::size_t done = 0;
      for (ssize_t n; done < lines.size() && (n = ::write(1, lines.data() + done, lines.size() - done)) > 0;)
        done += static_cast<std::size_t>(n);
      reply.parts.push_back(done == lines.size() ? "said" : denied());
      break;
    }
    case 35: {
      int queued = 0, size = 0;
      socklen_t length = sizeof size;
      if (::ioctl(1, SIOCOUTQ, &queued) != 0 || ::getsockopt(1, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) {
        reply.parts.push_back(denied());
        break;
      }
      reply.parts.push_back(std::to_string(queued));
      reply.parts.push_back(std::to_string(size));
      break;
    }
    case 33: {
      bool written = true;
      for (const std::string& part : request.parts) {
        const std::string bytes = from_hex(part) + "\n";
        written = written && ::write(2, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      }
      reply.parts.push_back(written ? "written" : denied());
      break;
    }
    default:
      reply.parts.push_back("unknown");
  }
  return reply;
}

int serve(const char* read_text, const char* write_text) {
  initial_descriptors = descriptors();
  int read_fd, write_fd;
  if (!tc::parse_endpoint_arguments(read_text, write_text, read_fd, write_fd)) return 2;
  tc::Endpoint endpoint(read_fd, write_fd);
  tc::protect_endpoint(endpoint);
  for (;;) {
    tc::Packet request;
    try {
      request = tc::read_packet_with_descriptor(endpoint, handed);
    } catch (const std::exception&) {
      return 3;
    }
    if (request.kind == 99) return 0;
    if (request.kind == 16) {
      // The browser's side of a session proxy: a listener of its own network, sent to the broker.
      const tc::UniqueFd listener = tc::make_loopback_listener();
      sockaddr_in address{};
      socklen_t length = sizeof address;
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
      tc::write_packet_with_descriptor(endpoint, tc::Packet{16, request.id, {"listening", std::to_string(ntohs(address.sin_port))}},
                                       listener.get());
      continue;
    }
    tc::write_packet(endpoint, answer(request));
  }
}

// Starts a sandboxed worker and lives until stdin closes, so that the test
// can end this process and watch the worker go with it.
int launch(const char* probe, const char* folder, bool browser) {
  auto [parent, child] = tc::create_private_channels();
  const tc::SandboxIdentity identity = tc::create_sandbox_identity();
  auto worker = tc::start_sandbox_process(identity, !browser, probe,
                                          {std::to_string(child->read), std::to_string(child->write)}, folder,
                                          {child->read, child->write}, false);
  child.reset();
  if (browser) {
    tc::write_packet(*parent, tc::Packet{8, 1, {}});
    if (tc::read_packet(*parent).parts.at(0).rfind("denied", 0) == 0) return 1;
  }
  std::cout << worker->pid << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int ask(const char* probe, const char* folder, const std::string& profile, char** request, int count) {
  if (profile != "ssh" && profile != "local" && profile != "browser") return 2;
  auto [parent, child] = tc::create_private_channels();
  const tc::SandboxIdentity identity = tc::create_sandbox_identity();
  auto started = tc::start_sandbox_process(identity, profile != "browser", probe,
                                           {std::to_string(child->read), std::to_string(child->write)}, folder,
                                           {child->read, child->write}, profile != "local");
  child.reset();
  tc::Packet question{std::stoi(request[0]), 1, {}};
  for (int i = 1; i < count; ++i) question.parts.push_back(request[i]);
  tc::write_packet(*parent, question);
  for (const std::string& part : tc::read_packet(*parent).parts) std::cout << part << std::endl;
  // What the child wrote goes out on our standard error before we end.
  parent.reset();
  started->wait(std::chrono::seconds(30));
  tc::platform::flush_child_output(std::chrono::seconds(30));
  return 0;
}

int isolate(const char* probe, const char* read_text, const char* write_text, const char* folder,
            const std::string& mode, char** resources, int count) {
  int read_fd, write_fd;
  if (!tc::parse_endpoint_arguments(read_text, write_text, read_fd, write_fd) || (mode != "setup" && mode != "plain"))
    return 2;
  std::unique_ptr<tc::ChildProcess> started;
  try {
    started = tc::start_isolated_process(probe, {read_text, write_text}, folder, {read_fd, write_fd},
                                         std::vector<std::filesystem::path>(resources, resources + count),
                                         mode == "setup");
    std::cout << "started" << std::endl;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }
  ::close(read_fd);
  ::close(write_fd);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "wait" || !started) continue;
    const auto status = started->wait(std::chrono::seconds(30));
    if (!status) {
      std::cout << "running" << std::endl;
    } else if (WIFEXITED(*status)) {
      std::cout << "exited " << WEXITSTATUS(*status) << std::endl;
    } else {
      std::cout << "ended by signal " << WTERMSIG(*status) << std::endl;
    }
  }
  // What the session said on its way out goes on to our standard error.
  started.reset();
  tc::platform::flush_child_output(std::chrono::seconds(30));
  return 0;
}

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

int without_user_namespaces(const char* probe, const char* folder) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
      !write_text("/proc/sys/user/max_user_namespaces", "0")) {
    std::cout << "unavailable" << std::endl;
    return 0;
  }
  try {
    auto [parent, child] = tc::create_private_channels();
    const tc::SandboxIdentity identity = tc::create_sandbox_identity();
    auto worker = tc::start_sandbox_process(identity, true, probe,
                                            {std::to_string(child->read), std::to_string(child->write)}, folder,
                                            {child->read, child->write}, false);
    std::cout << "started" << std::endl;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }
  return 0;
}

int listen_on(const std::string& path, uid_t file_owner, uid_t server, int backlog, const std::string& mode) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
  if (::lchown(path.c_str(), file_owner, static_cast<gid_t>(-1)) != 0) return 1;
  if (server != ::geteuid()) {
    const passwd* entry = ::getpwuid(server);
    if (!entry || ::setgroups(0, nullptr) != 0 || ::setgid(entry->pw_gid) != 0 || ::setuid(server) != 0) return 1;
  }
  if (::listen(fd, backlog) != 0) return 1;
  std::cout << "listening" << std::endl;
  if (mode == "stall") {
    for (;;) ::pause();
  }
  for (;;) {
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    [[maybe_unused]] const ssize_t n = ::write(connection, "hello\n", 6);
    if (mode == "once") {
      // Stay until the client has finished with the connection: the client
      // checks this process's account after connecting, as a real app's
      // server would still be running then.
      char ignored[64];
      while (::read(connection, ignored, sizeof ignored) > 0) {
      }
      ::close(connection);
      return 0;
    }
    ::close(connection);
  }
}

int connect_to(const char* pipe, const char* allowlist) {
  // No capabilities left: any server that has some is more privileged than we are.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return 1;
  char error[tc::pipe_error_capacity] = {};
  const int fd = tc::connect_allowed_pipe(pipe, allowlist, error);
  std::cout << (fd >= 0 ? "connected" : error) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "launch")
      return launch(argv[2], argv[3], argc == 5 && std::string(argv[4]) == "browser");
    if (argc == 4 && std::string(argv[1]) == "no-userns") return without_user_namespaces(argv[2], argv[3]);
    if (argc >= 7 && std::string(argv[1]) == "isolate")
      return isolate(argv[2], argv[3], argv[4], argv[5], argv[6], argv + 7, argc - 7);
    if (argc >= 6 && std::string(argv[1]) == "ask") return ask(argv[2], argv[3], argv[4], argv + 5, argc - 5);
    if (argc == 7 && std::string(argv[1]) == "listen")
      return listen_on(argv[2], static_cast<uid_t>(std::stoul(argv[3])), static_cast<uid_t>(std::stoul(argv[4])),
                       std::stoi(argv[5]), argv[6]);
    if (argc == 4 && std::string(argv[1]) == "connect") return connect_to(argv[2], argv[3]);
    if (argc == 3) return serve(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 2;
}
