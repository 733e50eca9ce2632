// The certificate cache: reading, lookup, storing and deletion.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "common/OpensslPtr.h"
#include "failing_realloc.h"
#include "tokenlib_test_util.h"

using namespace tokenlib_test;
using qxemu::Attrs;
using qxemu::Bytes;
using qxemu::Profile;

namespace {

// The SHA-1 of the certificate's DER, 20 bytes, matching the digestLength the library records.
Bytes sha1(X509 *cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  return Bytes(md, md + n);
}

std::string oneline(X509 *cert) {
  // With a null buffer, X509_NAME_oneline allocates the string, which is freed after copying. This
  // text form is what the id-and-subject lookup compares.
  char *s = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// The least a certificate object needs here: class, type, token flag and value. Tests add the id,
// label and category themselves.
Attrs certObject(const Bytes &value) {
  return {{CKA_CLASS, qxemu::ulongValue(CKO_CERTIFICATE)},
          {CKA_CERTIFICATE_TYPE, qxemu::ulongValue(CKC_X_509)},
          {CKA_TOKEN, qxemu::boolValue(true)},
          {CKA_VALUE, value}};
}

class TokenLibCerts : public TokenLibTest {
 protected:
  void SetUp() override { tok_ = state_.addToken(Profile::Sorna, 0u); }

  // Returns pointers into the array the library hands back, not copies.
  std::vector<PKCS11_CERT *> list(PKCS11_TOKEN *t) {
    PKCS11_CERT *certs = nullptr;
    unsigned count = 0;
    EXPECT_EQ(0, PKCS11_enumerate_certs(t, &certs, &count));
    std::vector<PKCS11_CERT *> out;
    for (unsigned i = 0; i < count; ++i) out.push_back(&certs[i]);
    return out;
  }
  PKCS11_CERT *byDigest(PKCS11_TOKEN *t, X509 *cert) {
    const Bytes d = sha1(cert);
    return PKCS11_find_cert_by_digest(t, d.data(), static_cast<int>(d.size()));
  }

  std::optional<qxemu::Token> tok_;
};

TEST_F(TokenLibCerts, ReadingSkipsWhatIsNotACertificate) {
  X509Ptr a = makeCert("Alice"), b = makeCert("Bob");
  Attrs withAll = certObject(der(a.get()));
  withAll[CKA_ID] = {0x0A, 0x0B};
  withAll[CKA_LABEL] = qxemu::textValue("Velmora Plugin");
  withAll[CKA_CERTIFICATE_CATEGORY] = qxemu::ulongValue(0x20002);  // only the low 16 bits count
  tok_->addObject(certObject({0x30, 0x03, 0x02, 0x01, 0x00}));     // not a certificate
  tok_->addObject(withAll);
  tok_->addObject(certObject(der(b.get())));  // no id, label or category

  PKCS11_TOKEN *t = slot(0)->token;
  std::vector<PKCS11_CERT *> certs = list(t);
  EXPECT_TRUE(noErrors());
  // The object with the malformed DER is skipped without any error entry, leaving two
  // certificates.
  ASSERT_EQ(2u, certs.size());

  PKCS11_CERT *alice = byDigest(t, a.get());
  ASSERT_NE(nullptr, alice);
  EXPECT_EQ(Bytes({0x0A, 0x0B}), Bytes(alice->id, alice->id + alice->idLength));
  EXPECT_EQ("Velmora Plugin", str(alice->label));
  EXPECT_EQ(2, alice->category);
  EXPECT_EQ(20u, alice->digestLength);
  EXPECT_EQ(0, X509_cmp(alice->x509, a.get()));

  PKCS11_CERT *bob = byDigest(t, b.get());
  ASSERT_NE(nullptr, bob);
  // An absent id, label or category reads as a null pointer with length 0, a null label and -1.
  EXPECT_EQ(nullptr, bob->id);
  EXPECT_EQ(0UL, bob->idLength);
  EXPECT_EQ(nullptr, bob->label);
  EXPECT_EQ(-1, bob->category);

  // By id and subject, both exactly.
  const std::string subject = oneline(a.get());
  const auto *s = reinterpret_cast<const unsigned char *>(subject.data());
  const int n = static_cast<int>(subject.size());
  // Both lengths must match exactly: an id length of 1, or the subject minus its last character,
  // finds nothing. A null id with length 0 matches on the subject alone, as Bob's lookup shows.
  EXPECT_EQ(alice, PKCS11_find_cert_by_id_and_subject(t, alice->id, 2, s, n));
  EXPECT_EQ(nullptr, PKCS11_find_cert_by_id_and_subject(t, alice->id, 1, s, n));
  EXPECT_EQ(nullptr, PKCS11_find_cert_by_id_and_subject(t, alice->id, 2, s, n - 1));
  const std::string bobSubject = oneline(b.get());
  EXPECT_EQ(bob, PKCS11_find_cert_by_id_and_subject(
                     t, nullptr, 0, reinterpret_cast<const unsigned char *>(bobSubject.data()),
                     static_cast<int>(bobSubject.size())));

  // Lookups that find nothing leave no entry.
  X509Ptr c = makeCert("Carol");
  EXPECT_EQ(nullptr, byDigest(t, c.get()));
  EXPECT_TRUE(noErrors());
}

TEST_F(TokenLibCerts, LabelsUpTo255BytesAreKept) {
  X509Ptr a = makeCert("Alice"), b = makeCert("Bob");
  Attrs full = certObject(der(a.get()));
  // 255 bytes is the longest label kept. At 256 the label reads as null, but the certificate is
  // still listed.
  full[CKA_LABEL] = qxemu::textValue(std::string(255, 'L'));
  Attrs tooLong = certObject(der(b.get()));
  tooLong[CKA_LABEL] = qxemu::textValue(std::string(256, 'L'));
  tok_->addObject(full);
  tok_->addObject(tooLong);
  PKCS11_TOKEN *t = slot(0)->token;
  ASSERT_EQ(2u, list(t).size());
  EXPECT_EQ(std::string(255, 'L'), str(byDigest(t, a.get())->label));
  EXPECT_EQ(nullptr, byDigest(t, b.get())->label);
  EXPECT_TRUE(noErrors());
}

TEST_F(TokenLibCerts, StoreFindAndDelete) {
  X509Ptr a = makeCert("Alice"), b = makeCert("Bob");
  PKCS11_TOKEN *t = slot(0)->token;
  ASSERT_TRUE(list(t).empty());

  state_.enableTrace();
  PKCS11_CERT *stored = nullptr;
  const unsigned char id[] = {1, 2, 3};
  // The cache was read (empty) before, so the stored record lands at index 0 and the returned
  // pointer points into the cache.
  ASSERT_EQ(0, PKCS11_store_certificate(t, a.get(), "Velmora Plugin", id, sizeof(id), 1, &stored));
  ASSERT_EQ(1, t->privateData->certCount);
  EXPECT_EQ(&t->privateData->certs[0], stored);
  EXPECT_EQ(1, stored->category);
  EXPECT_EQ("Velmora Plugin", str(stored->label));

  // Without label and id the template has seven entries.
  ASSERT_EQ(0, PKCS11_store_certificate(t, b.get(), nullptr, nullptr, 0, 3, nullptr));
  const std::vector<qxemu::TraceRecord> creates = state_.trace("C_CreateObject");
  ASSERT_EQ(2u, creates.size());
  // Nine entries: the seven listed below plus CKA_LABEL and CKA_ID.
  EXPECT_EQ(9u, creates[0].attributes.size());
  EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_TRUSTED, CKA_CERTIFICATE_TYPE,
                                            CKA_CERTIFICATE_CATEGORY, CKA_SUBJECT, CKA_VALUE}),
            creates[1].attributes);
  ASSERT_EQ(2, t->privateData->certCount);

  // What was stored reads back the same from the token.
  reenumerate();
  t = slot(0)->token;
  ASSERT_EQ(2u, list(t).size());
  PKCS11_CERT *alice = byDigest(t, a.get());
  ASSERT_NE(nullptr, alice);
  EXPECT_EQ(Bytes({1, 2, 3}), Bytes(alice->id, alice->id + alice->idLength));
  EXPECT_EQ(1, alice->category);
  EXPECT_EQ(3, byDigest(t, b.get())->category);

  ASSERT_EQ(0, PKCS11_delete_cert(alice));
  EXPECT_EQ(1, t->privateData->certCount);
  EXPECT_EQ(nullptr, byDigest(t, a.get()));
  ASSERT_NE(nullptr, byDigest(t, b.get()));
  ASSERT_EQ(0, PKCS11_delete_cert(byDigest(t, b.get())));
  EXPECT_EQ(0, t->privateData->certCount);
  // Deleting the last record leaves a count of 0 and no array.
  EXPECT_EQ(nullptr, t->privateData->certs);
  reenumerate();
  EXPECT_TRUE(list(slot(0)->token).empty());
  EXPECT_TRUE(noErrors());
}

// A token that does not know the category refuses it: the certificate is
// stored without it at the second try and reads back with none (-1). Any
// other refusal is the store's failure, tried once.
TEST_F(TokenLibCerts, StoreOnATokenThatKnowsNoCategory) {
  // The emulated token refuses CKA_CERTIFICATE_CATEGORY with CKR_ATTRIBUTE_TYPE_INVALID, the one
  // refusal that leads to a retry.
  tok_->setRefusesCategory(true);
  X509Ptr a = makeCert("Alice");
  PKCS11_TOKEN *t = slot(0)->token;
  state_.enableTrace();
  PKCS11_CERT *stored = nullptr;
  const unsigned char id[] = {4, 5};
  ASSERT_EQ(0, PKCS11_store_certificate(t, a.get(), "Velmora Plugin", id, sizeof(id), 1, &stored));
  EXPECT_TRUE(noErrors());
  EXPECT_EQ(-1, stored->category);
  const std::vector<qxemu::TraceRecord> creates = state_.trace("C_CreateObject");
  ASSERT_EQ(2u, creates.size());
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, creates[0].rv);
  EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_TRUSTED, CKA_CERTIFICATE_TYPE,
                                            CKA_SUBJECT, CKA_VALUE, CKA_LABEL, CKA_ID}),
            creates[1].attributes);
  reenumerate();
  t = slot(0)->token;
  ASSERT_EQ(1u, list(t).size());
  EXPECT_EQ(-1, byDigest(t, a.get())->category);
  EXPECT_EQ(Bytes({4, 5}), Bytes(byDigest(t, a.get())->id, byDigest(t, a.get())->id + 2));

  state_.clearTrace();
  X509Ptr b = makeCert("Bob");
  // A different refusal gives one C_CreateObject only, reason 0x31, and a cache still at one
  // certificate.
  state_.injectFault(qxemu::Fault("C_CreateObject", CKR_DEVICE_MEMORY));
  EXPECT_EQ(-1, PKCS11_store_certificate(t, b.get(), nullptr, nullptr, 0, 3, nullptr));
  EXPECT_TRUE(onlyError(0x31, "PKCS11_store_certificate"));
  EXPECT_EQ(1u, state_.trace("C_CreateObject").size());
  EXPECT_EQ(1u, list(t).size());
}

TEST_F(TokenLibCerts, TwinCertificatesDeleteTheLaterOne) {
  X509Ptr a = makeCert("Twin");
  // Two objects with identical DER share a digest.
  const CK_OBJECT_HANDLE first = tok_->addObject(certObject(der(a.get())));
  const CK_OBJECT_HANDLE second = tok_->addObject(certObject(der(a.get())));
  PKCS11_TOKEN *t = slot(0)->token;
  std::vector<PKCS11_CERT *> certs = list(t);
  ASSERT_EQ(2u, certs.size());
  // Deleting the first listed record removes the later handle from the token, and the remaining
  // record keeps the first object's handle.
  ASSERT_EQ(0, PKCS11_delete_cert(certs[0]));
  const std::vector<CK_OBJECT_HANDLE> left = handles(*tok_);
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), first));
  EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), second));
  ASSERT_EQ(1, t->privateData->certCount);
  EXPECT_EQ(first, t->privateData->certs[0].privateData->object);
}

TEST_F(TokenLibCerts, DeleteSucceedsWhenTheCacheCannotShrink) {
  ASSERT_TRUE(reallocRoutingInstalled());
  X509Ptr a = makeCert("Alice"), b = makeCert("Bob");
  tok_->addObject(certObject(der(a.get())));
  tok_->addObject(certObject(der(b.get())));
  PKCS11_TOKEN *t = slot(0)->token;
  ASSERT_EQ(2u, list(t).size());
  // The count includes the hardware feature object, so the check below is relative.
  const size_t objects = handles(*tok_).size();
  {
    // Within this scope realloc fails. The delete must still succeed, with the object gone and the
    // count at 1.
    FailingRealloc failing;
    EXPECT_EQ(0, PKCS11_delete_cert(byDigest(t, a.get())));
  }
  EXPECT_TRUE(noErrors());
  EXPECT_EQ(objects - 1, handles(*tok_).size());
  ASSERT_EQ(1, t->privateData->certCount);
  EXPECT_EQ(nullptr, byDigest(t, a.get()));
  ERR_clear_error();
  EXPECT_NE(nullptr, byDigest(t, b.get()));
}

TEST_F(TokenLibCerts, StoringIntoAnUnreadCacheKeepsTheOthers) {
  X509Ptr a = makeCert("Alice"), b = makeCert("Bob");
  tok_->addObject(certObject(der(a.get())));
  PKCS11_TOKEN *t = slot(0)->token;
  PKCS11_CERT *stored = nullptr;
  // The cache was never listed. The store reads the token, so Alice is kept next to Bob.
  ASSERT_EQ(0, PKCS11_store_certificate(t, b.get(), nullptr, nullptr, 0, 2, &stored));
  ASSERT_NE(nullptr, stored);
  EXPECT_EQ(0, X509_cmp(stored->x509, b.get()));
  EXPECT_EQ(2u, list(t).size());
  EXPECT_NE(nullptr, byDigest(t, a.get()));
}

TEST_F(TokenLibCerts, Refusals) {
  X509Ptr a = makeCert("Alice");
  tok_->addObject(certObject(der(a.get())));
  PKCS11_TOKEN *t = slot(0)->token;

  state_.injectFault(fault("C_FindObjectsInit", CKR_DEVICE_ERROR));
  PKCS11_CERT *certs = nullptr;
  unsigned count = 0;
  // A failed find init leaves the cache unread (-1), reason 0x30.
  EXPECT_EQ(-1, PKCS11_enumerate_certs(t, &certs, &count));
  EXPECT_TRUE(onlyError(0x30, "PKCS11_enum_certs"));
  EXPECT_EQ(-1, t->privateData->certCount);

  state_.injectFault(fault("C_FindObjects", CKR_DEVICE_ERROR));
  // A failure during the search keeps no partial list: count -1 and no array.
  EXPECT_EQ(-1, PKCS11_enumerate_certs(t, &certs, &count));
  EXPECT_TRUE(onlyError(0x30, "PKCS11_enum_certs"));
  EXPECT_EQ(-1, t->privateData->certCount);
  EXPECT_EQ(nullptr, t->privateData->certs);

  // The cache is filled again before the store and delete faults are tried.
  ASSERT_EQ(1u, list(t).size());
  state_.injectFault(fault("C_CreateObject", CKR_DEVICE_MEMORY));
  EXPECT_EQ(-1, PKCS11_store_certificate(t, a.get(), nullptr, nullptr, 0, 1, nullptr));
  EXPECT_TRUE(onlyError(0x31, "PKCS11_store_certificate"));

  state_.injectFault(fault("C_DestroyObject", CKR_TOKEN_WRITE_PROTECTED));
  // A write-protected token refuses the destroy with reason 0xE2, and the cached record stays.
  EXPECT_EQ(-1, PKCS11_delete_cert(byDigest(t, a.get())));
  EXPECT_TRUE(onlyError(0xE2, "PKCS11_delete_cert"));
  EXPECT_EQ(1, t->privateData->certCount);

  // A record that is not in the cache any more.
  PKCS11_CERT ghost = t->privateData->certs[0];
  unsigned char otherDigest[20] = {};
  ghost.digest = otherDigest;
  EXPECT_EQ(-1, PKCS11_delete_cert(&ghost));
  EXPECT_TRUE(onlyError(PKCS11_R_CERT_NOT_FOUND, "PKCS11_delete_cert"));
}

// Only the token's answer that an object lacks an attribute lets the listing go
// on without it (or without the object, for a missing value). Any other failed
// read, whichever it is, fails the listing with the token's error and leaves
// the cache to be read again, so no certificate goes missing from a list.
TEST_F(TokenLibCerts, AFailedReadIsNoMissingAttribute) {
  X509Ptr a = makeCert("Alice"), b = makeCert("Bob");
  Attrs withAll = certObject(der(a.get()));
  withAll[CKA_ID] = {0x0A};
  withAll[CKA_LABEL] = qxemu::textValue("Alice's");
  withAll[CKA_CERTIFICATE_CATEGORY] = qxemu::ulongValue(1);
  // A certificate object without CKA_VALUE, left out of the listing.
  Attrs noValue = certObject({});
  noValue.erase(CKA_VALUE);
  tok_->addObject(withAll);
  tok_->addObject(noValue);
  tok_->addObject(certObject(der(b.get())));  // no id, label or category
  PKCS11_TOKEN *t = slot(0)->token;
  ASSERT_EQ(2u, list(t).size());  // and the session is open: each listing makes the same calls
  EXPECT_TRUE(noErrors());
  // Dropping the caches first makes the recorded listing read every attribute, with each read's
  // call number.
  const std::vector<AttributeRead> reads = attributeReads(state_, [&] {
    pkcs11_drop_caches(t);
    list(t);
  });
  // Label, value (length and bytes), id (the same), category; label and value
  // of the object without one; label, value twice, id and category of Bob's.
  ASSERT_EQ(13u, reads.size());
  for (const AttributeRead &read : reads) {
    SCOPED_TRACE(testing::Message() << "call " << read.call << ", attribute " << read.type);
    pkcs11_drop_caches(t);
    // Each recorded read fails in turn. The listing must fail with the device error and leave the
    // cache unread, and a clean listing afterwards must again give both certificates and Alice's
    // label.
    state_.injectFault(qxemu::Fault::atCallNumber(read.call, CKR_DEVICE_ERROR));
    PKCS11_CERT *certs = nullptr;
    unsigned count = 0;
    EXPECT_EQ(-1, PKCS11_enumerate_certs(t, &certs, &count));
    EXPECT_TRUE(onlyError(CKR_DEVICE_ERROR));
    EXPECT_EQ(-1, t->privateData->certCount);
    EXPECT_EQ(nullptr, t->privateData->certs);
    ASSERT_EQ(2u, list(t).size());
    EXPECT_EQ("Alice's", str(byDigest(t, a.get())->label));
  }
}

// The token stored the certificate but reading it back failed, into a read
// cache and into an unread one: 1, the read's error, the certificate on the
// token and a cache that the next lookup reads again.
TEST_F(TokenLibCerts, StoredButNotReadBack) {
  // C_CreateObject succeeds and then the token is pulled, so the read-back meets an invalid
  // session.
  qxemu::Fault pulled("C_CreateObject", CKR_OK);
  pulled.removeToken = true;
  const struct {
    const char *name;
    bool cacheRead;
    qxemu::Fault fault;
    int reason;
  } cases[] = {
      // Calls: C_CreateObject, the label (optional), the value's length.
      {"read cache, read-back error", true, qxemu::Fault::atCallNumber(3, CKR_DEVICE_ERROR),
       CKR_DEVICE_ERROR},
      {"unread cache, read-back error", false, fault("C_FindObjectsInit", CKR_DEVICE_ERROR),
       CKR_DEVICE_ERROR},
      {"read cache, token pulled", true, pulled, CKR_SESSION_HANDLE_INVALID},
      {"unread cache, token pulled", false, pulled, CKR_SESSION_HANDLE_INVALID},
  };
  X509Ptr a = makeCert("Alice");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from freshly read library state.
    reenumerate();
    PKCS11_TOKEN *t = slot(0)->token;
    if (c.cacheRead) {
      ASSERT_TRUE(list(t).empty());
    }
    state_.injectFault(c.fault);
    PKCS11_CERT *stored = nullptr;
    // 1 means stored but not read back, unlike 0 for success and -1 for failure.
    EXPECT_EQ(1, PKCS11_store_certificate(t, a.get(), nullptr, nullptr, 0, 2, &stored));
    EXPECT_TRUE(onlyError(c.reason));
    EXPECT_EQ(nullptr, stored);
    EXPECT_EQ(-1, t->privateData->certCount);
    ASSERT_EQ(2u, handles(*tok_).size()) << "the hardware feature and the certificate";
    // Removing the stored certificate makes the next case start with none on the token.
    for (CK_OBJECT_HANDLE h : handles(*tok_)) {
      if (tok_->object(h)->count(CKA_CERTIFICATE_TYPE)) tok_->removeObject(h);
    }
    // The pulled cases leave slot 0 empty, so the same token is inserted again.
    if (!state_.tokenIn(0)) state_.insert(tok_->name(), 0);
  }
}

}  // namespace
