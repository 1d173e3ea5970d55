// The account the window program runs as when root starts it.
#pragma once

#include <optional>

#include "tc/platform/process.hpp"
#include "tc/sandbox.hpp"

namespace tc {

// Started by root: the account's numbers. Otherwise nothing (the window
// program runs as its caller). Throws a sentence that says how to make the
// account where the system has none of that name, or one that is root's.
std::optional<platform::Account> browser_account();

// Gives the folder to the account, and everything in it that root owns (the
// folders an earlier run as root made). Throws "Could not protect session
// directory" (system error form), EPERM where a third account owns it.
void give_folder_to(int folder, const platform::Account& account);

}  // namespace tc
