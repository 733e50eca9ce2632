#include "pki/SystemInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

// A hand-built getifaddrs list, with records laid out as glibc lays them out.
class FakeInterfaces {
 public:
  FakeInterfaces& link(const char* name, const std::vector<unsigned char>& address) {
    Record& r = add(name, AF_PACKET);
    auto* ll = reinterpret_cast<sockaddr_ll*>(&r.storage);
    ll->sll_halen = static_cast<unsigned char>(address.size());
    if (!address.empty()) {
      std::memcpy(reinterpret_cast<unsigned char*>(ll) + offsetof(sockaddr_ll, sll_addr),
                  address.data(), address.size());
    }
    return *this;
  }
  FakeInterfaces& ipv4(const char* name, const char* text) {
    Record& r = add(name, AF_INET);
    EXPECT_EQ(inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&r.storage)->sin_addr), 1);
    return *this;
  }
  FakeInterfaces& ipv6(const char* name, const char* text) {
    Record& r = add(name, AF_INET6);
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&r.storage)->sin6_addr),
              1);
    return *this;
  }
  FakeInterfaces& family(const char* name, int family) {
    add(name, family);
    return *this;
  }
  FakeInterfaces& noAddress(const char* name) {
    add(name, AF_UNSPEC).entry.ifa_addr = nullptr;
    return *this;
  }

  ifaddrs* head() { return m_records.empty() ? nullptr : &m_records.front().entry; }
  int frees = 0;

 private:
  struct Record {
    ifaddrs entry{};
    sockaddr_storage storage{};
    std::string name;
  };

  Record& add(const char* name, int family) {
    Record& r = m_records.emplace_back();  // deque: earlier records stay put
    r.name = name;
    r.entry.ifa_name = r.name.data();
    r.storage.ss_family = static_cast<sa_family_t>(family);
    r.entry.ifa_addr = reinterpret_cast<sockaddr*>(&r.storage);
    if (m_records.size() > 1) {
      m_records[m_records.size() - 2].entry.ifa_next = &r.entry;
    }
    return r;
  }

  std::deque<Record> m_records;
};

constexpr std::time_t k20261213_140509Utc = 1797170709;
const char kTestMachineId[] = "0123456789abcdef0123456789abcdef\n";
// Worked out separately with the systemd app-specific derivation.
const char kTestMachineGuid[] = "E01035FC-B325-43ED-A46C-0C3867E8B62A";

SystemInfoSources fixedSources(FakeInterfaces& fake) {
  SystemInfoSources s;
  s.getInterfaces = [&fake](ifaddrs** list) {
    *list = fake.head();
    return 0;
  };
  s.freeInterfaces = [&fake](ifaddrs* list) {
    EXPECT_EQ(list, fake.head());
    ++fake.frees;
  };
  s.user = [] { return UserNames{"jdoe", "John Doe"}; };
  s.osVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
  s.machineId = [] { return std::string(kTestMachineId); };
  s.now = [] { return k20261213_140509Utc; };
  return s;
}

// Sets TZ for one scope and puts the old value back.
class TzOverride {
 public:
  explicit TzOverride(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      m_old = old;
      m_hadOld = true;
    }
    setenv("TZ", tz, 1);
  }
  ~TzOverride() {
    if (m_hadOld) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string m_old;
  bool m_hadOld = false;
};

std::string ipMac(FakeInterfaces& fake) {
  const std::string text = getSystemInfo(fixedSources(fake));
  const std::size_t at = text.find(";IP-MAC:");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? std::string() : text.substr(at + 8);
}

TEST(SysInfoText, FullTextFromInjectedSources) {
  TzOverride tz("XXX-3");
  FakeInterfaces fake;
  // Enumeration order mixes interfaces and families; the text sorts by name
  // and puts IPv4 before IPv6.
  fake.link("lo0", {})
      .ipv6("en0", "2001:db8::10")
      .ipv4("en0", "192.0.2.10")
      .link("en0", {0xa4, 0x5e, 0x60, 0xc1, 0x22, 0x33})
      .ipv4("lo0", "127.0.0.1")
      .ipv6("lo0", "::1");

  EXPECT_EQ(getSystemInfo(fixedSources(fake)),
            std::string("DateTime:2026-12-13 17:05:09 UTC+0300;MachineId:") + kTestMachineGuid +
                ";OS:Linux  Debian GNU/Linux 12 (bookworm);Username:jdoe (John Doe);IP-MAC:"
                "a4:5e:60:c1:22:33 192.0.2.10 2001:db8::10,00:00:00:00:00:00 127.0.0.1 ::1");
  EXPECT_EQ(fake.frees, 1);
}

TEST(SysInfoText, MissingDataGivesEmptyFields) {
  TzOverride tz("UTC0");
  FakeInterfaces fake;
  SystemInfoSources s = fixedSources(fake);
  s.getInterfaces = [](ifaddrs**) { return -1; };  // nothing to release
  s.user = [] { return UserNames{"jdoe", ""}; };
  s.machineId = [] { return std::string(); };

  EXPECT_EQ(
      getSystemInfo(s),
      "DateTime:2026-12-13 14:05:09 UTC+0000;MachineId:;OS:Linux  Debian GNU/Linux 12 (bookworm);"
      "Username:jdoe ();IP-MAC:");
  EXPECT_EQ(fake.frees, 0);

  FakeInterfaces none;  // enumeration succeeds with no records
  EXPECT_EQ(ipMac(none), "");
}

TEST(SysInfoText, AdapterListRules) {
  struct Case {
    const char* name;
    void (*build)(FakeInterfaces&);
    const char* expected;
  };
  const Case cases[] = {
      {"leading zeros kept",
       [](FakeInterfaces& f) {
         f.link("eth0", {0x00, 0x1c, 0x42, 0x0a, 0x0b, 0x0c});
       },
       "00:1c:42:0a:0b:0c"},
      {"link record with no address", [](FakeInterfaces& f) { f.link("tun0", {}); },
       "00:00:00:00:00:00"},
      {"address only, no link record", [](FakeInterfaces& f) { f.ipv6("sit0", "fe80::1"); },
       "00:00:00:00:00:00 fe80::1"},
      {"other families and no address make no entry",
       [](FakeInterfaces& f) {
         f.family("can0", AF_UNSPEC)
             .noAddress("ppp0")
             .family("x0", AF_NETLINK)
             .link("eth0", {1, 2, 3, 4, 5, 6});
       },
       "01:02:03:04:05:06"},
      {"several addresses in enumeration order",
       [](FakeInterfaces& f) {
         f.ipv6("eth0", "2001:db8::2")
             .ipv4("eth0", "10.0.0.2")
             .ipv6("eth0", "2001:db8::1")
             .ipv4("eth0", "10.0.0.1")
             .link("eth0", {1, 2, 3, 4, 5, 6});
       },
       "01:02:03:04:05:06 10.0.0.2 10.0.0.1 2001:db8::2 2001:db8::1"},
      {"a later link record replaces the earlier",
       [](FakeInterfaces& f) {
         f.link("eth0", {1, 1, 1, 1, 1, 1}).link("eth0", {2, 2, 2, 2, 2, 2});
       },
       "02:02:02:02:02:02"},
      {"long link address read in full",
       [](FakeInterfaces& f) {
         std::vector<unsigned char> ib(20);
         for (unsigned i = 0; i < ib.size(); ++i) ib[i] = static_cast<unsigned char>(0xa0 + i);
         f.link("ib0", ib);
       },
       "a0:a1:a2:a3:a4:a5:a6:a7:a8:a9:aa:ab:ac:ad:ae:af:b0:b1:b2:b3"},
      {"names in byte order",
       [](FakeInterfaces& f) {
         f.link("\xc3\xa9th0", {0, 0, 0, 0, 0, 4})
             .link("eth1", {0, 0, 0, 0, 0, 3})
             .link("Eth0", {0, 0, 0, 0, 0, 1})
             .link("eth0", {0, 0, 0, 0, 0, 2});
       },
       "00:00:00:00:00:01,00:00:00:00:00:02,00:00:00:00:00:03,00:00:00:00:00:04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInterfaces fake;
    c.build(fake);
    EXPECT_EQ(ipMac(fake), c.expected);
    EXPECT_EQ(fake.frees, 1);
  }
}

TEST(SysInfoText, DateTimeFollowsTheLocalZone) {
  struct Case {
    const char* tz;
    std::time_t utc;
    const char* expected;
  };
  const Case cases[] = {
      {"XXX-3", k20261213_140509Utc, "2026-12-13 17:05:09 UTC+0300"},
      {"UTC0", k20261213_140509Utc, "2026-12-13 14:05:09 UTC+0000"},
      {"XXX+5:30", k20261213_140509Utc, "2026-12-13 08:35:09 UTC-0530"},
      // Daylight saving counts in the offset.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200 /* 2026-07-01 12:00:00 UTC */,
       "2026-07-01 14:00:00 UTC+0200"},
      {"XXX-14", 1798759800 /* 2026-12-31 23:30:00 UTC */, "2027-01-01 13:30:00 UTC+1400"},
  };
  // One process, zone changed between calls: each call must see the current zone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    TzOverride tz(c.tz);
    FakeInterfaces fake;
    SystemInfoSources s = fixedSources(fake);
    const std::time_t utc = c.utc;
    s.now = [utc] { return utc; };
    const std::string text = getSystemInfo(s);
    EXPECT_EQ(text.substr(0, text.find(";MachineId:")), std::string("DateTime:") + c.expected);
  }
}

TEST(SysInfoText, PlatformTextConversions) {
  const struct {
    const char* content;
    const char* expected;
  } osRelease[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted \\ text'\n", "Single quoted \\ text"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"\n", "Say \"hi\" \\ $x"},
      {"PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "Second"},
      {"NAME=Linux\n# PRETTY_NAME=\"commented\"\n XPRETTY_NAME=no\n", ""},
  };
  for (const auto& c : osRelease) {
    EXPECT_EQ(osVersionFromOsRelease(c.content), c.expected) << c.content;
  }

  EXPECT_EQ(fullNameFromGecos("John Doe,Room 12,555-0100,"), "John Doe");
  EXPECT_EQ(fullNameFromGecos("Jane"), "Jane");
  EXPECT_EQ(fullNameFromGecos(""), "");
  EXPECT_EQ(fullNameFromGecos(",Room 12"), "");

  const struct {
    const char* id;
    const char* expected;
  } machineIds[] = {
      {kTestMachineId, kTestMachineGuid},
      {"0123456789ABCDEF0123456789ABCDEF", kTestMachineGuid},
      {"uninitialized\n", ""},
      {"", ""},
      {"0123456789abcdef0123456789abcde\n", ""},    // 31 digits
      {"0123456789abcdef0123456789abcdef0\n", ""},  // 33 digits
      {"0123456789abcdef0123456789abcdeg\n", ""},
      {"00000000000000000000000000000000\n", ""},
  };
  for (const auto& c : machineIds) {
    EXPECT_EQ(machineGuidFromMachineId(c.id), c.expected) << c.id;
  }
}

// The real machine: each source answers and the text keeps its shape.
TEST(SysInfoText, RunningMachine) {
  const std::string text = getSystemInfo();
  std::size_t at = 0;
  for (const char* label : {"DateTime:", ";MachineId:", ";OS:Linux  ", ";Username:", ";IP-MAC:"}) {
    const std::size_t next = text.find(label, at);
    ASSERT_NE(next, std::string::npos) << label << " in " << text;
    at = next;
  }
  EXPECT_GT(osInfo().size(), std::string("Linux  ").size());

  const std::string guid = machineGuid();
  if (!guid.empty()) {
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << guid;
  }

  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(userName().rfind(std::string(pw->pw_name) + " (", 0), 0u) << userName();

  for (const NetworkAdapterInfo& adapter : adapterInfos()) {
    EXPECT_TRUE(adapter.mac.empty() || adapter.mac.size() % 3 == 2) << adapter.mac;
  }
}

}  // namespace
