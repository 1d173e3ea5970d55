/*
 * Remembers one installation folder as a per-user value and tells whether a given folder, or the
 * one application_directory names, is that folder, with a std::exception during the check counting
 * as no.
 */
#include "tc/installation.hpp"

#include "tc/sandbox.hpp"
#include "tc/user_values.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace tc {
namespace {

// Device and inode identify a directory, so a symbolic link or another spelling of the path still
// matches; a folder that no longer exists never does.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return S_ISDIR(first.st_mode) && S_ISDIR(second.st_mode) && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::optional<std::filesystem::path> install_location() {
  const auto value = read_user_value(installation_key, install_location_name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

void record_install_location(const std::filesystem::path& folder) {
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder))
    throw std::invalid_argument("The installation folder must be an existing absolute path.");
  write_user_value(installation_key, install_location_name, folder.lexically_normal().string());
}

bool is_installed_folder(const std::filesystem::path& folder) {
  try {
    const auto recorded = install_location();
    return recorded && same_directory(*recorded, folder);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_installed_copy() {
  try {
    // The argument is evaluated here, outside the callee's own try, so an exception from
    // application_directory is caught only by this one.
    return is_installed_folder(application_directory());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tc
