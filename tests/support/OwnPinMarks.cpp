// Every test binary keeps the PIN change marks in a folder of its own, made
// before any test runs: tests run in parallel, and emulated tokens of
// different tests may share serial numbers. Processes a test starts inherit
// the folder, as one user's browsers share the user's. A folder named from
// outside (KESTRION_PIN_MARKS_DIR already set) is left as it is.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class OwnPinMarks {
 public:
  OwnPinMarks() {
    if (::getenv("KESTRION_PIN_MARKS_DIR") != nullptr) return;
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "pin-marks-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) return;
    m_folder = pattern;
    m_owner = ::getpid();
    ::setenv("KESTRION_PIN_MARKS_DIR", m_folder.c_str(), 1);
  }
  ~OwnPinMarks() {
    // Only the process that made it: a test's child may exit first.
    if (m_folder.empty() || ::getpid() != m_owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

 private:
  std::string m_folder;
  pid_t m_owner = 0;
};

const OwnPinMarks gOwnPinMarks;

}  // namespace
