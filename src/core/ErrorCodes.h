// The one error numbering shared by the exceptions, the OpenSSL error table
// and the page's error-code names.
#pragma once

#include <cstdint>

// Every error number, once: X(name, number, scope). The enumerator is QX_PC_
// followed by the name; scope `page` gives the page's error-code object an
// attribute of that name, `internal` keeps the number nameless there.
#define KESTRION_ERROR_CODES(X)                        \
  X(UNKNOWN_ERROR, 1, internal)                        \
  X(BAD_PARAMS, 2, page)                               \
  X(DEVICE_NOT_FOUND, 3, page)                         \
  X(CERTIFICATE_CATEGORY_BAD, 5, page)                 \
  X(CERTIFICATE_EXISTS, 6, page)                       \
  X(PIN_CHANGED, 8, page)                              \
  X(SESSION_INVALID, 9, page)                          \
  X(KEY_LABEL_NOT_UNIQUE, 10, page)                    \
  X(INTERNAL_ERROR, 11, internal)                      \
  X(CA_CERTIFICATES_NOT_FOUND, 12, page)               \
  X(CERTIFICATE_VERIFICATION_ERROR, 13, page)          \
  X(PKCS11_LOAD_FAILED, 14, page)                      \
  X(NOT_ENOUGH_MEMORY, 15, page)                       \
  X(PIN_LENGTH_INVALID, 16, page)                      \
  X(PIN_INCORRECT, 17, page)                           \
  X(PIN_LOCKED, 18, page)                              \
  X(USER_NOT_LOGGED_IN, 19, page)                      \
  X(KEY_NOT_FOUND, 20, page)                           \
  X(KEY_ID_NOT_UNIQUE, 21, page)                       \
  X(CERTIFICATE_NOT_FOUND, 22, page)                   \
  X(CERTIFICATE_HASH_NOT_UNIQUE, 23, page)             \
  X(TOKEN_INVALID, 24, page)                           \
  X(WRONG_KEY_TYPE, 25, page)                          \
  X(DEVICE_ERROR, 26, page)                            \
  X(DATA_INVALID, 27, page)                            \
  X(UNSUPPORTED_BY_TOKEN, 28, page)                    \
  X(KEY_FUNCTION_NOT_PERMITTED, 29, page)              \
  X(FUNCTION_REJECTED, 30, page)                       \
  X(FUNCTION_FAILED, 31, page)                         \
  X(BASE64_DECODE_FAILED, 32, page)                    \
  X(ASN1_ERROR, 33, page)                              \
  X(PEM_ERROR, 34, page)                               \
                                                       \
  X(X509_UNABLE_TO_GET_ISSUER_CERT, 36, page)          \
  X(X509_UNABLE_TO_GET_CRL, 37, page)                  \
  X(X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 38, page)   \
  X(X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE, 39, page)    \
  X(X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, 40, page) \
  X(X509_CERT_SIGNATURE_FAILURE, 41, page)             \
  X(X509_CRL_SIGNATURE_FAILURE, 42, page)              \
  X(X509_CERT_NOT_YET_VALID, 43, page)                 \
  X(X509_CRL_NOT_YET_VALID, 44, page)                  \
  X(X509_CERT_HAS_EXPIRED, 45, page)                   \
  X(X509_CRL_HAS_EXPIRED, 46, page)                    \
  X(X509_ERROR_IN_CERT_NOT_BEFORE_FIELD, 47, page)     \
  X(X509_ERROR_IN_CERT_NOT_AFTER_FIELD, 48, page)      \
  X(X509_ERROR_IN_CRL_LAST_UPDATE_FIELD, 49, page)     \
  X(X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD, 50, page)     \
  X(X509_OUT_OF_MEM, 51, page)                         \
  X(X509_DEPTH_ZERO_SELF_SIGNED_CERT, 52, page)        \
  X(X509_SELF_SIGNED_CERT_IN_CHAIN, 53, page)          \
  X(X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 54, page)  \
  X(X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 55, page)    \
  X(X509_CERT_CHAIN_TOO_LONG, 56, page)                \
  X(X509_CERT_REVOKED, 57, page)                       \
  X(X509_INVALID_CA, 58, page)                         \
  X(X509_INVALID_NON_CA, 59, page)                     \
  X(X509_PATH_LENGTH_EXCEEDED, 60, page)               \
  X(X509_PROXY_PATH_LENGTH_EXCEEDED, 61, page)         \
  X(X509_PROXY_CERTIFICATES_NOT_ALLOWED, 62, page)     \
  X(X509_INVALID_PURPOSE, 63, page)                    \
  X(X509_CERT_UNTRUSTED, 64, page)                     \
  X(X509_CERT_REJECTED, 65, page)                      \
  X(X509_APPLICATION_VERIFICATION, 66, page)           \
  X(X509_SUBJECT_ISSUER_MISMATCH, 67, page)            \
  X(X509_AKID_SKID_MISMATCH, 68, page)                 \
  X(X509_AKID_ISSUER_SERIAL_MISMATCH, 69, page)        \
  X(X509_KEYUSAGE_NO_CERTSIGN, 70, page)               \
  X(X509_UNABLE_TO_GET_CRL_ISSUER, 71, page)           \
  X(X509_UNHANDLED_CRITICAL_EXTENSION, 72, page)       \
  X(X509_KEYUSAGE_NO_CRL_SIGN, 73, page)               \
  X(X509_KEYUSAGE_NO_DIGITAL_SIGNATURE, 74, page)      \
  X(X509_UNHANDLED_CRITICAL_CRL_EXTENSION, 75, page)   \
  X(X509_INVALID_EXTENSION, 76, page)                  \
  X(X509_INVALID_POLICY_EXTENSION, 77, page)           \
  X(X509_NO_EXPLICIT_POLICY, 78, page)                 \
  X(X509_DIFFERENT_CRL_SCOPE, 79, page)                \
  X(X509_UNSUPPORTED_EXTENSION_FEATURE, 80, page)      \
  X(X509_UNNESTED_RESOURCE, 81, page)                  \
  X(X509_PERMITTED_VIOLATION, 82, page)                \
  X(X509_EXCLUDED_VIOLATION, 83, page)                 \
  X(X509_SUBTREE_MINMAX, 84, page)                     \
  X(X509_UNSUPPORTED_CONSTRAINT_TYPE, 85, page)        \
  X(X509_UNSUPPORTED_CONSTRAINT_SYNTAX, 86, page)      \
  X(X509_UNSUPPORTED_NAME_SYNTAX, 87, page)            \
  X(X509_CRL_PATH_VALIDATION_ERROR, 88, page)          \
                                                       \
  X(ATTRIBUTE_READ_ONLY, 89, page)                     \
  X(CANNOT_SAVE_PIN_IN_CACHE, 90, page)                \
  X(CMS_CERTIFICATE_ALREADY_PRESENT, 91, page)         \
  X(ALREADY_LOGGED_IN, 93, page)                       \
  X(CEK_NOT_AUTHENTIC, 94, page)                       \
  X(ATTRIBUTE_SENSITIVE, 96, page)                     \
  X(ATTRIBUTE_TYPE_INVALID, 97, page)                  \
  X(ATTRIBUTE_VALUE_INVALID, 98, page)                 \
  X(BUFFER_TOO_SMALL, 99, page)                        \
  X(PKCS11_CANCEL, 100, page)                          \
  X(CANT_LOCK, 101, page)                              \
  X(CRYPTOKI_ALREADY_INITIALIZED, 102, page)           \
  X(DATA_LEN_RANGE, 103, page)                         \
  X(FUNCTION_NOT_PARALLEL, 104, internal)              \
  X(GENERAL_ERROR, 105, internal)                      \
  X(INFORMATION_SENSITIVE, 106, page)                  \
  X(DEVICE_REMOVED, 107, internal)                     \
  X(DOMAIN_PARAMS_INVALID, 108, internal)              \
  X(ENCRYPTED_DATA_INVALID, 109, internal)             \
  X(ENCRYPTED_DATA_LEN_RANGE, 110, internal)           \
  X(FUNCTION_CANCELED, 111, internal)                  \
  X(KEY_HANDLE_INVALID, 112, page)                     \
  X(KEY_INDIGESTIBLE, 113, page)                       \
  X(KEY_NEEDED, 114, page)                             \
  X(KEY_NOT_NEEDED, 115, page)                         \
  X(KEY_NOT_WRAPPABLE, 116, page)                      \
  X(KEY_SIZE_RANGE, 117, page)                         \
  X(KEY_UNEXTRACTABLE, 118, page)                      \
  X(SESSION_CLOSED, 119, page)                         \
  X(SESSION_COUNT, 120, page)                          \
  X(SESSION_EXISTS, 121, page)                         \
  X(PIN_EXPIRED, 122, page)                            \
  X(PIN_INVALID, 123, page)                            \
  X(RANDOM_NO_RNG, 124, page)                          \
  X(RANDOM_SEED_NOT_SUPPORTED, 125, page)              \
  X(SAVED_STATE_INVALID, 126, page)                    \
  X(USER_PIN_NOT_INITIALIZED, 127, page)               \
  X(USER_TOO_MANY_TYPES, 128, page)                    \
  X(USER_TYPE_INVALID, 129, page)                      \
  X(TOKEN_NOT_PRESENT, 130, page)                      \
  X(TOKEN_NOT_RECOGNIZED, 131, page)                   \
  X(TOKEN_WRITE_PROTECTED, 132, page)                  \
  X(UNKNOWN_KEY_TYPE, 133, page)                       \
  X(UNKNOWN_OID, 134, page)                            \
  X(WRONG_BIG_NUMBER, 135, page)                       \
  X(DIDNOT_FIND_SESSION, 136, page)                    \
  X(SESSION_PARALLEL_NOT_SUPPORTED, 137, page)         \
  X(SESSION_READ_ONLY, 138, page)                      \
  X(SESSION_READ_ONLY_EXISTS, 139, page)               \
  X(SESSION_READ_WRITE_SO_EXISTS, 140, page)           \
  X(MUTEX_BAD, 141, page)                              \
  X(MUTEX_NOT_LOCKED, 142, page)                       \
  X(OBJECT_HANDLE_INVALID, 143, page)                  \
  X(PKCS11_OK, 144, page)                              \
  X(OPERATION_ACTIVE, 145, page)                       \
  X(OPERATION_NOT_INITIALIZED, 146, page)              \
  X(MECHANISM_INVALID, 147, page)                      \
  X(MECHANISM_PARAM_INVALID, 148, page)                \
  X(SIGNATURE_INVALID, 149, page)                      \
  X(SIGNATURE_LEN_RANGE, 150, page)                    \
  X(SLOT_ID_INVALID, 151, page)                        \
  X(STATE_UNSAVEBLE, 152, page)                        \
  X(TEMPLATE_INCOMPLETE, 153, page)                    \
  X(USER_ANOTHER_ALREADY_LOGGED_IN, 154, page)         \
  X(UNWRAPPING_KEY_HANDLE_INVALID, 155, page)          \
  X(UNWRAPPING_KEY_SIZE_RANGE, 156, page)              \
  X(UNWRAPPING_KEY_TYPE_INCONSISTENT, 157, page)       \
  X(WRAPPED_KEY_LEN_RANGE, 158, page)                  \
  X(WRAPPING_KEY_HANDLE_INVALID, 159, page)            \
  X(WRAPPING_KEY_SIZE_RANGE, 160, page)                \
  X(WRAPPING_KEY_TYPE_INCONSISTENT, 161, page)         \
  X(NEED_TO_CREATE_THREADS, 162, page)                 \
  X(NEW_PIN_MODE, 163, page)                           \
  X(NEXT_OTP, 164, page)                               \
  X(NO_EVENT, 165, page)                               \
  X(CANT_HARDWARE_VERIFY_CMS, 166, page)               \
  X(DECRYPT_UNSUCCESSFUL, 167, page)

// Each entry of the list becomes one enumerator valued at the entry's own number, so the gaps the
// list leaves (4, 7, 35, 92 and 95 have no entry) are gaps here too. Page and internal entries
// alike get an enumerator; scope matters only to expansions that read it. The underlying type is a
// fixed 32-bit unsigned integer, the same element type Exception.cpp uses for its compile-time
// copy of the numbers, where a static_assert rejects any number listed twice; the enum on its own
// would accept a repeated value.
enum qx_pc_error_code : std::uint32_t {
// For X(BAD_PARAMS, 2, page) this expands to QX_PC_BAD_PARAMS = 2, with the scope argument
// dropped. Every expansion ends with a comma, which C++ allows after the last enumerator, so
// entries can be added anywhere in the list, including at its end, without touching this line.
#define KESTRION_ERROR_ENUMERATOR(name, number, scope) QX_PC_##name = number,
  // The list is applied to the local expander once, in list order; the expander is undefined right
  // after so that its name does not leak into the files that include this header.
  KESTRION_ERROR_CODES(KESTRION_ERROR_ENUMERATOR)
#undef KESTRION_ERROR_ENUMERATOR
};
