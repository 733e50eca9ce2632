/*
 * Checks that DeviceInfoValues turns device bitmasks and flag structs into page values. Set bits
 * become ascending number lists, mechanisms are split into hardware and software lists per kind,
 * and the feature and pin maps always carry their full key sets. Two helpers flatten the variants
 * so plain vectors can be compared, with keys in the map's sorted order.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "impl/DeviceInfoValues.h"

namespace {

// Converts the variant to a list and reads each element as an unsigned number.
std::vector<std::uint64_t> numbers(const FB::variant& list) {
  std::vector<std::uint64_t> out;
  for (const FB::variant& v : list.convert_cast<FB::VariantList>()) out.push_back(v.getUInt());
  return out;
}

// Keys are returned in the map's iteration order, which these tests expect to be alphabetical.
std::vector<std::string> keys(const FB::VariantMap& map) {
  std::vector<std::string> out;
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

typedef std::vector<std::uint64_t> N;

TEST(DeviceInfoValuesTest, FormatsListOnlyTheKnownBitsInOrder) {
  EXPECT_EQ(N{}, numbers(DeviceInfoValues::formats(0)));
  // 0x13 is 1 | 2 | 16; each set bit is listed as its own value.
  EXPECT_EQ((N{1, 2, 16}), numbers(DeviceInfoValues::formats(0x13)));
  // Only the bits 1 through 16 are listed, even when every bit of 0xffff is set.
  EXPECT_EQ((N{1, 2, 4, 8, 16}), numbers(DeviceInfoValues::formats(0xffff)));
}

TEST(DeviceInfoValuesTest, MechanismsSplitIntoHardwareAndSoftware) {
  Pkcs11DeviceBase::Mechanisms m;
  // The hardware signing set is the key set masked by the hardware set: 1 | 16384. The 8 bit
  // appears in neither signing list, while the algorithm list below keeps it.
  m.keyAlgorithms = 1 | 2 | 8 | 256 | 16384;
  m.hwKeyAlgorithms = 1 | 16384 | 4;  // 4 is hardware-only: reported nowhere
  m.hashes = 1 | 8 | 16 | 32 | 64;
  m.hwHashes = 1 | 2;
  m.ciphers = 4 | 32;
  m.hwCiphers = 32;

  const FB::VariantMap map = DeviceInfoValues::supportedMechanisms(m);
  EXPECT_EQ((std::vector<std::string>{"cipher", "hash", "sign"}), keys(map));
  const FB::VariantMap sign = map.at("sign").getMap();
  const FB::VariantMap hash = map.at("hash").getMap();
  const FB::VariantMap cipher = map.at("cipher").getMap();
  EXPECT_EQ((std::vector<std::string>{"hardware", "software"}), keys(sign));
  // Signing lists never share a value; RSA is named by its size bits.
  EXPECT_EQ((N{1, 16384}), numbers(sign.at("hardware")));
  EXPECT_EQ((N{2, 256}), numbers(sign.at("software")));
  // Hashes and ciphers: the hardware list is part of the software list.
  EXPECT_EQ((N{1}), numbers(hash.at("hardware")));
  EXPECT_EQ((N{1, 8, 16, 32, 64}), numbers(hash.at("software")));
  EXPECT_EQ((N{32}), numbers(cipher.at("hardware")));
  EXPECT_EQ((N{4, 32}), numbers(cipher.at("software")));

  // The algorithm list ignores the hardware set and the RSA size bits.
  EXPECT_EQ((N{1, 2, 8}), numbers(DeviceInfoValues::algorithms(m)));
}

TEST(DeviceInfoValuesTest, FeatureAndPinMapsAlwaysHoldEveryKey) {
  // A default Features still yields all twelve keys.
  const FB::VariantMap empty = DeviceInfoValues::features(Pkcs11DeviceBase::Features());
  EXPECT_EQ((std::vector<std::string>{"bio", "confirmation", "customPin", "externalAuth",
                                      "flashDrive", "interfaces", "journal", "pin2", "rtc", "sm",
                                      "smType", "visualization"}),
            keys(empty));
  EXPECT_EQ(N{}, numbers(empty.at("interfaces")));

  Pkcs11DeviceBase::Features f;
  f.journal = true;
  f.customPin = true;
  // 0x21 is 1 | 32, and is listed as {1, 32}.
  f.interfaces = 0x21;
  f.bio = 1;
  f.smType = 3;
  const FB::VariantMap set = DeviceInfoValues::features(f);
  EXPECT_EQ((N{1, 32}), numbers(set.at("interfaces")));
  EXPECT_TRUE(set.at("journal").getBool());
  EXPECT_TRUE(set.at("customPin").getBool());
  EXPECT_FALSE(set.at("pin2").getBool());
  EXPECT_EQ(1u, set.at("bio").getUInt());
  EXPECT_EQ(3u, set.at("smType").getUInt());

  Pkcs11DeviceBase::Pins p;
  p.isPinCached = true;
  p.canAdminChangeUserPin = true;
  p.retriesLeft = 7;
  // Pins the test leaves unset read as false.
  const FB::VariantMap pins = DeviceInfoValues::pins(p);
  EXPECT_EQ(
      (std::vector<std::string>{"canAdminChangeUserPin", "canUserChangeUserPin",
                                "isAdminPinDefault", "isPinCached", "isPinDefault", "retriesLeft"}),
      keys(pins));
  EXPECT_TRUE(pins.at("isPinCached").getBool());
  EXPECT_TRUE(pins.at("canAdminChangeUserPin").getBool());
  EXPECT_FALSE(pins.at("isPinDefault").getBool());
  EXPECT_EQ(7u, pins.at("retriesLeft").getUInt());
}

}  // namespace
