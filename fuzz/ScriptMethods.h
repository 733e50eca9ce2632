// The page methods the script targets call. Together they are the plug-in's
// method table, which a test of the plug-in object checks, so that a new page
// method is fuzzed: add it to the list of the target it belongs to.
#pragma once

namespace fuzz {

// Methods that leave the token as it is: the script target calls them on one
// token for the whole process.
// clang-format off
inline const char* const kReadingMethods[] = {
    "authenticate", "cmsDecrypt", "cmsEncrypt", "createPkcs10", "derive", "digest", "enumerateCertificates",
    "enumerateKeys", "getCertificate", "getCertificateInfo", "getDeviceInfo", "getDeviceLabel", "getDeviceModel",
    "getDeviceType", "getJournal", "getKeyByCertificate", "getKeyLabel", "getKeyInfo", "getPublicKeyValue",
    "parseCertificate", "parseCertificateFromString", "rawSign", "sign", "verify"};
// clang-format on

// Methods that change the token or what the device manager holds of it: the
// script_token target calls them on a token of each input's own.
struct ChangingMethod {
  const char* name;
  // One letter a parameter before the two callbacks: d the device, P a PIN,
  // o options, K a key id, h a certificate handle, c a certificate, n a
  // number, t a text.
  const char* parameters;
};
// clang-format off
inline const ChangingMethod kChangingMethods[] = {
    {"login", "dP"},           {"logout", "d"},            {"changePin", "dPPo"},
    {"unblockUserPin", "dP"},  {"savePin", "d"},           {"removePin", "d"},
    {"formatToken", "do"},     {"generateKeyPair", "dtto"}, {"deleteKeyPair", "dK"},
    {"enumerateDevices", "o"}, {"enumerateStoreCertificates", "o"},
    {"getStoreCertificate", "to"}, {"importCertificate", "dcn"}, {"deleteCertificate", "dh"},
    {"setKeyLabel", "dKt"}};
// clang-format on

}  // namespace fuzz
