// The token library's OpenSSL error library: its number, reason texts and the
// push of one entry per failure.
#include <openssl/err.h>

#include "tokenlib/tokenlib_internal.h"

namespace {

int tokenlib_error_code = 0;
bool strings_loaded = false;

int library_number() {
  if (tokenlib_error_code == 0) tokenlib_error_code = ERR_get_next_error_library();
  return tokenlib_error_code;
}

// OpenSSL 3 keeps no function code in an entry; the code's text goes in as the
// entry's function name (shown by ERR_print_errors). It is kept by pointer, so
// every text is a literal.
const char *function_text(int function) {
  switch (function) {
    case 1: return "PKCS11_CTX_load";
    case 2: return "PKCS11_enum_slots";
    case 3: return "PKCS11_check_token";
    case 4: return "PKCS11_open_session";
    case 5: return "PKCS11_login";
    case 6: return "PKCS11_enum_keys";
    case 7: return "PKCS11_get_key";
    case 8: return "PKCS11_rsa_decrypt";
    case 9: return "PKCS11_rsa_encrypt";
    case 10: return "PKCS11_rsa_sign";
    case 11: return "PKCS11_rsa_verify";
    case 12: return "PKCS11_enum_certs";
    case 13: return "PKCS11_init_token";
    case 14: return "PKCS11_init_pin";
    case 15: return "PKCS11_logout";
    case 16: return "PKCS11_store_private_key";
    case 17: return "PKCS11_generate_key";
    case 18: return "PKCS11_store_public_key";
    case 19: return "PKCS11_store_certificate";
    case 21: return "func(21)";
    case 22: return "PKCS11_change_pin";
    case 23: return "PKCS11_get_session_info";
    case 24: return "func(24)";
    case 25: return "PKCS11_delete_key";
    case 26: return "func(26)";
    case 27: return "func(27)";
    case 28: return "func(28)";
    case 32: return "pkey_gost01_cp_sign";
    case 33: return "PKCS11_VKO_compute_key";
    case 34: return "PKCS11_key_wrap";
    case 35: return "func(35)";
    case 36: return "PKCS11_key_unwrap";
    case 38: return "PKCS11_symmetric_encrypt";
    case 39: return "PKCS11_symmetric_decrypt";
    case 40: return "PKCS11_find_secret_key_by_label";
    case 41: return "PKCS11_generate_gost_symmetric_key";
    case 42: return "PKCS11_delete_symmetric_key";
    case 43: return "PKCS11_import_symmetric_key";
    case 44: return "PKCS11_digest_init";
    case 45: return "PKCS11_digest_update";
    case 46: return "PKCS11_digest_final";
    case 47: return "func(47)";
    case 48: return "PKCS11_format_token";
    case 49: return "PKCS11_get_journal";
    case 50: return "PKCS11_change_pin2";
    case 51: return "PKCS11_find_key_by_id";
    case 54: return "func(54)";
    case 55: return "func(55)";
    case 56: return "func(56)";
    case 57: return "PKCS11_wait_for_slot_event";
    case 58: return "func(58)";
    case 59: return "func(59)";
    default: return "func(?)";
  }
}

// Reason texts. ERR_load_strings patches the library number into each entry
// and keeps pointers to them, so the table lives for the process.
ERR_STRING_DATA library_name[] = {{0, "PKCS11 library"}, {0, nullptr}};

// clang-format off
#define R(reason, text) {ERR_PACK(0, 0, reason), text}
ERR_STRING_DATA reason_texts[] = {
    R(1025, "Unable to load PKCS#11 module"),
    R(1026, "Already loaded module for PKCS11 context"),
    R(1027, "Symbol not found in PKCS#11 module"),
    R(1028, "Not supported"),
    R(1029, "No session open"),
    R(1032, "Insufficient memory"),
    R(1033, "Unable get key ID or key has no ID"),
    R(1034, "Multiple keys have the same ID"),
    R(1035, "Key not found in cache"),
    R(1036, "Multiple certificates have the same hash"),
    R(1037, "Certificate not found in cache"),
    R(0x1, "Cancel"),
    R(0x2, "Host memory error"),
    R(0x3, "Invalid slot ID"),
    R(0x5, "General Error"),
    R(0x6, "Function failed"),
    R(0x7, "Invalid arguments"),
    R(0x8, "No event"),
    R(0x9, "Need to create threads"),
    R(0xA, "Cannott lock"),
    R(0x10, "Attribute read only"),
    R(0x11, "Attribute sensitive"),
    R(0x12, "Attribute type invalid"),
    R(0x13, "Attribute value invalid"),
    R(0x20, "Data invalid"),
    R(0x21, "Data len range"),
    R(0x30, "Device error"),
    R(0x31, "Device memory"),
    R(0x32, "Device removed"),
    R(0x40, "Encrypted data invalid"),
    R(0x41, "Encrypted data len range"),
    R(0x50, "Function canceled"),
    R(0x51, "Function not parallel"),
    R(0x54, "Function not supported"),
    R(0x60, "Key handle invalid"),
    R(0x62, "Key size range"),
    R(0x63, "Key type inconsistent"),
    R(0x64, "Key not needed"),
    R(0x65, "Key changed"),
    R(0x66, "Key needed"),
    R(0x67, "Key indigestible"),
    R(0x68, "Key function not permitted"),
    R(0x69, "Key not wrappable"),
    R(0x6A, "Key unextractable"),
    R(0x70, "Mechanism invalid"),
    R(0x71, "Mechanism param invalid"),
    R(0x82, "Object handle invalid"),
    R(0x90, "Operation active"),
    R(0x91, "Operation not initialized"),
    R(0xA0, "PIN incorrect"),
    R(0xA1, "PIN invalid"),
    R(0xA2, "Invalid PIN length"),
    R(0xA3, "PIN expired"),
    R(0xA4, "PIN locked"),
    R(0xB0, "Session closed"),
    R(0xB1, "Session count"),
    R(0xB3, "Session handle invalid"),
    R(0xB4, "Session parallel not supported"),
    R(0xB5, "Session read only"),
    R(0xB6, "Session exists"),
    R(0xB7, "Read-only session exists"),
    R(0xB8, "Read/write SO session exists"),
    R(0xC0, "Signature invalid"),
    R(0xC1, "Signature len range"),
    R(0xD0, "Incomplete template"),
    R(0xD1, "Inconsistent template"),
    R(0xE0, "No PKCS#11 token present"),
    R(0xE1, "PKCS#11 token not recognized"),
    R(0xE2, "Token write protected"),
    R(0xF0, "Unwrapping key handle invalid"),
    R(0xF1, "Unwrapping key size range"),
    R(0xF2, "Unwrapping key type inconsistent"),
    R(0x100, "User already logged in"),
    R(0x101, "User not logged in"),
    R(0x102, "User pin not initialized"),
    R(0x103, "User type invalid"),
    R(0x104, "User another is already logged in"),
    R(0x105, "User too many types"),
    R(0x110, "Wrapped key invalid"),
    R(0x112, "Wrapped key len range"),
    R(0x113, "Wrapping key handle invalid"),
    R(0x114, "Wrapping key size range"),
    R(0x115, "Wrapping key type inconsistent"),
    R(0x120, "Random seed not supported"),
    R(0x121, "Random no rng"),
    R(0x130, "Domain params invalid"),
    R(0x150, "Buffer too small"),
    R(0x160, "Saved state invalid"),
    R(0x170, "Information sensitive"),
    R(0x180, "State unsaveable"),
    R(0x190, "Cryptoki not initialized"),
    R(0x191, "Cryptoki already initialized"),
    R(0x1A0, "Mutex bad"),
    R(0x1A1, "Mutex not locked"),
    {0, nullptr}};
#undef R
// clang-format on

}  // namespace

extern "C" {

int get_tokenlib_error_code(void) { return library_number(); }

void ERR_load_PKCS11_strings(void) {
  const int lib = library_number();
  if (strings_loaded) return;
  strings_loaded = true;
  library_name[0].error = ERR_PACK(lib, 0, 0);
  ERR_load_strings(lib, library_name);
  ERR_load_strings(lib, reason_texts);
}

void ERR_tokenlib_error(int function, int reason, const char *file, int line) {
  const int lib = library_number();
  ERR_new();
  ERR_set_debug(file, line, function_text(function));
  ERR_set_error(lib, reason, nullptr);
}

int pkcs11_map_error(unsigned long rv) {
  if (rv < CKR_VENDOR_DEFINED + 1) return static_cast<int>(rv);
  if (rv <= CKR_VENDOR_DEFINED + 6)
    return static_cast<int>(rv - (CKR_VENDOR_DEFINED + 1)) + PKCS11_R_VENDOR_BASE;
  return PKCS11_R_UNKNOWN_RESULT;
}

}  // extern "C"
