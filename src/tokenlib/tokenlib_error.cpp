// The token library's OpenSSL error library: its number, reason texts and the
// push of one entry per failure.
#include <openssl/err.h>

#include "tokenlib/tokenlib_internal.h"

namespace {

// Zero means no number yet: library_number asks OpenSSL for one on first use and keeps it for the
// process.
int tokenlib_error_code = 0;
// Set by the first ERR_load_PKCS11_strings, so later calls neither patch nor register the tables
// again.
bool strings_loaded = false;

// Every entry the library pushes and every number handed to callers goes through here. Entries
// pushed before the strings are loaded therefore carry the same library number that the reason
// texts are later registered under.
int library_number() {
  if (tokenlib_error_code == 0) tokenlib_error_code = ERR_get_next_error_library();
  return tokenlib_error_code;
}

// OpenSSL 3 keeps no function code in an entry; the code's text goes in as the
// entry's function name (shown by ERR_print_errors). It is kept by pointer, so
// every text is a literal.
struct FunctionText {
  // One of the PKCS11_F_ codes from tokenlib.h.
  int function;
  // A string literal: ERR_set_debug keeps the pointer, so the text must outlive every entry.
  const char *text;
};
// Lists each function code the header defines; a code missing from it shows as "func(?)".
const FunctionText function_texts[] = {
    {PKCS11_F_PKCS11_CTX_LOAD, "PKCS11_CTX_load"},
    {PKCS11_F_PKCS11_ENUM_SLOTS, "PKCS11_enum_slots"},
    {PKCS11_F_PKCS11_CHECK_TOKEN, "PKCS11_check_token"},
    {PKCS11_F_PKCS11_OPEN_SESSION, "PKCS11_open_session"},
    {PKCS11_F_PKCS11_LOGIN, "PKCS11_login"},
    {PKCS11_F_PKCS11_ENUM_KEYS, "PKCS11_enum_keys"},
    {PKCS11_F_PKCS11_GET_KEY, "PKCS11_get_key"},
    {PKCS11_F_PKCS11_RSA_DECRYPT, "PKCS11_rsa_decrypt"},
    {PKCS11_F_PKCS11_RSA_ENCRYPT, "PKCS11_rsa_encrypt"},
    {PKCS11_F_PKCS11_RSA_SIGN, "PKCS11_rsa_sign"},
    {PKCS11_F_PKCS11_RSA_VERIFY, "PKCS11_rsa_verify"},
    {PKCS11_F_PKCS11_ENUM_CERTS, "PKCS11_enum_certs"},
    {PKCS11_F_PKCS11_INIT_TOKEN, "PKCS11_init_token"},
    {PKCS11_F_PKCS11_INIT_PIN, "PKCS11_init_pin"},
    {PKCS11_F_PKCS11_LOGOUT, "PKCS11_logout"},
    {PKCS11_F_PKCS11_STORE_PRIVATE_KEY, "PKCS11_store_private_key"},
    {PKCS11_F_PKCS11_GENERATE_KEY, "PKCS11_generate_key"},
    {PKCS11_F_PKCS11_STORE_PUBLIC_KEY, "PKCS11_store_public_key"},
    {PKCS11_F_PKCS11_STORE_CERTIFICATE, "PKCS11_store_certificate"},
    {PKCS11_F_PKCS11_GENERATE_RANDOM, "PKCS11_generate_random"},
    {PKCS11_F_PKCS11_CHANGE_PIN, "PKCS11_change_pin"},
    {PKCS11_F_PKCS11_GETSESSIONINFO, "PKCS11_get_session_info"},
    {PKCS11_F_PKCS11_SET_KEY_ATTR, "PKCS11_set_key_attr"},
    {PKCS11_F_PKCS11_DELETE_KEY, "PKCS11_delete_key"},
    {PKCS11_F_PKCS11_GETATTR, "PKCS11_getattr"},
    {PKCS11_F_PKCS11_DELETE_CERT, "PKCS11_delete_cert"},
    {PKCS11_F_PKCS11_CERT_DIGEST, "PKCS11_cert_digest"},
    {PKCS11_F_PKEY_GOST01_CP_SIGN, "pkey_gost01_cp_sign"},
    {PKCS11_F_PKCS11_VKO_COMPUTE_KEY, "PKCS11_VKO_compute_key"},
    {PKCS11_F_PKCS11_KEY_WRAP, "PKCS11_key_wrap"},
    {PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT, "PKCS11_symmetric_encrypt"},
    {PKCS11_F_PKCS11_KEY_UNWRAP, "PKCS11_key_unwrap"},
    {PKCS11_F_PKCS11_SYMMETRIC_DECRYPT, "PKCS11_symmetric_decrypt"},
    {PKCS11_F_PKCS11_FIND_SECRET_KEY_BY_LABEL, "PKCS11_find_secret_key_by_label"},
    {PKCS11_F_PKCS11_GENERATE_GOST_SYMMETRIC_KEY, "PKCS11_generate_gost_symmetric_key"},
    {PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY, "PKCS11_delete_symmetric_key"},
    {PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY, "PKCS11_import_symmetric_key"},
    {PKCS11_F_PKCS11_DIGEST_INIT, "PKCS11_digest_init"},
    {PKCS11_F_PKCS11_DIGEST_UPDATE, "PKCS11_digest_update"},
    {PKCS11_F_PKCS11_DIGEST_FINAL, "PKCS11_digest_final"},
    {PKCS11_F_PKCS11_GET_GOST_PUBLIC, "PKCS11_get_gost_public"},
    {PKCS11_F_PKCS11_FORMAT_TOKEN, "PKCS11_format_token"},
    {PKCS11_F_PKCS11_GET_JOURNAL, "PKCS11_get_journal"},
    {PKCS11_F_PKCS11_CHANGE_PIN2, "PKCS11_change_pin2"},
    {PKCS11_F_PKCS11_FIND_KEY_BY_ID, "PKCS11_find_key_by_id"},
    {PKCS11_F_PKCS11_GET_TOKEN_INFO, "PKCS11_get_token_info"},
    {PKCS11_F_PKCS11_GET_MECHANISMS, "PKCS11_get_mechanisms"},
    {PKCS11_F_PKCS11_DERIVE_KEY, "PKCS11_derive_key"},
    {PKCS11_F_PKCS11_WAIT_FOR_SLOT_EVENT, "PKCS11_wait_for_slot_event"},
    {PKCS11_F_PKCS11_UNBLOCK_USER_PIN, "PKCS11_unblock_user_pin"},
    {PKCS11_F_PKCS11_GET_HW_ATTRS, "PKCS11_get_hw_attrs"},
};

// A linear scan where the first matching row wins. An unknown code yields the literal "func(?)",
// so ERR_set_debug always gets a non-null text that lives for the process.
const char *function_text(int function) {
  for (const FunctionText &row : function_texts) {
    if (row.function == function) return row.text;
  }
  return "func(?)";
}

// The token library's reason for one of the maker's results.
constexpr unsigned long vendor_reason(CK_RV rv) {
  // The same arithmetic pkcs11_map_error uses, so each table row matches the reason that is
  // pushed. For example, CKR_VENDOR_DEFINED + 1 gives 1039 and + 3 gives 1041; a row matches only
  // for results in CKR_VENDOR_DEFINED + 1 .. + 6.
  return PKCS11_R_VENDOR_BASE + (rv - (CKR_VENDOR_DEFINED + 1));
}

// Reason texts. ERR_load_strings patches the library number into each entry
// and keeps pointers to them, so the table lives for the process.
ERR_STRING_DATA library_name[] = {{0, "PKCS11 library"}, {0, nullptr}};

// Packs the reason with library 0; ERR_load_strings writes the real library number into each entry
// when the table is registered.
#define R(reason, text) \
  { ERR_PACK(0, 0, reason), text }
// Not const because ERR_load_strings rewrites every entry's library part. The {0, nullptr} row
// ends the table. Standard results appear under their own CKR_ value because pkcs11_map_error
// passes them through unchanged.
ERR_STRING_DATA reason_texts[] = {
    R(PKCS11_R_LOAD_MODULE_ERROR, "Unable to load PKCS#11 module"),
    R(PKCS11_R_MODULE_LOADED_ERROR, "Already loaded module for PKCS11 context"),
    R(PKCS11_R_SYMBOL_NOT_FOUND, "Symbol not found in PKCS#11 module"),
    R(PKCS11_R_NOT_SUPPORTED, "Not supported"),
    R(PKCS11_R_NO_SESSION, "No session open"),
    R(PKCS11_R_BUFFER_TOO_SMALL, "Buffer too small for the public value"),
    R(PKCS11_R_INSUFFICIENT_MEMORY, "Insufficient memory"),
    R(PKCS11_R_KEY_NO_ID, "Unable get key ID or key has no ID"),
    R(PKCS11_R_MULTIPLE_KEYS_SAME_ID, "Multiple keys have the same ID"),
    R(PKCS11_R_KEY_NOT_FOUND, "Key not found in cache"),
    R(PKCS11_R_MULTIPLE_CERTS_SAME_HASH, "Multiple certificates have the same hash"),
    R(PKCS11_R_CERT_NOT_FOUND, "Certificate not found in cache"),
    R(PKCS11_R_NOT_GOST_KEY, "Key is not a GOST key"),
    R(vendor_reason(CKR_QX_VENDOR_1), "Token vendor error 1"),
    R(vendor_reason(CKR_QX_VENDOR_2), "Token vendor error 2"),
    R(vendor_reason(CKR_QX_DECRYPT_UNSUCCESSFUL), "Decryption unsuccessful"),
    R(vendor_reason(CKR_QX_VENDOR_4), "Token vendor error 4"),
    R(vendor_reason(CKR_QX_VENDOR_5), "Token vendor error 5"),
    R(vendor_reason(CKR_QX_VENDOR_6), "Token vendor error 6"),
    // Every standard PKCS#11 result is its own reason.
    R(CKR_CANCEL, "Cancel"),
    R(CKR_HOST_MEMORY, "Host memory error"),
    R(CKR_SLOT_ID_INVALID, "Invalid slot ID"),
    R(CKR_GENERAL_ERROR, "General Error"),
    R(CKR_FUNCTION_FAILED, "Function failed"),
    R(CKR_ARGUMENTS_BAD, "Invalid arguments"),
    R(CKR_NO_EVENT, "No event"),
    R(CKR_NEED_TO_CREATE_THREADS, "Need to create threads"),
    R(CKR_CANT_LOCK, "Cannott lock"),
    R(CKR_ATTRIBUTE_READ_ONLY, "Attribute read only"),
    R(CKR_ATTRIBUTE_SENSITIVE, "Attribute sensitive"),
    R(CKR_ATTRIBUTE_TYPE_INVALID, "Attribute type invalid"),
    R(CKR_ATTRIBUTE_VALUE_INVALID, "Attribute value invalid"),
    R(CKR_ACTION_PROHIBITED, "Action prohibited"),
    R(CKR_DATA_INVALID, "Data invalid"),
    R(CKR_DATA_LEN_RANGE, "Data len range"),
    R(CKR_DEVICE_ERROR, "Device error"),
    R(CKR_DEVICE_MEMORY, "Device memory"),
    R(CKR_DEVICE_REMOVED, "Device removed"),
    R(CKR_ENCRYPTED_DATA_INVALID, "Encrypted data invalid"),
    R(CKR_ENCRYPTED_DATA_LEN_RANGE, "Encrypted data len range"),
    R(CKR_FUNCTION_CANCELED, "Function canceled"),
    R(CKR_FUNCTION_NOT_PARALLEL, "Function not parallel"),
    R(CKR_FUNCTION_NOT_SUPPORTED, "Function not supported"),
    R(CKR_KEY_HANDLE_INVALID, "Key handle invalid"),
    R(CKR_KEY_SIZE_RANGE, "Key size range"),
    R(CKR_KEY_TYPE_INCONSISTENT, "Key type inconsistent"),
    R(CKR_KEY_NOT_NEEDED, "Key not needed"),
    R(CKR_KEY_CHANGED, "Key changed"),
    R(CKR_KEY_NEEDED, "Key needed"),
    R(CKR_KEY_INDIGESTIBLE, "Key indigestible"),
    R(CKR_KEY_FUNCTION_NOT_PERMITTED, "Key function not permitted"),
    R(CKR_KEY_NOT_WRAPPABLE, "Key not wrappable"),
    R(CKR_KEY_UNEXTRACTABLE, "Key unextractable"),
    R(CKR_MECHANISM_INVALID, "Mechanism invalid"),
    R(CKR_MECHANISM_PARAM_INVALID, "Mechanism param invalid"),
    R(CKR_OBJECT_HANDLE_INVALID, "Object handle invalid"),
    R(CKR_OPERATION_ACTIVE, "Operation active"),
    R(CKR_OPERATION_NOT_INITIALIZED, "Operation not initialized"),
    R(CKR_PIN_INCORRECT, "PIN incorrect"),
    R(CKR_PIN_INVALID, "PIN invalid"),
    R(CKR_PIN_LEN_RANGE, "Invalid PIN length"),
    R(CKR_PIN_EXPIRED, "PIN expired"),
    R(CKR_PIN_LOCKED, "PIN locked"),
    R(CKR_SESSION_CLOSED, "Session closed"),
    R(CKR_SESSION_COUNT, "Session count"),
    R(CKR_SESSION_HANDLE_INVALID, "Session handle invalid"),
    R(CKR_SESSION_PARALLEL_NOT_SUPPORTED, "Session parallel not supported"),
    R(CKR_SESSION_READ_ONLY, "Session read only"),
    R(CKR_SESSION_EXISTS, "Session exists"),
    R(CKR_SESSION_READ_ONLY_EXISTS, "Read-only session exists"),
    R(CKR_SESSION_READ_WRITE_SO_EXISTS, "Read/write SO session exists"),
    R(CKR_SIGNATURE_INVALID, "Signature invalid"),
    R(CKR_SIGNATURE_LEN_RANGE, "Signature len range"),
    R(CKR_TEMPLATE_INCOMPLETE, "Incomplete template"),
    R(CKR_TEMPLATE_INCONSISTENT, "Inconsistent template"),
    R(CKR_TOKEN_NOT_PRESENT, "No PKCS#11 token present"),
    R(CKR_TOKEN_NOT_RECOGNIZED, "PKCS#11 token not recognized"),
    R(CKR_TOKEN_WRITE_PROTECTED, "Token write protected"),
    R(CKR_UNWRAPPING_KEY_HANDLE_INVALID, "Unwrapping key handle invalid"),
    R(CKR_UNWRAPPING_KEY_SIZE_RANGE, "Unwrapping key size range"),
    R(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "Unwrapping key type inconsistent"),
    R(CKR_USER_ALREADY_LOGGED_IN, "User already logged in"),
    R(CKR_USER_NOT_LOGGED_IN, "User not logged in"),
    R(CKR_USER_PIN_NOT_INITIALIZED, "User pin not initialized"),
    R(CKR_USER_TYPE_INVALID, "User type invalid"),
    R(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "User another is already logged in"),
    R(CKR_USER_TOO_MANY_TYPES, "User too many types"),
    R(CKR_WRAPPED_KEY_INVALID, "Wrapped key invalid"),
    R(CKR_WRAPPED_KEY_LEN_RANGE, "Wrapped key len range"),
    R(CKR_WRAPPING_KEY_HANDLE_INVALID, "Wrapping key handle invalid"),
    R(CKR_WRAPPING_KEY_SIZE_RANGE, "Wrapping key size range"),
    R(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "Wrapping key type inconsistent"),
    R(CKR_RANDOM_SEED_NOT_SUPPORTED, "Random seed not supported"),
    R(CKR_RANDOM_NO_RNG, "Random no rng"),
    R(CKR_DOMAIN_PARAMS_INVALID, "Domain params invalid"),
    R(CKR_CURVE_NOT_SUPPORTED, "Curve not supported"),
    R(CKR_BUFFER_TOO_SMALL, "Buffer too small"),
    R(CKR_SAVED_STATE_INVALID, "Saved state invalid"),
    R(CKR_INFORMATION_SENSITIVE, "Information sensitive"),
    R(CKR_STATE_UNSAVEABLE, "State unsaveable"),
    R(CKR_CRYPTOKI_NOT_INITIALIZED, "Cryptoki not initialized"),
    R(CKR_CRYPTOKI_ALREADY_INITIALIZED, "Cryptoki already initialized"),
    R(CKR_MUTEX_BAD, "Mutex bad"),
    R(CKR_MUTEX_NOT_LOCKED, "Mutex not locked"),
    R(CKR_NEW_PIN_MODE, "New PIN mode"),
    R(CKR_NEXT_OTP, "Next OTP"),
    R(CKR_EXCEEDED_MAX_ITERATIONS, "Exceeded max iterations"),
    R(CKR_FIPS_SELF_TEST_FAILED, "FIPS self test failed"),
    R(CKR_LIBRARY_LOAD_FAILED, "Library load failed"),
    R(CKR_PIN_TOO_WEAK, "PIN too weak"),
    R(CKR_PUBLIC_KEY_INVALID, "Public key invalid"),
    R(CKR_FUNCTION_REJECTED, "Function rejected"),
    {0, nullptr}};
#undef R

}  // namespace

extern "C" {

// Assigns the number if none is held yet, so a caller can compare ERR_GET_LIB of an entry with
// this value even before any strings are loaded.
int get_tokenlib_error_code(void) { return library_number(); }

// Registers the library's name and reason texts with OpenSSL once; entries pushed before this call
// show no texts.
void ERR_load_PKCS11_strings(void) {
  // Fetched before the guard so the number exists even when loading is skipped.
  const int lib = library_number();
  if (strings_loaded) return;
  // Set before registering, so a nested or repeated call returns at once.
  strings_loaded = true;
  // OpenSSL looks up a library's name under the code with this library and reason 0, so the name
  // row needs the number packed in before it is registered.
  library_name[0].error = ERR_PACK(lib, 0, 0);
  // Registers the library name row under the library's number.
  ERR_load_strings(lib, library_name);
  // Registers every reason row, each patched with this library's number.
  ERR_load_strings(lib, reason_texts);
}

// Pushes exactly one entry for a failure. ERR_new must come first: ERR_set_debug and ERR_set_error
// fill in the entry it starts. The function code survives only as the entry's function text, and
// no extra data text is attached.
void ERR_tokenlib_error(int function, int reason, const char *file, int line) {
  // Assigns the library number on first use if ERR_load_PKCS11_strings has not run yet.
  const int lib = library_number();
  ERR_new();
  ERR_set_debug(file, line, function_text(function));
  ERR_set_error(lib, reason, nullptr);
}

// Turns a module result into this library's reason. Results below CKR_VENDOR_DEFINED + 1 keep
// their own value (CKR_PIN_INCORRECT stays 0xA0). CKR_VENDOR_DEFINED + 1 .. + 6 become 1039 ..
// 1044. Anything above becomes PKCS11_R_UNKNOWN_RESULT.
int pkcs11_map_error(unsigned long rv) {
  // Standard results are their own reasons, matching the CKR_ rows of reason_texts.
  if (rv < CKR_VENDOR_DEFINED + 1) return static_cast<int>(rv);
  // The maker's six results, counted from PKCS11_R_VENDOR_BASE as vendor_reason does; for example,
  // + 6 gives 1044.
  if (rv <= CKR_VENDOR_DEFINED + 6)
    return static_cast<int>(rv - (CKR_VENDOR_DEFINED + 1)) + PKCS11_R_VENDOR_BASE;
  // Any later vendor result has no text of its own.
  return PKCS11_R_UNKNOWN_RESULT;
}

}  // extern "C"
