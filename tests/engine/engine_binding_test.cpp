// Binding, method tables, control commands, error library and the session
// holder of the "qxgost" engine.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "engine/qx_ge_internal.h"
#include "engine_test_support.h"

using namespace enginetest;

// The engine is bound once and found again by id. ENGINE_by_id returns the same object with a
// structural reference of its own, so `again` is freed here while `e` is not. After engine() has
// run, qx_ge_init returns 0.
TEST(EngineBinding, BindsOnceAndStaysFindable) {
  ENGINE *e = engine();
  EXPECT_STREQ(ENGINE_get_id(e), "qxgost");
  EXPECT_STREQ(ENGINE_get_name(e), "Velmora GOST engine");

  EXPECT_EQ(qx_ge_init(), 0);
  ENGINE *again = ENGINE_by_id(QX_GE_ENGINE_ID);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, e);
  ENGINE_free(again);

  // Binding the methods onto a second, fresh ENGINE is refused with 0, both for a named id and for
  // a null id.
  ENGINE *other = ENGINE_new();
  EXPECT_EQ(bind_gost(other, "gost"), 0);
  EXPECT_EQ(bind_gost(other, nullptr), 0);
  ENGINE_free(other);
}

// Each listed NID must resolve to this engine as the registered default. The ENGINE_get_*_engine
// calls return a functional reference, so each result is released with ENGINE_finish rather than
// ENGINE_free.
TEST(EngineBinding, IsTheDefaultForEveryGostMethod) {
  ENGINE *e = engine();
  for (int nid : {NID_id_GostR3411_94, NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512,
                  NID_id_Gost28147_89_MAC, NID_gost_mac_12}) {
    ENGINE *d = ENGINE_get_digest_engine(nid);
    EXPECT_EQ(d, e) << nid;
    ENGINE_finish(d);
  }
  for (int nid :
       {NID_id_Gost28147_89, NID_gost89_cnt, NID_gost89_cnt_12, NID_gost89_cbc, NID_grasshopper_ecb,
        NID_grasshopper_cbc, NID_grasshopper_cfb, NID_grasshopper_ofb, NID_grasshopper_ctr}) {
    ENGINE *c = ENGINE_get_cipher_engine(nid);
    EXPECT_EQ(c, e) << nid;
    ENGINE_finish(c);
    // Besides the engine lookup, every cipher must also be reachable through OpenSSL's own NID
    // table.
    EXPECT_NE(EVP_get_cipherbynid(nid), nullptr) << nid;
  }
  for (int nid : {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512,
                  NID_id_Gost28147_89_MAC, NID_gost_mac_12}) {
    ENGINE *p = ENGINE_get_pkey_meth_engine(nid);
    EXPECT_EQ(p, e) << nid;
    ENGINE_finish(p);
  }

  // A digest callback called with a null md pointer and nid 0 reports the engine's NID list and
  // returns its length. The expected order puts the 28147-89 MAC second, after the 94 hash.
  const int *nids = nullptr;
  int count = ENGINE_get_digests(e)(e, nullptr, &nids, 0);
  ASSERT_EQ(count, 5);
  EXPECT_EQ(
      std::vector<int>(nids, nids + count),
      (std::vector<int>{NID_id_GostR3411_94, NID_id_Gost28147_89_MAC, NID_id_GostR3411_2012_256,
                        NID_id_GostR3411_2012_512, NID_gost_mac_12}));
  const EVP_MD *md = nullptr;
  // A NID the engine does not offer gives 0 and leaves the out pointer null.
  EXPECT_EQ(ENGINE_get_digests(e)(e, &md, nullptr, NID_sha256), 0);
  EXPECT_EQ(md, nullptr);
}

// Round trip through "gost89": a 32-byte key and an 8-byte IV filled with constants, and 100
// plaintext bytes counting 0 to 99.
TEST(EngineBinding, GostCiphersWork) {
  engine();
  // gost89 (CFB) round trip through the engine's private cipher objects.
  const EVP_CIPHER *cipher = EVP_get_cipherbyname("gost89");
  ASSERT_NE(cipher, nullptr);
  unsigned char key[32], iv[8], plain[100], enc[100], dec[100];
  std::memset(key, 7, sizeof(key));
  std::memset(iv, 9, sizeof(iv));
  for (size_t i = 0; i < sizeof(plain); ++i) plain[i] = static_cast<unsigned char>(i);
  int len = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Encryption and decryption use separate contexts with the same key and IV. In CFB mode an
  // update emits as many bytes as it takes, so 100 bytes need no final call even though 100 is not
  // a multiple of the 8-byte block.
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, enc, &len, plain, sizeof(plain)), 1);
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, dec, &len, enc, sizeof(enc)), 1);
  EVP_CIPHER_CTX_free(ctx);
  // The ciphertext must differ from the plaintext, and decryption must restore it exactly.
  EXPECT_NE(std::memcmp(enc, plain, sizeof(plain)), 0);
  EXPECT_EQ(std::memcmp(dec, plain, sizeof(plain)), 0);
}

// Each test in this fixture may change the hash type slot and the session slot. TearDown puts both
// back (hash type 0, no session), so later tests see the engine's starting state.
class EngineControl : public ::testing::Test {
 protected:
  void TearDown() override {
    setHashType(0);
    setSession(nullptr, 0);
  }
};

TEST_F(EngineControl, HashTypeSlot) {
  ENGINE *e = engine();
  intptr_t type = 99;
  // GET_HASH_TYPE writes the slot into the intptr_t that p points to. The preset 99 shows that the
  // call really wrote the 0.
  ASSERT_EQ(ENGINE_ctrl_cmd(e, QX_GE_CMD_GET_HASH_TYPE_NAME, 0, &type, nullptr, 0), 1);
  EXPECT_EQ(type, 0);
  setHashType(1);
  ASSERT_EQ(ENGINE_ctrl_cmd(e, QX_GE_CMD_GET_HASH_TYPE_NAME, 0, &type, nullptr, 0), 1);
  EXPECT_EQ(type, 1);
}

// The string interface (and so any configuration file section) is refused
// the engine's own commands: their arguments are pointers, and a text taken
// for one is read or written out of bounds, or freed. The slots stay as they
// were.
TEST_F(EngineControl, StringInterfaceRefusesTheOwnCommands) {
  // Both slots are filled first (session 21, hash type 1), so the checks at the end can show that
  // no refused command touched them.
  ENGINE *e = engine();
  FakeToken token;
  setSession(token.functions(), 21);
  setHashType(1);
  for (const char *name : {QX_GE_CMD_SET_SESSION_NAME, QX_GE_CMD_GET_SESSION_NAME,
                           QX_GE_CMD_SET_HASH_TYPE_NAME, QX_GE_CMD_GET_HASH_TYPE_NAME}) {
    // Each of the four names is tried with a short number, a long number and a null argument: 12
    // attempts in all.
    for (const char *text : {"0", "12345678901234567890", static_cast<const char *>(nullptr)}) {
      // Room for a pointer, so that an old build fails here rather than crash.
      char *arg = text != nullptr ? static_cast<char *>(OPENSSL_zalloc(32)) : nullptr;
      if (arg != nullptr) std::strcpy(arg, text);
      ERR_clear_error();
      // Every attempt must return 0 and leave an error of the ENGINE library on the queue.
      EXPECT_EQ(ENGINE_ctrl_cmd_string(e, name, arg, 0), 0) << name << " " << (text ? text : "-");
      EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_ENGINE) << name;
      if (arg != nullptr) {
        // The buffer must still hold its text, so the command did not write through it.
        EXPECT_STREQ(arg, text) << name;
      }
      OPENSSL_free(arg);
    }
  }
  // Reading the slots back through the pointer interface shows that the record with session 21 and
  // hash type 1 survived all 12 refusals.
  intptr_t got = 0;
  ASSERT_EQ(ENGINE_ctrl_cmd(e, QX_GE_CMD_GET_SESSION_NAME, 0, &got, nullptr, 0), 1);
  ASSERT_NE(got, 0);
  EXPECT_EQ(reinterpret_cast<QX_GE_SESSION_DATA *>(got)->session, 21u);
  ASSERT_EQ(ENGINE_ctrl_cmd(e, QX_GE_CMD_GET_HASH_TYPE_NAME, 0, &got, nullptr, 0), 1);
  EXPECT_EQ(got, 1);
  // gost-engine's commands keep their string form (the table is sorted).
  EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-A-ParamSet", 0),
            1);
  // Clears whatever the string calls queued, so later error checks start empty.
  ERR_clear_error();
}

// A second setSession replaces the record. The getter hands back a pointer to the engine's current
// record, which must carry handle 12 and the function table passed in.
TEST_F(EngineControl, SessionSlotOwnsItsRecords) {
  ENGINE *e = engine();
  FakeToken token;
  setSession(token.functions(), 11);
  setSession(token.functions(), 12);  // frees the first record (checked by the sanitizer)
  intptr_t got = 0;
  ASSERT_EQ(ENGINE_ctrl_cmd(e, QX_GE_CMD_GET_SESSION_NAME, 0, &got, nullptr, 0), 1);
  auto *record = reinterpret_cast<QX_GE_SESSION_DATA *>(got);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->session, 12u);
  EXPECT_EQ(record->functions, token.functions());

  // A null function table empties the slot; the getter then writes 0.
  setSession(nullptr, 0);
  ASSERT_EQ(ENGINE_ctrl_cmd(e, QX_GE_CMD_GET_SESSION_NAME, 0, &got, nullptr, 0), 1);
  EXPECT_EQ(got, 0);
  ERR_clear_error();
  // GET_SESSION with a null p has nowhere to write and returns 0.
  EXPECT_EQ(ENGINE_ctrl(e, QX_GE_CMD_GET_SESSION, 0, nullptr, nullptr), 0);
}

TEST_F(EngineControl, GostEngineCommandsAreForwarded) {
  ENGINE *e = engine();
  // CRYPT_PARAMS accepts both a named parameter set and an empty text.
  EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-A-ParamSet", 0),
            1);
  EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", "", 0), 1);
  // gost-engine's own 202 is not offered: the number belongs to SET_SESSION.
  EXPECT_EQ(ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, (void *)"GOST_PK_FORMAT", nullptr),
            -1);
  ERR_clear_error();
}

// Each CK_RV maps to one engine reason number, and CKR_OK has a row of its own (147). A value
// without a row maps to ERR_R_INTERNAL_ERROR: the vendor-defined 0x80000001, an unlisted standard
// value, and all ones.
TEST(EngineErrors, ReturnValuesMapOntoReasons) {
  struct Case {
    CK_RV rv;
    int reason;
  } cases[] = {
      {CKR_PIN_INCORRECT, 151},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, 109},
      {CKR_OK, 147},
      {CKR_ARGUMENTS_BAD, 101},
      {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, 188},
      {CKR_TOKEN_NOT_PRESENT, 172},
      {CKR_NEW_PIN_MODE, 143},
      {0x80000001UL, ERR_R_INTERNAL_ERROR},
      {0x1BUL, ERR_R_INTERNAL_ERROR},  // a standard value without a row
      // All ones marks the engine's own reasons in its table, and is no answer of a module.
      {~CK_RV{0}, ERR_R_INTERNAL_ERROR},
  };
  // The rv is streamed with each check, so a failing case names its value.
  for (const Case &c : cases) EXPECT_EQ(qx_ge_convert_p11_err(c.rv), c.reason) << c.rv;
}

TEST(EngineErrors, EntriesCarryTheEngineLibraryAndItsTexts) {
  engine();
  // The library code is taken at or above ERR_LIB_USER and must stay the same on a second call.
  int lib = get_QXGE_lib_error_code();
  EXPECT_GE(lib, ERR_LIB_USER);
  EXPECT_EQ(get_QXGE_lib_error_code(), lib);
  struct Case {
    int reason;
    const char *text;
  } cases[] = {
      {101, "pkcs11 arguments bad"},
      {119, "unknown oid"},
      {147, "pkcs11 ok"},
      {151, "pkcs11 pin incorrect"},
      {179, "pkcs11 user another already logged in"},
      {188, "pkcs11 wrapping key type inconsistent"},
      {191, "unable to find any session"},
  };
  for (const Case &c : cases) {
    ERR_clear_error();
    // Each reason is raised under QXGE_F_DERIVE with a dummy file and line. The packed code must
    // split back into the engine's library and that reason, and the reason must have its text
    // loaded.
    ERR_QXGE_error(QXGE_F_DERIVE, c.reason, "here.c", 7);
    unsigned long packed = ERR_peek_error();
    EXPECT_EQ(ERR_GET_LIB(packed), lib);
    EXPECT_EQ(ERR_GET_REASON(packed), c.reason);
    const char *text = ERR_reason_error_string(packed);
    ASSERT_NE(text, nullptr) << c.reason;
    EXPECT_STREQ(text, c.text);
  }
  ERR_clear_error();
  // A reason given by name carries its own text. The library string of the packed code is the
  // engine name, and the function code QXGE_F_DIGEST_FINAL reads back as "digest_final".
  ERR_QXGE_error(QXGE_F_DIGEST_FINAL, QXGE_R_DIGEST_TOO_LONG, "here.c", 8);
  EXPECT_STREQ(ERR_reason_error_string(ERR_peek_error()), "token digest of a wrong length");
  EXPECT_STREQ(ERR_lib_error_string(ERR_peek_error()), QX_GE_ENGINE_NAME);
  const char *function = nullptr;
  ERR_peek_error_func(&function);
  EXPECT_STREQ(function, "digest_final");
  ERR_clear_error();
}

// A holder wraps an open token session with one reference; lock and unlock each report 1.
TEST(EngineSessionHolder, LastReleaseClosesTheSession) {
  FakeToken token;
  // Freeing null must do nothing; under a sanitizer a crash here would fail the test.
  qx_ge_p11_session_free(nullptr);
  QX_GE_P11_SESSION *holder = qx_ge_p11_session_wrap(token.functions(), token.extFunctions(), 42);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->references, 1);
  EXPECT_EQ(qx_ge_p11_session_lock(holder), 1);
  EXPECT_EQ(qx_ge_p11_session_unlock(holder), 1);

  // A second reference is taken by hand under the holder's own lock. The first free then only
  // drops the count to 1 and leaves the session open; the second free closes handle 42, exactly
  // once.
  int count = 0;
  CRYPTO_atomic_add(&holder->references, 1, &count, holder->lock);
  qx_ge_p11_session_free(holder);
  EXPECT_TRUE(token.closedSessions.empty());
  qx_ge_p11_session_free(holder);
  EXPECT_EQ(token.closedSessions, std::vector<CK_SESSION_HANDLE>{42});
}

namespace {

// The engine leaves OpenSSL's engine list and its last reference goes.
void destroyEngine() {
  ENGINE *e = engine();
  // The session slot is emptied before the engine goes, and the engine is then taken out of each
  // default table and out of the engine list.
  setSession(nullptr, 0);
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_remove(e);
  ENGINE_free(e);  // the last reference: the destroy callback runs
}

// Encrypts the fixed 11-byte text with the same constant key and IV as above. Any failing step
// yields an empty Bytes, which never equals a real ciphertext.
Bytes gost89(const EVP_CIPHER *cipher) {
  unsigned char key[32], iv[8], out[64];
  std::memset(key, 7, sizeof(key));
  std::memset(iv, 9, sizeof(iv));
  int len = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, out, &len,
                              reinterpret_cast<const unsigned char *>("gost89 text"), 11) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? Bytes(out, out + len) : Bytes();
}

// Failures among the engine's digests and ciphers as OpenSSL's name table
// hands them out; `cipherText` is what gost89 gave while the engine lived.
int namedObjectFailures(const Bytes &cipherText) {
  // Each digest must come back under its name with its NID and output size unchanged; the 28147-89
  // MAC gives 4 bytes.
  struct {
    const char *name;
    int nid, size;
  } digests[] = {{"md_gost94", NID_id_GostR3411_94, 32},
                 {"md_gost12_256", NID_id_GostR3411_2012_256, 32},
                 {"md_gost12_512", NID_id_GostR3411_2012_512, 64},
                 {"gost-mac", NID_id_Gost28147_89_MAC, 4}};
  int failures = 0;
  for (const auto &d : digests) {
    const EVP_MD *md = EVP_get_digestbyname(d.name);
    // Each mismatch adds one, so the child's exit code is the number of broken objects, and 0
    // means all are whole.
    if (md == nullptr || EVP_MD_type(md) != d.nid || EVP_MD_size(md) != d.size) ++failures;
  }
  const EVP_CIPHER *cipher = EVP_get_cipherbyname("gost89");
  // The cipher must keep its NID and produce the same bytes as before the destroy. An empty
  // `cipherText` counts as a failure because there is nothing to compare with.
  if (cipher == nullptr || EVP_CIPHER_nid(cipher) != NID_id_Gost28147_89 || cipherText.empty() ||
      gost89(cipher) != cipherText)
    ++failures;
  return failures;
}

}  // namespace

// Destroying the engine releases its methods; the process can bind it again.
TEST(EngineBindingDeathTest, DestroyLetsTheEngineBindAgain) {
  // The threadsafe style re-executes the test binary for the child, so destroying the engine
  // cannot affect the parent's engine. The exit code tells the steps apart: 0 when everything
  // passes, 10 when qx_ge_init returned 0, and 11 when binding worked but the lookup or the
  // 2012-256 digest of "abc" did not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        destroyEngine();
        int bound = qx_ge_init();
        ENGINE *again = ENGINE_by_id(QX_GE_ENGINE_ID);
        bool ok = bound == 1 && again != nullptr &&
                  hex(digest(NID_id_GostR3411_2012_256, bytes("abc"))) ==
                      "4e2919cf137ed41ec4fb6270c61826cc4fffb660341e0af3688cd0626d23b481";
        ENGINE_free(again);
        std::exit(ok ? 0 : 10 + bound);
      },
      ::testing::ExitedWithCode(0), "");
}

// OpenSSL's name table keeps handing out the engine's digests and ciphers
// after the engine is destroyed: they must still be whole objects.
TEST(EngineBindingDeathTest, DestroyLeavesNamedObjectsWhole) {
  // The child takes the gost89 ciphertext while the engine is still alive, then destroys it and
  // exits with the failure count, so both outputs come from the same process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const Bytes before = gost89(EVP_get_cipherbyname("gost89"));
        destroyEngine();
        std::exit(namedObjectFailures(before));
      },
      ::testing::ExitedWithCode(0), "");
}
