#include "core/TokenLibWrapper.h"

namespace {
// The process-wide instance; null before instance() and after release().
TokenLibWrapper* tokenLib = nullptr;
}  // namespace

TokenLibWrapper* TokenLibWrapper::instance() {
  if (tokenLib == nullptr) {
    tokenLib = new TokenLibImplementation;
  }
  return tokenLib;
}

void TokenLibWrapper::release() {
  delete tokenLib;
  tokenLib = nullptr;
}

PKCS11_ctx_st* TokenLibImplementation::CTX_new() const { return PKCS11_CTX_new(); }

void TokenLibImplementation::CTX_init_args(PKCS11_ctx_st* ctx, const char* args) const {
  PKCS11_CTX_init_args(ctx, args);
}

int TokenLibImplementation::CTX_load(PKCS11_ctx_st* ctx, const char* path) const {
  return PKCS11_CTX_load(ctx, path);
}

unsigned long TokenLibImplementation::CTX_unload(PKCS11_ctx_st* ctx) const {
  return PKCS11_CTX_unload(ctx);
}

void TokenLibImplementation::CTX_free(PKCS11_ctx_st* ctx) const { PKCS11_CTX_free(ctx); }

int TokenLibImplementation::enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                            unsigned int* count) const {
  return PKCS11_enumerate_slots(ctx, slots, count);
}

int TokenLibImplementation::enumerate_changed_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                                    unsigned int* count) const {
  return PKCS11_enumerate_changed_slots(ctx, slots, count);
}

void TokenLibImplementation::swap_slots(PKCS11_slot_st* a, PKCS11_slot_st* b) const {
  PKCS11_swap_slots(a, b);
}

unsigned long TokenLibImplementation::get_slotid_from_slot(PKCS11_slot_st* slot) const {
  return PKCS11_get_slotid_from_slot(slot);
}

void TokenLibImplementation::release_slot(PKCS11_ctx_st* ctx, PKCS11_slot_st* slot) const {
  PKCS11_release_slot(ctx, slot);
}

void TokenLibImplementation::release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                                               unsigned int count) const {
  PKCS11_release_all_slots(ctx, slots, count);
}

int TokenLibImplementation::enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys,
                                           unsigned int* count) const {
  return PKCS11_enumerate_keys(token, keys, count);
}

int TokenLibImplementation::change_pin(PKCS11_slot_st* slot, const char* oldPin,
                                       const char* newPin) const {
  return PKCS11_change_pin(slot, oldPin, newPin);
}

int TokenLibImplementation::login(PKCS11_slot_st* slot, int so, const char* pin) const {
  return PKCS11_login(slot, so, pin);
}

int TokenLibImplementation::logout(PKCS11_slot_st* slot) const { return PKCS11_logout(slot); }

int TokenLibImplementation::generate_GOST_key(PKCS11_token_st* token,
                                              const PKCS11_keygen_attr_st* attrs) const {
  return PKCS11_generate_GOST_key(token, attrs);
}

int TokenLibImplementation::generate_random(PKCS11_slot_st* slot, unsigned char* buffer,
                                            unsigned int length) const {
  return PKCS11_generate_random(slot, buffer, length);
}

int TokenLibImplementation::set_key_attr_value(PKCS11_key_st* key, unsigned long type,
                                               const void* value, unsigned long length) const {
  return PKCS11_set_key_attr_value(key, type, value, length);
}

int TokenLibImplementation::get_key_attr_value(PKCS11_key_st* key, unsigned long type, void* buffer,
                                               unsigned long* length) const {
  return PKCS11_get_key_attr_value(key, type, buffer, length);
}

int TokenLibImplementation::get_hw_attrs(PKCS11_slot_st* slot,
                                         PKCS11_hw_attributes_st* attrs) const {
  return PKCS11_get_hw_attrs(slot, attrs);
}

PKCS11_key_st* TokenLibImplementation::find_key_by_id(PKCS11_token_st* token,
                                                      const unsigned char* id, int length) const {
  return PKCS11_find_key_by_id(token, id, length);
}

EVP_PKEY* TokenLibImplementation::get_private_key(PKCS11_key_st* key) const {
  return PKCS11_get_private_key(key);
}

EVP_PKEY* TokenLibImplementation::get_public_key(PKCS11_key_st* key) const {
  return PKCS11_get_public_key(key);
}

int TokenLibImplementation::open_session(PKCS11_slot_st* slot) const {
  return PKCS11_open_session(slot);
}

int TokenLibImplementation::check_session(PKCS11_slot_st* slot) const {
  return PKCS11_check_session(slot);
}

int TokenLibImplementation::delete_key(PKCS11_key_st* key) const { return PKCS11_delete_key(key); }

int TokenLibImplementation::store_certificate(PKCS11_token_st* token, x509_st* certificate,
                                              const char* label, const unsigned char* id,
                                              unsigned long idLength, unsigned long category,
                                              PKCS11_cert_st** stored) const {
  return PKCS11_store_certificate(token, certificate, label, id, idLength, category, stored);
}

int TokenLibImplementation::enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs,
                                            unsigned int* count) const {
  return PKCS11_enumerate_certs(token, certs, count);
}

PKCS11_cert_st* TokenLibImplementation::find_cert_by_id_and_subject(PKCS11_token_st* token,
                                                                    const unsigned char* id,
                                                                    int idLength,
                                                                    const unsigned char* subject,
                                                                    int subjectLength) const {
  return PKCS11_find_cert_by_id_and_subject(token, id, idLength, subject, subjectLength);
}

PKCS11_cert_st* TokenLibImplementation::find_cert_by_digest(PKCS11_token_st* token,
                                                            const unsigned char* digest,
                                                            int length) const {
  return PKCS11_find_cert_by_digest(token, digest, length);
}

int TokenLibImplementation::delete_cert(PKCS11_cert_st* certificate) const {
  return PKCS11_delete_cert(certificate);
}

int TokenLibImplementation::symmetric_encrypt(PKCS11_token_st* token, unsigned long keyHandle,
                                              const unsigned char* data, unsigned long length,
                                              unsigned char* out, unsigned long* outLength,
                                              const unsigned char* iv,
                                              unsigned long ivLength) const {
  return PKCS11_symmetric_encrypt(token, keyHandle, data, length, out, outLength, iv, ivLength);
}

int TokenLibImplementation::symmetric_decrypt(PKCS11_token_st* token, unsigned long keyHandle,
                                              const unsigned char* data, unsigned long length,
                                              unsigned char* out, unsigned long* outLength,
                                              const unsigned char* iv,
                                              unsigned long ivLength) const {
  return PKCS11_symmetric_decrypt(token, keyHandle, data, length, out, outLength, iv, ivLength);
}

int TokenLibImplementation::find_secret_key_by_label(PKCS11_token_st* token, const char* label,
                                                     unsigned long labelLength,
                                                     unsigned long* handles, unsigned long* count,
                                                     unsigned long maxCount) const {
  return PKCS11_find_secret_key_by_label(token, label, labelLength, handles, count, maxCount);
}

int TokenLibImplementation::generate_gost_symmetric_key(PKCS11_token_st* token, const char* label,
                                                        unsigned long labelLength,
                                                        unsigned long* keyHandle) const {
  return PKCS11_generate_gost_symmetric_key(token, label, labelLength, keyHandle);
}

int TokenLibImplementation::sign_GOST3410(const unsigned char* hash, unsigned long length,
                                          unsigned char* signature, unsigned long* signatureLength,
                                          const PKCS11_key_st* key, unsigned long hashType) const {
  return PKCS11_sign_GOST3410(hash, length, signature, signatureLength, key, hashType);
}

int TokenLibImplementation::VKO_GOST3410(const unsigned char* publicValue,
                                         unsigned long publicLength, const unsigned char* ukm,
                                         unsigned long ukmLength, unsigned char* keyValue,
                                         unsigned long* keyLength, const PKCS11_key_st* key,
                                         unsigned long keyAlgorithm) const {
  return PKCS11_VKO_GOST3410(publicValue, publicLength, ukm, ukmLength, keyValue, keyLength, key,
                             keyAlgorithm);
}

int TokenLibImplementation::digest_init(PKCS11_token_st* token, unsigned long hashType,
                                        int software) const {
  return PKCS11_digest_init(token, hashType, software);
}

int TokenLibImplementation::digest_update(PKCS11_token_st* token, const unsigned char* data,
                                          unsigned int length) const {
  return PKCS11_digest_update(token, data, length);
}

int TokenLibImplementation::digest_final(PKCS11_token_st* token, unsigned char* out,
                                         unsigned long* length) const {
  return PKCS11_digest_final(token, out, length);
}

int TokenLibImplementation::get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* buffer,
                                                      unsigned long length) const {
  return PKCS11_get_GOST_public_key_value(key, buffer, length);
}

int TokenLibImplementation::format_token(PKCS11_slot_st* slot, const char* adminPin,
                                         unsigned long adminPinLength, const char* userPin,
                                         unsigned long userPinLength, const char* label,
                                         unsigned long labelLength) const {
  return PKCS11_format_token(slot, adminPin, adminPinLength, userPin, userPinLength, label,
                             labelLength);
}

int TokenLibImplementation::get_journal(PKCS11_slot_st* slot, unsigned char* buffer,
                                        unsigned long* length) const {
  return PKCS11_get_journal(slot, buffer, length);
}

int TokenLibImplementation::change_pin2(PKCS11_slot_st* slot) const {
  return PKCS11_change_pin2(slot);
}

int TokenLibImplementation::generate_RSA_key(PKCS11_token_st* token, unsigned int bits,
                                             const PKCS11_keygen_attr_st* attrs) const {
  return PKCS11_generate_RSA_key(token, bits, attrs);
}

int TokenLibImplementation::private_encrypt(int length, const unsigned char* from,
                                            unsigned char* to, rsa_st* rsa, int padding) const {
  return PKCS11_private_encrypt(length, from, to, rsa, padding);
}

int TokenLibImplementation::get_key_size(PKCS11_key_st* key) const {
  return PKCS11_get_key_size(key);
}

int TokenLibImplementation::get_token_info(PKCS11_slot_st* slot, PKCS11_token_info_st* info) const {
  return PKCS11_get_token_info(slot, info);
}

QX_GE_SESSION_DATA* TokenLibImplementation::get_qx_ge_session_data(PKCS11_slot_st* slot) const {
  return PKCS11_get_qx_ge_session_data(slot);
}

int TokenLibImplementation::get_token_supported_mechanisms(
    PKCS11_slot_st* slot, PKCS11_token_supported_mechanisms_st* mechanisms) const {
  return PKCS11_get_token_supported_mechanisms(slot, mechanisms);
}

int TokenLibImplementation::unblock_user_pin(PKCS11_slot_st* slot) const {
  return PKCS11_unblock_user_pin(slot);
}

int TokenLibImplementation::init_pin(PKCS11_token_st* token, const char* pin) const {
  return PKCS11_init_pin(token, pin);
}

int TokenLibImplementation::reload_token(PKCS11_slot_st* slot) const {
  return PKCS11_reload_token(slot);
}

int TokenLibImplementation::check_token_read(PKCS11_slot_st* slot) const {
  return PKCS11_check_token_read(slot);
}
