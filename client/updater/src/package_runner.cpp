// The installer run's package runner: the verified package runner of the
// update platform layer.
#include "tc/platform/update_package.hpp"
#include "updater.hpp"

namespace tc::updater {

// Copies an InstallRun field by field into the platform layer's PackageRun and returns the exit
// code of the run. A time-out becomes an empty result, which run_installer reports as exit code 1.
// Other PackageErrors become one fixed runtime_error text, so their detail goes no further.
PackageRunner make_system_package_runner() {
  return [](const InstallRun& install) -> std::optional<std::int64_t> {
    namespace update = platform::update;
    update::PackageRun run;
    run.package = install.package;
    run.arguments = install.arguments;
    run.environment = install.environment;
    run.directory = install.directory;
    run.log = install.log;
    run.time_limit = install.time_limit;
    try {
      return update::run_package(run);
    } catch (const update::PackageError& error) {
      switch (error.failure()) {
        case update::PackageFailure::timed_out:
          return std::nullopt;
        default:
          throw std::runtime_error("Could not start the update installer.");
      }
    }
  };
}

}  // namespace tc::updater
