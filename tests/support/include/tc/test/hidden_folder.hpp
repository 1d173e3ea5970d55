// A folder hidden behind an empty one, for tests that must see a fresh /tmp
// (or another shared folder) without touching the machine's. The clone and
// its build may live inside that folder: what the test runs is put back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tc::test {

// Mounts a fresh tmpfs (with `options`) over `folder` in the calling
// process's mount namespace, which must already be its own with private
// mounts, and binds each path of `keep` that lay below `folder` back at the
// same place, so that the programs a test runs stay where they were. Empty
// when done, else why not.
std::string hide_folder_keeping(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& keep,
                                const char* options = "mode=1777");

}  // namespace tc::test
