// Private settings and runtime folders for one broker test, through the
// environment variables every program reads; put back afterwards.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"

namespace tc::test {

class PrivateFolders {
 public:
  PrivateFolders() {
    std::filesystem::create_directory(root_ / "data");
    std::filesystem::create_directory(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    environment_.set("XDG_DATA_HOME", (root_ / "data").string());
    environment_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
  }
  // The settings folder and the broker's runtime folder.
  std::filesystem::path data() const { return root_ / "data" / "Tovel Cove"; }
  std::filesystem::path runtime() const { return root_ / "run" / "tovelcove"; }
  EnvironmentOverride& environment() { return environment_; }

 private:
  TempDir root_;
  EnvironmentOverride environment_;
};

}  // namespace tc::test
