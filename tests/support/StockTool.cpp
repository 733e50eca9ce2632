#include "testsupport/StockTool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testsupport/Command.h"
#include "testsupport/HexField.h"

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

void StockTool::configure(const std::string& text) {
  m_dir.write("openssl.cnf", text);
  m_configured = true;
}

ToolRun StockTool::run(const std::string& command, const std::string& arguments,
                       Engine engine) const {
  ToolRun run;
  run.line = "openssl " + command + (engine == Engine::Gost ? " -engine gost " : " ") + arguments;
  if (m_configured) run.line = "OPENSSL_CONF='" + m_dir.file("openssl.cnf") + "' " + run.line;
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

std::string softwareRecipient(const TempDir& dir, const std::string& name,
                              const std::string& keyOptions) {
  const std::string key = dir.file(name + ".key");
  const std::string cert = dir.file(name + ".pem");
  const CommandResult result =
      runCommand("openssl genpkey -engine gost " + keyOptions + " -out " + key +
                 " 2>&1 && openssl req -engine gost -new -x509 -days 1 -subj /CN=" + name +
                 " -key " + key + " -out " + cert + " 2>&1");
  if (result.status != 0) throw std::runtime_error("no software recipient: " + result.output);
  return dir.read(name + ".pem");
}

std::string base64Of(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

namespace {

std::string hexField(const std::vector<unsigned char>& bytes) {
  return testsupport::hexField(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

StockCheck::StockCheck() {
  // A write to a tool that ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    throw std::runtime_error("no pipe");
  }
  m_pid = ::fork();
  if (m_pid == 0) {
    if (::dup2(down[0], 0) < 0 || ::dup2(up[1], 1) < 0) ::_exit(127);
    ::execl(KESTRION_STOCK_CHECK, KESTRION_STOCK_CHECK, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  m_to = down[1];
  m_from = up[0];
  if (m_pid < 0) {
    ::close(m_to);
    ::close(m_from);
    throw std::runtime_error("cannot start stock_check");
  }
}

StockCheck::~StockCheck() {
  ::close(m_to);
  ::close(m_from);
  // A forked child of the test may still hold the pipe open: the tool's
  // input need not end.
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

std::string StockCheck::ask(const std::string& request) {
  const std::string line = request + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(m_to, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("stock_check is gone");
    done += static_cast<std::size_t>(n);
  }
  for (std::size_t end; (end = m_pending.find('\n')) == std::string::npos;) {
    char buffer[4096];
    const ssize_t n = ::read(m_from, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("stock_check gave no answer");
    m_pending.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = m_pending.find('\n');
  const std::string answer = m_pending.substr(0, end);
  m_pending.erase(0, end + 1);
  if (answer.compare(0, 6, "error ") == 0) throw std::runtime_error("stock_check: " + answer);
  return answer;
}

// The bytes of an answer "ok BYTES"; none for any other.
std::optional<std::string> StockCheck::bytesAsked(const std::string& request) {
  const std::string answer = ask(request);
  if (answer.compare(0, 3, "ok ") != 0) return std::nullopt;
  return bytesOfHexField(answer.substr(3));
}

std::optional<std::string> StockCheck::signedContent(const std::string& der,
                                                     const std::string& certificate,
                                                     const std::string& data) {
  return bytesAsked("cms " + hexField(der) + " " + hexField(certificate) + " " + hexField(data));
}

std::optional<std::string> StockCheck::opened(const std::string& der, const std::string& key,
                                              const std::string& certificate) {
  return bytesAsked("dec " + hexField(der) + " " + hexField(key) + " " + hexField(certificate));
}

bool StockCheck::signs(const std::string& certificate, const std::vector<unsigned char>& hash,
                       const std::vector<unsigned char>& signature) {
  return ask("raw " + hexField(certificate) + " " + hexField(hash) + " " + hexField(signature)) ==
         "ok";
}

bool StockCheck::requestOfKey(const std::string& request, const std::string& certificate) {
  return ask("req " + hexField(request) + " " + hexField(certificate)) == "ok";
}

}  // namespace testsupport
