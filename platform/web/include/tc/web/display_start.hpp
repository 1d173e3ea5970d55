// What the window says when the program of the web processes' own display
// could not be started.
#pragma once

#include <string>

namespace tc::web {

// The sentence for a start of the display's program (by the name given) that
// failed with this error number, in words for the failures a person meets
// there: a file that is no program for this computer (one made for another
// kind of computer, or damaged), one this account may not run, a loader it
// needs that is missing or damaged, a file being written, too little memory.
// Empty for other numbers.
std::string display_start_failure(const std::string& program, int error);

}  // namespace tc::web
