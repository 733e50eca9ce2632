// Texts a fuzzed page value often takes as a map key or a text, so that the
// maps reach the request layer's code past its look-ups.
#pragma once

namespace fuzz {

// Every option and field name the request layer reads of a page's maps
// (src/plugin/impl/RequestOptions.cpp); a test of the request layer checks
// that the two agree.
// clang-format off
inline const char* const kOptionNames[] = {
    "CA", "CMS", "CRL", "certificates", "cipherAlgorithm", "data", "paramset", "ukm",
    "addSignTime", "addSystemInfo", "addUserCertificate", "adminPin", "certificatePolicies",
    "computeHash", "criticality", "customExtensions", "detached", "extKeyUsage",
    "hashAlgorithm", "id", "keyType", "keyUsage", "label", "mode", "needConfirm",
    "needPin", "newUserPin", "oid", "publicKeyAlgorithm", "rdn", "rsaHashAlgorithm",
    "signatureSize", "subjectSignTool", "useAdminPin", "useHardwareHash", "value",
    "verifyCertificate", "base64"};

// Values those fields take: subject names, OIDs and usages.
inline const char* const kValueTexts[] = {
    "commonName", "CN", "countryName", "1.2.643.100.1", "digitalSignature", "clientAuth", "1.2.3.4"};
// clang-format on

}  // namespace fuzz
