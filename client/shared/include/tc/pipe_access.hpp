// Which named pipes on this PC may be reached, and reaching them.
//
// A named pipe "\\.\pipe\<name>" of this PC is the Unix socket <name> in the
// user's private pipe folder (runtime folder, "pipes"). A pipe is reached only
// when it is listed in the user's allowlist that nobody else can have written,
// and only when the process serving it is the account its name claims (an
// owner suffix ".s-<sid>") or, without a suffix, the user's own process
// without privileges beyond the user's. Users read as "S-1-22-1-<uid>";
// root also answers to the system account texts S-1-5-18 and S-1-5-32-544.
//
// Plain functions: caller-provided buffers, and an error buffer of
// pipe_error_capacity bytes (or null) that receives one sentence on failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "tc/pipe_names.hpp"
#include "tc/platform/tasks.hpp"

namespace tc {

inline constexpr char pipe_not_allowed_message[] = "This named pipe is not in the HTTP allowlist.";

// Formats into the error buffer (when given); always returns false.
bool set_error(char* error, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The process user's SID text.
bool current_user_sid(char out[pipe_sid_capacity], char* error) noexcept;

// The folder that holds the pipe sockets. Throws "Could not prepare the runtime folder" (system error form).
std::filesystem::path pipe_directory();

// The user's own allowlist: "TovelSSH/http-pipe.allow" in the local data
// folder (the parent of the settings folder). "Could not locate your home
// folder. Set HOME (or XDG_DATA_HOME) to an absolute path."
bool user_pipe_allowlist_path(std::string& out, char* error) noexcept;

// The descriptor's object is owned by the user or root, writable by nobody
// else and no link.
bool verify_trusted_file(int fd, char* error) noexcept;

// The whole file (at most `limit` bytes; exactly `limit` passes) with a NUL
// appended, or null with the first message (too large, or the size cannot be
// read) or the second (unreadable).
std::unique_ptr<char[]> read_limited_file(int fd, std::size_t limit, std::size_t* size, const char* too_large,
                                          const char* unreadable, char* error) noexcept;

// True when the allowlist could be read; `listed` says whether it names the
// pipe. A missing file or folder is an empty list.
bool allowlist_contains_pipe(const char* pipe, const char* allowlist_path, bool* listed, char* error) noexcept;
// True only when the list could be read and names the pipe.
bool pipe_is_allowlisted(const char* pipe, const char* allowlist_path, char* error) noexcept;

// For a pipe with an owner suffix: the connected server runs as that account.
bool verify_pipe_identity(int socket, const char* pipe, char* error) noexcept;
// The account that must serve the pipe (the suffix, else the user) and how it
// relates to the user. Does not open the pipe.
bool classify_pipe_owner(const char* pipe, char owner[pipe_sid_capacity], bool* owned_by_user, bool* owned_by_admin,
                         char* error) noexcept;
// The connected server runs as the user and holds no capability the caller lacks.
bool verify_pipe_server_account(int socket, char* error) noexcept;

// Connects to an allowlisted pipe: waits for a busy pipe, starts the
// registered activation task of an absent one, and checks who serves it.
// Returns a connected, close-on-exec socket or -1. When the time runs out,
// `missing` tells whether the pipe was absent rather than busy.
int connect_allowed_pipe(const char* pipe, const char* allowlist_path, char* error, bool* missing = nullptr) noexcept;

// Reads activations.tsv; true when the whole text is valid. `task_path` is
// the task of the pipe's row, or empty when it has none.
bool find_activation_task(const char* text, std::size_t size, const char* canonical_pipe, std::string& task_path,
                          char* error) noexcept;
// Runs the registered task unless it is running; `started` is set only when
// this call started it.
bool start_activation_task(const std::string& task_path, bool* started, char* error) noexcept;
// The task runs at least privilege, interactively, as the current user.
bool check_activation_principal(const platform::TaskDefinition& task, char* error) noexcept;
// Byte order of two pipe-name texts (a sort comparator over const char*).
int compare_pipe_names(const void* a, const void* b) noexcept;

// The task store activation reads: "tasks" in the activation registrations folder.
std::filesystem::path activation_task_store();
// The activation registrations folder: "org.tovelssh" in the local data folder.
std::filesystem::path activation_directory();

}  // namespace tc
