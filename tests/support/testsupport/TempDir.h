// A folder of its own in the temporary folder, removed with its contents.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // The path of a file in the folder.
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  // Writes the bytes to a file in the folder (replacing it); its path.
  std::string write(const std::string& name, const std::string& bytes) const;
  // The bytes of a file in the folder (none when it cannot be read).
  std::string read(const std::string& name) const;

 private:
  std::string m_path;
};

}  // namespace testsupport
