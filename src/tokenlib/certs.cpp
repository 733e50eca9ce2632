// The per-token certificate cache: reading, lookup, storing and deletion.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tokenlib/tokenlib_internal.h"

namespace {

// Adapt the OpenSSL DER encoders to the void-pointer signature pkcs11_addattr_obj calls.
int encode_name(void *object, unsigned char **out) {
  return i2d_X509_NAME(static_cast<X509_NAME *>(object), out);
}
int encode_cert(void *object, unsigned char **out) {
  return i2d_X509(static_cast<X509 *>(object), out);
}

// For a record outside the cache: frees what it owns, then the record itself.
void free_record(PKCS11_CERT *record) {
  pkcs11_destroy_cert(record);
  OPENSSL_free(record);
}

// Reads the whole certificate list from the token into the empty cache.
int read_cache(PKCS11_TOKEN *token) {
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  // Setting the count to 0 marks the cache as read and makes appends start at index 0; a failure
  // below drops it back to -1 through pkcs11_destroy_certs.
  tpriv->certCount = 0;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                           {CKA_CERTIFICATE_TYPE, &certType, sizeof(certType)}};
  ERR_set_mark();
  // The callback turns pkcs11_read_cert's 1 (an object that is no usable certificate) into 0 so
  // the walk goes on, and -1 stops it.
  const int found = pkcs11_find_each(
      TOKEN2SLOT(token), PKCS11_F_PKCS11_ENUM_CERTS, search, [token](CK_OBJECT_HANDLE object) {
        PKCS11_CERT *record = nullptr;
        const int read = pkcs11_read_cert(token, object, &record);
        if (read != 0) return read > 0 ? 0 : -1;
        // The record's contents are copied into the cache array, so only its shell is freed; when
        // the append fails, the contents were not taken and are destroyed too.
        const int appended = pkcs11_append_cert(token, record, nullptr);
        if (appended != 0) pkcs11_destroy_cert(record);  // not taken
        OPENSSL_free(record);
        return appended != 0 ? -1 : 0;
      });
  // When pkcs11_end_read reports failure, the partly filled cache is dropped back to the unread
  // state.
  if (pkcs11_end_read(TOKEN2SLOT(token), PKCS11_F_PKCS11_ENUM_CERTS, found) != 0) {
    pkcs11_destroy_certs(token);
    return -1;
  }
  return 0;
}

// Creates the certificate object, with the category when one is given; the
// module's answer goes to `rv`. -1 (with an entry) when the template cannot be made.
int create_cert(PKCS11_SLOT *slot, X509 *certificate, const char *label, const unsigned char *id,
                unsigned long idLength, const unsigned long *category, CK_OBJECT_HANDLE *object,
                CK_RV *rv) {
  // Every attribute the object may carry, in order; the array is sized from it.
  static constexpr CK_ATTRIBUTE_TYPE kTemplate[] = {
      CKA_CLASS,
      CKA_TOKEN,
      CKA_TRUSTED,
      CKA_CERTIFICATE_TYPE,
      CKA_CERTIFICATE_CATEGORY,
      CKA_SUBJECT,
      CKA_VALUE,
      CKA_LABEL,
      CKA_ID,
  };
  // The array has room for every template row; n counts only filled rows, so skipped optional rows
  // leave unused slots at the end.
  CK_ATTRIBUTE attrs[std::size(kTemplate)];
  unsigned n = 0;
  int failed = 0;
  // continue skips ++n, so a skipped row's slot is reused by the next attribute. Example: with no
  // category and no id but a label, seven of the nine rows are filled and n ends at 7.
  for (const CK_ATTRIBUTE_TYPE type : kTemplate) {
    CK_ATTRIBUTE *entry = &attrs[n];
    switch (type) {
      // Failures are ORed together rather than returned at once, so every filled entry is still
      // counted in n and freed below.
      case CKA_CLASS: failed |= pkcs11_addattr_ulong(entry, type, CKO_CERTIFICATE); break;
      case CKA_TOKEN: failed |= pkcs11_addattr_bool(entry, type, 1); break;
      case CKA_TRUSTED: failed |= pkcs11_addattr_bool(entry, type, 0); break;
      case CKA_CERTIFICATE_TYPE: failed |= pkcs11_addattr_ulong(entry, type, CKC_X_509); break;
      case CKA_CERTIFICATE_CATEGORY:
        if (category == nullptr) continue;
        failed |= pkcs11_addattr_ulong(entry, type, *category);
        break;
      case CKA_SUBJECT:
        failed |= pkcs11_addattr_obj(entry, type, encode_name, X509_get_subject_name(certificate));
        break;
      case CKA_VALUE: failed |= pkcs11_addattr_obj(entry, type, encode_cert, certificate); break;
      case CKA_LABEL:
        if (label == nullptr) continue;
        failed |= pkcs11_addattr_s(entry, type, label);
        break;
      case CKA_ID:
        if (id == nullptr || idLength == 0) continue;
        failed |= pkcs11_addattr(entry, type, id, idLength);
        break;
      default: failed = -1;  // a row without its value
    }
    ++n;
  }
  if (failed) {
    pkcs11_zap_attrs(attrs, n);
    PKCS11err(PKCS11_F_PKCS11_STORE_CERTIFICATE, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  *rv = SLOT_FUNCS(slot)->C_CreateObject(PRIVSLOT(slot)->session, attrs, n, object);
  pkcs11_zap_attrs(attrs, n);
  return 0;
}

}  // namespace

extern "C" {

// A negative count means the cache was never read or was dropped, so it is read here on first use.
// The returned array belongs to the cache and moves or disappears on a later append or destroy.
int PKCS11_enumerate_certs(PKCS11_TOKEN *token, PKCS11_CERT **certs, unsigned int *count) {
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  if (tpriv->certCount < 0 && read_cache(token) != 0) return -1;
  *certs = tpriv->certs;
  *count = static_cast<unsigned int>(tpriv->certCount);
  return 0;
}

// Returns 0 with a new record in *out, 1 for an object that is not a usable certificate, and -1 on
// errors. Each non-zero path frees what it built.
int pkcs11_read_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, PKCS11_CERT **out) {
  auto *record = static_cast<PKCS11_CERT *>(pkcs11_malloc(sizeof(PKCS11_CERT)));
  auto *priv = static_cast<PKCS11_cert_private *>(pkcs11_malloc(sizeof(PKCS11_cert_private)));
  if (record == nullptr || priv == nullptr) {
    OPENSSL_free(record);
    OPENSSL_free(priv);
    PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_R_INSUFFICIENT_MEMORY);
    return -1;
  }
  priv->token = token;
  priv->object = object;
  record->privateData = priv;
  // -1 marks a certificate whose category the token does not give.
  record->category = -1;

  // A missing or too-long label leaves label null without failing.
  if (pkcs11_read_text(token, object, CKA_LABEL, &record->label) != 0) {
    free_record(record);
    return -1;
  }

  CK_ULONG length = 0;
  // The first call with a null buffer only asks for the length; a missing value returns 1 so the
  // object is skipped.
  const int present = pkcs11_getattr_opt(token, object, CKA_VALUE, nullptr, &length);
  if (present != 0) {
    free_record(record);
    return present;  // without a value it is no certificate
  }
  // At least one byte is allocated, so a zero-length value still gets a buffer.
  auto *der = static_cast<unsigned char *>(OPENSSL_malloc(length > 0 ? length : 1));
  if (der == nullptr || pkcs11_getattr_var(token, object, CKA_VALUE, der, &length) != 0) {
    if (der == nullptr) PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_R_INSUFFICIENT_MEMORY);
    OPENSSL_free(der);
    free_record(record);
    return -1;
  }
  const unsigned char *p = der;
  // The mark lets a parse failure drop OpenSSL's decode errors, so a skipped object leaves nothing
  // on the error queue.
  ERR_set_mark();
  record->x509 = d2i_X509(nullptr, &p, static_cast<long>(length));
  OPENSSL_free(der);
  if (record->x509 == nullptr) {
    ERR_pop_to_mark();
    free_record(record);
    return 1;  // a value that does not parse is no certificate either
  }
  ERR_clear_last_mark();

  // The buffer is sized for any OpenSSL digest, but SHA-1 fills 20 bytes of it; digestLength
  // records that, and the lookups below compare against it.
  record->digest = static_cast<unsigned char *>(OPENSSL_malloc(EVP_MAX_MD_SIZE));
  unsigned int digestLength = 0;
  if (record->digest == nullptr ||
      !X509_digest(record->x509, EVP_sha1(), record->digest, &digestLength)) {
    PKCS11err(PKCS11_F_PKCS11_CERT_DIGEST, PKCS11_R_INSUFFICIENT_MEMORY);
    free_record(record);
    return -1;
  }
  record->digestLength = digestLength;

  CK_ULONG idLength = 0;
  const int hasId = pkcs11_getattr_opt(token, object, CKA_ID, nullptr, &idLength);
  if (hasId < 0) {
    free_record(record);
    return -1;
  }
  // The id is read only when present, non-empty and of known length; otherwise no id is read.
  if (hasId == 0 && idLength > 0 && idLength != CK_UNAVAILABLE_INFORMATION) {
    record->id = static_cast<unsigned char *>(malloc(idLength));
    if (record->id == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_R_INSUFFICIENT_MEMORY);
      free_record(record);
      return -1;
    }
    if (pkcs11_getattr_var(token, object, CKA_ID, record->id, &idLength) != 0) {
      free_record(record);
      return -1;
    }
    record->idLength = idLength;
  }

  CK_ULONG category = 0;
  CK_ULONG categoryLength = sizeof(category);
  const int hasCategory =
      pkcs11_getattr_opt(token, object, CKA_CERTIFICATE_CATEGORY, &category, &categoryLength);
  if (hasCategory < 0) {
    free_record(record);
    return -1;
  }
  // Only the low 16 bits are kept: a category of 2 stays 2, and 0x10002 also becomes 2.
  if (hasCategory == 0) record->category = static_cast<short>(category & 0xFFFF);

  *out = record;
  return 0;
}

// An unread cache (-1) counts as empty. The record is copied by value into the grown array, so the
// caller frees only its shell. On success, *out points into the array and stays valid only until
// the next realloc.
int pkcs11_append_cert(PKCS11_TOKEN *token, PKCS11_CERT *record, PKCS11_CERT **out) {
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  const int count = tpriv->certCount < 0 ? 0 : tpriv->certCount;
  auto *certs = static_cast<PKCS11_CERT *>(
      OPENSSL_realloc(tpriv->certs, static_cast<size_t>(count + 1) * sizeof(PKCS11_CERT)));
  // A failed realloc drops the whole cache to unread, and the record is not taken.
  if (certs == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_R_INSUFFICIENT_MEMORY);
    pkcs11_destroy_certs(token);
    return -1;
  }
  certs[count] = *record;
  tpriv->certs = certs;
  tpriv->certCount = count + 1;
  if (out != nullptr) *out = &certs[count];
  return 0;
}

// Compares only the shorter of the two lengths, so a prefix matches: given 4 bytes, the first
// certificate whose SHA-1 starts with them is returned. A zero or negative length returns null.
PKCS11_CERT *PKCS11_find_cert_by_digest(PKCS11_TOKEN *token, const unsigned char *digest,
                                        int length) {
  PKCS11_CERT *certs = nullptr;
  unsigned int count = 0;
  if (length <= 0 || PKCS11_enumerate_certs(token, &certs, &count) != 0) return nullptr;
  for (unsigned int i = 0; i < count; ++i) {
    const size_t n = std::min(static_cast<unsigned int>(length), certs[i].digestLength);
    if (memcmp(certs[i].digest, digest, n) == 0) return &certs[i];
  }
  return nullptr;
}

// Matches the id exactly, with idLength 0 matching only certificates without an id. subject is
// compared to the text X509_NAME_oneline produces, not to DER, and the first match wins.
PKCS11_CERT *PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN *token, const unsigned char *id,
                                                int idLength, const unsigned char *subject,
                                                int subjectLength) {
  PKCS11_CERT *certs = nullptr;
  unsigned int count = 0;
  if (idLength < 0 || subjectLength < 0 || PKCS11_enumerate_certs(token, &certs, &count) != 0)
    return nullptr;
  for (unsigned int i = 0; i < count; ++i) {
    const PKCS11_CERT &cert = certs[i];
    if (cert.idLength != static_cast<unsigned long>(idLength) ||
        (idLength > 0 && memcmp(cert.id, id, static_cast<size_t>(idLength)) != 0))
      continue;
    char *name = X509_NAME_oneline(X509_get_subject_name(cert.x509), nullptr, 0);
    if (name == nullptr) continue;
    const bool same = strlen(name) == static_cast<size_t>(subjectLength) &&
                      memcmp(name, subject, static_cast<size_t>(subjectLength)) == 0;
    OPENSSL_free(name);
    if (same) return &certs[i];
  }
  return nullptr;
}

int PKCS11_store_certificate(PKCS11_TOKEN *token, X509 *certificate, const char *label,
                             const unsigned char *id, unsigned long idLength,
                             unsigned long category, PKCS11_CERT **stored) {
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  if (pkcs11_ensure_session(slot) != 0) return -1;

  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = CKR_OK;
  // The first try includes the category; create_cert fails on its own only when the template
  // cannot be built, and the module's answer is in rv.
  if (create_cert(slot, certificate, label, id, idLength, &category, &object, &rv) != 0) return -1;
  // A token that does not know the category (some other makers' tokens)
  // refuses it: the certificate goes without it and reads as unspecified.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID &&
      create_cert(slot, certificate, label, id, idLength, nullptr, &object, &rv) != 0)
    return -1;
  // rv is checked after the possible retry, so it holds the second answer when there was one.
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_STORE_CERTIFICATE, rv);
    return -1;
  }

  // From here on the certificate is on the token: a failed read-back gives 1
  // and leaves the cache to be read again at the next lookup.
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  PKCS11_CERT *record = nullptr;
  // The new object's handle is how it is found again after a full read.
  if (tpriv->certCount < 0) {
    // An unread cache is read whole, so it does not end up holding only the new object.
    if (read_cache(token) != 0) return 1;
    for (int i = 0; i < tpriv->certCount && record == nullptr; ++i)
      if (PRIVCERT(&tpriv->certs[i])->object == object) record = &tpriv->certs[i];
    if (record == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_STORE_CERTIFICATE, PKCS11_R_CERT_NOT_FOUND);
      pkcs11_destroy_certs(token);
      return 1;
    }
  } else {
    // With a cache already read, only the new object is read and appended; existing records are
    // untouched, though the array may move.
    PKCS11_CERT *shell = nullptr;
    const int read = pkcs11_read_cert(token, object, &shell);
    if (read != 0) {
      // An answer of 1 means the stored object did not read back as a certificate; either failure
      // drops the cache so the next lookup rereads it.
      if (read > 0) PKCS11err(PKCS11_F_PKCS11_STORE_CERTIFICATE, PKCS11_R_CERT_NOT_FOUND);
      pkcs11_destroy_certs(token);
      return 1;
    }
    const int appended = pkcs11_append_cert(token, shell, &record);
    if (appended != 0) pkcs11_destroy_cert(shell);
    OPENSSL_free(shell);
    if (appended != 0) return 1;
  }
  // stored points into the cache array, so it is valid only until the cache grows or is destroyed.
  if (stored != nullptr) *stored = record;
  return 0;
}

// Looks only in the cache as already read, so with an unread cache (count -1) nothing is found.
// Matching is by digest length and bytes, and with duplicates the last match is taken.
int PKCS11_delete_cert(PKCS11_CERT *certificate) {
  PKCS11_TOKEN *token = CERT2TOKEN(certificate);
  PKCS11_SLOT *slot = TOKEN2SLOT(token);
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  int index = -1;
  for (int i = 0; i < tpriv->certCount; ++i) {
    const PKCS11_CERT &c = tpriv->certs[i];
    if (c.digestLength == certificate->digestLength &&
        memcmp(c.digest, certificate->digest, c.digestLength) == 0)
      index = i;
  }
  if (index < 0) {
    PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_CERT_NOT_FOUND);
    return -1;
  }
  if (pkcs11_ensure_session(slot) != 0) {
    PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_R_NO_SESSION);
    return -1;
  }
  PKCS11_CERT *victim = &tpriv->certs[index];
  CK_RV rv = SLOT_FUNCS(slot)->C_DestroyObject(PRIVSLOT(slot)->session, PRIVCERT(victim)->object);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_DELETE_CERT, rv);
    return -1;
  }
  // The record is cleared only after the module destroyed the object, so a refusal leaves the
  // cache as it was; pkcs11_remove_record then takes the entry out of the array.
  pkcs11_destroy_cert(victim);
  pkcs11_remove_record(tpriv->certs, tpriv->certCount, index);
  return 0;
}

// Frees each owned member, id with free and the others with OpenSSL's free, then zeroes the
// record, so a second call frees only nulls.
void pkcs11_destroy_cert(PKCS11_CERT *cert) {
  X509_free(cert->x509);
  OPENSSL_free(cert->label);
  free(cert->id);
  OPENSSL_free(cert->digest);
  OPENSSL_free(cert->privateData);
  memset(cert, 0, sizeof(*cert));
}

void pkcs11_destroy_certs(PKCS11_TOKEN *token) {
  PKCS11_token_private *tpriv = PRIVTOKEN(token);
  // Records are destroyed from the end; setting the count to -1 marks the cache unread so the next
  // enumeration reads the token again.
  for (int i = tpriv->certCount; i-- > 0;) pkcs11_destroy_cert(&tpriv->certs[i]);
  OPENSSL_free(tpriv->certs);
  tpriv->certs = nullptr;
  tpriv->certCount = -1;
}

}  // extern "C"
