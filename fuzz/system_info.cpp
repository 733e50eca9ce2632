// The texts the system information reads from local files: os-release (its
// PRETTY_NAME), machine-id and a user's GECOS field, then the signed text made
// of them. The first byte splits the rest into the three texts. The version is
// one line, and its characters come from the file in order; the machine GUID
// is empty unless the text is 32 hex digits (not all zero) with line ends
// after them, and otherwise an upper-case 8-4-4-4-12 UUID of version 4; the
// full name is the field up to its first comma. The signed text holds each.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

#include "pki/SystemInfo.h"

namespace {

bool isMachineId(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() != 32) return false;
  bool zero = true;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    zero = zero && c == '0';
  }
  return !zero;
}

bool isGuid(const std::string& guid) {
  if (guid.size() != 36 || guid[14] != '4' ||
      std::string("89AB").find(guid[19]) == std::string::npos)
    return false;
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = guid[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Each character of part in whole, in order.
bool within(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (const char c : part) {
    at = whole.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t first = std::min<std::size_t>(data[0] & 0x0F, rest.size());
  const std::size_t second = std::min<std::size_t>(first + (data[0] >> 4) * 4, rest.size());
  const std::string gecos = rest.substr(0, first);
  const std::string machineId = rest.substr(first, second - first);
  const std::string osRelease = rest.substr(second);

  const std::string os = osVersionFromOsRelease(osRelease);
  if (os.find('\n') != std::string::npos || !within(os, osRelease)) std::abort();
  const std::string guid = machineGuidFromMachineId(machineId);
  if (isMachineId(machineId) ? !isGuid(guid) : !guid.empty()) std::abort();
  const std::string fullName = fullNameFromGecos(gecos);
  if (fullName.find(',') != std::string::npos || gecos.compare(0, fullName.size(), fullName) != 0 ||
      (fullName.size() < gecos.size() && gecos[fullName.size()] != ','))
    std::abort();

  SystemInfoSources sources;
  sources.getInterfaces = [](ifaddrs** list) {
    *list = nullptr;
    return 0;
  };
  sources.freeInterfaces = [](ifaddrs*) {};
  sources.user = [&] { return UserNames{"user", fullNameFromGecos(gecos)}; };
  sources.osVersion = [&] { return os; };
  sources.machineId = [&] { return machineId; };
  sources.now = [] { return std::time_t(0); };
  const std::string info = getSystemInfo(sources);
  if (info.find(";MachineId:" + guid + ";OS:Linux  " + os + ";Username:user (" + fullName +
                ");IP-MAC:") == std::string::npos)
    std::abort();
  return 0;
}
