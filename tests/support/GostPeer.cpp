#include "testsupport/GostPeer.h"

#include <openssl/pem.h>

#include <sstream>
#include <stdexcept>

#include "common/OpensslPtr.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

namespace testsupport {

GostPeer gostPeer(EVP_PKEY* publicKey, const std::vector<std::string>& ukms) {
  TempDir dir;
  const std::string pem = dir.file("public.pem");
  {
    Openssl::BioPtr file(BIO_new_file(pem.c_str(), "w"));
    if (!file || PEM_write_bio_PUBKEY(file.get(), publicKey) != 1)
      throw std::runtime_error("cannot write the public key");
  }
  std::string command = std::string(KESTRION_GOST_PEER) + " " + pem;
  for (const std::string& ukm : ukms) command += " " + ukm;
  const CommandResult result = runCommand(command + " 2>&1");
  std::istringstream lines(result.output);
  GostPeer peer;
  std::getline(lines, peer.publicValue);
  for (std::string line; std::getline(lines, line);) peer.agreed.push_back(line);
  if (result.status != 0 || peer.agreed.size() != ukms.size())
    throw std::runtime_error("gost_peer failed: " + result.output);
  return peer;
}

}  // namespace testsupport
