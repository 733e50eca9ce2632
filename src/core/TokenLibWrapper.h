// The token library as an object: one operation per PKCS11_ function, each
// forwarding its arguments and result unchanged. The layers above are handed
// the process-wide instance instead of calling the free functions.
#pragma once

#include <boost/noncopyable.hpp>

#include "tokenlib/tokenlib.h"
#include "tokenlib/tokenlib_crypto.h"

class TokenLibWrapper : private boost::noncopyable {
 public:
  virtual ~TokenLibWrapper() = default;

  // The process-wide instance, made on first use (and again after release).
  // Not thread-safe: called while the process-wide objects are built.
  static TokenLibWrapper* instance();
  // Deletes the instance, if any.
  static void release();

  virtual PKCS11_ctx_st* CTX_new() const = 0;
  virtual void CTX_init_args(PKCS11_ctx_st* ctx, const char* args) const = 0;
  virtual int CTX_load(PKCS11_ctx_st* ctx, const char* path) const = 0;
  virtual unsigned long CTX_unload(PKCS11_ctx_st* ctx) const = 0;
  virtual void CTX_free(PKCS11_ctx_st* ctx) const = 0;
  virtual int enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                              unsigned int* count) const = 0;
  virtual int enumerate_changed_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                      unsigned int* count) const = 0;
  virtual void swap_slots(PKCS11_slot_st* a, PKCS11_slot_st* b) const = 0;
  virtual unsigned long get_slotid_from_slot(PKCS11_slot_st* slot) const = 0;
  virtual void release_slot(PKCS11_ctx_st* ctx, PKCS11_slot_st* slot) const = 0;
  virtual void release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                                 unsigned int count) const = 0;
  virtual int enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys,
                             unsigned int* count) const = 0;
  virtual int change_pin(PKCS11_slot_st* slot, const char* oldPin, const char* newPin) const = 0;
  virtual int login(PKCS11_slot_st* slot, int so, const char* pin) const = 0;
  virtual int logout(PKCS11_slot_st* slot) const = 0;
  virtual int generate_GOST_key(PKCS11_token_st* token,
                                const PKCS11_keygen_attr_st* attrs) const = 0;
  virtual int generate_random(PKCS11_slot_st* slot, unsigned char* buffer,
                              unsigned int length) const = 0;
  virtual int set_key_attr_value(PKCS11_key_st* key, unsigned long type, const void* value,
                                 unsigned long length) const = 0;
  virtual int get_key_attr_value(PKCS11_key_st* key, unsigned long type, void* buffer,
                                 unsigned long* length) const = 0;
  virtual int get_hw_attrs(PKCS11_slot_st* slot, PKCS11_hw_attributes_st* attrs) const = 0;
  virtual PKCS11_key_st* find_key_by_id(PKCS11_token_st* token, const unsigned char* id,
                                        int length) const = 0;
  virtual EVP_PKEY* get_private_key(PKCS11_key_st* key) const = 0;
  virtual EVP_PKEY* get_public_key(PKCS11_key_st* key) const = 0;
  virtual int open_session(PKCS11_slot_st* slot) const = 0;
  virtual int check_session(PKCS11_slot_st* slot) const = 0;
  virtual int delete_key(PKCS11_key_st* key) const = 0;
  virtual int store_certificate(PKCS11_token_st* token, x509_st* certificate, const char* label,
                                const unsigned char* id, unsigned long idLength,
                                unsigned long category, PKCS11_cert_st** stored) const = 0;
  virtual int enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs,
                              unsigned int* count) const = 0;
  virtual PKCS11_cert_st* find_cert_by_id_and_subject(PKCS11_token_st* token,
                                                      const unsigned char* id, int idLength,
                                                      const unsigned char* subject,
                                                      int subjectLength) const = 0;
  virtual PKCS11_cert_st* find_cert_by_digest(PKCS11_token_st* token, const unsigned char* digest,
                                              int length) const = 0;
  virtual int delete_cert(PKCS11_cert_st* certificate) const = 0;
  virtual int symmetric_encrypt(PKCS11_token_st* token, unsigned long keyHandle,
                                const unsigned char* data, unsigned long length, unsigned char* out,
                                unsigned long* outLength, const unsigned char* iv,
                                unsigned long ivLength) const = 0;
  virtual int symmetric_decrypt(PKCS11_token_st* token, unsigned long keyHandle,
                                const unsigned char* data, unsigned long length, unsigned char* out,
                                unsigned long* outLength, const unsigned char* iv,
                                unsigned long ivLength) const = 0;
  virtual int find_secret_key_by_label(PKCS11_token_st* token, const char* label,
                                       unsigned long labelLength, unsigned long* handles,
                                       unsigned long* count, unsigned long maxCount) const = 0;
  virtual int generate_gost_symmetric_key(PKCS11_token_st* token, const char* label,
                                          unsigned long labelLength,
                                          unsigned long* keyHandle) const = 0;
  virtual int sign_GOST3410(const unsigned char* hash, unsigned long length,
                            unsigned char* signature, unsigned long* signatureLength,
                            const PKCS11_key_st* key, unsigned long hashType) const = 0;
  virtual int VKO_GOST3410(const unsigned char* publicValue, unsigned long publicLength,
                           const unsigned char* ukm, unsigned long ukmLength,
                           unsigned char* keyValue, unsigned long* keyLength,
                           const PKCS11_key_st* key, unsigned long keyAlgorithm) const = 0;
  virtual int digest_init(PKCS11_token_st* token, unsigned long hashType, int software) const = 0;
  virtual int digest_update(PKCS11_token_st* token, const unsigned char* data,
                            unsigned int length) const = 0;
  virtual int digest_final(PKCS11_token_st* token, unsigned char* out,
                           unsigned long* length) const = 0;
  virtual int get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* buffer,
                                        unsigned long length) const = 0;
  virtual int format_token(PKCS11_slot_st* slot, const char* adminPin, unsigned long adminPinLength,
                           const char* userPin, unsigned long userPinLength, const char* label,
                           unsigned long labelLength) const = 0;
  virtual int get_journal(PKCS11_slot_st* slot, unsigned char* buffer,
                          unsigned long* length) const = 0;
  virtual int change_pin2(PKCS11_slot_st* slot) const = 0;
  virtual int generate_RSA_key(PKCS11_token_st* token, unsigned int bits,
                               const PKCS11_keygen_attr_st* attrs) const = 0;
  virtual int private_encrypt(int length, const unsigned char* from, unsigned char* to, rsa_st* rsa,
                              int padding) const = 0;
  virtual int get_key_size(PKCS11_key_st* key) const = 0;
  virtual int get_token_info(PKCS11_slot_st* slot, PKCS11_token_info_st* info) const = 0;
  virtual QX_GE_SESSION_DATA* get_qx_ge_session_data(PKCS11_slot_st* slot) const = 0;
  virtual int get_token_supported_mechanisms(
      PKCS11_slot_st* slot, PKCS11_token_supported_mechanisms_st* mechanisms) const = 0;
  virtual int unblock_user_pin(PKCS11_slot_st* slot) const = 0;
  virtual int init_pin(PKCS11_token_st* token, const char* pin) const = 0;
  virtual int reload_token(PKCS11_slot_st* slot) const = 0;
  virtual int check_token_read(PKCS11_slot_st* slot) const = 0;
};

// Forwards every operation to the token library.
class TokenLibImplementation : public TokenLibWrapper {
 public:
  PKCS11_ctx_st* CTX_new() const override;
  void CTX_init_args(PKCS11_ctx_st* ctx, const char* args) const override;
  int CTX_load(PKCS11_ctx_st* ctx, const char* path) const override;
  unsigned long CTX_unload(PKCS11_ctx_st* ctx) const override;
  void CTX_free(PKCS11_ctx_st* ctx) const override;
  int enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                      unsigned int* count) const override;
  int enumerate_changed_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                              unsigned int* count) const override;
  void swap_slots(PKCS11_slot_st* a, PKCS11_slot_st* b) const override;
  unsigned long get_slotid_from_slot(PKCS11_slot_st* slot) const override;
  void release_slot(PKCS11_ctx_st* ctx, PKCS11_slot_st* slot) const override;
  void release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                         unsigned int count) const override;
  int enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys,
                     unsigned int* count) const override;
  int change_pin(PKCS11_slot_st* slot, const char* oldPin, const char* newPin) const override;
  int login(PKCS11_slot_st* slot, int so, const char* pin) const override;
  int logout(PKCS11_slot_st* slot) const override;
  int generate_GOST_key(PKCS11_token_st* token, const PKCS11_keygen_attr_st* attrs) const override;
  int generate_random(PKCS11_slot_st* slot, unsigned char* buffer,
                      unsigned int length) const override;
  int set_key_attr_value(PKCS11_key_st* key, unsigned long type, const void* value,
                         unsigned long length) const override;
  int get_key_attr_value(PKCS11_key_st* key, unsigned long type, void* buffer,
                         unsigned long* length) const override;
  int get_hw_attrs(PKCS11_slot_st* slot, PKCS11_hw_attributes_st* attrs) const override;
  PKCS11_key_st* find_key_by_id(PKCS11_token_st* token, const unsigned char* id,
                                int length) const override;
  EVP_PKEY* get_private_key(PKCS11_key_st* key) const override;
  EVP_PKEY* get_public_key(PKCS11_key_st* key) const override;
  int open_session(PKCS11_slot_st* slot) const override;
  int check_session(PKCS11_slot_st* slot) const override;
  int delete_key(PKCS11_key_st* key) const override;
  int store_certificate(PKCS11_token_st* token, x509_st* certificate, const char* label,
                        const unsigned char* id, unsigned long idLength, unsigned long category,
                        PKCS11_cert_st** stored) const override;
  int enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs,
                      unsigned int* count) const override;
  PKCS11_cert_st* find_cert_by_id_and_subject(PKCS11_token_st* token, const unsigned char* id,
                                              int idLength, const unsigned char* subject,
                                              int subjectLength) const override;
  PKCS11_cert_st* find_cert_by_digest(PKCS11_token_st* token, const unsigned char* digest,
                                      int length) const override;
  int delete_cert(PKCS11_cert_st* certificate) const override;
  int symmetric_encrypt(PKCS11_token_st* token, unsigned long keyHandle, const unsigned char* data,
                        unsigned long length, unsigned char* out, unsigned long* outLength,
                        const unsigned char* iv, unsigned long ivLength) const override;
  int symmetric_decrypt(PKCS11_token_st* token, unsigned long keyHandle, const unsigned char* data,
                        unsigned long length, unsigned char* out, unsigned long* outLength,
                        const unsigned char* iv, unsigned long ivLength) const override;
  int find_secret_key_by_label(PKCS11_token_st* token, const char* label, unsigned long labelLength,
                               unsigned long* handles, unsigned long* count,
                               unsigned long maxCount) const override;
  int generate_gost_symmetric_key(PKCS11_token_st* token, const char* label,
                                  unsigned long labelLength,
                                  unsigned long* keyHandle) const override;
  int sign_GOST3410(const unsigned char* hash, unsigned long length, unsigned char* signature,
                    unsigned long* signatureLength, const PKCS11_key_st* key,
                    unsigned long hashType) const override;
  int VKO_GOST3410(const unsigned char* publicValue, unsigned long publicLength,
                   const unsigned char* ukm, unsigned long ukmLength, unsigned char* keyValue,
                   unsigned long* keyLength, const PKCS11_key_st* key,
                   unsigned long keyAlgorithm) const override;
  int digest_init(PKCS11_token_st* token, unsigned long hashType, int software) const override;
  int digest_update(PKCS11_token_st* token, const unsigned char* data,
                    unsigned int length) const override;
  int digest_final(PKCS11_token_st* token, unsigned char* out,
                   unsigned long* length) const override;
  int get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* buffer,
                                unsigned long length) const override;
  int format_token(PKCS11_slot_st* slot, const char* adminPin, unsigned long adminPinLength,
                   const char* userPin, unsigned long userPinLength, const char* label,
                   unsigned long labelLength) const override;
  int get_journal(PKCS11_slot_st* slot, unsigned char* buffer,
                  unsigned long* length) const override;
  int change_pin2(PKCS11_slot_st* slot) const override;
  int generate_RSA_key(PKCS11_token_st* token, unsigned int bits,
                       const PKCS11_keygen_attr_st* attrs) const override;
  int private_encrypt(int length, const unsigned char* from, unsigned char* to, rsa_st* rsa,
                      int padding) const override;
  int get_key_size(PKCS11_key_st* key) const override;
  int get_token_info(PKCS11_slot_st* slot, PKCS11_token_info_st* info) const override;
  QX_GE_SESSION_DATA* get_qx_ge_session_data(PKCS11_slot_st* slot) const override;
  int get_token_supported_mechanisms(
      PKCS11_slot_st* slot, PKCS11_token_supported_mechanisms_st* mechanisms) const override;
  int unblock_user_pin(PKCS11_slot_st* slot) const override;
  int init_pin(PKCS11_token_st* token, const char* pin) const override;
  int reload_token(PKCS11_slot_st* slot) const override;
  int check_token_read(PKCS11_slot_st* slot) const override;
};
