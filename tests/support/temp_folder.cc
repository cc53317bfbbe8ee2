/*
 * Each TempFolder makes a fresh folder with mkdtemp and widens its mode to the chosen Reach. An
 * empty path_ marks a folder that failed or was already removed, so remove() and the destructor
 * act only once.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace testkit {

TempFolder::TempFolder(const std::string& prefix, Reach reach) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  const mode_t mode = reach == Reach::ALL ? 0755 : reach == Reach::SEARCH ? 0711 : 0700;
  // When chmod fails the new folder is taken away again, leaving path_ empty and valid() false.
  if (::chmod(pattern.c_str(), mode) != 0) {
    ::rmdir(pattern.c_str());
    return;
  }
  path_ = pattern;
}

TempFolder::~TempFolder() { remove(); }

bool TempFolder::remove() {
  if (path_.empty()) return true;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  // path_ is cleared even when remove_all failed, so the destructor does not try again.
  path_.clear();
  return !error;
}

std::string TempFolder::makeFolder(const std::string& name, unsigned mode) {
  const std::string folder = *this / name;
  // It is made as 0700 and then set by chmod, because chmod's mode is not masked by the umask.
  if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), mode) != 0) return "";
  return folder;
}

std::string TempFolder::copyIn(const std::string& from, const std::string& name) {
  const std::string to = *this / name;
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error || ::chmod(to.c_str(), 0755) != 0) return "";
  return to;
}

}  // namespace testkit
