// Reading and watching this PC's endpoint registrations.
#include "tc/this_pc_endpoints.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tc/endpoints_text.hpp"
#include "tc/pipe_access.hpp"
#include "tc/settings.hpp"
#include "tc/unique_fd.hpp"
#include "tovelssh/endpoint_records.h"

namespace tc {
namespace {

// Counted over the system and the user folder together, not for each.
constexpr std::size_t files_limit = 64;
constexpr std::size_t file_limit = TOVELSSH_ENDPOINT_FILE_MAX;
constexpr std::size_t snapshot_limit = TOVELSSH_ENDPOINT_SNAPSHOT_MAX;
constexpr std::size_t watch_limit = 63;
constexpr char invalid_object[] = "Invalid endpoint registration object.";

bool is_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Registration file names: a letter or digit first, then letters, digits,
// "-", "." and "_"; temporary files ("*.tmp") are not read yet.
bool is_registration_name(const std::string& name) {
  if (name.empty() || !is_alphanumeric(name[0])) return false;
  for (const char c : name)
    if (!is_alphanumeric(c) && c != '-' && c != '.' && c != '_') return false;
  // The size test comes first because size() - 4 would wrap around for shorter names.
  return !(name.size() > 3 && name.compare(name.size() - 4, 4, ".tmp") == 0);
}

// Appends one pair per registration file to the snapshot: the owner, a zero byte, the file's text,
// a zero byte. The first bad file fails the whole read. Files are opened relative to the folder's
// checked descriptor, so swapping the folder's path meanwhile cannot lead to another folder.
bool read_folder(const std::filesystem::path& folder, bool system_scope, const std::string& owner,
                 std::string& snapshot, std::size_t& count, char* error) {
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    // A folder that does not exist simply has no registrations; that is a success.
    if (errno == ENOENT) return true;
    return set_error(error, "%s",
                     errno == ELOOP || errno == ENOTDIR ? invalid_object : "Could not open endpoint registrations.");
  }
  if (!check_endpoint_object(directory.get(), system_scope, true, error)) return false;
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and the
  // original stays usable for openat.
  const int listing_fd = ::dup(directory.get());
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (!listing) {
    if (listing_fd >= 0) ::close(listing_fd);
    return set_error(error, "Could not list endpoint registrations.");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> close_listing(listing, ::closedir);
  // One byte more than allowed: a file of exactly file_limit bytes still leaves room for the read
  // that returns 0, while one that grew after fstat fills the buffer and is refused.
  std::vector<char> content(file_limit + 1);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !is_registration_name(name)) continue;
    // O_NONBLOCK keeps a FIFO with a registration's name from blocking the open; the check below
    // then refuses it as not a regular file.
    UniqueFd file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return set_error(error, invalid_object);
    }
    if (!check_endpoint_object(file.get(), system_scope, false, error)) return false;
    struct stat info {};
    // The count goes up last, after the size tests, and skipped names never reach it. File 64
    // passes (64 >= 65 is false), file 65 fails.
    if (::fstat(file.get(), &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > file_limit ||
        ++count >= files_limit + 1)
      return set_error(error, "Endpoint registration limit exceeded.");
    std::size_t length = 0;
    for (;;) {
      const ssize_t got = ::read(file.get(), content.data() + length, content.size() - length);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return set_error(error, "Could not read endpoint registration.");
      if (got == 0) break;
      length += static_cast<std::size_t>(got);
      if (length == content.size()) return set_error(error, "Could not read endpoint registration.");
    }
    // Zero bytes separate the fields of the snapshot, so one inside a file would shift all fields
    // after it.
    if (std::memchr(content.data(), '\0', length) != nullptr) return set_error(error, "Invalid endpoint registration.");
    // The 2 stands for the two zero bytes: owner "root" with a text of 100 bytes adds 4 + 100 + 2
    // = 106.
    if (snapshot.size() + owner.size() + length + 2 > snapshot_limit)
      return set_error(error, "Endpoint snapshot limit exceeded.");
    snapshot.append(owner);
    snapshot.push_back('\0');
    snapshot.append(content.data(), length);
    snapshot.push_back('\0');
  }
  return true;
}

bool login_name(std::string& out, char* error) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return set_error(error, "Could not resolve endpoint account.");
  // pw_name points into the local buffer, so it is copied out before that goes.
  out = found->pw_name;
  return true;
}

void signal_event(int fd) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

EndpointFolders endpoint_registration_folders() {
  try {
    std::string allowlist;
    // Without an allowlist path the field stays empty, and open_watch then leaves that watch out.
    if (!user_pipe_allowlist_path(allowlist, nullptr)) allowlist.clear();
    return {"/etc/tovelssh/endpoints.d", app_data_directory().parent_path() / "TovelSSH" / "endpoints.d", allowlist};
  } catch (const std::exception&) {
    throw std::runtime_error("Could not locate endpoint registrations.");
  }
}

// Looks at the open descriptor, not at a path, so what was checked is what is read afterwards. In
// system scope only root may own the object; in user scope root or the current user may. Mode 0644
// passes, 0664 does not.
bool check_endpoint_object(int fd, bool system_scope, bool directory, char* error) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return set_error(error, "Could not verify endpoint permissions.");
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return set_error(error, invalid_object);
  const bool trusted_owner = info.st_uid == 0 || (!system_scope && info.st_uid == ::getuid());
  if (!trusted_owner) return set_error(error, "Unsafe endpoint registration owner.");
  // Only the owner may write: a group or everyone with write access could
  // change what the browser offers.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return set_error(error, "Unsafe endpoint permissions.");
  return true;
}

// All or nothing: the snapshot is emptied first and filled only once both folders were read and
// the parser accepted the whole. System entries come before the user's.
bool read_endpoint_snapshot(const EndpointFolders& folders, std::string& snapshot, char* error) {
  snapshot.clear();
  std::string user;
  if (!login_name(user, error)) return false;
  std::size_t count = 0;
  std::string read;
  if (!read_folder(folders.system, true, "root", read, count, error) ||
      !read_folder(folders.user, false, user, read, count, error))
    return false;
  TovelSSHEndpointRecord* records = nullptr;
  std::size_t records_count = 0;
  // Parsed here only to validate; the records are freed either way, and callers that need them
  // parse the snapshot again.
  const bool valid = tovelsshpriv_endpoint_names_parse(reinterpret_cast<const std::uint8_t*>(read.data()), read.size(),
                                                       &records, &records_count);
  std::free(records);
  if (!valid) return set_error(error, "Invalid endpoint registrations.");
  snapshot = std::move(read);
  return true;
}

// The constructor fills this before the thread starts; from then on the watches belong to the
// thread, and the destructor touches only cancel and the thread handle.
struct EndpointRegistrationWatch::State {
  EndpointFolders folders;
  Callback on_change;
  UniqueFd cancel;
  UniqueFd notify;
  // What an event on a watch means: "" a registration folder itself, else
  // the one entry of an ancestor that leads towards a folder.
  std::multimap<int, std::string> watched;
  std::thread thread;

  // Starts over with a new inotify instance and an empty map. It runs again after each relevant
  // event, since folders on the way may have appeared or gone.
  bool open_watch(char* error) {
    notify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    watched.clear();
    if (!notify) return set_error(error, "Could not watch endpoint registration directories.");
    constexpr std::uint32_t folder_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                            IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    constexpr std::uint32_t ancestor_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
    for (const std::filesystem::path* folder : {&folders.user, &folders.system}) {
      if (folder->empty() || !folder->is_absolute())
        return set_error(error, "Could not locate endpoint registration directory.");
      std::filesystem::path path = *folder;
      std::uint32_t events = folder_events;
      std::string child;
      // Climbs from the folder towards the root, which is not watched itself. For
      // /etc/tovelssh/endpoints.d this watches that folder with "", /etc/tovelssh with
      // "endpoints.d" and /etc with "tovelssh".
      while (path.has_relative_path() && watched.size() < watch_limit) {
        const int handle = ::inotify_add_watch(notify.get(), path.c_str(), events | IN_ONLYDIR | IN_DONT_FOLLOW);
        // A folder that is missing gets no watch; its nearest existing ancestor reports when the
        // next part of the path is created.
        if (handle >= 0) watched.emplace(handle, child);
        child = path.filename().string();
        path = path.parent_path();
        events = ancestor_events;
      }
    }
    // read_endpoint_snapshot does not read the allowlist, yet a change to it also leads to a new
    // publish.
    if (!folders.allowlist.empty() && folders.allowlist.has_parent_path() && watched.size() < watch_limit) {
      // Added to whatever the folder is watched for already (it is also an ancestor).
      constexpr std::uint32_t file_events =
          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_MASK_ADD;
      const int handle = ::inotify_add_watch(notify.get(), folders.allowlist.parent_path().c_str(),
                                             file_events | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (handle >= 0) watched.emplace(handle, folders.allowlist.filename().string());
    }
    if (watched.empty()) return set_error(error, "Could not watch endpoint registration directories.");
    return true;
  }

  // Reads pending events; true when one of them may change the snapshot.
  bool relevant_events() {
    alignas(inotify_event) char buffer[16384];
    bool relevant = false;
    for (;;) {
      // The descriptor does not block, so this reads until nothing is pending and many changes
      // lead to one publish.
      const ssize_t got = ::read(notify.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        // One directory has one watch number even when it leads to several folders, so all its
        // entries are compared. With "tovelssh" noted for /etc, creating /etc/tovelssh counts and
        // changing /etc/hosts does not.
        const auto [first, last] = watched.equal_range(event->wd);
        for (auto it = first; it != last; ++it)
          if (it->second.empty() || it->second == name) relevant = true;
        // An overflow event carries watch number -1 and matches no entry, but events were lost, so
        // anything may have changed.
        if (event->mask & IN_Q_OVERFLOW) relevant = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return relevant;
  }

  // Runs on the watch thread. When reading or parsing fails the callback still comes, with an
  // empty text, so registrations that are no longer valid do not stay on offer.
  void publish() {
    std::string snapshot;
    char error[pipe_error_capacity] = {};
    std::string text;
    if (read_endpoint_snapshot(folders, snapshot, error)) {
      TovelSSHEndpointRecord* records = nullptr;
      std::size_t count = 0;
      if (tovelsshpriv_endpoint_names_parse(reinterpret_cast<const std::uint8_t*>(snapshot.data()), snapshot.size(),
                                            &records, &count))
        text = encode_endpoints(records, count);
      std::free(records);
    }
    on_change(text);
  }

  void run() {
    try {
      // The constructor opened the watches before this first read, so a change made in between is
      // already queued and brings another publish.
      publish();
      for (;;) {
        pollfd watch[2] = {{cancel.get(), POLLIN, 0}, {notify.get(), POLLIN, 0}};
        if (::poll(watch, 2, -1) < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error("Endpoint registration watch failed.");
        }
        if (watch[0].revents != 0) return;
        if (!relevant_events()) continue;
        char error[pipe_error_capacity] = {};
        // The new watches must stand before the folders are read again: a change after that wakes
        // the next round, and one before it is in what publish reads.
        if (!open_watch(error)) throw std::runtime_error(error);
        publish();
      }
    } catch (const std::exception&) {
      // The zero timeout only looks whether the end was asked for. If not, the watch has failed:
      // an empty text is the last thing reported, and the thread ends.
      pollfd stop{cancel.get(), POLLIN, 0};
      if (::poll(&stop, 1, 0) > 0) return;
      try {
        on_change(std::string());
      } catch (...) {
      }
    }
  }
};

EndpointRegistrationWatch::EndpointRegistrationWatch(Callback on_change)
    : EndpointRegistrationWatch(std::move(on_change), endpoint_registration_folders()) {}

// Throws when not one watch could be set. The first callback comes from the new thread and may
// arrive before this constructor returns.
EndpointRegistrationWatch::EndpointRegistrationWatch(Callback on_change, EndpointFolders folders)
    : state_(std::make_unique<State>()) {
  state_->folders = std::move(folders);
  state_->on_change = std::move(on_change);
  state_->cancel.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state_->cancel) throw std::runtime_error("Could not create endpoint watch cancellation event.");
  char error[pipe_error_capacity] = {};
  if (!state_->open_watch(error)) throw std::runtime_error(error);
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

// Waits for a callback in progress, and none comes after it. It must not run inside on_change,
// where the thread would be joining itself.
EndpointRegistrationWatch::~EndpointRegistrationWatch() {
  signal_event(state_->cancel.get());
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tc
