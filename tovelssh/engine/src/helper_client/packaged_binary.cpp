// The packaged remote helper: mapping the region the application hands over,
// the names of the packages by server platform, and the application's side
// of the hand-over for a folder of packages.
#include "packaged_binary.h"

#include "runtime/event.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Maps a gzip region of a file read-only, shares the mapping by reference count, and works out
// which package fits a server. On the application's side, tovelssh_answer_helper_binary checks the
// package name, opens the file and passes the descriptor on with its size.
// tovelsshpriv_packaged_binary_map uses up the descriptor it gets, on success and on failure
// alike. A new object starts with one reference and the last release unmaps the bytes, so a data
// pointer is good only while a reference is held.
struct TovelSSHPackagedBinary {
    std::atomic<int64_t> references{1};
    // The page-aligned start and full length, kept for munmap; data and length below describe the
    // requested region, which may begin further in.
    void *mapping = nullptr;
    size_t mapping_length = 0;
    const uint8_t *data = nullptr;
    uint64_t length = 0;
};

namespace {

constexpr char kNotRegular[] = "The packaged socket-bridge region is not within a readable regular file.";
constexpr char kNotGzip[] = "The packaged socket-bridge binary is not gzip-compressed.";
constexpr char kNoMemory[] = "Failed to allocate the packaged socket-bridge mapping.";
// "aarch64" and "windows", the longest words in the tables below, have exactly 7 letters; a longer
// table entry could not match until this grows.
constexpr size_t kWordMax = 7;

// The message is borrowed, not copied, so the caller's text must outlive the use of the error. The
// length leaves out the terminating NUL.
TovelSSHError application_error(int32_t code, const char *message, size_t length) {
    TovelSSHError error{};
    error.domain = TOVELSSH_ERROR_DOMAIN_APPLICATION;
    error.code = code;
    error.message = message;
    error.message_length = length;
    error.detail = "";
    return error;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next word of at most kWordMax characters, lower-cased into out; false
// when there is none or it is longer.
bool next_word(const char *&p, const char *end, char (&out)[kWordMax + 1]) {
    size_t n = 0;
    while (p < end && !is_space(*p)) {
        // Checked before storing: seven letters and the NUL fill out completely, and an eighth
        // letter rejects the word instead of cutting it short.
        if (n == kWordMax)
            return false;
        char c = *p++;
        out[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out[n] = '\0';
    return n != 0;
}

// Column of the architecture; -1 for none.
int architecture_column(const char *word) {
    // The column is an index into the names of a row in tovelsshpriv_helper_package_name, so both
    // tables must keep the same column order.
    static const struct {
        const char *name;
        int column;
    } architectures[] = {{"aarch64", 0}, {"arm64", 0}, {"x86_64", 1}, {"amd64", 1},
                         {"x86", 2},     {"armv7", 3}, {"armv7l", 3}, {"armv8l", 3}};
    for (const auto &a : architectures)
        if (std::strcmp(word, a.name) == 0)
            return a.column;
    return -1;
}

} // namespace

extern "C" {

// Checks the region, maps it from a page boundary, then looks at the gzip signature. On success
// the caller owns one reference; on failure the result is NULL and error is set, with storage used
// only for the formatted mmap message.
TovelSSHPackagedBinary *tovelsshpriv_packaged_binary_map(int file, uint64_t offset, uint64_t length,
                                                         TovelSSHError *error, void **storage) {
    *storage = nullptr;
    *error = TovelSSHError{};
    // Closes the descriptor but knows nothing of the binary object, which has to be deleted before
    // this is called.
    auto refuse = [&](int32_t code, const char *message, size_t message_length) -> TovelSSHPackagedBinary * {
        *error = application_error(code, message, message_length);
        if (file >= 0)
            close(file);
        return nullptr;
    };
    auto *binary = new (std::nothrow) TovelSSHPackagedBinary;
    if (!binary)
        return refuse(3, kNoMemory, sizeof kNoMemory - 1);
    struct stat status{};
    const long page = sysconf(_SC_PAGESIZE);
    // The order matters: the offset is compared with the size before it is subtracted, so the
    // unsigned difference cannot wrap. With size 100 and offset 90, a length of 20 is refused
    // because only 10 bytes remain.
    if (file < 0 || fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || length == 0 || page <= 0 ||
        (fcntl(file, F_GETFL) & O_ACCMODE) == O_WRONLY || offset > static_cast<uint64_t>(status.st_size) ||
        length > static_cast<uint64_t>(status.st_size) - offset || length > SIZE_MAX / 2) {
        delete binary;
        return refuse(2, kNotRegular, sizeof kNotRegular - 1);
    }
    // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 and length 100, the
    // mapping starts at 4096, covers 1004 bytes, and data points 904 bytes into it.
    const uint64_t start = offset - offset % static_cast<uint64_t>(page);
    const size_t mapping_length = static_cast<size_t>(offset - start + length);
    void *mapping = mmap(nullptr, mapping_length, PROT_READ, MAP_PRIVATE, file, static_cast<off_t>(start));
    if (mapping == MAP_FAILED) {
        // Saved first, because the delete and close that follow may change errno.
        const int error_number = errno;
        delete binary;
        close(file);
        TovelSSHError base = application_error(2, "", 0);
        base.errno_value = error_number;
        char words[128];
        tovelsshpriv_sentence_tail(std::strerror(error_number), words, sizeof words);
        tovelsshpriv_error_format(error, storage, &base, "Could not map the packaged socket-bridge binary: %s.",
                                  words);
        return nullptr;
    }
    // A mapping stays valid after its descriptor is closed.
    close(file);
    binary->mapping = mapping;
    binary->mapping_length = mapping_length;
    binary->data = static_cast<const uint8_t *>(mapping) + (offset - start);
    binary->length = length;
    // The length test comes first so that a one-byte region is not read past its end. The mapping
    // is set by now, so release can undo everything.
    if (length < 2 || binary->data[0] != 0x1f || binary->data[1] != 0x8b) {
        tovelsshpriv_packaged_binary_release(binary);
        *error = application_error(2, kNotGzip, sizeof kNotGzip - 1);
        return nullptr;
    }
    return binary;
}

void tovelsshpriv_packaged_binary_release(TovelSSHPackagedBinary *binary) {
    if (!binary)
        return;
    // Acquire-release order makes the other holders' last accesses happen before the unmapping.
    if (binary->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        munmap(binary->mapping, binary->mapping_length);
        delete binary;
    }
}

TovelSSHPackagedBinary *tovelsshpriv_packaged_binary_retain(TovelSSHPackagedBinary *binary) {
    // Relaxed is enough, since the caller already holds a reference that keeps the object alive.
    if (binary)
        binary->references.fetch_add(1, std::memory_order_relaxed);
    return binary;
}

const uint8_t *tovelsshpriv_packaged_binary_data(const TovelSSHPackagedBinary *binary) { return binary->data; }

uint64_t tovelsshpriv_packaged_binary_length(const TovelSSHPackagedBinary *binary) { return binary->length; }

// Expects exactly two words. "x86_64 glibc" gives column 1 of the glibc row, "linux-x86_64-glibc";
// "ARM64 Windows" is lower-cased and gives "windows-arm64"; "x86 musl" hits an empty column and
// gives NULL.
const char *tovelsshpriv_helper_package_name(const char *platform, size_t length) {
    static const struct {
        const char *system;
        const char *names[4];
    } rows[] = {
        {"windows", {"windows-arm64", "windows-x64", "windows-x86", nullptr}},
        {"darwin", {"macos-arm64", "macos-x86_64", nullptr, nullptr}},
        {"glibc", {"linux-aarch64-glibc", "linux-x86_64-glibc", nullptr, "linux-armv7-glibc"}},
        {"musl", {"linux-aarch64-musl", "linux-x86_64-musl", nullptr, "linux-armv7-musl"}},
    };
    if (!platform)
        return nullptr;
    const char *p = platform;
    const char *end = platform + length;
    while (p < end && is_space(*p))
        ++p;
    char architecture[kWordMax + 1];
    char system[kWordMax + 1];
    if (!next_word(p, end, architecture))
        return nullptr;
    const char *gap = p;
    while (p < end && is_space(*p))
        ++p;
    if (p == gap || !next_word(p, end, system))
        return nullptr;
    // Trailing blanks such as the line end are accepted, a third word is not.
    while (p < end && is_space(*p))
        ++p;
    if (p != end)
        return nullptr;
    const int column = architecture_column(architecture);
    if (column < 0)
        return nullptr;
    for (const auto &row : rows)
        if (std::strcmp(system, row.system) == 0)
            return row.names[column];
    return nullptr;
}

bool tovelsshpriv_helper_package_name_valid(const char *name, size_t length) {
    if (!name || length < 1 || length > 24)
        return false;
    // Neither '/' nor '.' passes, so the name stays a single part of the path built from it.
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

void tovelssh_answer_helper_binary(TovelSSHSessionPool *pool, uint64_t request_id, const char *platform,
                                   size_t platform_length, const char *folder) {
    if (!pool)
        return;
    try {
        // A name the application will not open is refused with an answer:
        // the installation waiting for it must not wait forever.
        if (!tovelsshpriv_helper_package_name_valid(platform, platform_length)) {
            std::string message = "Invalid helper platform: ";
            if (platform)
                message.append(platform, platform_length);
            // The error points into the local string, which therefore has to live until the call
            // below returns.
            const TovelSSHError error = application_error(0, message.c_str(), message.size());
            tovelssh_fail_helper_binary(pool, request_id, &error);
            return;
        }
        std::string path = folder ? folder : "";
        if (!path.empty() && path.back() != '/')
            path += '/';
        path += "tovelcove-helper-";
        path.append(platform, platform_length);
        path += ".tar.gz";
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        struct stat status{};
        // Either call leaves its reason in errno, which is read before close can replace it.
        if (file < 0 || fstat(file, &status) != 0) {
            const int error_number = errno;
            if (file >= 0)
                close(file);
            char words[128];
            tovelsshpriv_sentence_tail(std::strerror(error_number), words, sizeof words);
            const std::string message = "Could not open packaged tovelcove-helper " + path + ": " + words + ".";
            TovelSSHError error = application_error(2, message.c_str(), message.size());
            error.errno_value = error_number;
            tovelssh_fail_helper_binary(pool, request_id, &error);
            return;
        }
        // The whole file is the region. The descriptor is not closed here after this call.
        tovelssh_provide_helper_binary(pool, request_id, file, 0, static_cast<uint64_t>(status.st_size));
    } catch (...) {
        // No message is built here, since running out of memory may be what led to this point.
        tovelssh_fail_helper_binary(pool, request_id, nullptr);
    }
}

} // extern "C"
