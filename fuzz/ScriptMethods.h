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
  int arguments;  // before the two callbacks
};
inline const ChangingMethod kChangingMethods[] = {{"login", 2},
                                                  {"logout", 1},
                                                  {"changePin", 4},
                                                  {"unblockUserPin", 2},
                                                  {"savePin", 1},
                                                  {"removePin", 1},
                                                  {"formatToken", 2},
                                                  {"generateKeyPair", 4},
                                                  {"deleteKeyPair", 2},
                                                  {"enumerateDevices", 1},
                                                  {"enumerateStoreCertificates", 1},
                                                  {"getStoreCertificate", 2},
                                                  {"importCertificate", 3},
                                                  {"deleteCertificate", 2},
                                                  {"setKeyLabel", 3}};

}  // namespace fuzz
