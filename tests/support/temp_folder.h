// Temporary folders for tests: made fresh under /tmp, removed with all they
// hold. A test that runs a program as another user (see child_process.h)
// asks for a folder that user can reach.
#pragma once

#include <string>

namespace testkit {

class TempFolder {
 public:
  // Who may reach what is inside.
  enum class Reach {
    OWNER,   // mode 0700, as mkdtemp makes it
    SEARCH,  // mode 0711: others may use paths inside, not list them
    ALL,     // mode 0755: others may also list it
  };

  // Makes /tmp/PREFIX-XXXXXX. /tmp itself is searchable by every user, so
  // with SEARCH or ALL the whole chain is reachable. valid() is false when the
  // folder could not be made.
  explicit TempFolder(const std::string& prefix, Reach reach = Reach::OWNER);
  // Removes the folder and everything in it, unless remove() has.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool valid() const { return !path_.empty(); }
  // Removes the folder and everything in it now; false when something stayed.
  bool remove();
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Makes the folder `name` inside with `mode` (not masked); its path, or ""
  // on failure.
  std::string makeFolder(const std::string& name, unsigned mode);

  // Copies the file at `from` into the folder as `name` with mode 0755, so
  // that a user who cannot reach `from` (a build tree in a private home) may
  // run it; its path, or "" on failure.
  std::string copyIn(const std::string& from, const std::string& name);

 private:
  std::string path_;
};

}  // namespace testkit
