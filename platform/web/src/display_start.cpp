/*
 * Turns the error number of a failed program start into a sentence for the user, naming the likely
 * cause and what to do about it.
 */
#include "tc/web/display_start.hpp"

#include <cerrno>

namespace tc::web {

namespace {

// Ends in a colon and a space, because every case goes on in the middle of this sentence.
constexpr char did_not_start[] = "The display that keeps pages away from your other windows did not start: ";
constexpr char reinstall[] = " Reinstall the package xvfb (sudo apt install --reinstall xvfb), then reload.";

}  // namespace

// Damage and permission errors advise a reinstall; a busy file or a shortage of memory passes by
// itself, so those cases ask for a reload instead.
std::string display_start_failure(const std::string& program, int error) {
  const std::string start = did_not_start;
  switch (error) {
    case ENOEXEC:
      return start + program +
             " is not a program this computer can run (it may be made for another kind of computer, or be "
             "damaged)." + reinstall;
    case EACCES:
    case EPERM:
      return start + "this account may not run " + program +
             " (it is not marked as a program, or its file system does not allow running programs)." + reinstall;
    case ENOENT:
    case ELIBBAD:
      // The file is there (it was checked): what is missing or damaged is
      // the loader that would start it.
      return start + "the loader that " + program + " needs in order to start is " +
             (error == ENOENT ? "missing" : "damaged") + " (it may be made for another kind of computer)." +
             reinstall;
    case ETXTBSY:
      return start + program + " is being written (an update may be under way). Reload once it has finished.";
    case ENOMEM:
    case EAGAIN:
      return start + "the computer has too little free memory, or runs too many programs, to start " + program +
             ". Close some programs, then reload.";
    default:
      // No sentence fits this number: the caller must check for an empty result and supply its own
      // text.
      return {};
  }
}

}  // namespace tc::web
