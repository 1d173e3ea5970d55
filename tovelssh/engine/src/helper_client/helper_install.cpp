// Installation of the remote helper: two state machines (the user's
// installation and the sudo one) advanced by one pump on the pool's control
// queue, the probes and commands they run through the pool's command runner,
// the packaged helper they share, and the removal of what they installed.
#include "helper_install.h"

#include "crypto/crypto_util.h"
#include "helper_commands.h"
#include "packaged_binary.h"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The two values index machines, paths and path_lengths alike, and fail_in_state loops from kUser
// to kSudo, so they must stay 0 and 1.
constexpr int kUser = 0;
constexpr int kSudo = 1;
// 60 seconds, given to the two install commands, which carry the whole package as input. The
// probes, the password check and the removals pass 0 in its place.
constexpr uint64_t kInstallLimitMs = 60000;

constexpr char kClosing[] = "The SSH connection is closing.";

TovelSSHHelperInstall &install_of(TovelSSHSessionPool *pool) { return pool->services.helper_install; }

bool close_requested(const TovelSSHSessionPool *pool) { return pool->close_requested || pool->close_begun; }

bool still_open(TovelSSHSessionPool *pool) { return tovelsshpriv_session_pool_if_open(pool) != nullptr; }

TovelSSHError engine_error(int32_t code, const char *message) {
    TovelSSHError error{};
    tovelsshpriv_error_engine(&error, code, message, std::strlen(message), 0);
    return error;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text without white space at either end.
void trim(const char *&text, size_t &length) {
    // Testing the length first keeps an empty or all-blank text from being read past its end. "\n
    // ab \n" goes from 6 bytes to the 2 of "ab"; a text of blanks ends with length 0.
    while (length && is_space(*text)) {
        ++text;
        --length;
    }
    while (length && is_space(text[length - 1]))
        --length;
}

// The command's standard error, else its standard output, in place of the
// message, when either says anything.
void use_command_output(TovelSSHError &error, const TovelSSHCommandResult *result) {
    if (!result)
        return;
    const char *text = reinterpret_cast<const char *>(result->error_output);
    size_t length = result->error_output_length;
    trim(text, length);
    // Standard error that holds nothing but white space counts as silent: with "\n" there and
    // "disk full\n" on standard output, the message becomes "disk full". If both are blank, the
    // caller's own message stays.
    if (!length) {
        text = reinterpret_cast<const char *>(result->output);
        length = result->output_length;
        trim(text, length);
    }
    if (length) {
        // The message now points into the result's buffer and is not a copy, so the error has to
        // be used up before the result goes away. The callers do so by finishing the machine
        // within the same completion.
        error.message = text;
        error.message_length = length;
    }
}

// The password itself is borrowed from whoever asked for the installation, so just the pointer is
// dropped; the input line built from it is owned here and is wiped before it is freed.
void forget_password(TovelSSHHelperInstall &s) {
    s.password = nullptr;
    s.password_length = 0;
    s.use_password = false;
    tovelsshpriv_wipe_free(s.input, s.input_length);
    s.input = nullptr;
    s.input_length = 0;
}

// Sets the machine idle and tells every waiter, oldest first.
void finish_machine(TovelSSHSessionPool *pool, int machine, const TovelSSHError *error) {
    TovelSSHHelperInstall &s = install_of(pool);
    TovelSSHInstallWaiter *waiter = s.machines[machine].first;
    // The list is detached and the machine reset before any callback runs, so a callback that asks
    // for the installation again starts a new run on an empty list instead of joining the one
    // being told.
    s.machines[machine] = TovelSSHInstallMachine{};
    if (machine == kSudo)
        forget_password(s);
    const TovelSSHError success{};
    while (waiter) {
        TovelSSHInstallWaiter *next = waiter->next; // the callback may free the waiter
        // Waiters receive a non-null error in either case; success is an error whose domain is
        // NONE.
        waiter->callback(waiter->user, error ? error : &success);
        waiter = next;
    }
}

// The platform probe and the package request serve both machines at once, so their failure ends
// each machine waiting in that state. A machine in another state is not touched.
void fail_in_state(TovelSSHSessionPool *pool, int32_t state, const TovelSSHError &error) {
    for (int machine = kUser; machine <= kSudo; ++machine)
        if (install_of(pool).machines[machine].state == state)
            finish_machine(pool, machine, &error);
}

// One command of the installation, as the command runner borrows it.
struct InstallCommand {
    // Ownership is split: the two release callbacks free the text, secret and package reference,
    // and the completion deletes the object itself. The runner therefore has to be done with both
    // releases before it calls the completion.
    TovelSSHSessionPool *pool = nullptr;
    int machine = kUser;
    bool posix_probe = false;
    char *text = nullptr;      // owned command text (static texts are not)
    uint8_t *secret = nullptr; // owned input holding a password
    size_t secret_length = 0;
    TovelSSHPackagedBinary *binary = nullptr;
    // Set for removal commands alone, where remove_done uses it to find the count they share.
    struct RemoveCounter *counter = nullptr;
};

struct RemoveCounter {
    // Removal commands still under way, plus one held by tovelsshpriv_helper_remove_installed
    // while it is queueing them.
    int64_t count;
    TovelSSHFunction done;
    void *user;
};

void release_text(void *user) {
    auto *command = static_cast<InstallCommand *>(user);
    std::free(command->text);
    // For the static probe texts the field is null and the free does nothing, which lets every
    // command use the same release function.
    command->text = nullptr;
}

void release_input(void *user) {
    auto *command = static_cast<InstallCommand *>(user);
    // The secret is set by check_password alone. The sudo install command borrows its password
    // line from the pool's install state instead, and forget_password wipes that one when the
    // machine finishes.
    tovelsshpriv_wipe_free(command->secret, command->secret_length);
    command->secret = nullptr;
    command->secret_length = 0;
    tovelsshpriv_packaged_binary_release(command->binary);
    command->binary = nullptr;
}

// The one way to the pool's command runner. input1 is the part that must reach the command first
// and input2 what follows it, as with a password line and then the package. The command object is
// handed over here and must not be used by the caller afterwards.
void run(InstallCommand *command, const char *text, size_t length, const uint8_t *input1, size_t length1,
         const uint8_t *input2, size_t length2, uint64_t limit_ms, bool while_closing,
         TovelSSHCommandCompletion completion) {
    TovelSSHCommandRequest request{};
    request.command = text;
    request.command_length = length;
    request.allowed_while_closing = while_closing;
    request.time_limit_ms = limit_ms;
    request.command_release = release_text;
    request.command_release_user = command;
    request.input1 = input1;
    request.input1_length = length1;
    request.input2 = input2;
    request.input2_length = length2;
    request.input_release = release_input;
    request.input_release_user = command;
    tovelsshpriv_session_pool_run_command(command->pool, &request, completion, command);
}

InstallCommand *new_command(TovelSSHSessionPool *pool, int machine) {
    auto *command = new (std::nothrow) InstallCommand;
    if (command) {
        command->pool = pool;
        command->machine = machine;
    }
    return command;
}

bool succeeded(const TovelSSHCommandResult *result, const TovelSSHError *error) {
    // A missing result counts as failure even without an error, so a command has succeeded only
    // when it is known to have exited with status 0.
    return (!error || error->domain == TOVELSSH_ERROR_DOMAIN_NONE) && result && result->exit_status == 0;
}

// Separates a command that could not be run to its end from one that ran and returned a non-zero
// status. The completions pass the first on as it is and give the second a meaning of their own.
bool has_error(const TovelSSHError *error) { return error && error->domain != TOVELSSH_ERROR_DOMAIN_NONE; }

void password_checked(void *user, const TovelSSHCommandResult *result, const TovelSSHError *error) {
    auto *command = static_cast<InstallCommand *>(user);
    TovelSSHSessionPool *pool = command->pool;
    delete command;
    TovelSSHHelperInstall &s = install_of(pool);
    // Any other state means the machine was finished while the command ran, for example by a
    // close; the answer is then dropped and just the pump runs.
    if (s.machines[kSudo].state == TOVELSSH_INSTALL_SUDO_CHECKING) {
        if (has_error(error)) {
            finish_machine(pool, kSudo, error);
        } else if (succeeded(result, error)) {
            s.use_password = true;
            // No install starts here. The new state is picked up by the pump at the end, which
            // probes the platform or, if it is already known, goes on to the package.
            s.machines[kSudo].state = TOVELSSH_INSTALL_PLATFORM;
        } else {
            // sudo's own words (a wrong password, or no sudo rights at all)
            // go along as the detail.
            TovelSSHError refused = engine_error(TOVELSSH_ENGINE_SUDO_PASSWORD, TOVELSSH_HELPER_SUDO_PASSWORD_REFUSED);
            if (result) {
                const char *detail = reinterpret_cast<const char *>(result->error_output);
                size_t length = result->error_output_length;
                trim(detail, length);
                refused.detail = length ? detail : "";
                refused.detail_length = length;
            }
            finish_machine(pool, kSudo, &refused);
        }
    }
    tovelsshpriv_helper_install_pump(pool);
}

// Checks the password on its own, with nothing after it on the input.
void check_password(TovelSSHSessionPool *pool) {
    TovelSSHHelperInstall &s = install_of(pool);
    InstallCommand *command = new_command(pool, kSudo);
    // One byte more than the password, for the newline that ends the line: "abc" is sent as 4
    // bytes. An empty password gives a lone newline, and the copy is skipped for it.
    uint8_t *line = command ? static_cast<uint8_t *>(std::malloc(s.password_length + 1)) : nullptr;
    if (!line) {
        delete command;
        const TovelSSHError error =
            engine_error(TOVELSSH_ENGINE_HELPER_INSTALL, "Failed to allocate the tovelssh-helper install input.");
        finish_machine(pool, kSudo, &error);
        return;
    }
    if (s.password_length)
        std::memcpy(line, s.password, s.password_length);
    line[s.password_length] = '\n';
    // From here the command owns the line, and release_input wipes and frees it. The machine stays
    // in SUDO_CHECKING, the state password_checked expects.
    command->secret = line;
    command->secret_length = s.password_length + 1;
    run(command, tovelsshpriv_helper_sudo_password_check, std::strlen(tovelsshpriv_helper_sudo_password_check), line,
        s.password_length + 1, nullptr, 0, 0, false, password_checked);
}

// Takes the answer of the probe for sudo without a password. Where sudo needs none, a password
// that was supplied is not used at all; otherwise it is checked by a second command, and without
// one the machine ends with the SUDO_PASSWORD error that tells the caller to ask for it.
void sudo_checked(void *user, const TovelSSHCommandResult *result, const TovelSSHError *error) {
    auto *command = static_cast<InstallCommand *>(user);
    TovelSSHSessionPool *pool = command->pool;
    delete command;
    TovelSSHHelperInstall &s = install_of(pool);
    if (s.machines[kSudo].state == TOVELSSH_INSTALL_SUDO_CHECKING) {
        // A failed connection says nothing about sudo, so it must not be reported as a missing
        // password.
        if (has_error(error)) {
            finish_machine(pool, kSudo, error);
        } else if (succeeded(result, error)) {
            s.use_password = false;
            s.machines[kSudo].state = TOVELSSH_INSTALL_PLATFORM;
        } else if (s.password) {
            check_password(pool);
        } else {
            const TovelSSHError required = engine_error(TOVELSSH_ENGINE_SUDO_PASSWORD,
                                                        "A sudo password is required to start the socket bridge.");
            finish_machine(pool, kSudo, &required);
        }
    }
    tovelsshpriv_helper_install_pump(pool);
}

void run_probe(TovelSSHSessionPool *pool, bool windows);

void probed(void *user, const TovelSSHCommandResult *result, const TovelSSHError *error) {
    auto *command = static_cast<InstallCommand *>(user);
    TovelSSHSessionPool *pool = command->pool;
    const bool posix = command->posix_probe;
    delete command;
    TovelSSHHelperInstall &s = install_of(pool);
    // A Windows server that did not show itself as one fails the POSIX probe.
    if (posix && !has_error(error) && result && result->exit_status != 0 && !close_requested(pool)) {
        run_probe(pool, true);
        return;
    }
    s.probe_running = false;
    TovelSSHError failure{};
    // Tested before the output, so that a pool closed meanwhile reports the closing and not a
    // misleading detection failure.
    if (!still_open(pool)) {
        failure = engine_error(TOVELSSH_ENGINE_CLOSING, kClosing);
    } else if (has_error(error)) {
        failure = *error;
    } else if (result && result->exit_status == 0 && result->output_length != 0) {
        auto *text = static_cast<char *>(std::malloc(result->output_length + 1));
        if (text) {
            std::memcpy(text, result->output, result->output_length);
            text[result->output_length] = '\0';
            std::free(s.platform);
            // The text is kept until the pool's install state is freed, so later installations by
            // either machine skip the probe. Machines waiting in PLATFORM move on when the pump
            // below finds it set.
            s.platform = text;
            s.platform_length = result->output_length;
        } else {
            failure = engine_error(TOVELSSH_ENGINE_HELPER_INSTALL, "Failed to allocate the remote platform string.");
        }
    } else {
        failure = engine_error(TOVELSSH_ENGINE_HELPER_INSTALL, "Failed to detect the remote platform.");
        use_command_output(failure, result);
    }
    if (failure.domain != TOVELSSH_ERROR_DOMAIN_NONE)
        fail_in_state(pool, TOVELSSH_INSTALL_PLATFORM, failure);
    tovelsshpriv_helper_install_pump(pool);
}

void run_probe(TovelSSHSessionPool *pool, bool windows) {
    InstallCommand *command = new_command(pool, kUser);
    if (!command) {
        // Cleared by hand because no command was started and probed will not run; left true, it
        // would keep later installations waiting for a probe that does not exist.
        install_of(pool).probe_running = false;
        const TovelSSHError error =
            engine_error(TOVELSSH_ENGINE_HELPER_INSTALL, "Failed to detect the remote platform.");
        fail_in_state(pool, TOVELSSH_INSTALL_PLATFORM, error);
        tovelsshpriv_helper_install_pump(pool);
        return;
    }
    command->posix_probe = !windows;
    const char *text = windows ? tovelsshpriv_helper_windows_platform_probe : tovelsshpriv_helper_posix_platform_probe;
    run(command, text, std::strlen(text), nullptr, 0, nullptr, 0, 0, false, probed);
}

void binary_arrived(void *user, int32_t result, TovelSSHPackagedBinary *binary, const TovelSSHError *error) {
    auto *pool = static_cast<TovelSSHSessionPool *>(user);
    TovelSSHHelperInstall &s = install_of(pool);
    // Cleared in every outcome, so that a later installation can ask for the package again after a
    // failure.
    s.binary_asked = false;
    // An answer without a binary falls through to the last branch and is reported as the
    // application's failure.
    if (result == TOVELSSH_REQUEST_ANSWERED && binary) {
        tovelsshpriv_packaged_binary_release(s.binary);
        // The reference that came with the answer is kept for both machines. If none of them waits
        // any longer, the pump below releases it.
        s.binary = binary;
    } else if (result == TOVELSSH_REQUEST_WITHDRAWN) {
        tovelsshpriv_packaged_binary_release(binary);
        fail_in_state(pool, TOVELSSH_INSTALL_PACKAGE, engine_error(TOVELSSH_ENGINE_CLOSING, kClosing));
    } else {
        tovelsshpriv_packaged_binary_release(binary);
        TovelSSHError failure = error ? *error : TovelSSHError{};
        if (failure.domain == TOVELSSH_ERROR_DOMAIN_NONE) {
            failure.domain = TOVELSSH_ERROR_DOMAIN_APPLICATION;
            failure.code = 1;
            failure.message = "The application did not provide the packaged socket-bridge binary.";
            failure.message_length = std::strlen(failure.message);
        }
        fail_in_state(pool, TOVELSSH_INSTALL_PACKAGE, failure);
    }
    tovelsshpriv_helper_install_pump(pool);
}

// Ends the RUNNING state, which no other completion and no close does. Exit status 0 is not
// enough: the output must also report a path of the expected shape for this pool's install id,
// because that path is later run and removed.
void installed(void *user, const TovelSSHCommandResult *result, const TovelSSHError *error) {
    auto *command = static_cast<InstallCommand *>(user);
    TovelSSHSessionPool *pool = command->pool;
    const int machine = command->machine;
    delete command;
    TovelSSHHelperInstall &s = install_of(pool);
    const bool sudo = machine == kSudo;
    TovelSSHError failure{};
    char *path = nullptr;
    size_t path_length = 0;
    if (has_error(error)) {
        failure = *error;
    } else if (!result || result->exit_status != 0) {
        failure = engine_error(TOVELSSH_ENGINE_HELPER_INSTALL,
                               sudo ? "Failed to install tovelssh-helper with sudo." : "Failed to install tovelssh-helper.");
        use_command_output(failure, result);
    } else {
        const char *id = sudo ? pool->services.sudo_install_id : pool->services.install_id;
        path = tovelsshpriv_helper_reported_path(reinterpret_cast<const char *>(result->output), result->output_length,
                                                 id, std::strlen(id), sudo, &path_length);
        if (!path)
            failure = engine_error(TOVELSSH_ENGINE_HELPER_INSTALL,
                                   sudo ? "The sudo tovelssh-helper installer did not report a valid executable path."
                                        : "The tovelssh-helper installer did not report a valid executable path.");
    }
    if (path) {
        std::free(s.paths[machine]);
        // Recorded before the machine finishes, so that waiters find the path through
        // tovelsshpriv_helper_installed_path from within their callbacks, and so that the removal
        // below has something to remove.
        s.paths[machine] = path;
        s.path_lengths[machine] = path_length;
        tovelsshpriv_log(2, TOVELSSH_LOG_PROGRESS, "Installed tovelssh-helper%{public}s at %{public}s",
                         sudo ? " with sudo" : "", path);
        if (!still_open(pool)) {
            // Closing meanwhile: what was just installed goes again.
            if (!close_requested(pool))
                tovelsshpriv_helper_remove_installed(pool, nullptr, nullptr);
            failure = engine_error(TOVELSSH_ENGINE_CLOSING, kClosing);
        }
    }
    finish_machine(pool, machine, failure.domain != TOVELSSH_ERROR_DOMAIN_NONE ? &failure : nullptr);
    tovelsshpriv_helper_install_pump(pool);
}

// State 4 with the package at hand: the install command of the machine.
void start_install(TovelSSHSessionPool *pool, int machine) {
    TovelSSHHelperInstall &s = install_of(pool);
    const uint8_t *package = tovelsshpriv_packaged_binary_data(s.binary);
    const size_t package_length = static_cast<size_t>(tovelsshpriv_packaged_binary_length(s.binary));
    char *text = nullptr;
    size_t length = 0;
    const char *failure = nullptr;
    if (machine == kSudo) {
        // Whether a password line is sent and whether the script expects one both follow
        // use_password. They must agree: a script reading a line that was not sent would consume
        // the start of the package.
        if (s.use_password) {
            s.input = static_cast<uint8_t *>(std::malloc(s.password_length + 1));
            if (s.input) {
                if (s.password_length)
                    std::memcpy(s.input, s.password, s.password_length);
                s.input[s.password_length] = '\n';
                s.input_length = s.password_length + 1;
            } else {
                failure = "Failed to allocate the tovelssh-helper install input.";
            }
        }
        if (!failure) {
            const char *id = pool->services.sudo_install_id;
            text = tovelsshpriv_helper_install_sudo_command(id, std::strlen(id), s.use_password, &length);
            if (!text)
                failure = "Failed to allocate the sudo tovelssh-helper install command.";
        }
    } else {
        const char *id = pool->services.install_id;
        const char *name = tovelsshpriv_helper_package_name(s.platform, s.platform_length);
        if (name && std::strncmp(name, "windows-", 8) == 0) {
            // Records the server as Windows (2), the value that makes step begin a later platform
            // probe with the Windows form.
            pool->remote_platform.store(2);
            text = tovelsshpriv_helper_install_windows_command(id, std::strlen(id), &length);
        } else {
            text = tovelsshpriv_helper_install_command(id, std::strlen(id), &length);
        }
        if (!text)
            failure = "Failed to allocate the tovelssh-helper install command.";
    }
    InstallCommand *command = failure ? nullptr : new_command(pool, machine);
    if (!command) {
        // Covers both failures, a text that was built but found no command object and no text at
        // all. A password line already built is wiped by finish_machine.
        std::free(text);
        const TovelSSHError error = engine_error(
            TOVELSSH_ENGINE_HELPER_INSTALL, failure ? failure : "Failed to allocate the tovelssh-helper install command.");
        finish_machine(pool, machine, &error);
        return;
    }
    command->text = text;
    // The command takes its own reference because the package bytes are borrowed from the binary,
    // and the pump releases the shared one as soon as no machine waits in PACKAGE, while this
    // upload may still be running.
    command->binary = tovelsshpriv_packaged_binary_retain(s.binary);
    if (machine == kSudo)
        run(command, text, length, s.input, s.input_length, package, package_length, kInstallLimitMs, false, installed);
    else
        run(command, text, length, package, package_length, nullptr, 0, kInstallLimitMs, false, installed);
}

// The platform text without white space at the ends, for messages.
TovelSSHError no_package_error(const TovelSSHHelperInstall &s, void **storage) {
    const char *text = s.platform ? s.platform : "";
    size_t length = s.platform_length;
    trim(text, length);
    // The precision of "%.*s" is an int, so a longer length would not survive the cast.
    if (length > 0x7FFFFFFF)
        length = 0x7FFFFFFF;
    TovelSSHError base{};
    base.domain = TOVELSSH_ERROR_DOMAIN_APPLICATION;
    base.code = 0;
    base.detail = "";
    TovelSSHError error{};
    tovelsshpriv_error_format(&error, storage, &base, "No TovelSSH helper is available for remote platform '%.*s'.",
                              static_cast<int>(length), text);
    return error;
}

// One step of a machine; true when it made progress.
bool step(TovelSSHSessionPool *pool, int machine) {
    TovelSSHHelperInstall &s = install_of(pool);
    TovelSSHInstallMachine &m = s.machines[machine];
    if (close_requested(pool)) {
        // A close ends the machines that have not begun to install. A RUNNING one is left to its
        // command, because installed must still learn the path in order to have it removed.
        if (m.state >= TOVELSSH_INSTALL_SUDO_WANTED && m.state <= TOVELSSH_INSTALL_PACKAGE) {
            const TovelSSHError closing = engine_error(TOVELSSH_ENGINE_CLOSING, kClosing);
            finish_machine(pool, machine, &closing);
            return true;
        }
        return false;
    }
    switch (m.state) {
    case TOVELSSH_INSTALL_SUDO_WANTED: {
        // The state changes before the command is made, since finish_machine may set it back to
        // idle within this call; setting it later would overwrite that.
        m.state = TOVELSSH_INSTALL_SUDO_CHECKING;
        InstallCommand *command = new_command(pool, kSudo);
        if (!command) {
            const TovelSSHError error =
                engine_error(TOVELSSH_ENGINE_HELPER_INSTALL, "Failed to allocate the sudo tovelssh-helper install command.");
            finish_machine(pool, kSudo, &error);
            return true;
        }
        run(command, tovelsshpriv_helper_sudo_probe, std::strlen(tovelsshpriv_helper_sudo_probe), nullptr, 0, nullptr,
            0, 0, false, sudo_checked);
        return true;
    }
    case TOVELSSH_INSTALL_PLATFORM:
        // Moving on is a step of its own: the pump calls again, and the PACKAGE case then does its
        // work.
        if (s.platform) {
            m.state = TOVELSSH_INSTALL_PACKAGE;
            return true;
        }
        // The other machine's probe is under way and its answer serves both, so this one waits
        // without making progress.
        if (s.probe_running)
            return false;
        s.probe_running = true;
        run_probe(pool, pool->remote_platform.load() == 2);
        return true;
    case TOVELSSH_INSTALL_PACKAGE: {
        if (s.binary) {
            // Set before start_install for the same reason as above: a failure in there finishes
            // the machine, and RUNNING must not be written over the idle state.
            m.state = TOVELSSH_INSTALL_RUNNING;
            start_install(pool, machine);
            return true;
        }
        if (s.binary_asked)
            return false;
        const char *name = tovelsshpriv_helper_package_name(s.platform, s.platform_length);
        if (!name) {
            void *storage = nullptr;
            const TovelSSHError error = no_package_error(s, &storage);
            fail_in_state(pool, TOVELSSH_INSTALL_PACKAGE, error);
            // The message may lie in this storage, so it is freed after the waiters have been
            // told.
            std::free(storage);
            return true;
        }
        // Marks the request as shared: a second machine reaching PACKAGE waits for the same answer
        // instead of asking twice.
        s.binary_asked = true;
        tovelsshpriv_session_pool_request_helper_binary(pool, name, std::strlen(name), binary_arrived, pool);
        return true;
    }
    default:
        return false;
    }
}

// Links a node that the caller provides, so joining the queue cannot fail for lack of memory. The
// node must stay valid until its callback runs.
void append_waiter(TovelSSHInstallMachine &m, TovelSSHInstallWaiter *waiter, TovelSSHInstallCallback callback,
                   void *user) {
    waiter->next = nullptr;
    waiter->callback = callback;
    waiter->user = user;
    if (m.last)
        m.last->next = waiter;
    else
        m.first = waiter;
    m.last = waiter;
}

void remove_done(void *user, const TovelSSHCommandResult *, const TovelSSHError *) {
    auto *command = static_cast<InstallCommand *>(user);
    RemoveCounter *counter = command->counter;
    delete command;
    // The result is ignored: a failed removal counts as finished, so done is called whether or not
    // anything was removed.
    if (--counter->count == 0) {
        if (counter->done)
            counter->done(counter->user);
        delete counter;
    }
}

// Runs one removal command; false when it could not even be queued.
// Runs one removal command (with the input, which it then owns and wipes);
// false when it could not even be queued.
bool run_removal(TovelSSHSessionPool *pool, RemoveCounter *counter, char *text, size_t length) {
    InstallCommand *command = text ? new_command(pool, kUser) : nullptr;
    if (!command) {
        std::free(text);
        return false;
    }
    command->text = text;
    command->counter = counter;
    counter->count += 1;
    // Allowed while the pool is closing, unlike the other commands here, because closing is when
    // removals are needed.
    run(command, text, length, nullptr, 0, nullptr, 0, 0, true, remove_done);
    return true;
}

} // namespace

extern "C" {

// With a path already recorded the callback runs inside this call and the waiter is not used.
// Otherwise the first caller starts the machine and later ones join its queue; all of them get the
// same outcome.
void tovelsshpriv_helper_install_user(TovelSSHSessionPool *pool, TovelSSHInstallWaiter *waiter,
                                      TovelSSHInstallCallback callback, void *user) {
    tovelsshpriv_queue_assert(pool->queue);
    TovelSSHHelperInstall &s = install_of(pool);
    if (s.paths[kUser]) {
        const TovelSSHError success{};
        callback(user, &success);
        return;
    }
    TovelSSHInstallMachine &m = s.machines[kUser];
    const bool first = m.first == nullptr;
    append_waiter(m, waiter, callback, user);
    if (first)
        m.state = TOVELSSH_INSTALL_PLATFORM;
    tovelsshpriv_helper_install_pump(pool);
}

// Works like the user's installation, but the password of the first caller alone counts; those of
// callers who join a running installation are ignored. It is borrowed, not copied, and must stay
// valid until the machine finishes, since both the check and the install command are built from
// it.
void tovelsshpriv_helper_install_sudo(TovelSSHSessionPool *pool, const char *password, size_t password_length,
                                      TovelSSHInstallWaiter *waiter, TovelSSHInstallCallback callback, void *user) {
    tovelsshpriv_queue_assert(pool->queue);
    TovelSSHHelperInstall &s = install_of(pool);
    if (s.paths[kSudo]) {
        const TovelSSHError success{};
        callback(user, &success);
        return;
    }
    TovelSSHInstallMachine &m = s.machines[kSudo];
    const bool first = m.first == nullptr;
    append_waiter(m, waiter, callback, user);
    if (first) {
        s.password = password;
        s.password_length = password ? password_length : 0;
        m.state = TOVELSSH_INSTALL_SUDO_WANTED;
    }
    tovelsshpriv_helper_install_pump(pool);
}

// Advances both machines until neither can move without an answer from outside. Requests,
// completions and failures end by calling it, so the handlers just set a state and leave the next
// action to step.
void tovelsshpriv_helper_install_pump(TovelSSHSessionPool *pool) {
    tovelsshpriv_queue_assert(pool->queue);
    TovelSSHHelperInstall &s = install_of(pool);
    // A call from within a step or a waiter's callback returns at once. Nothing is lost by that,
    // because the step that led to it reports progress and the outer loop goes round again.
    if (s.depth++ != 0) {
        --s.depth;
        return;
    }
    for (;;) {
        if (step(pool, kUser) || step(pool, kSudo))
            continue;
        // Example: the user's machine goes from PACKAGE to RUNNING while the sudo one is still
        // checking its password. The shared reference is then released, and the sudo machine asks
        // for the package anew when it gets there.
        if (s.machines[kUser].state == TOVELSSH_INSTALL_PACKAGE || !s.binary ||
            s.machines[kSudo].state == TOVELSSH_INSTALL_PACKAGE)
            break;
        // No machine waits for the package any more; running installs hold
        // references of their own.
        tovelsshpriv_packaged_binary_release(s.binary);
        s.binary = nullptr;
    }
    // The depth must be 0 before the shutdown is tried, as tovelsshpriv_session_pool_installing
    // counts a running pump as work. Nothing here touches the pool after that call, and callers
    // likewise make the pump their last act.
    if (--s.depth == 0)
        tovelsshpriv_session_pool_shutdown(pool);
}

bool tovelsshpriv_session_pool_installing(TovelSSHSessionPool *pool) {
    const TovelSSHHelperInstall &s = install_of(pool);
    return s.depth != 0 || s.machines[kUser].state != TOVELSSH_INSTALL_IDLE ||
           s.machines[kSudo].state != TOVELSSH_INSTALL_IDLE;
}

void tovelsshpriv_helper_remove_installed(TovelSSHSessionPool *pool, TovelSSHFunction done, void *user) {
    tovelsshpriv_queue_assert(pool->queue);
    TovelSSHHelperInstall &s = install_of(pool);
    char *paths[2] = {s.paths[kUser], s.paths[kSudo]};
    const size_t lengths[2] = {s.path_lengths[kUser], s.path_lengths[kSudo]};
    // The paths are taken out of the state first, so a second call finds nothing to remove and a
    // new installation is not mistaken for the old one.
    s.paths[kUser] = s.paths[kSudo] = nullptr;
    s.path_lengths[kUser] = s.path_lengths[kSudo] = 0;
    // The count starts at 1 for this function itself. With both removals queued it reaches 3, and
    // whoever brings it to 0 calls done; without the extra one, a removal ending early could call
    // done before the second was queued.
    auto *counter = new (std::nothrow) RemoveCounter{1, done, user};
    if (counter) {
        size_t length = 0;
        if (paths[kUser]) {
            char *text = tovelsshpriv_helper_remove_command(paths[kUser], lengths[kUser], &length);
            run_removal(pool, counter, text, length);
        }
        if (paths[kSudo]) {
            // Where sudo wants a password this fails quietly: the installation
            // goes by itself when the last helper running from it ends.
            char *text = tovelsshpriv_helper_remove_sudo_command(paths[kSudo], lengths[kSudo], &length);
            run_removal(pool, counter, text, length);
        }
    }
    std::free(paths[kUser]);
    std::free(paths[kSudo]);
    if (!counter) {
        // Without memory for the counter nothing is removed, but done is still called, so a caller
        // waiting for it does not hang.
        if (done)
            done(user);
        return;
    }
    if (--counter->count == 0) {
        if (done)
            done(user);
        delete counter;
    }
}

// The text stays owned by the pool and is valid until the path is forgotten, removed or replaced.
// Null with length 0 means not installed.
const char *tovelsshpriv_helper_installed_path(TovelSSHSessionPool *pool, bool sudo, size_t *length) {
    TovelSSHHelperInstall &s = install_of(pool);
    const int machine = sudo ? kSudo : kUser;
    if (length)
        *length = s.path_lengths[machine];
    return s.paths[machine];
}

// Drops the record without touching the server. The next request for this installation then runs
// the installer instead of succeeding at once.
void tovelsshpriv_helper_forget_installed(TovelSSHSessionPool *pool, bool sudo) {
    TovelSSHHelperInstall &s = install_of(pool);
    const int machine = sudo ? kSudo : kUser;
    std::free(s.paths[machine]);
    s.paths[machine] = nullptr;
    s.path_lengths[machine] = 0;
}

const char *tovelsshpriv_helper_platform_text(TovelSSHSessionPool *pool, size_t *length) {
    TovelSSHHelperInstall &s = install_of(pool);
    if (length)
        *length = s.platform_length;
    return s.platform;
}

int32_t tovelsshpriv_helper_install_state(TovelSSHSessionPool *pool, int machine) {
    return install_of(pool).machines[machine == kSudo ? kSudo : kUser].state;
}

// Waiters still queued would be dropped without a call, so both machines must be idle by now. The
// reset leaves no pointer to the freed memory behind.
void tovelsshpriv_helper_install_free(TovelSSHSessionPool *pool) {
    TovelSSHHelperInstall &s = install_of(pool);
    std::free(s.platform);
    std::free(s.paths[kUser]);
    std::free(s.paths[kSudo]);
    forget_password(s);
    tovelsshpriv_packaged_binary_release(s.binary);
    s = TovelSSHHelperInstall{};
}

} // extern "C"
