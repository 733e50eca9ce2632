#include "core/SystemObjects.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "common/OpensslPtr.h"
#include "core/Exception.h"

namespace {

struct ObjectRow {
  const char* oid;
  const char* shortName;
  const char* longName;
};

const ObjectRow kObjects[] = {
    {"1.2.643.100.113.1", "KC1", "KC1"},
    {"1.2.643.100.113.2", "KC2", "KC2"},
    {"1.2.643.100.113.3", "KC3", "KC3"},
    {"1.2.643.100.113.4", "KB1", "KB1"},
    {"1.2.643.100.113.5", "KB2", "KB2"},
    {"1.2.643.100.113.6", "KA1", "KA1"},
    {"1.2.643.100.111", "subjectSignTool", "Subject Sign Tool"},
    {"1.2.643.2.74.2.1.1.1", "systemInfo", "Velmora Plugin Sign Function System Information"},
};

struct StringObjectRow {
  const char* shortName;
  const char* longName;
  const char* oid;
  long minSize;
  long maxSize;
  unsigned long mask;
  unsigned long flags;
};

constexpr unsigned long kNumeric = B_ASN1_NUMERICSTRING;
constexpr unsigned long kText =
    B_ASN1_PRINTABLESTRING | B_ASN1_T61STRING | B_ASN1_BMPSTRING | B_ASN1_UTF8STRING;

const StringObjectRow ruOpensslStringObjects[] = {
    {"INN", "INN", "1.2.643.3.131.1.1", 1, 12, kNumeric, STABLE_NO_MASK},
    {"OGRN", "OGRN", "1.2.643.100.1", 1, 13, kNumeric, STABLE_NO_MASK},
    {"OGRNIP", "OGRNIP", "1.2.643.100.5", 1, 15, kNumeric, STABLE_NO_MASK},
    {"SNILS", "SNILS", "1.2.643.100.3", 1, 11, kNumeric, STABLE_NO_MASK},
    {"kpFSS", "KP FSS", "1.2.643.3.141.1.2", 1, 5, kText, 0},
    {"rnsFSS", "RNS FSS", "1.2.643.3.141.1.1", 1, 10, kText, 0},
};

// The earliest queued error is OpenSSL's "oid exists" of object creation.
// It is only looked at: any other entry stays queued, so that a real failure
// is reported by its own entry rather than by whatever follows it.
bool oidExists() {
  const unsigned long error = ERR_peek_error();
  return ERR_GET_LIB(error) == ERR_LIB_OBJ && ERR_GET_REASON(error) == OBJ_R_OID_EXISTS;
}

[[noreturn]] void failRegistration() {
  ASN1_STRING_TABLE_cleanup();
  BOOST_THROW_EXCEPTION(OpensslException());
}

int nidOfOid(const char* oid) {
  const Openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid, 1));
  return object ? OBJ_obj2nid(object.get()) : NID_undef;
}

// The system's row for an object, or null.
const ObjectRow* rowOf(int nid) {
  if (nid == NID_undef) {
    return nullptr;
  }
  for (const ObjectRow& row : kObjects) {
    if (nidOfOid(row.oid) == nid) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {
static void* qx_pc_utf8_new(void) { return ASN1_UTF8STRING_new(); }
static void qx_pc_utf8_free(void* value) {
  ASN1_UTF8STRING_free(static_cast<ASN1_UTF8STRING*>(value));
}
static void* qx_pc_utf8_d2i(void* value, const unsigned char** in, long length) {
  return d2i_ASN1_UTF8STRING(static_cast<ASN1_UTF8STRING**>(value), in, length);
}
static int qx_pc_utf8_i2d(const void* value, unsigned char** out) {
  return i2d_ASN1_UTF8STRING(static_cast<const ASN1_UTF8STRING*>(value), out);
}
static char* qx_pc_utf8_i2s(const X509V3_EXT_METHOD* method, void* value) {
  return SystemObjects::i2s_ASN1_UTF8STRING(method, static_cast<ASN1_UTF8STRING*>(value));
}
static void* qx_pc_utf8_s2i(const X509V3_EXT_METHOD* method, X509V3_CTX* context,
                            const char* text) {
  return SystemObjects::s2i_ASN1_UTF8STRING(method, context, text);
}
}

void SystemObjects::registerAll(X509V3_EXT_METHOD& method) {
  // Only this registration's entries decide whether a creation failed.
  ERR_clear_error();
  for (const ObjectRow& row : kObjects) {
    if (OBJ_create(row.oid, row.shortName, row.longName) == NID_undef) {
      if (!oidExists()) {
        failRegistration();
      }
      ERR_clear_error();
    }
  }

  for (const StringObjectRow& row : ruOpensslStringObjects) {
    int nid = OBJ_create(row.oid, row.shortName, row.longName);
    if (nid == NID_undef) {
      if (!oidExists()) {
        failRegistration();
      }
      ERR_clear_error();
      nid = OBJ_ln2nid(row.longName);
      if (nid == NID_undef) {
        nid = nidOfOid(row.oid);
      }
    }
    if (!ASN1_STRING_TABLE_add(nid, row.minSize, row.maxSize, row.mask, row.flags)) {
      failRegistration();
    }
  }

  std::memset(&method, 0, sizeof method);
  method.ext_nid = OBJ_sn2nid("subjectSignTool");
  method.ext_flags = 0;
  method.ext_new = qx_pc_utf8_new;
  method.ext_free = qx_pc_utf8_free;
  method.d2i = qx_pc_utf8_d2i;
  method.i2d = qx_pc_utf8_i2d;
  method.i2s = qx_pc_utf8_i2s;
  method.s2i = qx_pc_utf8_s2i;
  if (!X509V3_EXT_add(&method)) {
    failRegistration();
  }
}

void SystemObjects::removeAll() {
  X509V3_EXT_cleanup();
  ASN1_STRING_TABLE_cleanup();
}

char* SystemObjects::i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, ASN1_UTF8STRING* value) {
  if (value == nullptr || ASN1_STRING_length(value) == 0) {
    return nullptr;
  }
  const int length = ASN1_STRING_length(value);
  char* text = static_cast<char*>(OPENSSL_malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memcpy(text, ASN1_STRING_get0_data(value), static_cast<size_t>(length));
  text[length] = '\0';
  return text;
}

ASN1_UTF8STRING* SystemObjects::s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, X509V3_CTX*,
                                                    const char* text) {
  if (text == nullptr) {
    ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
    return nullptr;
  }
  Openssl::Utf8StringPtr value(ASN1_UTF8STRING_new());
  if (!value || !ASN1_STRING_set(value.get(), text, static_cast<int>(std::strlen(text)))) {
    ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return value.release();
}

int SystemObjects::nid(const std::string& name) {
  int found = OBJ_sn2nid(name.c_str());
  if (found == NID_undef) {
    found = OBJ_ln2nid(name.c_str());
  }
  if (found != NID_undef) {
    return found;
  }
  for (const ObjectRow& row : kObjects) {
    if (name == row.shortName || name == row.longName) {
      return nidOfOid(row.oid);
    }
  }
  return NID_undef;
}

std::string SystemObjects::shortName(int nid) {
  if (const ObjectRow* row = rowOf(nid)) {
    return row->shortName;
  }
  const char* name = OBJ_nid2sn(nid);
  return name ? name : "";
}

std::string SystemObjects::longName(int nid) {
  if (const ObjectRow* row = rowOf(nid)) {
    return row->longName;
  }
  const char* name = OBJ_nid2ln(nid);
  return name ? name : "";
}

std::vector<std::pair<std::string, std::string>> SystemObjects::renamedLongNames() {
  std::vector<std::pair<std::string, std::string>> renamed;
  for (const ObjectRow& row : kObjects) {
    const int nid = nidOfOid(row.oid);
    const char* own = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    if (own != nullptr && std::strcmp(own, row.longName) != 0) {
      renamed.emplace_back(own, row.longName);
    }
  }
  return renamed;
}
