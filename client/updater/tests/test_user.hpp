// The updater refuses root's rights: its process tests run as a local test
// user (tc/test/test_user.hpp).
#pragma once

#include "tc/test/test_user.hpp"

namespace tc::updater::test {

using tc::test::can_become_root;
using tc::test::running_as_user;

}  // namespace tc::updater::test
