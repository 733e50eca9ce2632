// The openssl tool with the stock gost engine, in another process: the side
// of a check that the plug-in did not compute.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testsupport/TempDir.h"

namespace testsupport {

// What one run of the tool did.
struct ToolRun {
  std::string line;    // the command line, for messages
  int status = -1;     // exit status; -1 when the tool did not exit normally
  std::string output;  // what it wrote to its standard output
  std::string errors;  // and to its standard error
};

// Passes when the tool exited with 0; the failure names the line and the errors.
::testing::AssertionResult succeeded(const ToolRun& run);

// The tool on the files of a folder of its own, removed with it.
class StockTool {
 public:
  // Whether the tool loads the stock gost engine.
  enum class Engine { Gost, None };

  // The path of a file in the folder.
  std::string file(const std::string& name) const { return m_dir.file(name); }
  // Writes the bytes to a file in the folder (replacing it); its path.
  std::string write(const std::string& name, const std::string& bytes) const;
  // The bytes of a file in the folder; empty when there is none.
  std::string read(const std::string& name) const;

  // Runs `openssl COMMAND -engine gost ARGUMENTS` in the folder, or without
  // the engine (the engine first: the names it brings are looked up where the
  // options are read).
  ToolRun run(const std::string& command, const std::string& arguments,
              Engine engine = Engine::Gost) const;

 private:
  TempDir m_dir;
};

// An envelope of `content` to the certificate (PEM) that `openssl cms
// -encrypt` makes with the cipher option (-gost89, -aes128, ...), as base64
// text. Throws when the tool fails.
std::string stockEnvelope(const std::string& certificate, const std::string& content,
                          const std::string& cipher);

// The bytes as base64 text in one line, as pages pass messages in.
std::string base64Of(const std::string& bytes);

}  // namespace testsupport
