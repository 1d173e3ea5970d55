// Tests that must see what an ordinary user sees (the updater refuses root's
// rights; a sandbox started by root differs from an ordinary user's) run,
// on the test machines, which run everything as root, as a local test user
// (scripts/test-users). Their binary takes tests/support/user/test_user_main.cpp
// as its main: it switches to that user before any test, keeping root only as
// the saved id, so that a test can still start a child as root.
#pragma once

namespace tc::test {

// True when this process runs as an ordinary user (after the switch, or
// because it was started as one).
bool running_as_user();
// True when a child may take root's rights back (the saved id is root's).
bool can_become_root();

}  // namespace tc::test
