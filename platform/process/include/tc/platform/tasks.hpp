// A per-user task store: registered tasks that start a program detached on
// request, the way a system task scheduler would. One small file per task in
// the store's folder, plus a lock file that a running task holds (its state).
//
// Task file (UTF-8, one "key value" line each; argument repeats in order):
//   path \Folder\Task
//   user S-1-22-1-1000            (a security identifier text or an account name)
//   run-level least               (least or highest)
//   logon-type interactive
//   program /absolute/path
//   argument ...
//   directory /absolute/path      (optional; the user's home otherwise)
//
// The store trusts a folder or file only when it is owned by the user or by
// root, writable by nobody else and no symbolic link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tc::platform {

struct TaskDefinition {
  std::string path;
  std::string user;
  std::string run_level;
  std::string logon_type;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path directory;
};

enum class TaskState { ready, running };

// Owned by the user or root, not writable by group or others, and (for a
// descriptor opened without following links) not a link. Returns 0 or the
// reason as an errno value (EPERM untrusted owner or writers, ELOOP a link).
int check_trusted_descriptor(int fd) noexcept;

class TaskStore {
 public:
  explicit TaskStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Writes the task file (0600) atomically, creating the folder (0700).
  // Throws std::system_error; EINVAL for a definition that cannot be stored.
  void register_task(const TaskDefinition& task) const;
  // Removes the task; nothing when it is not registered.
  void delete_task(const std::string& path) const;
  // The registered task, nothing when there is none. Throws std::system_error
  // for an untrusted or unreadable store or task file.
  std::optional<TaskDefinition> find(const std::string& path) const;
  TaskState state(const std::string& path) const;
  // Starts the task's program detached (own session, outlives the caller),
  // with the given environment. Returns false when the task already runs.
  // Throws std::system_error.
  bool run(const TaskDefinition& task, const std::vector<std::string>& environment) const;

 private:
  std::filesystem::path task_file(const std::string& path) const;
  std::filesystem::path lock_file(const std::string& path) const;

  std::filesystem::path folder_;
};

}  // namespace tc::platform
