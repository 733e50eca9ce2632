#include "testsupport/StockTool.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

namespace testsupport {

std::string stockEnvelope(const std::string& certificate, const std::string& content,
                          const std::string& cipher) {
  TempDir dir;
  const std::string certFile = dir.write("cert.pem", certificate);
  const std::string contentFile = dir.write("content", content);
  // The engine first: the cipher's name is looked up where it is read.
  const CommandResult result =
      runCommand("openssl cms -engine gost -encrypt -binary " + cipher + " -in " + contentFile +
                 " -outform DER -out " + dir.file("envelope.der") + " " + certFile + " 2>&1");
  if (result.status != 0) throw std::runtime_error("openssl cms -encrypt failed: " + result.output);
  std::ifstream in(dir.file("envelope.der"), std::ios::binary);
  return base64Of(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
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
