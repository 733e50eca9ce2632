// The openssl tool with the stock gost engine, in another process: the side
// of a check that the plug-in did not compute.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

  // Has every later run read this configuration (OPENSSL_CONF), written to
  // the folder: for what only a configuration sets, such as the engine's
  // parameters, with the engine loaded there and Engine::None.
  void configure(const std::string& text);

 private:
  TempDir m_dir;
  bool m_configured = false;
};

// An envelope of `content` to the certificate (PEM) that `openssl cms
// -encrypt` makes with the cipher option (-gost89, -aes128, ...), as base64
// text. Throws when the tool fails.
std::string stockEnvelope(const std::string& certificate, const std::string& content,
                          const std::string& cipher);

// A software key pair and a self-signed certificate for it, made by the
// openssl tool with the stock gost engine: `openssl genpkey` takes
// `keyOptions` (e.g. "-algorithm gost2012_256 -pkeyopt paramset:A"). The key
// goes to dir.file(name + ".key"); returns the certificate as PEM. Throws
// when the tool fails.
std::string softwareRecipient(const TempDir& dir, const std::string& name,
                              const std::string& keyOptions);

// The bytes as base64 text in one line, as pages pass messages in.
std::string base64Of(const std::string& bytes);

// Stock OpenSSL with the stock gost engine in a process of its own
// (stock_check), kept alive while this lives: a check costs a line each way,
// not a process. Each check throws when the process fails or is gone.
class StockCheck {
 public:
  StockCheck();
  ~StockCheck();
  StockCheck(const StockCheck&) = delete;
  StockCheck& operator=(const StockCheck&) = delete;

  // The content of a CMS signature (DER) that verifies with the certificate
  // (PEM)'s key alone, over `data` when detached; none when it does not.
  std::optional<std::string> signedContent(const std::string& der, const std::string& certificate,
                                           const std::string& data);
  // Whether `signature` is one of `hash` by the certificate's key.
  bool signs(const std::string& certificate, const std::vector<unsigned char>& hash,
             const std::vector<unsigned char>& signature);
  // Whether the request (PEM) is signed by its own key, which is the certificate's.
  bool requestOfKey(const std::string& request, const std::string& certificate);
  // What a CMS envelope (DER) opens to for the certificate's recipient with
  // its private key (PEM); none when it does not open.
  std::optional<std::string> opened(const std::string& der, const std::string& key,
                                    const std::string& certificate);

 private:
  std::string ask(const std::string& request);
  std::optional<std::string> bytesAsked(const std::string& request);

  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
  std::string m_pending;  // read past the last answer
};

}  // namespace testsupport
