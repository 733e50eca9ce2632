#include "testsupport/StockTool.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testsupport/Command.h"

namespace testsupport {

::testing::AssertionResult succeeded(const ToolRun& run) {
  if (run.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << run.line << " exited with " << run.status << ":\n"
                                       << run.errors;
}

std::string StockTool::write(const std::string& name, const std::string& bytes) const {
  return m_dir.write(name, bytes);
}

std::string StockTool::read(const std::string& name) const {
  std::ifstream in(m_dir.file(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ToolRun StockTool::run(const std::string& command, const std::string& arguments,
                       Engine engine) const {
  ToolRun run;
  run.line = "openssl " + command + (engine == Engine::Gost ? " -engine gost " : " ") + arguments;
  // The errors apart: the output is often parsed, and the engine announces
  // itself on the error stream.
  const std::string errors = m_dir.file("openssl.errors");
  const CommandResult result =
      runCommand("cd '" + m_dir.path() + "' && " + run.line + " 2>'" + errors + "'");
  run.status = result.status;
  run.output = result.output;
  run.errors = read("openssl.errors");
  return run;
}

std::string stockEnvelope(const std::string& certificate, const std::string& content,
                          const std::string& cipher) {
  StockTool tool;
  tool.write("cert.pem", certificate);
  tool.write("content", content);
  const ToolRun run = tool.run(
      "cms", "-encrypt -binary " + cipher + " -in content -outform DER -out envelope.der cert.pem");
  if (run.status != 0) throw std::runtime_error(run.line + " failed: " + run.errors);
  return base64Of(tool.read("envelope.der"));
}

std::string base64Of(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace testsupport
