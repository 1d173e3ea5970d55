// A sandboxed process that gives up Unix sockets once it holds what it
// needs of them.
#include <cerrno>

#include "sandbox_rules.hpp"
#include "tc/platform/process.hpp"

namespace tc::platform {

void refuse_new_unix_sockets() {
  // The filter answers the reserved call as the sandbox's own does, so the
  // process stays what it was; outside a sandbox there is nothing to join.
  const Confinement kind = current_confinement();
  if (kind == Confinement::none) throw SpawnError(SpawnStage::confine, EPERM);
  detail::FilterOptions options;
  options.no_unix_sockets = true;
  const auto filter = detail::build_filter(kind, options);
  if (detail::install_filter_in_all_threads(filter) != 0) throw SpawnError(SpawnStage::confine, errno);
}

}  // namespace tc::platform
