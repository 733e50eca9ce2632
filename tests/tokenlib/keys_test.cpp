// The key cache: listing, lookup by id, attributes, sizes, public values,
// deletion and key-pair generation with the maker's attributes.
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <iterator>

#include "failing_realloc.h"
#include "tokenlib_test_util.h"

using namespace tokenlib_test;
using qxemu::Attrs;
using qxemu::Bytes;
using qxemu::Profile;

namespace {

// Passed as the hash parameters of the keys below; this test file gives no meaning to the bytes.
// The tests show only that kHash12_512 under the 256-bit key type makes a listing fail.
const Bytes kHash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kHash12_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kHash12_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
// gostKey uses kParamsA for CKK_GOSTR3410 and kParams512A for every other key type.
const Bytes kParamsA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kParams512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};

// Builds one half of a GOST pair from keyObject's base attributes. The parameter set follows the
// key type, and the hash parameters are left out when hashOid is empty. Only a public key gets a
// CKA_VALUE: 64 bytes for CKK_GOSTR3410 and 128 bytes for any other type.
Attrs gostKey(CK_OBJECT_CLASS cls, const Bytes &id, const Bytes &hashOid,
              CK_KEY_TYPE type = CKK_GOSTR3410) {
  Attrs a = keyObject(cls, type, id);
  a[CKA_GOSTR3410_PARAMS] = type == CKK_GOSTR3410 ? kParamsA : kParams512A;
  if (!hashOid.empty()) a[CKA_GOSTR3411_PARAMS] = hashOid;
  if (cls == CKO_PUBLIC_KEY) {
    Bytes value(type == CKK_GOSTR3410 ? 64 : 128);
    // Each byte is its index plus the first id byte, cut to 8 bits. For id {0xA1}, the bytes run
    // 0xA1, 0xA2, … and wrap to 0x00 after 0xFF. A public key with an empty id throws here because
    // of id.at(0).
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i + id.at(0));
    a[CKA_VALUE] = value;
  }
  return a;
}

class TokenLibKeys : public TokenLibTest {
 protected:
  // Every test in this fixture starts with one Sorna-profile token. Tests reach it through
  // slot(0), and tok_ is kept so they can add and remove its objects directly.
  void SetUp() override { tok_ = state_.addToken(Profile::Sorna, 0u); }

  // Adds both halves of a pair.
  void addPair(const Attrs &priv, const Attrs &pub) {
    // The private half goes in before the public half. The listing tests below depend on the cache
    // putting private entries first, whatever the order on the token.
    tok_->addObject(priv);
    tok_->addObject(pub);
  }
  // Logs into slot 0 with the factory user PIN and hands back the token. The cache is read lazily
  // by the enumerate and lookup calls that follow.
  PKCS11_TOKEN *loggedIn() {
    PKCS11_SLOT *s = slot(0);
    EXPECT_EQ(0, PKCS11_login(s, 0, qxemu::kFactoryUserPin));
    return s->token;
  }
  // Returns pointers into the library's own key array. ListingPrivateAndPublicKeys shows that only
  // the private entries are handed out: the count is 5 while keyCount is 9. The pointers go stale
  // once the cache is dropped or rebuilt.
  std::vector<PKCS11_KEY *> privateKeys(PKCS11_TOKEN *t) {
    PKCS11_KEY *keys = nullptr;
    unsigned count = 0;
    EXPECT_EQ(0, PKCS11_enumerate_keys(t, &keys, &count));
    std::vector<PKCS11_KEY *> out;
    for (unsigned i = 0; i < count; ++i) out.push_back(&keys[i]);
    return out;
  }
  // A key listed without an id has a null id and length 0, so this yields an empty vector for it.
  static Bytes idOf(const PKCS11_KEY *k) { return Bytes(k->id, k->id + k->idLength); }
  // The lookup takes an int length, so the id size is narrowed here.
  PKCS11_KEY *byId(PKCS11_TOKEN *t, const Bytes &id) {
    return PKCS11_find_key_by_id(t, id.data(), static_cast<int>(id.size()));
  }

  std::optional<qxemu::Token> tok_;
};

TEST_F(TokenLibKeys, ListingPrivateAndPublicKeys) {
  Attrs priv2001 = gostKey(CKO_PRIVATE_KEY, {0xA1}, kHash94);
  priv2001[CKA_LABEL] = qxemu::textValue("first key");
  priv2001[CKA_SUBJECT] = qxemu::textValue("marker-1");
  addPair(priv2001, gostKey(CKO_PUBLIC_KEY, {0xA1}, kHash94));
  addPair(gostKey(CKO_PRIVATE_KEY, {0xB2, 0x02}, kHash12_256),
          gostKey(CKO_PUBLIC_KEY, {0xB2, 0x02}, kHash12_256));
  addPair(gostKey(CKO_PRIVATE_KEY, {0xC3}, kHash12_512, CKK_QX_GOSTR3410_512),
          gostKey(CKO_PUBLIC_KEY, {0xC3}, kHash12_512, CKK_QX_GOSTR3410_512));
  addPair(keyObject(CKO_PRIVATE_KEY, CKK_RSA, {0xD4}), keyObject(CKO_PUBLIC_KEY, CKK_RSA, {0xD4}));
  // Of the six private objects, only this one is left out of the listing.
  tok_->addObject(keyObject(CKO_PRIVATE_KEY, CKK_AES, {0xE5}));  // not a key kind the library knows
  // The id-less key is still listed, with a null id (checked below).
  tok_->addObject(keyObject(CKO_PRIVATE_KEY, CKK_RSA, {}));      // no id

  // Logged out, the private keys are not visible.
  EXPECT_TRUE(privateKeys(slot(0)->token).empty());

  PKCS11_TOKEN *t = loggedIn();
  std::vector<PKCS11_KEY *> keys = privateKeys(t);
  EXPECT_TRUE(noErrors());  // missing labels and markers leave nothing behind
  // Five private keys: the four with ids plus the id-less RSA key. The AES object is skipped.
  ASSERT_EQ(5u, keys.size());
  EXPECT_EQ(5, t->privateData->privateKeyCount);
  // 9 = 5 private entries + 4 public ones. Public keys are cached but not returned by the
  // enumeration.
  EXPECT_EQ(9, t->privateData->keyCount);
  // Private entries occupy indices 0–4, and public entries follow them.
  for (int i = 0; i < t->privateData->keyCount; ++i)
    EXPECT_EQ(i < 5 ? 1 : 0, t->privateData->keys[i].isPrivate) << i;

  struct Expected {
    Bytes id;
    int opsType;
    const char *label;
    const char *marker;
  } expected[] = {
      {{0xA1}, PKCS11_KEY_OPS_GOST2001, "first key", "marker-1"},
      {{0xB2, 0x02}, PKCS11_KEY_OPS_GOST2012_256, nullptr, nullptr},
      {{0xC3}, PKCS11_KEY_OPS_GOST2012_512, nullptr, nullptr},
      {{0xD4}, PKCS11_KEY_OPS_RSA, nullptr, nullptr},
  };
  // Each key is found by its full id. Its operations type follows its key type and hash
  // parameters, and it points back to its token.
  for (const Expected &e : expected) {
    PKCS11_KEY *k = byId(t, e.id);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(1, k->isPrivate);
    EXPECT_EQ(e.opsType, k->privateData->ops->type);
    EXPECT_EQ(str(e.label), str(k->label));
    EXPECT_EQ(str(e.marker), str(k->marker));
    EXPECT_EQ(t, k->privateData->token);
  }
  // The id-less key can only be found by scanning the array, since byId needs an id.
  const auto noId =
      std::find_if(keys.begin(), keys.end(), [](PKCS11_KEY *k) { return k->id == nullptr; });
  ASSERT_NE(keys.end(), noId);
  EXPECT_EQ(0UL, (*noId)->idLength);

  // The cache is current now: a second listing does not search again.
  state_.enableTrace();
  EXPECT_EQ(5u, privateKeys(t).size());
  // No C_FindObjectsInit means the second listing came from the cache.
  EXPECT_TRUE(state_.trace("C_FindObjectsInit").empty());
}

TEST_F(TokenLibKeys, TextsUpTo255BytesAreKept) {
  Attrs priv = gostKey(CKO_PRIVATE_KEY, {0x01}, kHash94);
  priv[CKA_LABEL] = qxemu::textValue(std::string(255, 'L'));
  // A text one byte past the limit is dropped silently: the marker ends up null and no error is
  // queued.
  priv[CKA_SUBJECT] = qxemu::textValue(std::string(256, 'M'));  // one byte too long
  addPair(priv, gostKey(CKO_PUBLIC_KEY, {0x01}, kHash94));
  PKCS11_KEY *k = byId(loggedIn(), {0x01});
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(std::string(255, 'L'), str(k->label));
  EXPECT_EQ(nullptr, k->marker);
  EXPECT_TRUE(noErrors());
}

// A key's label, marker and id are left out only when the token answers that
// the key lacks them: any other failed read fails the listing with the token's
// error, leaving the cache to be read again.
TEST_F(TokenLibKeys, AFailedReadIsNoMissingAttribute) {
  Attrs priv = gostKey(CKO_PRIVATE_KEY, {0x01}, kHash94);
  priv[CKA_LABEL] = qxemu::textValue("signing");
  priv[CKA_SUBJECT] = qxemu::textValue("marked");
  // Only the private half carries a label and marker. Both halves are still read in full.
  addPair(priv, gostKey(CKO_PUBLIC_KEY, {0x01}, kHash94));  // no label or marker
  PKCS11_TOKEN *t = loggedIn();
  ASSERT_EQ(1u, privateKeys(t).size());
  EXPECT_TRUE(noErrors());
  // attributeReads records each C_GetAttributeValue made while the lambda runs. Dropping the
  // caches first forces a full re-read.
  const std::vector<AttributeRead> reads = attributeReads(state_, [&] {
    pkcs11_drop_caches(t);
    privateKeys(t);
  });
  // Six reads for each of the two objects gives 12. Each read has a call number that the loop
  // below fails in turn.
  ASSERT_EQ(12u, reads.size()) << "type, hash parameters, label, marker, id twice, of each";
  for (const AttributeRead &read : reads) {
    SCOPED_TRACE(testing::Message() << "call " << read.call << ", attribute " << read.type);
    // The cache is dropped before every round, so the fault hits a fresh read.
    pkcs11_drop_caches(t);
    // The fault is tied to one call number, so the retry listing a few lines down is not affected
    // by it.
    state_.injectFault(qxemu::Fault::atCallNumber(read.call, CKR_DEVICE_ERROR));
    PKCS11_KEY *keys = nullptr;
    unsigned count = 0;
    EXPECT_EQ(-1, PKCS11_enumerate_keys(t, &keys, &count));
    EXPECT_TRUE(onlyError(CKR_DEVICE_ERROR));
    // keyCount -1 with a null array is the "not read" state, which the next listing reads again.
    EXPECT_EQ(-1, t->privateData->keyCount);
    EXPECT_EQ(nullptr, t->privateData->keys);
    // The retry gets back the label and marker that the failed read had interrupted.
    const std::vector<PKCS11_KEY *> listed = privateKeys(t);
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("signing", str(listed[0]->label));
    EXPECT_EQ("marked", str(listed[0]->marker));
  }
}

TEST_F(TokenLibKeys, AnUnusableGostKeyFailsTheWholeListing) {
  struct Case {
    const char *name;
    Bytes hashOid;
    bool entry;
  } cases[] = {
      {"512-bit hash under the 256-bit key type", kHash12_512, false},
      {"no hash parameters", {}, true},
  };
  // A usable pair that stays on the token; on its own it would list without fault.
  addPair(gostKey(CKO_PRIVATE_KEY, {0x01}, kHash94), gostKey(CKO_PUBLIC_KEY, {0x01}, kHash94));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A bad public key with id 0x02 is added for this case only and removed at the end of the
    // iteration.
    const CK_OBJECT_HANDLE bad = tok_->addObject(gostKey(CKO_PUBLIC_KEY, {0x02}, c.hashOid));
    // Re-enumerating and logging in again gives a cache that has not been read, so the bad key is
    // met during this listing.
    reenumerate();
    PKCS11_TOKEN *t = loggedIn();
    PKCS11_KEY *keys = nullptr;
    unsigned count = 0;
    EXPECT_EQ(-1, PKCS11_enumerate_keys(t, &keys, &count));
    EXPECT_EQ(-1, t->privateData->keyCount);
    EXPECT_EQ(nullptr, t->privateData->keys);
    // Missing hash parameters queue an error from PKCS11_getattr. A 512-bit hash under the 256-bit
    // type fails with nothing queued.
    if (c.entry) {
      EXPECT_TRUE(onlyError(0x12, "PKCS11_getattr"));
    } else {
      EXPECT_TRUE(noErrors());
    }
    tok_->removeObject(bad);
  }
}

TEST_F(TokenLibKeys, LookupByIdAndDuplicates) {
  addPair(gostKey(CKO_PRIVATE_KEY, {0x10}, kHash94), gostKey(CKO_PUBLIC_KEY, {0x10}, kHash94));
  // The two private objects share id 0x20, which makes them twins for lookup and deletion.
  tok_->addObject(gostKey(CKO_PRIVATE_KEY, {0x20}, kHash94));
  tok_->addObject(gostKey(CKO_PRIVATE_KEY, {0x20}, kHash12_256));
  PKCS11_TOKEN *t = loggedIn();

  PKCS11_KEY *k = byId(t, {0x10});
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(Bytes({0x10}), idOf(k));
  // An id that extends a known id does not match it, so ids are compared including their length.
  EXPECT_EQ(nullptr, byId(t, {0x10, 0x00}));
  EXPECT_TRUE(onlyError(PKCS11_R_KEY_NOT_FOUND, "PKCS11_find_key_by_id"));
  EXPECT_EQ(nullptr, byId(t, {0x30}));
  EXPECT_TRUE(onlyError(PKCS11_R_KEY_NOT_FOUND));
  // Two private keys with the same id make the lookup refuse rather than pick one.
  EXPECT_EQ(nullptr, byId(t, {0x20}));
  EXPECT_TRUE(onlyError(PKCS11_R_MULTIPLE_KEYS_SAME_ID, "PKCS11_find_key_by_id"));

  // Deleting either of the twins is refused too.
  for (PKCS11_KEY *twin : privateKeys(t)) {
    // Only the two twins are tried; the key with id 0x10 is skipped.
    if (idOf(twin) != Bytes({0x20})) continue;
    EXPECT_EQ(-1, PKCS11_delete_key(twin));
    EXPECT_TRUE(onlyError(PKCS11_R_MULTIPLE_KEYS_SAME_ID, "PKCS11_delete_key"));
  }
}

TEST_F(TokenLibKeys, DeleteRemovesThePair) {
  const CK_OBJECT_HANDLE priv = tok_->addObject(gostKey(CKO_PRIVATE_KEY, {0x10}, kHash94));
  const CK_OBJECT_HANDLE pub = tok_->addObject(gostKey(CKO_PUBLIC_KEY, {0x10}, kHash94));
  addPair(gostKey(CKO_PRIVATE_KEY, {0x11}, kHash94), gostKey(CKO_PUBLIC_KEY, {0x11}, kHash94));
  tok_->addObject(gostKey(CKO_PUBLIC_KEY, {0x12}, kHash94));  // a public key alone
  PKCS11_TOKEN *t = loggedIn();
  // Two private keys are listed; the lone public key 0x12 is cached but not counted among them.
  ASSERT_EQ(2u, privateKeys(t).size());

  // Deleting a private key also destroys the public object with the same id.
  ASSERT_EQ(0, PKCS11_delete_key(byId(t, {0x10})));
  EXPECT_TRUE(noErrors());
  EXPECT_EQ(1, t->privateData->privateKeyCount);
  // keyCount goes from 5 to 3: one private and two public entries remain.
  EXPECT_EQ(3, t->privateData->keyCount);
  const std::vector<CK_OBJECT_HANDLE> left = handles(*tok_);
  EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), priv));
  EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), pub));
  ASSERT_NE(nullptr, byId(t, {0x11}));

  // A public key without its private half is not a pair to delete.
  PKCS11_KEY *lone = &t->privateData->keys[t->privateData->keyCount - 1];
  ASSERT_EQ(Bytes({0x12}), idOf(lone));
  // Deletion starts from a private key, so a public entry with no private twin is refused.
  EXPECT_EQ(-1, PKCS11_delete_key(lone));
  EXPECT_TRUE(onlyError(PKCS11_R_KEY_NOT_FOUND, "PKCS11_delete_key"));

  state_.injectFault(fault("C_DestroyObject", CKR_TOKEN_WRITE_PROTECTED));
  EXPECT_EQ(-1, PKCS11_delete_key(byId(t, {0x11})));
  // 0xE2 is CKR_TOKEN_WRITE_PROTECTED's code in PKCS#11, so the token's refusal is passed on as
  // the reason.
  EXPECT_TRUE(onlyError(0xE2, "PKCS11_delete_key"));
  // A refused destroy leaves the cache counts unchanged.
  EXPECT_EQ(1, t->privateData->privateKeyCount);
}

// Shrinking the cache after the token destroyed a key only saves memory: when
// it fails, the deletion has still happened and is reported as done.
TEST_F(TokenLibKeys, DeleteSucceedsWhenTheCacheCannotShrink) {
  // If OpenSSL allocated before the routing was installed, FailingRealloc could not make realloc
  // fail, and this test would prove nothing.
  ASSERT_TRUE(reallocRoutingInstalled());
  addPair(gostKey(CKO_PRIVATE_KEY, {0x10}, kHash94), gostKey(CKO_PUBLIC_KEY, {0x10}, kHash94));
  addPair(gostKey(CKO_PRIVATE_KEY, {0x11}, kHash94), gostKey(CKO_PUBLIC_KEY, {0x11}, kHash94));
  PKCS11_TOKEN *t = loggedIn();
  ASSERT_EQ(2u, privateKeys(t).size());
  const size_t objects = handles(*tok_).size();
  {
    // Only the deletion runs while OPENSSL_realloc is made to fail; the scope ends the failure
    // before the checks below.
    FailingRealloc failing;
    EXPECT_EQ(0, PKCS11_delete_key(byId(t, {0x10})));
  }
  EXPECT_TRUE(noErrors());
  // Both halves left the token, even though the cache array could not be reallocated.
  EXPECT_EQ(objects - 2, handles(*tok_).size());  // the public half went as well
  EXPECT_EQ(1, t->privateData->privateKeyCount);
  // The counts still shrink: one private and one public entry, even though the array was not
  // reallocated.
  ASSERT_EQ(2, t->privateData->keyCount);
  EXPECT_EQ(nullptr, byId(t, {0x10}));
  // The lookup of 0x10 just above queued a key-not-found error, which is cleared before the next
  // lookup.
  ERR_clear_error();
  PKCS11_KEY *other = byId(t, {0x11});
  ASSERT_NE(nullptr, other);
  EXPECT_TRUE(other->isPrivate);
}

TEST_F(TokenLibKeys, AttributesSizesAndPublicValues) {
  Attrs rsaPriv = keyObject(CKO_PRIVATE_KEY, CKK_RSA, {0x04});
  // A 256-byte modulus, so the RSA key's size below is 256. The leading 0xC1 sets its top bit.
  Bytes modulus(256, 0x5A);
  modulus[0] = 0xC1;
  rsaPriv[CKA_MODULUS] = modulus;
  const CK_OBJECT_HANDLE gostHandle = tok_->addObject(gostKey(CKO_PRIVATE_KEY, {0x01}, kHash94));
  tok_->addObject(gostKey(CKO_PUBLIC_KEY, {0x01}, kHash94));
  addPair(gostKey(CKO_PRIVATE_KEY, {0x03}, kHash12_512, CKK_QX_GOSTR3410_512),
          gostKey(CKO_PUBLIC_KEY, {0x03}, kHash12_512, CKK_QX_GOSTR3410_512));
  tok_->addObject(rsaPriv);
  // A private key without a public twin, used for the key-not-found refusal below.
  tok_->addObject(gostKey(CKO_PRIVATE_KEY, {0x05}, kHash94));  // no public twin
  PKCS11_TOKEN *t = loggedIn();
  PKCS11_KEY *gost = byId(t, {0x01});
  PKCS11_KEY *gost512 = byId(t, {0x03});
  PKCS11_KEY *rsa = byId(t, {0x04});
  PKCS11_KEY *alone = byId(t, {0x05});
  ASSERT_TRUE(gost && gost512 && rsa && alone);
  // Public entries follow the private ones, so this is the first public entry. Its 64-byte size
  // below matches 0x01's public value.
  PKCS11_KEY *gostPublic = &t->privateData->keys[t->privateData->privateKeyCount];
  ASSERT_EQ(0, gostPublic->isPrivate);

  // Sizes.
  EXPECT_EQ(32, PKCS11_get_key_size(gost));
  // The size of a GOST public key is the length of its CKA_VALUE: 64 bytes here.
  EXPECT_EQ(64, PKCS11_get_key_size(gostPublic));
  EXPECT_EQ(256, PKCS11_get_key_size(rsa));
  // A size of 0 together with a queued error is how a failed size read looks for the 512-bit key.
  EXPECT_EQ(0, PKCS11_get_key_size(gost512));
  EXPECT_TRUE(onlyError(0x12, "PKCS11_getattr"));

  // Raw public values, as the token keeps them.
  unsigned char value[128];
  // A GOST private key's public value is read from the public object with the same id. The result
  // is compared with the bytes gostKey made.
  ASSERT_EQ(1, PKCS11_get_GOST_public_key_value(gost, value, 64));
  EXPECT_EQ(gostKey(CKO_PUBLIC_KEY, {0x01}, kHash94)[CKA_VALUE], Bytes(value, value + 64));
  ASSERT_EQ(1, PKCS11_get_GOST_public_key_value(gost512, value, 128));
  struct Refusal {
    PKCS11_KEY *key;
    unsigned long length;
    int reason;
  } refusals[] = {
      {gost512, 64, PKCS11_R_BUFFER_TOO_SMALL},
      {gost, 63, PKCS11_R_BUFFER_TOO_SMALL},
      {alone, 64, PKCS11_R_KEY_NOT_FOUND},
  };
  for (const Refusal &r : refusals) {
    EXPECT_EQ(0, PKCS11_get_GOST_public_key_value(r.key, value, r.length));
    EXPECT_TRUE(onlyError(r.reason, "PKCS11_get_gost_public"));
  }

  // Reading and setting single attributes; the cached texts follow.
  CK_BBOOL isPrivate = CK_FALSE;
  // One byte, the size of a CK_BBOOL.
  unsigned long length = 1;
  ASSERT_EQ(0, PKCS11_get_key_attr_value(gost, CKA_PRIVATE, &isPrivate, &length));
  EXPECT_EQ(CK_TRUE, isPrivate);
  // Reading an attribute the key does not have fails and queues an error.
  EXPECT_EQ(-1, PKCS11_get_key_attr_value(gost, CKA_MODULUS, &isPrivate, &length));
  EXPECT_TRUE(onlyError(0x12, "PKCS11_getattr"));
  const char label[] = "renamed";
  ASSERT_EQ(0, PKCS11_set_key_attr_value(gost, CKA_LABEL, label, sizeof(label)));
  EXPECT_STREQ("renamed", gost->label);
  const char marker[] = {'m', 'k'};  // without a terminating zero
  // The cached marker is still a terminated "mk", even though the two bytes sent carry no zero.
  ASSERT_EQ(0, PKCS11_set_key_attr_value(gost, CKA_SUBJECT, marker, sizeof(marker)));
  EXPECT_STREQ("mk", gost->marker);
  const unsigned char newId[] = {0x01, 0x99};
  // Changing CKA_ID also updates the cached id.
  ASSERT_EQ(0, PKCS11_set_key_attr_value(gost, CKA_ID, newId, sizeof(newId)));
  EXPECT_EQ(Bytes({0x01, 0x99}), idOf(gost));
  EXPECT_EQ(qxemu::textValue(std::string("renamed") + '\0'),
            tok_->object(gostHandle).value_or(Attrs{})[CKA_LABEL]);

  // A refused set fails with 0x10, which is CKR_ATTRIBUTE_READ_ONLY's code in PKCS#11. The cached
  // label stays as it was.
  state_.injectFault(fault("C_SetAttributeValue", CKR_ATTRIBUTE_READ_ONLY));
  EXPECT_EQ(-1, PKCS11_set_key_attr_value(gost, CKA_LABEL, "x", 2));
  EXPECT_TRUE(onlyError(0x10, "PKCS11_set_key_attr"));
  EXPECT_STREQ("renamed", gost->label);
}

// Key-pair generation with the maker's attributes.
class TokenLibKeyGeneration : public TokenLibKeys {
 protected:
  // The objects the token holds for one id, private first.
  std::vector<Attrs> objectsWithId(const Bytes &id) {
    // Scans every object on the token and keeps the ones whose id matches exactly.
    std::vector<Attrs> priv, pub;
    for (CK_OBJECT_HANDLE h : handles(*tok_)) {
      std::optional<Attrs> a = tok_->object(h);
      // Objects that are gone, have no CKA_ID, or have a different id are skipped.
      if (!a || a->count(CKA_ID) == 0 || (*a)[CKA_ID] != id) continue;
      (qxemu::asUlong((*a)[CKA_CLASS]) == CKO_PRIVATE_KEY ? priv : pub).push_back(*a);
    }
    // Private objects go before public ones, so callers can rely on objects[0] being the private
    // key.
    priv.insert(priv.end(), pub.begin(), pub.end());
    return priv;
  }
  // True only when the attribute exists, is non-empty and its first byte is non-zero.
  static bool flag(const Attrs &a, CK_ATTRIBUTE_TYPE type) {
    auto it = a.find(type);
    return it != a.end() && !it->second.empty() && it->second[0] != 0;
  }
  // The attributes of a new pair; key type 0 is RSA. The vectors must outlive them.
  static PKCS11_KEYGEN_ATTR keygenAttrs(CK_KEY_TYPE keyType, const Bytes &params,
                                        const Bytes &hashOid, const Bytes &id) {
    // Zero-initialised, so label, marker and flags are null or 0 unless the caller sets them.
    PKCS11_KEYGEN_ATTR attrs{};
    attrs.keyType = keyType;
    attrs.paramsetOid = params.data();
    attrs.paramsetOidLength = params.size();
    // An empty hash OID becomes a null pointer. The id and parameters keep pointing into the
    // callers' vectors.
    attrs.hashOid = hashOid.empty() ? nullptr : hashOid.data();
    attrs.hashOidLength = hashOid.size();
    attrs.id = id.data();
    attrs.idLength = id.size();
    return attrs;
  }
  static int generate(PKCS11_TOKEN *t, const PKCS11_KEYGEN_ATTR &attrs) {
    // Key type 0 selects RSA, always at 1024 bits.
    return attrs.keyType == 0 ? PKCS11_generate_RSA_key(t, 1024, &attrs)
                              : PKCS11_generate_GOST_key(t, &attrs);
  }
};

TEST_F(TokenLibKeyGeneration, EachAlgorithmWithTheMakersAttributes) {
  struct Case {
    const char *name;
    CK_KEY_TYPE keyType;  // 0: RSA
    Bytes params, hashOid;
    int flags;
    int opsType;
    bool derive;
  } cases[] = {
      {"GOST R 34.10-2001, confirmation",
       CKK_GOSTR3410,
       kParamsA,
       {},
       PKCS11_KEYGEN_NEED_CONFIRM,
       PKCS11_KEY_OPS_GOST2001,
       false},
      {"GOST R 34.10-2012 256, journal", CKK_GOSTR3410, kParamsA, kHash12_256,
       PKCS11_KEYGEN_JOURNAL, PKCS11_KEY_OPS_GOST2012_256, false},
      {"GOST R 34.10-2012 512, no flags", CKK_QX_GOSTR3410_512, kParams512A, kHash12_512, 0,
       PKCS11_KEY_OPS_GOST2012_512, true},
      {"GOST R 34.10-2001, PIN",
       CKK_GOSTR3410,
       kParamsA,
       {},
       PKCS11_KEYGEN_NEED_PIN,
       PKCS11_KEY_OPS_GOST2001,
       true},
      {"RSA 1024", 0, {}, {}, 0, PKCS11_KEY_OPS_RSA, true},
  };
  // A key that already exists and is listed first, so generation must update a cache that has
  // already been read.
  addPair(gostKey(CKO_PRIVATE_KEY, {0x77}, kHash94), gostKey(CKO_PUBLIC_KEY, {0x77}, kHash94));
  PKCS11_TOKEN *t = loggedIn();
  ASSERT_EQ(1u, privateKeys(t).size());  // the cache has been read

  uint8_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Ids run {0x42, 1} to {0x42, 5}, one for each case, so no two generated pairs share an id.
    const Bytes id = {0x42, ++n};
    const std::string marker = std::string("marker ") + c.name;
    PKCS11_KEYGEN_ATTR attrs = keygenAttrs(c.keyType, c.params, c.hashOid, id);
    attrs.marker = marker.c_str();
    attrs.flags = c.flags;
    // The count taken before this case lets the check below confirm that exactly one private entry
    // was added.
    const int before = t->privateData->privateKeyCount;
    ASSERT_EQ(0, generate(t, attrs));
    EXPECT_TRUE(noErrors());

    // The cache: the private key in front, its public key last.
    EXPECT_EQ(before + 1, t->privateData->privateKeyCount);
    // A new private key goes to index 0, and its public key is appended at the end of the array.
    PKCS11_KEY *front = &t->privateData->keys[0];
    PKCS11_KEY *last = &t->privateData->keys[t->privateData->keyCount - 1];
    EXPECT_EQ(id, idOf(front));
    EXPECT_EQ(1, front->isPrivate);
    EXPECT_EQ(c.opsType, front->privateData->ops->type);
    EXPECT_EQ(marker, str(front->marker));
    EXPECT_EQ(id, idOf(last));
    EXPECT_EQ(0, last->isPrivate);

    // The token's objects carry the requested attributes.
    const std::vector<Attrs> objects = objectsWithId(id);
    ASSERT_EQ(2u, objects.size());
    const Attrs &priv = objects[0], &pub = objects[1];
    EXPECT_EQ(CKO_PUBLIC_KEY, qxemu::asUlong(pub.at(CKA_CLASS)));
    // Each keygen flag shows up as the matching vendor attribute. The journal flag appears on both
    // halves; the PIN and confirm flags appear on the private half only.
    EXPECT_EQ(c.flags & PKCS11_KEYGEN_NEED_PIN ? 1 : 0, flag(priv, CKA_QX_NEED_PIN));
    EXPECT_EQ(c.flags & PKCS11_KEYGEN_NEED_CONFIRM ? 1 : 0, flag(priv, CKA_QX_NEED_CONFIRM));
    EXPECT_EQ(c.flags & PKCS11_KEYGEN_JOURNAL ? 1 : 0, flag(priv, CKA_QX_JOURNAL));
    EXPECT_EQ(c.flags & PKCS11_KEYGEN_JOURNAL ? 1 : 0, flag(pub, CKA_QX_JOURNAL));
    // The marker is stored in CKA_SUBJECT.
    EXPECT_EQ(qxemu::textValue(marker), pub.at(CKA_SUBJECT));
    // Only GOST cases check CKA_DERIVE and the parameter set, because the RSA templates carry
    // neither (see TemplatesInOrder).
    if (c.keyType != 0) {
      EXPECT_EQ(c.derive, flag(priv, CKA_DERIVE));
      EXPECT_EQ(c.params, pub.at(CKA_GOSTR3410_PARAMS));
    }
  }

  // Read back from the token, every generated key is of its kind.
  reenumerate();
  t = loggedIn();
  // 6 = the pre-existing key plus the five generated ones.
  ASSERT_EQ(1u + std::size(cases), privateKeys(t).size());
  n = 0;
  for (const Case &c : cases) {
    PKCS11_KEY *k = byId(t, {0x42, ++n});
    ASSERT_NE(nullptr, k) << c.name;
    EXPECT_EQ(c.opsType, k->privateData->ops->type) << c.name;
  }
}

TEST_F(TokenLibKeyGeneration, TemplatesWithoutIdAndLabel) {
  PKCS11_TOKEN *t = loggedIn();
  PKCS11_KEYGEN_ATTR attrs{};
  attrs.keyType = CKK_GOSTR3410;
  attrs.paramsetOid = kParamsA.data();
  attrs.paramsetOidLength = kParamsA.size();
  // A non-null id with length 0 must still leave CKA_ID out of both templates.
  attrs.id = kParamsA.data();  // given, but of length 0
  attrs.idLength = 0;
  state_.enableTrace();
  const int rv = PKCS11_generate_GOST_key(t, &attrs);
  const std::vector<qxemu::TraceRecord> calls = state_.trace("C_GenerateKeyPair");
  ASSERT_EQ(1u, calls.size());
  const std::vector<CK_ATTRIBUTE_TYPE> &types = calls[0].attributes;
  EXPECT_EQ(types.end(), std::find(types.begin(), types.end(), CKA_ID));
  EXPECT_EQ(types.end(), std::find(types.begin(), types.end(), CKA_LABEL));
  EXPECT_EQ(types.end(), std::find(types.begin(), types.end(), CKA_SUBJECT));
  // Whether the generation succeeds is not the point of this test, so any errors it queued are
  // drained.
  if (rv != 0) drainErrors();
}

TEST_F(TokenLibKeyGeneration, TemplatesInOrder) {
  const Bytes id = {0x5A, 0x01};
  PKCS11_KEYGEN_ATTR attrs{};
  attrs.keyType = CKK_GOSTR3410;
  attrs.paramsetOid = kParamsA.data();
  attrs.paramsetOidLength = kParamsA.size();
  attrs.hashOid = kHash12_256.data();
  attrs.hashOidLength = kHash12_256.size();
  attrs.id = id.data();
  attrs.idLength = id.size();
  attrs.label = "label";
  attrs.marker = "marker";
  PKCS11_TOKEN *t = loggedIn();
  state_.enableTrace();
  PKCS11_generate_GOST_key(t, &attrs);
  // With label, marker and id cleared, the RSA templates traced below contain no CKA_LABEL,
  // CKA_SUBJECT or CKA_ID.
  attrs.label = nullptr;
  attrs.marker = nullptr;
  attrs.idLength = 0;
  PKCS11_generate_RSA_key(t, 1024, &attrs);
  drainErrors();

  // The trace lists the public template, then the private one.
  const std::vector<qxemu::TraceRecord> calls = state_.trace("C_GenerateKeyPair");
  ASSERT_EQ(2u, calls.size());
  // The trace holds one list per call: the public template's attributes, followed by the private
  // template's.
  EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS,
                                            CKA_TOKEN,
                                            CKA_VERIFY,
                                            CKA_PRIVATE,
                                            CKA_LABEL,
                                            CKA_SUBJECT,
                                            CKA_ID,
                                            CKA_QX_JOURNAL,
                                            CKA_KEY_TYPE,
                                            CKA_GOSTR3410_PARAMS,
                                            CKA_GOSTR3411_PARAMS,
                                            CKA_CLASS,
                                            CKA_TOKEN,
                                            CKA_SIGN,
                                            CKA_PRIVATE,
                                            CKA_SENSITIVE,
                                            CKA_EXTRACTABLE,
                                            CKA_QX_NEED_PIN,
                                            CKA_QX_NEED_CONFIRM,
                                            CKA_LABEL,
                                            CKA_SUBJECT,
                                            CKA_ID,
                                            CKA_QX_JOURNAL,
                                            CKA_KEY_TYPE,
                                            CKA_GOSTR3410_PARAMS,
                                            CKA_GOSTR3411_PARAMS,
                                            CKA_DERIVE}),
            calls[0].attributes);
  // value_or gives a value that fails the comparison when no mechanism was recorded.
  EXPECT_EQ(CKM_GOSTR3410_KEY_PAIR_GEN, calls[0].mechanism.value_or(0));
  EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{
                CKA_CLASS, CKA_TOKEN, CKA_VERIFY, CKA_PRIVATE, CKA_QX_JOURNAL, CKA_KEY_TYPE,
                CKA_ENCRYPT, CKA_MODULUS_BITS, CKA_CLASS, CKA_TOKEN, CKA_SIGN, CKA_PRIVATE,
                CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_QX_NEED_PIN, CKA_QX_NEED_CONFIRM,
                CKA_QX_JOURNAL, CKA_KEY_TYPE, CKA_DECRYPT}),
            calls[1].attributes);
  // 99 cannot equal the RSA mechanism, so a missing mechanism fails here.
  EXPECT_EQ(CKM_RSA_PKCS_KEY_PAIR_GEN, calls[1].mechanism.value_or(99));
}

// On a token that makes keys extractable unless told otherwise, every kind
// of key the library makes still keeps its private half on the token.
TEST_F(TokenLibKeyGeneration, PrivateKeysStayOnAnExtractableByDefaultToken) {
  struct Case {
    const char *name;
    CK_KEY_TYPE keyType;  // 0: RSA
    Bytes params, hashOid;
  } cases[] = {
      {"GOST R 34.10-2001", CKK_GOSTR3410, kParamsA, {}},
      {"GOST R 34.10-2012 256", CKK_GOSTR3410, kParamsA, kHash12_256},
      {"GOST R 34.10-2012 512", CKK_QX_GOSTR3410_512, kParams512A, kHash12_512},
      {"RSA 1024", 0, {}, {}},
  };
  // From here on, the emulated token makes new keys extractable unless the template says
  // otherwise.
  tok_->setExtractableByDefault(true);
  PKCS11_TOKEN *t = loggedIn();
  uint8_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes id = {0x5E, ++n};
    ASSERT_EQ(0, generate(t, keygenAttrs(c.keyType, c.params, c.hashOid, id)));
    PKCS11_KEY *key = byId(t, id);
    ASSERT_NE(nullptr, key);
    // Read back through the module, as any program would.
    for (const auto &[type, want] : std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, CK_BBOOL>>{
             {CKA_PRIVATE, CK_TRUE},
             {CKA_SENSITIVE, CK_TRUE},
             {CKA_EXTRACTABLE, CK_FALSE},
             {CKA_ALWAYS_SENSITIVE, CK_TRUE},
             {CKA_NEVER_EXTRACTABLE, CK_TRUE}}) {
      // 0xFF is neither CK_TRUE nor CK_FALSE, so a value the read never wrote fails the
      // comparison.
      CK_BBOOL value = 0xFF;
      unsigned long length = sizeof(value);
      ASSERT_EQ(0, PKCS11_get_key_attr_value(key, type, &value, &length)) << std::hex << type;
      EXPECT_EQ(want, value) << std::hex << type;
    }
    unsigned char material[2048];
    unsigned long length = sizeof(material);
    // Reading the private key material is refused on every key kind.
    EXPECT_EQ(-1, PKCS11_get_key_attr_value(key, CKA_VALUE, material, &length));
    EXPECT_TRUE(onlyError(0x11, "PKCS11_getattr")) << "the key material is refused";
  }
}

TEST_F(TokenLibKeyGeneration, RefusalsWithoutAnEntry) {
  // A second token, of the Foreign profile, in slot 1.
  qxemu::Token foreign = state_.addToken(Profile::Foreign, 1u);
  PKCS11_SLOT *other = slot(1);
  ASSERT_EQ(0, PKCS11_login(other, 0, qxemu::kFactoryUserPin));
  PKCS11_KEYGEN_ATTR attrs{};
  attrs.keyType = CKK_GOSTR3410;
  attrs.paramsetOid = kParamsA.data();
  attrs.paramsetOidLength = kParamsA.size();
  state_.enableTrace();
  // The foreign-profile token is refused for GOST and RSA generation alike: -1, nothing queued,
  // and no C_GenerateKeyPair sent.
  EXPECT_EQ(-1, PKCS11_generate_GOST_key(other->token, &attrs));
  EXPECT_EQ(-1, PKCS11_generate_RSA_key(other->token, 1024, &attrs));
  attrs.keyType = CKK_RSA;  // not a GOST key type
  // loggedIn logs into slot 0 again. There, a non-GOST key type passed to the GOST generator is
  // refused before any module call.
  EXPECT_EQ(-1, PKCS11_generate_GOST_key(loggedIn(), &attrs));
  EXPECT_TRUE(noErrors());
  EXPECT_TRUE(state_.trace("C_GenerateKeyPair").empty());
}

TEST_F(TokenLibKeyGeneration, ModuleRefusal) {
  PKCS11_TOKEN *t = loggedIn();
  PKCS11_KEYGEN_ATTR attrs{};
  attrs.keyType = CKK_GOSTR3410;
  attrs.paramsetOid = kParamsA.data();
  attrs.paramsetOidLength = kParamsA.size();
  state_.injectFault(fault("C_GenerateKeyPair", CKR_DEVICE_MEMORY));
  EXPECT_EQ(-1, PKCS11_generate_GOST_key(t, &attrs));
  // 0x31 is CKR_DEVICE_MEMORY's code in PKCS#11, so the module's failure is passed on as the
  // reason.
  EXPECT_TRUE(onlyError(0x31, "PKCS11_generate_key"));
}

// The token made the pair but its read-back failed (the token was pulled as
// the generation returned, or the read gave an error): 1, the read's error,
// and a cache that the next lookup reads again.
TEST_F(TokenLibKeyGeneration, PairMadeButNotReadBack) {
  // The generation call succeeds, and the token is removed as it returns.
  qxemu::Fault pulled("C_GenerateKeyPair", CKR_OK);
  pulled.removeToken = true;
  const struct {
    const char *name;
    qxemu::Fault fault;
    int reason;
  } cases[] = {
      {"read-back error", fault("C_GetAttributeValue", CKR_DEVICE_ERROR), CKR_DEVICE_ERROR},
      {"token pulled", pulled, CKR_SESSION_HANDLE_INVALID}};
  const Bytes id = {0x51, 0x52};
  PKCS11_TOKEN *t = loggedIn();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start with an empty token, which the cleanup at the end of the loop ensures.
    ASSERT_TRUE(privateKeys(t).empty());
    PKCS11_KEYGEN_ATTR attrs{};
    attrs.keyType = CKK_GOSTR3410;
    attrs.paramsetOid = kParamsA.data();
    attrs.paramsetOidLength = kParamsA.size();
    attrs.id = id.data();
    attrs.idLength = id.size();
    state_.injectFault(c.fault);
    // A return of 1, not 0 or -1, means the pair exists on the token but the library could not
    // read it back.
    EXPECT_EQ(1, PKCS11_generate_GOST_key(t, &attrs));
    EXPECT_TRUE(onlyError(c.reason));
    // Both halves exist on the token even though the cache holds neither.
    EXPECT_EQ(2u, objectsWithId(id).size());
    // The cache is left unread, so the next lookup reads the new pair from the token.
    EXPECT_EQ(-1, t->privateData->keyCount);
    // Both objects are removed so the next case again starts empty.
    for (CK_OBJECT_HANDLE h : handles(*tok_)) tok_->removeObject(h);
  }
}

// Deleting a pair: if the token fails between the halves, the private key
// (the one a lookup lists) is left to be deleted again; once it went, the
// pair is gone and the deletion done.
TEST_F(TokenLibKeys, TokenPulledBetweenTheHalvesOfADeletion) {
  const Bytes id = {0x61};
  // The token leaves after the first C_DestroyObject in one round and after the second in the
  // other.
  for (const unsigned destroyCall : {1u, 2u}) {
    SCOPED_TRACE(destroyCall);
    const CK_OBJECT_HANDLE priv = tok_->addObject(gostKey(CKO_PRIVATE_KEY, id, kHash94));
    const CK_OBJECT_HANDLE pub = tok_->addObject(gostKey(CKO_PUBLIC_KEY, id, kHash94));
    // A fresh enumeration is needed because the previous round pulled and reinserted the token.
    reenumerate();
    PKCS11_TOKEN *t = loggedIn();
    PKCS11_KEY *key = byId(t, id);
    ASSERT_NE(nullptr, key);
    // The token leaves as the chosen C_DestroyObject returns.
    state_.injectFault(qxemu::Fault::removalAtCall(destroyCall, 0));
    const int result = PKCS11_delete_key(key);
    std::vector<CK_OBJECT_HANDLE> left = handles(*tok_);
    const bool privateLeft = std::find(left.begin(), left.end(), priv) != left.end();
    // The public half is gone in both rounds, so it is destroyed first.
    EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), pub));
    if (destroyCall == 1) {
      EXPECT_EQ(-1, result);
      EXPECT_TRUE(onlyError(CKR_SESSION_HANDLE_INVALID, "PKCS11_delete_key"));
      EXPECT_TRUE(privateLeft) << "the private key stays to be found";
      // The private half left behind is removed by hand so the next round starts clean.
      tok_->removeObject(priv);
    } else {
      EXPECT_EQ(0, result);
      EXPECT_TRUE(noErrors());
      EXPECT_FALSE(privateLeft);
    }
    // The token goes back into slot 0 for the next round.
    state_.insert(tok_->name(), 0);
  }
}

}  // namespace

namespace {

// A key link with a session holder of its own, as the key objects carry.
QX_GE_KEY_DATA *newLink(CK_OBJECT_HANDLE object) {
  // A zeroed session holder with one reference and its own lock, built the way the key objects
  // carry one.
  auto *holder = static_cast<QX_GE_P11_SESSION *>(OPENSSL_zalloc(sizeof(QX_GE_P11_SESSION)));
  holder->references = 1;
  holder->lock = CRYPTO_THREAD_lock_new();
  // The link records the holder and the token object handle it stands for. Once a key object holds
  // it through ex_data, the cache is expected to release it.
  auto *link = static_cast<QX_GE_KEY_DATA *>(OPENSSL_zalloc(sizeof(QX_GE_KEY_DATA)));
  link->holder = holder;
  link->key = object;
  return link;
}

TEST_F(TokenLibKeys, DroppingTheCacheFreesKeyObjectsWithTheirLinks) {
  addPair(gostKey(CKO_PRIVATE_KEY, {0x01}, kHash94), gostKey(CKO_PUBLIC_KEY, {0x01}, kHash94));
  addPair(keyObject(CKO_PRIVATE_KEY, CKK_RSA, {0x02}), keyObject(CKO_PUBLIC_KEY, CKK_RSA, {0x02}));
  PKCS11_TOKEN *t = loggedIn();
  PKCS11_KEY *gost = byId(t, {0x01});
  PKCS11_KEY *rsa = byId(t, {0x02});
  ASSERT_TRUE(gost && rsa);

  // Hang key objects on the records the way the token key objects do; the
  // sanitizer run reports any of them left behind.
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  // The link goes into ex_data index 0 of the EC key, which becomes the GOST record's evpKey just
  // below.
  ASSERT_EQ(1, EC_KEY_set_ex_data(ec, 0, newLink(gost->privateData->object)));
  gost->evpKey = EVP_PKEY_new();
  ASSERT_EQ(1, EVP_PKEY_assign_EC_KEY(gost->evpKey, ec));

  RSA *r = RSA_new();
  // The same is done for the RSA record, through RSA ex_data index 0.
  ASSERT_EQ(1, RSA_set_ex_data(r, 0, newLink(rsa->privateData->object)));
  rsa->evpKey = EVP_PKEY_new();
  ASSERT_EQ(1, EVP_PKEY_assign_RSA(rsa->evpKey, r));

  // One object outlives the cache: the link must be gone from it.
  EVP_PKEY *kept = gost->evpKey;
  // An extra reference keeps the EVP_PKEY alive after the logout frees the cache's own reference.
  EVP_PKEY_up_ref(kept);
  // Logging out drops the cache, which leaves keyCount at -1.
  ASSERT_EQ(0, PKCS11_logout(slot(0)));
  EXPECT_EQ(-1, t->privateData->keyCount);
  // The surviving EC key must no longer carry the link, because the cache freed it along with the
  // record.
  EXPECT_EQ(nullptr, EC_KEY_get_ex_data(static_cast<EC_KEY *>(EVP_PKEY_get0(kept)), 0));
  // Releases the test's extra reference, the last one, so the sanitizer sees nothing left over.
  EVP_PKEY_free(kept);
}

}  // namespace
