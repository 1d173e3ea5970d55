#pragma once
// What the broker and the updater share about software updates: the objects
// through which they coordinate, the times of past checks, the rule that says
// when the next scheduled check is due, the heartbeat class of a check, and
// the query added to the update feed's address.
//
// The coordination objects are files in the user's private runtime folder
// ("updates", 0700, never shown to sandboxed programs): a mutex is a lock
// file held with flock (a holder that dies releases it), an event is a flag
// file whose presence means "set".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tc {

// "TovelCove.Update." + the user's id + "." + object, and "." + number when
// the number is not 0.
std::string update_object_name(std::string_view object, unsigned number = 0);

// The folder of the coordination objects. Throws the runtime folder's error.
std::filesystem::path update_objects_directory();

// A mutex shared by every program of the user. Not owned when opened.
class UpdateMutex {
 public:
  // Throws "Could not create update coordination object.".
  explicit UpdateMutex(std::string_view object, unsigned number = 0);
  UpdateMutex(UpdateMutex&& other) noexcept;
  UpdateMutex& operator=(UpdateMutex&&) = delete;
  UpdateMutex(const UpdateMutex&) = delete;
  ~UpdateMutex();

  // Waits up to `limit` for the mutex; true when this object now owns it.
  bool acquire(std::chrono::milliseconds limit);
  void release();
  bool owned() const { return owned_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// A manual-reset event shared by every program of the user: set until reset.
class UpdateEvent {
 public:
  // Throws "Could not create update coordination object.".
  explicit UpdateEvent(std::string_view object, unsigned number = 0);

  // Throws "Could not create update coordination object." when the flag
  // cannot be written.
  void set() const;
  void reset() const;
  bool is_set() const;
  // Waits up to `limit` for the event to be set; true when it is.
  bool wait(std::chrono::milliseconds limit) const;
  const std::filesystem::path& path() const { return flag_; }

 private:
  std::filesystem::path flag_;
};

// The stamps of past checks, in Unix seconds; 0 means never.
// Values "Attempted", "Checked", "Day", "Week" and "Month" of key "Updates".
std::int64_t read_update_time(std::string_view name);
// Throws "Could not save update attempt time.".
void save_update_attempt();
void save_update_time(std::string_view name, std::int64_t value);

// Seconds until a scheduled check may run; 0 when it may run now.
std::int64_t next_check_delay(std::int64_t checked, std::int64_t attempted, std::int64_t now);
std::int64_t update_check_delay();

struct UpdateHistory {
  std::int64_t day = 0;
  std::int64_t week = 0;
  std::int64_t month = 0;
  std::int64_t checked = 0;
};

struct Heartbeat {
  std::string label;  // "month", "week", "day" or "extra"
  std::int64_t now = 0;
  UpdateHistory history;
};

Heartbeat next_heartbeat(UpdateHistory& history, std::int64_t now);

std::string appcast_query(std::string_view base, std::string_view app_version, std::string_view os_version,
                          std::string_view language, std::string_view arch, bool user_initiated,
                          std::string_view heartbeat);

}  // namespace tc
