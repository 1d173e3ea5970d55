// A child that confines itself later: the plan its entry program leaves it
// in the environment, and confine_self, which applies that plan.
//
// The plan is made where the sandbox starts, from the same rules as the
// child's view and for the kernel as the entry program finds it, so that the
// child applies exactly what it would have got at once. One line per entry:
//   kind=app_container|restricted
//   landlock=<ABI, 0 for none>
//   filter=[no-inet] [no-namespaces] [no-unix] [no-bind]
//   rule=r|d|w <path>       (any number; "%", line feeds and other control
//                            bytes of the path written as %XX)
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sandbox_rules.hpp"
#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc::platform {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

bool needs_escape(unsigned char c) { return c == '%' || c < 0x20 || c == 0x7F; }

std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_escape(byte)) {
      out += '%';
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False for a bad escape or a byte that should have been escaped.
bool unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != '%') {
      if (needs_escape(byte)) return false;
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

}  // namespace

namespace detail {

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) != 0) continue;
    const char* start = line.c_str() + 8;
    char* end = nullptr;
    errno = 0;
    const long count = std::strtol(start, &end, 10);
    return errno == 0 && end != start && count > 0 && count < 1 << 20 ? static_cast<int>(count) : -1;
  }
  return -1;
}

std::string encode_plan(const ConfinementPlan& plan) {
  std::string text = "kind=";
  text += plan.kind == Confinement::restricted ? "restricted" : "app_container";
  text += "\nlandlock=" + std::to_string(plan.landlock_abi) + "\nfilter=";
  std::string words;
  for (const auto& [on, word] : {std::pair{plan.filter.no_inet, "no-inet"},
                                 std::pair{plan.filter.no_namespaces, "no-namespaces"},
                                 std::pair{plan.filter.no_unix_sockets, "no-unix"},
                                 std::pair{plan.filter.no_bind, "no-bind"},
                                 std::pair{plan.filter.no_sysv_ipc, "no-sysv-ipc"}}) {
    if (!on) continue;
    if (!words.empty()) words += ' ';
    words += word;
  }
  text += words + "\n";
  for (const FileRule& rule : plan.rules)
    text += std::string("rule=") + access_tag(rule.access) + " " + escape(rule.path.string()) + "\n";
  return text;
}

bool decode_plan(std::string_view text, ConfinementPlan& plan) {
  plan = ConfinementPlan{};
  bool kind = false, landlock = false, filter = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line ends with a line feed
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (key == "kind" && !kind) {
      if (value == "restricted") {
        plan.kind = Confinement::restricted;
      } else if (value == "app_container") {
        plan.kind = Confinement::app_container;
      } else {
        return false;
      }
      kind = true;
    } else if (key == "landlock" && !landlock) {
      if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
      plan.landlock_abi = std::stoi(std::string(value));
      landlock = true;
    } else if (key == "filter" && !filter) {
      while (!value.empty()) {
        const std::size_t space = value.find(' ');
        const std::string_view word = value.substr(0, space);
        value.remove_prefix(space == std::string_view::npos ? value.size() : space + 1);
        if (word == "no-inet") {
          plan.filter.no_inet = true;
        } else if (word == "no-namespaces") {
          plan.filter.no_namespaces = true;
        } else if (word == "no-unix") {
          plan.filter.no_unix_sockets = true;
        } else if (word == "no-bind") {
          plan.filter.no_bind = true;
        } else if (word == "no-sysv-ipc") {
          plan.filter.no_sysv_ipc = true;
        } else {
          return false;
        }
      }
      filter = true;
    } else if (key == "rule") {
      if (value.size() < 3 || value[1] != ' ') return false;
      FileRule rule;
      if (!access_from_tag(value.substr(0, 1), rule.access)) return false;
      std::string path;
      if (!unescape(value.substr(2), path) || path.empty() || path[0] != '/') return false;
      rule.path = path;
      plan.rules.push_back(std::move(rule));
    } else {
      return false;
    }
  }
  return kind && landlock && filter;
}

}  // namespace detail

void confine_self() {
  const char* text = std::getenv(detail::confinement_plan_variable);
  if (!text) return;
  detail::ConfinementPlan plan;
  if (!detail::decode_plan(text, plan)) throw SpawnError(SpawnStage::confine, EINVAL);
  // Landlock and the filter would bind this thread alone; the others would
  // stay free. With one thread none can start meanwhile.
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's own background thread is not the program's: told
  // that a sandbox begins, its runtime stops it.
  __sanitizer_sandbox_on_notify(nullptr);
#endif
  const int threads = detail::thread_count();
  if (threads < 0) throw SpawnError(SpawnStage::confine, EIO);
  if (threads != 1) throw SpawnError(SpawnStage::confine, EBUSY);
  UniqueFd ruleset(detail::create_ruleset(plan.rules, plan.landlock_abi));
  const auto filter = detail::build_filter(plan.kind, plan.filter);
  if (!detail::drop_capabilities(false)) throw SpawnError(SpawnStage::confine, errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw SpawnError(SpawnStage::confine, errno);
  if (ruleset.get() >= 0 && detail::restrict_self(ruleset.get()) != 0) throw SpawnError(SpawnStage::confine, errno);
  if (detail::install_filter(filter, false) < 0) throw SpawnError(SpawnStage::confine, errno);
  // Applied once; what this process starts from now on is confined already.
  ::unsetenv(detail::confinement_plan_variable);
}

}  // namespace tc::platform
