// The updater refuses root's rights, and the test machines run the tests as
// root. The process tests of the updater then run as a local test user
// (scripts/test-users), keeping root only as the saved id, so that a test can
// still start an updater as root to see it refused.
#pragma once

namespace tc::updater::test {

// True when this process runs as an ordinary user (after the switch, or
// because it was started as one).
bool running_as_user();
// True when a child may take root's rights back (the saved id is root's).
bool can_become_root();

}  // namespace tc::updater::test
