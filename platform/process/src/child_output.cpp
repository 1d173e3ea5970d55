// Standard output and error of sandboxed children.
//
// A child given the terminal we were started from could reopen it for
// reading (through /proc/self/fd) and read what the user types there next,
// or push input into it. So every sandboxed child writes into a socket of its
// own instead: one end of a socket pair, shut for reading. Unlike a pipe, a
// socket cannot be reopened through /proc, so no process that holds it (the
// child, or the processes it starts with it) can read back what it or a
// sibling wrote. One thread of ours copies what arrives to our standard
// error:
// - whole lines at a time, so that lines of different children never mix,
//   in the order each child wrote them;
// - a bounded amount from each child with output waiting, in turn, so that
//   a child that writes without pause holds up no other;
// - with control characters shown escaped (C0 controls other than line end
//   and tab, DEL and C1 controls), so that no child can drive the terminal:
//   set its title or clipboard, clear it, move its cursor.
#include "child_output.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc::platform::detail {
namespace {

// A line longer than this is passed on in pieces rather than held.
constexpr std::size_t longest_line = 64 * 1024;
// What one child's turn reads at most.
constexpr std::size_t turn_size = 16 * 1024;
// What a flush reads at most of one child that still writes.
constexpr std::size_t flush_size = 1024 * 1024;

struct Source {
  int fd = -1;
  std::string pending;  // the start of a line whose end has not come yet
};

// Whether the terminal reads bytes above ASCII as UTF-8, as our locale
// says; otherwise they are single-byte characters, of which 0x80 to 0x9F
// are the C1 controls.
bool output_is_utf8() {
  if (const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
    const bool utf8 = std::strcmp(::nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
    ::freelocale(locale);
    return utf8;
  }
  // A locale that is not installed here still names its character set.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    return ::strcasestr(value, "utf-8") != nullptr || ::strcasestr(value, "utf8") != nullptr;
  }
  return false;
}

// The length of the well-formed UTF-8 sequence at the start of the text
// (which starts with a byte above ASCII), or 0.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// The bytes at the end of the text that may start a UTF-8 sequence whose
// rest has not come yet.
std::size_t unfinished_utf8(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (byte < 0x80) return 0;
    if (byte >= 0xC0) {
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      return length > back ? back : 0;
    }
  }
  return 0;
}

// The text as the terminal may show it: control characters other than line
// end and tab as \xNN (a C1 control written in UTF-8 as \u00NN), as are bytes
// that are not UTF-8 where the terminal reads UTF-8.
void append_shown(std::string& out, std::string_view text, bool utf8) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto escape = [&out](const char* prefix, unsigned char byte) {
    out += prefix;
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\n' || byte == '\t') {
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x80) {
      escape("\\x", byte);
      ++i;
    } else if (!utf8) {
      if (byte < 0xA0)
        escape("\\x", byte);
      else
        out += static_cast<char>(byte);
      ++i;
    } else if (const std::size_t length = utf8_sequence(text.substr(i)); length == 0) {
      escape("\\x", byte);
      ++i;
    } else {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (byte == 0xC2 && second < 0xA0)
        escape("\\u00", second);
      else
        out.append(text.substr(i, length));
      i += length;
    }
  }
}

class Copier {
 public:
  Copier() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0) std::thread([this] { run(); }).detach();
  }

  // Takes our end of a child's socket. False when no copier runs.
  bool add(int fd) {
    if (wake_ < 0) return false;
    {
      std::lock_guard guard(lock_);
      added_.push_back(fd);
      ++open_;
    }
    poke();
    return true;
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    ended_.wait_for(guard, limit, [this] { return open_ == 0; });
    if (open_ == 0) return;
    // Children that outlive the limit keep their sockets; what they wrote so
    // far is passed on now, so that it is not lost when we end.
    flush_requested_ = true;
    guard.unlock();
    poke();
    guard.lock();
    ended_.wait_for(guard, limit, [this] { return !flush_requested_; });
  }

 private:
  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Writes everything to our standard error; once that is gone, output is
  // dropped (children must never block on a reader that went away).
  void emit(const char* data, std::size_t size) {
    while (size > 0 && !output_gone_) {
      const ssize_t n = ::write(STDERR_FILENO, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        ::poll(&out, 1, 1000);
      } else {
        output_gone_ = true;
      }
    }
  }

  // Passes on the whole lines of the source; with `all`, the rest too (as a
  // line of its own).
  void pass_on(Source& source, bool all) {
    std::string& text = source.pending;
    std::size_t end = text.rfind('\n');
    if (end != std::string::npos) {
      show(std::string_view(text).substr(0, end + 1), false);
      text.erase(0, end + 1);
    }
    if (text.empty() || !(all || text.size() >= longest_line)) return;
    // A piece of a long line ends before a character whose rest is still to come.
    const std::size_t held = all || !utf8_ ? 0 : unfinished_utf8(text);
    show(std::string_view(text).substr(0, text.size() - held), true);
    text.erase(0, text.size() - held);
  }

  void show(std::string_view text, bool end_line) {
    shown_.clear();
    append_shown(shown_, text, utf8_);
    if (end_line) shown_ += '\n';
    emit(shown_.data(), shown_.size());
  }

  // Reads at most `limit` of what the source holds; false at its end.
  bool take(Source& source, std::size_t limit) {
    char buffer[turn_size];
    for (std::size_t taken = 0; taken < limit;) {
      const ssize_t n = ::read(source.fd, buffer, std::min(sizeof buffer, limit - taken));
      if (n > 0) {
        source.pending.append(buffer, static_cast<std::size_t>(n));
        pass_on(source, false);
        taken += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;
    }
    return true;
  }

  void run() {
    // A standard error that is a pipe without a reader must not end us.
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<Source> sources;
    std::vector<pollfd> waits;
    for (;;) {
      bool flush_now = false;
      {
        std::lock_guard guard(lock_);
        for (const int fd : added_) sources.push_back({fd, {}});
        added_.clear();
        flush_now = flush_requested_;
      }
      if (flush_now) {
        for (Source& source : sources) {
          take(source, flush_size);
          pass_on(source, true);
        }
        std::lock_guard guard(lock_);
        flush_requested_ = false;
        ended_.notify_all();
      }
      waits.clear();
      waits.push_back({wake_, POLLIN, 0});
      for (const Source& source : sources) waits.push_back({source.fd, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      if (waits[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
      // One turn for each child with output waiting.
      std::size_t closed = 0;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (waits[i + 1].revents == 0) continue;
        if (take(sources[i], turn_size)) continue;
        pass_on(sources[i], true);
        ::close(sources[i].fd);
        sources[i].fd = -1;
        ++closed;
      }
      if (closed == 0) continue;
      std::erase_if(sources, [](const Source& source) { return source.fd < 0; });
      std::lock_guard guard(lock_);
      open_ -= closed;
      ended_.notify_all();
    }
  }

  int wake_ = -1;
  const bool utf8_ = output_is_utf8();
  // The copier's thread alone:
  bool output_gone_ = false;
  std::string shown_;
  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<int> added_;
  std::size_t open_ = 0;
  bool flush_requested_ = false;
};

// Made on first use and never destroyed: its thread may still copy while
// the process ends.
std::atomic<Copier*> running{nullptr};

Copier& copier() {
  static Copier* const instance = [] {
    auto* made = new Copier;
    running.store(made);
    return made;
  }();
  return *instance;
}

}  // namespace

UniqueFd child_output() {
  // Without a standard error of ours there is nothing to pass on.
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  // The child's end only writes; ours only reads.
  if (::shutdown(theirs.get(), SHUT_RD) != 0 || ::shutdown(ours.get(), SHUT_WR) != 0) return {};
  if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0 || !copier().add(ours.get())) {
    // Nowhere to copy to: the child writes into nothing rather than into the terminal.
    return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  ours.release();
  return theirs;
}

}  // namespace tc::platform::detail

namespace tc::platform {

void flush_child_output(std::chrono::milliseconds limit) noexcept {
  try {
    // A process that never started a sandboxed child has nothing to pass on.
    if (detail::Copier* copier = detail::running.load()) copier->flush(limit);
  } catch (...) {
    // Ending without the last lines is better than not ending.
  }
}

}  // namespace tc::platform
