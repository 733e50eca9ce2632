#include "pki/SystemInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/Hex.h"

namespace {

const char* const kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};
const char* const kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The machine id must not be shown as it is: the text goes to web pages and
// into signatures, so it carries a keyed hash of it for this application.
const std::array<unsigned char, 16> kMachineGuidAppId = {
    0x7d, 0x31, 0x3c, 0x68, 0x5c, 0xe9, 0x4e, 0x6b, 0xbc, 0xba, 0xb6, 0x6e, 0x14, 0xcb, 0xaf, 0x88};

// glibc keeps link-layer addresses in a record with room for this many bytes.
constexpr std::size_t kMaxLinkAddressLength = 24;

const char kNoLinkAddress[] = "00:00:00:00:00:00";

bool readFile(const char* path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  content = out.str();
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, optionally followed by a line end; all zeros is no id.
bool parseMachineId(const std::string& text, std::array<unsigned char, 16>& id) {
  std::string digits = text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) {
    digits.pop_back();
  }
  if (digits.size() != 32) {
    return false;
  }
  bool allZero = true;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = hexDigit(digits[2 * i]);
    const int low = hexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    id[i] = static_cast<unsigned char>(high * 16 + low);
    allZero = allZero && id[i] == 0;
  }
  return !allZero;
}

std::string platformOsVersion() {
  for (const char* path : kOsReleaseFiles) {
    std::string content;
    if (readFile(path, content)) {
      std::string pretty = osVersionFromOsRelease(content);
      if (!pretty.empty()) {
        return pretty;
      }
    }
  }
  utsname uts{};
  if (uname(&uts) != 0) {
    return std::string();
  }
  return std::string(uts.sysname) + " " + uts.release;
}

std::string platformMachineId() {
  for (const char* path : kMachineIdFiles) {
    std::string content;
    std::array<unsigned char, 16> id{};
    if (readFile(path, content) && parseMachineId(content, id)) {
      return content;
    }
  }
  return std::string();
}

UserNames platformUser() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    return UserNames();
  }
  return UserNames{entry.pw_name != nullptr ? entry.pw_name : "",
                   fullNameFromGecos(entry.pw_gecos != nullptr ? entry.pw_gecos : "")};
}

std::string linkAddressText(const sockaddr* address) {
  const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
  std::size_t length = link->sll_halen;
  if (length > kMaxLinkAddressLength) {
    length = kMaxLinkAddressLength;
  }
  // Read past sll_addr's declared 8 bytes through a byte pointer: the record
  // really holds longer addresses (InfiniBand has 20 bytes).
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(address) + offsetof(sockaddr_ll, sll_addr);
  return toHex(bytes, bytes + length);
}

}  // namespace

SystemInfoSources platformSources() {
  SystemInfoSources sources;
  sources.getInterfaces = [](ifaddrs** list) { return ::getifaddrs(list); };
  sources.freeInterfaces = [](ifaddrs* list) { ::freeifaddrs(list); };
  sources.user = platformUser;
  sources.osVersion = platformOsVersion;
  sources.machineId = platformMachineId;
  sources.now = [] { return std::time(nullptr); };
  return sources;
}

std::string osVersionFromOsRelease(const std::string& content) {
  static const std::string kKey = "PRETTY_NAME=";
  std::string value;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, kKey.size(), kKey) != 0) {
      continue;
    }
    // Shell-style value: double quotes with backslash escapes, single quotes
    // literal, or a bare word. A later assignment wins, as in a shell.
    const std::string raw = line.substr(kKey.size());
    value.clear();
    if (!raw.empty() && raw[0] == '"') {
      for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          ++i;
        }
        value += raw[i];
      }
    } else if (!raw.empty() && raw[0] == '\'') {
      const std::size_t end = raw.find('\'', 1);
      value = raw.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    } else {
      value = raw;
      while (!value.empty() &&
             (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
        value.pop_back();
      }
    }
  }
  return value;
}

std::string fullNameFromGecos(const std::string& gecos) { return gecos.substr(0, gecos.find(',')); }

std::string machineGuidFromMachineId(const std::string& text) {
  std::array<unsigned char, 16> id{};
  if (!parseMachineId(text, id)) {
    return std::string();
  }
  // HMAC-SHA256 keyed with the machine id over the application id, cut to a
  // version-4 UUID: the same derivation systemd uses for app-specific ids.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), kMachineGuidAppId.data(),
           kMachineGuidAppId.size(), mac, &macLength) == nullptr ||
      macLength < 16) {
    return std::string();
  }
  mac[6] = static_cast<unsigned char>((mac[6] & 0x0F) | 0x40);
  mac[8] = static_cast<unsigned char>((mac[8] & 0x3F) | 0x80);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string guid;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      guid += '-';
    }
    guid += kDigits[mac[i] >> 4];
    guid += kDigits[mac[i] & 0x0F];
  }
  return guid;
}

std::string userName(const SystemInfoSources& sources) {
  const UserNames names = sources.user();
  return names.login + " (" + names.fullName + ")";
}

std::string machineGuid(const SystemInfoSources& sources) {
  return machineGuidFromMachineId(sources.machineId());
}

std::string osInfo(const SystemInfoSources& sources) {
  return std::string("Linux ") + " " + sources.osVersion();
}

std::vector<NetworkAdapterInfo> adapterInfos(const SystemInfoSources& sources) {
  ifaddrs* list = nullptr;
  if (sources.getInterfaces(&list) != 0) {
    return {};
  }
  // The list goes back to the source that made it.
  const std::unique_ptr<ifaddrs, const std::function<void(ifaddrs*)>&> owned(
      list, sources.freeInterfaces);

  std::map<std::string, NetworkAdapterInfo> byName;  // std::string orders by bytes
  for (const ifaddrs* record = list; record != nullptr; record = record->ifa_next) {
    if (record->ifa_addr == nullptr || record->ifa_name == nullptr) {
      continue;
    }
    switch (record->ifa_addr->sa_family) {
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(record->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
          byName[record->ifa_name].ipv4.emplace_back(text);
        }
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(record->ifa_addr);
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
          byName[record->ifa_name].ipv6.emplace_back(text);
        }
        break;
      }
      case AF_PACKET: byName[record->ifa_name].mac = linkAddressText(record->ifa_addr); break;
      default: break;
    }
  }

  std::vector<NetworkAdapterInfo> adapters;
  adapters.reserve(byName.size());
  for (auto& entry : byName) {
    adapters.push_back(std::move(entry.second));
  }
  return adapters;
}

std::string getSystemInfo(const SystemInfoSources& sources) {
  const std::time_t now = sources.now();
  std::tm local{};
  std::string dateTime;
  // localtime_r need not look at TZ again; tzset makes it follow the current zone.
  tzset();
  if (localtime_r(&now, &local) != nullptr) {
    std::vector<char> buffer(100, '\0');
    std::size_t length;
    while ((length = std::strftime(buffer.data(), buffer.size(), "%F %T UTC%z", &local)) == 0) {
      buffer.assign(buffer.size() * 2, '\0');
    }
    dateTime.assign(buffer.data(), length);
  }

  std::string text = "DateTime:" + dateTime;
  text += ";MachineId:" + machineGuid(sources);
  text += ";OS:" + osInfo(sources);
  text += ";Username:" + userName(sources);
  text += ";IP-MAC:";
  bool first = true;
  for (const NetworkAdapterInfo& adapter : adapterInfos(sources)) {
    if (!first) {
      text += ',';
    }
    first = false;
    text += adapter.mac.empty() ? kNoLinkAddress : adapter.mac;
    for (const std::string& address : adapter.ipv4) {
      text += ' ' + address;
    }
    for (const std::string& address : adapter.ipv6) {
      text += ' ' + address;
    }
  }
  return text;
}

std::string getSystemInfo() { return getSystemInfo(platformSources()); }
std::string userName() { return userName(platformSources()); }
std::string machineGuid() { return machineGuid(platformSources()); }
std::string osInfo() { return osInfo(platformSources()); }
std::vector<NetworkAdapterInfo> adapterInfos() { return adapterInfos(platformSources()); }
