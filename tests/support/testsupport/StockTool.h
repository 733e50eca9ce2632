// The openssl tool with the stock gost engine, in another process: the side
// of a check that the plug-in did not compute.
#pragma once

#include <string>

namespace testsupport {

// An envelope of `content` to the certificate (PEM) that `openssl cms
// -encrypt` makes with the cipher option (-gost89, -aes128, ...), as base64
// text. Throws when the tool fails.
std::string stockEnvelope(const std::string& certificate, const std::string& content,
                          const std::string& cipher);

// The bytes as base64 text in one line, as pages pass messages in.
std::string base64Of(const std::string& bytes);

}  // namespace testsupport
