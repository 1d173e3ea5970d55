/*
 * Lets processes of one user coordinate software updates and decides when the next check is due.
 * Locks and events are files in one runtime folder, named by user id, object and optional number,
 * so processes that build the same name meet at the same object. A lock is an flock on its file,
 * while an event is set as long as its flag file exists. Check times are kept as decimal text in
 * the user's settings; the delay calculation reads them, and separate functions choose the
 * heartbeat label and build the feed's query string.
 */
#include "tc/update_schedule.hpp"

#include "tc/runtime_folder.hpp"
#include "tc/user_values.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace tc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char create_failed[] = "Could not create update coordination object.";
constexpr char updates_key[] = "Updates";

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Any failure to get the folder becomes the one general message, so callers see the same error
// here as when opening the file fails.
std::filesystem::path object_path(std::string_view object, unsigned number, const char* suffix) {
  std::filesystem::path folder;
  try {
    folder = update_objects_directory();
  } catch (const std::exception&) {
    throw std::runtime_error(create_failed);
  }
  return folder / (update_object_name(object, number) + suffix);
}

// The lower bound matters because poll takes a negative timeout as "wait forever". The upper bound
// of one hour keeps the cast to int in range; a longer wait simply goes round the caller's loop
// again.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 60 * 60));
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works on bytes, not characters: a space becomes %20 and a UTF-8 é becomes %C3%A9. The unsigned
// conversion keeps bytes above 0x7F from giving a negative index into digits.
void append_encoded(std::string& out, std::string_view text) {
  constexpr char digits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
}

}  // namespace

// Number 0 means "no number" and adds no suffix. For user 1000, "Close" with 42 gives
// TovelCove.Update.1000.Close.42.
std::string update_object_name(std::string_view object, unsigned number) {
  std::string name = "TovelCove.Update." + std::to_string(::getuid()) + ".";
  name.append(object);
  if (number != 0) name.append(".").append(std::to_string(number));
  return name;
}

std::filesystem::path update_objects_directory() { return runtime_subdirectory("updates"); }

// ------------------------------------------------------------------ mutex

UpdateMutex::UpdateMutex(std::string_view object, unsigned number) {
  const auto path = object_path(object, number, ".lock");
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw std::runtime_error(create_failed);
}

UpdateMutex::UpdateMutex(UpdateMutex&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
  // The moved-from object must give up the descriptor, or its destructor would close it and drop
  // the lock.
  other.fd_ = -1;
  other.owned_ = false;
}

UpdateMutex::~UpdateMutex() {
  if (fd_ >= 0) ::close(fd_);  // closing releases a held lock
}

// Ownership is not counted: a repeated acquire returns true at once, and a single release ends it.
// A zero limit still makes one attempt.
bool UpdateMutex::acquire(std::chrono::milliseconds limit) {
  if (owned_) return true;
  const auto deadline = Clock::now() + limit;
  // flock has no time limit of its own: try, and try again in short steps.
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return owned_ = true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    // A limit under 20 ms shortens the step, so a 5 ms limit does not sleep for 20.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(20), limit));
  }
}

void UpdateMutex::release() {
  if (!owned_) return;
  ::flock(fd_, LOCK_UN);
  owned_ = false;
}

// ------------------------------------------------------------------ event

UpdateEvent::UpdateEvent(std::string_view object, unsigned number) : flag_(object_path(object, number, ".set")) {}

// Setting an event twice is harmless, since an existing file is simply opened. The flag stays
// until reset removes it; wait does not consume it.
void UpdateEvent::set() const {
  const int fd = ::open(flag_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(create_failed);
  ::close(fd);
}

void UpdateEvent::reset() const { ::unlink(flag_.c_str()); }

bool UpdateEvent::is_set() const {
  struct stat status {};
  // lstat does not follow links, so a symbolic link or folder of this name does not count as set.
  return ::lstat(flag_.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool UpdateEvent::wait(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without a watch there is nothing to wait on, so the answer is a single look at the flag.
  if (watch < 0) return is_set();
  // Watch first, then look: a flag made in between is still seen.
  if (::inotify_add_watch(watch, flag_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    ::close(watch);
    return is_set();
  }
  bool set_now = is_set();
  while (!set_now) {
    pollfd entry{watch, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      alignas(inotify_event) char buffer[4096];
      // Empties the queue, since unread events would make the next poll return at once. The
      // contents don't matter: other objects share the folder, so only the flag file decides. The
      // non-blocking descriptor ends this loop.
      while (::read(watch, buffer, sizeof buffer) > 0) {
      }
    }
    set_now = is_set();
    if (Clock::now() >= deadline) break;
  }
  ::close(watch);
  return set_now;
}

// ------------------------------------------------------------------ times

std::int64_t read_update_time(std::string_view name) {
  try {
    const auto text = read_user_value(updates_key, name);
    if (!text) return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Text such as "12x", an overflowing number or a non-positive value counts as no stamp, which
    // makes a check due.
    if (error != std::errc() || end != text->data() + text->size() || value <= 0) return 0;
    return value;
  } catch (const std::exception&) {
    return 0;
  }
}

void save_update_time(std::string_view name, std::int64_t value) {
  write_user_value(updates_key, name, std::to_string(value));
}

void save_update_attempt() {
  try {
    save_update_time("Attempted", unix_now());
  } catch (const std::exception&) {
    throw std::runtime_error("Could not save update attempt time.");
  }
}

std::int64_t next_check_delay(std::int64_t checked, std::int64_t attempted, std::int64_t now) {
  // Once an hour after any attempt, once a day after a finished check; a
  // stamp in the future (the clock went back) waits a whole period from now.
  const auto part = [now](std::int64_t stamp, std::int64_t period) -> std::int64_t {
    if (stamp <= 0) return 0;
    if (stamp > now) return period;
    return std::max<std::int64_t>(stamp + period - now, 0);
  };
  // Both periods must have passed. Attempted 600 s ago gives 3000 and checked 7200 s ago gives
  // 79200, so the wait is 79200 s.
  return std::max(part(attempted, 3600), part(checked, 86400));
}

std::int64_t update_check_delay() {
  return next_check_delay(read_update_time("Checked"), read_update_time("Attempted"), unix_now());
}

// Tests the longest period first, and a longer one also renews the shorter ones. With month
// stamped 10 days ago and week 8 days ago, the label is "week": day and week move to now, month
// stays. Changes the caller's history in place but does not save it.
Heartbeat next_heartbeat(UpdateHistory& history, std::int64_t now) {
  const auto recent = [now](std::int64_t stamp, std::int64_t limit) { return stamp != 0 && now - stamp < limit; };
  std::string label;
  if (!recent(history.month, 2592000)) {
    label = "month";
    history.day = history.week = history.month = now;
  } else if (!recent(history.week, 604800)) {
    label = "week";
    history.day = history.week = now;
  } else if (!recent(history.day, 86400)) {
    label = "day";
    history.day = now;
  } else {
    label = "extra";
  }
  history.checked = now;
  return Heartbeat{label, now, history};
}

std::string appcast_query(std::string_view base, std::string_view app_version, std::string_view os_version,
                          std::string_view language, std::string_view arch, bool user_initiated,
                          std::string_view heartbeat) {
  std::string out(base);
  out.append("?osVersion=");
  append_encoded(out, os_version);
  out.append("&language=");
  append_encoded(out, language);
  out.append("&arch=");
  append_encoded(out, arch);
  out.append("&updateTrigger=").append(user_initiated ? "userInitiated" : "scheduled");
  out.append("&heartbeat=").append(heartbeat);
  out.append("&appVersion=");
  append_encoded(out, app_version);
  return out;
}

}  // namespace tc
