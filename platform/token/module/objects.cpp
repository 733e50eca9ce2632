// Objects: create, find, read and change attributes, destroy.
#include "functions.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace qxemu::mod {

namespace {

// Attributes whose template value must be exactly sizeof(CK_ULONG) bytes; objectFromTemplate
// rejects any other length with CKR_ATTRIBUTE_VALUE_INVALID.
bool isUlongAttr(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_HW_FEATURE_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN:
      return true;
    default:
      return false;
  }
}

// Attributes whose template value must be exactly one CK_BBOOL byte. This includes the module's
// own CKA_QX_* flags. Later code reads byte 0 of these values and relies on that size.
bool isBoolAttr(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_EXTRACTABLE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_VERIFY:
    case CKA_DERIVE:
    case CKA_LOCAL:
    case CKA_QX_NEED_PIN:
    case CKA_QX_NEED_CONFIRM:
    case CKA_QX_JOURNAL:
      return true;
    default:
      return false;
  }
}

// Attributes fixed once the object exists.
bool isReadOnlyAttr(CK_ATTRIBUTE_TYPE t) {
  // SetAttributeValue checks every template entry against this list before it changes anything, so
  // one entry from here rejects the whole template.
  switch (t) {
    case CKA_CLASS:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_VALUE:
    case CKA_VALUE_LEN:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_LOCAL:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_GOSTR3410_PARAMS:
    case CKA_GOSTR3411_PARAMS:
    case CKA_GOST28147_PARAMS:
    case CKA_HW_FEATURE_TYPE:
    case CKA_TRUSTED:
    case CKA_QX_NEED_PIN:
    case CKA_QX_NEED_CONFIRM:
    case CKA_QX_JOURNAL:
      return true;
    default:
      return false;
  }
}

// nullopt when the object has no CKA_CLASS. Callers compare against an optional, so an object
// without a class never equals any class.
std::optional<CK_ULONG> classOf(const json& obj) { return state::objUlong(obj, CKA_CLASS); }

// Key material leaves a private key only when the key says outright that it
// is neither sensitive nor unextractable (as a token that makes keys
// extractable by default does); a secret key's value when it is neither.
bool isSensitive(const json& obj, CK_ATTRIBUTE_TYPE t) {
  auto cls = classOf(obj);
  if (cls == std::optional<CK_ULONG>(CKO_PRIVATE_KEY)) {
    // An absent CKA_SENSITIVE counts as true and an absent CKA_EXTRACTABLE as false. A private key
    // with neither attribute therefore keeps the components listed below hidden.
    if (!state::objBool(obj, CKA_SENSITIVE, true) && state::objBool(obj, CKA_EXTRACTABLE, false)) return false;
    switch (t) {
      case CKA_VALUE:
      case CKA_PRIVATE_EXPONENT:
      case CKA_PRIME_1:
      case CKA_PRIME_2:
      case CKA_EXPONENT_1:
      case CKA_EXPONENT_2:
      case CKA_COEFFICIENT:
        return true;
      default:
        return false;
    }
  }
  // For secret keys the defaults run the other way: absent CKA_SENSITIVE is false and absent
  // CKA_EXTRACTABLE is true, so a bare secret key's value is readable. No attribute of any other
  // class is sensitive.
  if (cls == std::optional<CK_ULONG>(CKO_SECRET_KEY) && t == CKA_VALUE)
    return state::objBool(obj, CKA_SENSITIVE, false) || !state::objBool(obj, CKA_EXTRACTABLE, true);
  return false;
}

// Standard attributes of a public or private key that a stored key may lack,
// read as the module treats the key: a usage it checks is allowed when absent,
// one it has no operation for is false.
std::optional<Bytes> keyDefault(const json& obj, CK_ATTRIBUTE_TYPE t) {
  // Keys of other classes get no default, so attrOf reports the attribute as missing.
  const auto cls = classOf(obj);
  const bool pub = cls == std::optional<CK_ULONG>(CKO_PUBLIC_KEY);
  if (!pub && cls != std::optional<CK_ULONG>(CKO_PRIVATE_KEY)) return std::nullopt;
  // The key type decides some defaults. CKA_ENCRYPT and CKA_DECRYPT are true only for RSA.
  // CKA_DERIVE is true only for a non-RSA private key, so an EC private key without CKA_DERIVE
  // reads CK_TRUE and an RSA public key reads CK_FALSE.
  const bool rsa = state::objUlong(obj, CKA_KEY_TYPE) == std::optional<CK_ULONG>(CKK_RSA);
  switch (t) {
    case CKA_VERIFY:
      return pub ? std::optional(state::boolBytes(true)) : std::nullopt;
    case CKA_ENCRYPT:
      return pub ? std::optional(state::boolBytes(rsa)) : std::nullopt;
    case CKA_VERIFY_RECOVER:
    case CKA_WRAP:
      return pub ? std::optional(state::boolBytes(false)) : std::nullopt;
    case CKA_SIGN:
      return pub ? std::nullopt : std::optional(state::boolBytes(true));
    case CKA_DECRYPT:
      return pub ? std::nullopt : std::optional(state::boolBytes(rsa));
    case CKA_SIGN_RECOVER:
    case CKA_UNWRAP:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
      return pub ? std::nullopt : std::optional(state::boolBytes(false));
    case CKA_DERIVE:
      return state::boolBytes(!pub && !rsa);
    default:
      return std::nullopt;
  }
}

// A stored value always wins over the default. Because attribute reads and searches both go
// through here, a search for CKA_SIGN=true finds a private key stored without CKA_SIGN.
std::optional<Bytes> attrOf(const json& obj, CK_ATTRIBUTE_TYPE t) {
  auto v = state::objAttr(obj, t);
  return v ? v : keyDefault(obj, t);
}

// Values are compared byte for byte, and an empty template matches every object. A template naming
// a sensitive attribute never matches, whatever value it gives, so a search cannot probe a key's
// secret value.
bool matches(const json& obj, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& tmpl) {
  for (auto& [type, value] : tmpl) {
    if (isSensitive(obj, type)) return false;
    auto v = attrOf(obj, type);
    if (!v || *v != value) return false;
  }
  return true;
}

// A token that does not know the certificate category ("refusesCategory",
// as some other makers' tokens) refuses it wherever a template names it.
bool unknownAttr(Tx& tx, const Session& s, CK_ATTRIBUTE_TYPE t) {
  // Reads the token state, so it can fail the call with CKR_DEVICE_ERROR when the token file is
  // missing or corrupt.
  return t == CKA_CERTIFICATE_CATEGORY && state::jbool(tx.store().token(s.token), "refusesCategory");
}

// The null check sits in the loop condition, so a null template with a nonzero count passes here
// and is left for the caller to report.
void refuseUnknown(Tx& tx, const Session& s, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  for (CK_ULONG i = 0; t && i < n; ++i)
    if (unknownAttr(tx, s, t[i].type)) fail(CKR_ATTRIBUTE_TYPE_INVALID);
}

// Public objects are always visible. Private ones are visible only while this process has CKU_USER
// logged in to the session's token; an SO login does not reveal them.
bool visible(Tx& tx, Session& s, const json& obj) {
  if (!objIsPrivate(obj)) return true;
  return loginOf(tx, s) == std::optional<CK_USER_TYPE>(CKU_USER);
}

}  // namespace

// When CKA_PRIVATE is absent, private and secret keys count as private and every other class as
// public.
bool objIsPrivate(const json& obj) {
  auto cls = classOf(obj);
  bool dflt = cls == std::optional<CK_ULONG>(CKO_PRIVATE_KEY) || cls == std::optional<CK_ULONG>(CKO_SECRET_KEY);
  return state::objBool(obj, CKA_PRIVATE, dflt);
}

// Session object handles start at Process::nextSessionObject's initial 0x40000000 and only count
// up. The handle alone therefore tells which store to look in.
bool isTokenObject(CK_OBJECT_HANDLE h) { return h < 0x40000000; }

json* findObject(Tx& tx, Session& s, CK_OBJECT_HANDLE h) {
  json* found = nullptr;
  if (isTokenObject(h)) {
    found = tx.store().tokenObject(s.token, h);
  } else {
    auto it = proc().sessionObjects.find(h);
    // A session object counts only for the same token and the same insertion. After the token is
    // removed and reinserted, older session objects stay in the map but are never found.
    if (it != proc().sessionObjects.end() && it->second.token == s.token && it->second.insertion == s.insertion)
      found = &it->second.obj;
  }
  // A private object the session may not see is reported exactly like a handle that does not
  // exist.
  if (!found || !visible(tx, s, *found)) return nullptr;
  return found;
}

json objectFromTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  // A null template with a zero count is allowed and yields an object with no attributes.
  if (!t && n) fail(CKR_ARGUMENTS_BAD);
  json obj{{"attrs", json::object()}};
  std::set<CK_ATTRIBUTE_TYPE> seen;
  for (CK_ULONG i = 0; i < n; ++i) {
    // A null pValue is accepted only with length zero, which stores an empty value.
    if (!t[i].pValue && t[i].ulValueLen) fail(CKR_ATTRIBUTE_VALUE_INVALID);
    // A repeated attribute type fails with CKR_TEMPLATE_INCONSISTENT before its size is checked.
    if (!seen.insert(t[i].type).second) fail(CKR_TEMPLATE_INCONSISTENT);
    if (isUlongAttr(t[i].type) && t[i].ulValueLen != sizeof(CK_ULONG)) fail(CKR_ATTRIBUTE_VALUE_INVALID);
    if (isBoolAttr(t[i].type) && t[i].ulValueLen != sizeof(CK_BBOOL)) fail(CKR_ATTRIBUTE_VALUE_INVALID);
    auto* p = static_cast<const std::uint8_t*>(t[i].pValue);
    state::setObjAttr(obj, t[i].type, Bytes(p, p + t[i].ulValueLen));
  }
  return obj;
}

// Checks run in a fixed order: read-only session, then write-protected token (both only for token
// objects), then login for private objects. A private session object on a read-only session
// therefore fails only when no user is logged in.
void requireWritable(Tx& tx, Session& s, const json& obj) {
  bool token = state::objBool(obj, CKA_TOKEN, false);
  if (token && !(s.flags & CKF_RW_SESSION)) fail(CKR_SESSION_READ_ONLY);
  if (token && state::jbool(tx.store().token(s.token), "writeProtected")) fail(CKR_TOKEN_WRITE_PROTECTED);
  if (objIsPrivate(obj) && loginOf(tx, s) != std::optional<CK_USER_TYPE>(CKU_USER)) fail(CKR_USER_NOT_LOGGED_IN);
}

// Token objects take a handle from the config's allocator and go into the token's list. The two
// changed calls mark config and token dirty for flush and drop the handle index.
CK_OBJECT_HANDLE storeObject(Tx& tx, Session& s, json obj) {
  if (state::objBool(obj, CKA_TOKEN, false)) {
    CK_OBJECT_HANDLE h = state::allocHandle(tx.config());
    tx.store().configChanged();
    obj["handle"] = h;
    json& t = tx.store().token(s.token);
    t["objects"].push_back(std::move(obj));
    tx.store().objectsChanged(s.token);
    return h;
  }
  auto& p = proc();
  // Session object handles come from a process counter that survives C_Finalize, so a handle is
  // never handed out twice. The creating session is recorded as owner.
  CK_OBJECT_HANDLE h = p.nextSessionObject++;
  obj["handle"] = h;
  SessionObject so;
  so.token = s.token;
  so.insertion = s.insertion;
  so.owner = s.handle;
  so.obj = std::move(obj);
  p.sessionObjects.emplace(h, std::move(so));
  return h;
}

// Token objects are found by a linear scan of "handle". A handle that matches nothing changes
// nothing and raises no error.
void destroyObject(Tx& tx, Session& s, CK_OBJECT_HANDLE h) {
  if (isTokenObject(h)) {
    json& t = tx.store().token(s.token);
    auto& objs = t["objects"];
    for (size_t i = 0; i < objs.size(); ++i)
      if (state::ju64(objs[i], "handle") == h) {
        // If taking the lock throws Retry, the object list is still untouched when the call starts
        // over.
        tx.store().objectsChanged(s.token);  // the lock before the change
        objs.erase(i);
        return;
      }
  } else {
    proc().sessionObjects.erase(h);
  }
}

CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phObject) {
  CallInfo info;
  info.fn = "C_CreateObject";
  info.session = hSession;
  info.withTemplate(pTemplate, ulCount);
  return guarded(info, [&](Tx& tx) {
    // The session is checked first, so an invalid session is reported before a null output
    // pointer.
    Session& s = session(tx, hSession);
    if (!phObject) return CKR_ARGUMENTS_BAD;
    refuseUnknown(tx, s, pTemplate, ulCount);
    json obj = objectFromTemplate(pTemplate, ulCount);
    auto cls = classOf(obj);
    // A template without CKA_CLASS fails with CKR_TEMPLATE_INCOMPLETE.
    if (!cls) return CKR_TEMPLATE_INCOMPLETE;
    if (*cls == CKO_HW_FEATURE) return CKR_ATTRIBUTE_VALUE_INVALID;  // made by the token only
    // CKA_TOKEN and CKA_PRIVATE are written out with their defaults. The stored object then
    // carries them explicitly, and requireWritable sees the same values as later reads.
    if (!state::objAttr(obj, CKA_TOKEN)) state::setObjAttr(obj, CKA_TOKEN, state::boolBytes(false));
    if (!state::objAttr(obj, CKA_PRIVATE)) state::setObjAttr(obj, CKA_PRIVATE, state::boolBytes(objIsPrivate(obj)));
    requireWritable(tx, s, obj);
    *phObject = storeObject(tx, s, std::move(obj));
    // Set after storing so that the trace records the new handle.
    info.object = *phObject;
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  CallInfo info;
  info.fn = "C_DestroyObject";
  // Mostly a probe with no such object; a removal takes the lock.
  info.lockFree = true;
  info.session = hSession;
  info.object = hObject;
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    json* obj = findObject(tx, s, hObject);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    // Hardware feature objects can never be destroyed. A missing CKA_DESTROYABLE counts as true.
    if (classOf(*obj) == std::optional<CK_ULONG>(CKO_HW_FEATURE)) return CKR_ACTION_PROHIBITED;
    if (!state::objBool(*obj, CKA_DESTROYABLE, true)) return CKR_ACTION_PROHIBITED;
    requireWritable(tx, s, *obj);
    destroyObject(tx, s, hObject);
    return CKR_OK;
  });
}

namespace {

// The record of a call on the attributes of an object.
CallInfo attributeCall(const char* fn, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulCount) {
  CallInfo info;
  info.fn = fn;
  info.session = hSession;
  info.object = hObject;
  info.withTemplate(pTemplate, ulCount);
  return info;
}

// The object whose attributes a call reads or changes; fails as the call
// does on a missing template or an unknown handle.
json& attributeTarget(Tx& tx, Session& s, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // A null template is allowed only with a zero count. An invisible private object fails with
  // CKR_OBJECT_HANDLE_INVALID, just like an unknown handle.
  if (!pTemplate && ulCount) fail(CKR_ARGUMENTS_BAD);
  json* obj = findObject(tx, s, hObject);
  if (!obj) fail(CKR_OBJECT_HANDLE_INVALID);
  return *obj;
}

}  // namespace

CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
  CallInfo info = attributeCall("C_GetAttributeValue", hSession, hObject, pTemplate, ulCount);
  info.lockFree = true;
  // Each entry is handled on its own and problems are only collected, so every entry still gets a
  // length. Errors are returned by priority: sensitive, then missing, then too small. Example: a
  // 4-byte buffer for a 10-byte CKA_LABEL together with a sensitive CKA_VALUE marks both
  // unavailable and returns CKR_ATTRIBUTE_SENSITIVE.
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    json* obj = &attributeTarget(tx, s, hObject, pTemplate, ulCount);
    bool sensitive = false, missing = false, small = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      if (unknownAttr(tx, s, a.type)) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        missing = true;
        continue;
      }
      if (isSensitive(*obj, a.type)) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        sensitive = true;
        continue;
      }
      auto v = attrOf(*obj, a.type);
      if (!v) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        missing = true;
        continue;
      }
      // A null pValue is a length query: the entry gets the value's size and the call stays
      // CKR_OK.
      if (!a.pValue) {
        a.ulValueLen = v->size();
        continue;
      }
      // A short buffer gets CK_UNAVAILABLE_INFORMATION rather than the size it would need.
      if (a.ulValueLen < v->size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        small = true;
        continue;
      }
      if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
      a.ulValueLen = v->size();
    }
    if (sensitive) return CKR_ATTRIBUTE_SENSITIVE;
    if (missing) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (small) return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
  });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
  CallInfo info = attributeCall("C_SetAttributeValue", hSession, hObject, pTemplate, ulCount);
  // Not lock-free, because every successful call writes.
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    json* obj = &attributeTarget(tx, s, hObject, pTemplate, ulCount);
    if (classOf(*obj) == std::optional<CK_ULONG>(CKO_HW_FEATURE)) return CKR_ATTRIBUTE_READ_ONLY;
    if (!state::objBool(*obj, CKA_MODIFIABLE, true)) return CKR_ACTION_PROHIBITED;
    // Write rights are checked before the template is parsed, so a read-only session is reported
    // before any template error.
    requireWritable(tx, s, *obj);
    refuseUnknown(tx, s, pTemplate, ulCount);
    json changed = objectFromTemplate(pTemplate, ulCount);  // checks sizes and duplicates
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE_TYPE t = pTemplate[i].type;
      // Returns on the first read-only entry, before anything has been applied.
      if (isReadOnlyAttr(t)) return CKR_ATTRIBUTE_READ_ONLY;
      // v is always present because objectFromTemplate stored every type. CKA_SENSITIVE and
      // CKA_EXTRACTABLE were size-checked to exactly one byte.
      auto v = state::objAttr(changed, t);
      // Sensitivity only grows; extractability only shrinks.
      if (t == CKA_SENSITIVE && state::objBool(*obj, CKA_SENSITIVE, false) && (*v)[0] == CK_FALSE)
        return CKR_ATTRIBUTE_READ_ONLY;
      if (t == CKA_EXTRACTABLE && !state::objBool(*obj, CKA_EXTRACTABLE, true) && (*v)[0] != CK_FALSE)
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    // Values are merged only after every entry passed, so a rejected template leaves the object
    // unchanged.
    for (auto& [k, v] : changed["attrs"].items()) (*obj)["attrs"][k] = v;
    // Only token objects need marking; session objects live in process memory.
    if (isTokenObject(hObject)) tx.store().tokenChanged(s.token);
    return CKR_OK;
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CallInfo info;
  info.fn = "C_FindObjectsInit";
  info.lockFree = true;
  info.session = hSession;
  info.withTemplate(pTemplate, ulCount);
  // The matching handles are captured now, so objects created or destroyed later do not change
  // what FindObjects returns.
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    // A session runs only one search at a time.
    if (s.find) return CKR_OPERATION_ACTIVE;
    refuseUnknown(tx, s, pTemplate, ulCount);
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> tmpl;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      if (!pTemplate[i].pValue && pTemplate[i].ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
      auto* p = static_cast<const std::uint8_t*>(pTemplate[i].pValue);
      tmpl.emplace_back(pTemplate[i].type, Bytes(p, p + pTemplate[i].ulValueLen));
    }
    FindOp op;
    // Token objects come first, in list order, then session objects in ascending handle order as
    // the std::map keeps them.
    json& t = tx.store().token(s.token);
    for (auto& o : t["objects"])
      if (visible(tx, s, o) && matches(o, tmpl)) op.found.push_back(state::ju64(o, "handle"));
    for (auto& [h, so] : proc().sessionObjects)
      if (so.token == s.token && so.insertion == s.insertion && visible(tx, s, so.obj) && matches(so.obj, tmpl))
        op.found.push_back(h);
    s.find = std::move(op);
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                  CK_ULONG_PTR pulObjectCount) {
  CallInfo info;
  info.fn = "C_FindObjects";
  info.lockFree = true;
  info.session = hSession;
  return guarded(info, [&](Tx& tx) {
    Session& s = session(tx, hSession);
    // phObject may be null only when ulMaxObjectCount is zero.
    if (!pulObjectCount || (!phObject && ulMaxObjectCount)) return CKR_ARGUMENTS_BAD;
    if (!s.find) return CKR_OPERATION_NOT_INITIALIZED;
    auto& op = *s.find;
    // Continues from where the previous call stopped. Example: with 5 handles found and a maximum
    // of 2, successive calls return 2, 2, 1 and then 0, each with CKR_OK.
    CK_ULONG n = 0;
    while (n < ulMaxObjectCount && op.pos < op.found.size()) phObject[n++] = op.found[op.pos++];
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  CallInfo info;
  info.fn = "C_FindObjectsFinal";
  info.lockFree = true;
  info.session = hSession;
  return guarded(info, [&](Tx& tx) {
    // Dropping the search lets the session call FindObjectsInit again; without it, that call
    // returns CKR_OPERATION_ACTIVE.
    Session& s = session(tx, hSession);
    if (!s.find) return CKR_OPERATION_NOT_INITIALIZED;
    s.find.reset();
    return CKR_OK;
  });
}

}  // namespace qxemu::mod
