// Update packages made in memory: a gzip-compressed tar with "version" and
// "platform" files and an install script, as a release would be packed.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tc/platform/update_package.hpp"

namespace tc::test {

struct PackageEntry {
  std::string name;
  std::string data;
  int mode = 0644;
};

inline std::string tar_gz(const std::vector<PackageEntry>& entries) {
  std::string bytes;
  struct archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  const auto write = [](struct archive*, void* target, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  EXPECT_EQ(archive_write_open(out, &bytes, nullptr, write, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
    archive_write_data(out, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  return bytes;
}

// Bytes that do not compress, so that a package is about as large as asked.
inline std::string filler(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// A package naming `version` and `platform` (no such file when it is
// empty; this build's platform unless told) whose install script is
// `script`, padded with `padding` incompressible bytes.
inline std::string update_package(const std::string& version, const std::string& script = "#!/bin/sh\n",
                                  std::size_t padding = 0,
                                  const std::string& platform = std::string(tc::platform::update::build_platform())) {
  std::vector<PackageEntry> entries;
  if (!version.empty()) entries.push_back({"version", version + "\n"});
  if (!platform.empty()) entries.push_back({"platform", platform + "\n"});
  entries.push_back({"install", script, 0755});
  if (padding > 0) entries.push_back({"payload", filler(padding)});
  return tar_gz(entries);
}

}  // namespace tc::test
