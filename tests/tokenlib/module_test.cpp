// Module loading, the context, the memory helpers and the error library.
#include <openssl/err.h>

#include <cstring>

#include "tokenlib_test_util.h"

using namespace tokenlib_test;

namespace {

// pkcs11_map_error passes standard codes through unchanged (0xA0 gives 160, 0x191 stays 0x191),
// moves 0x80000001, 0x80000003 and 0x80000006 to 1039, 1041 and 1044, and sends 0x80000007 and
// 0xFFFFFFFF to 5.
TEST(TokenLibErrors, MapError) {
  struct Case {
    unsigned long rv;
    int reason;
  } cases[] = {
      {0xA0, 160},        {0xA4, 164},        {0x191, 0x191},  {0x80000001, 1039},
      {0x80000003, 1041}, {0x80000006, 1044}, {0x80000007, 5}, {0xFFFFFFFF, 5},
  };
  for (const Case &c : cases) EXPECT_EQ(c.reason, pkcs11_map_error(c.rv)) << std::hex << c.rv;
}

// The library number is asked for before any context exists, and making a context must not change
// it.
TEST(TokenLibErrors, LibraryNumberIsFixedBeforeAnyContextAndTextsRead) {
  // Asked first, as the error mapping may do before the device manager starts.
  const int lib = get_tokenlib_error_code();
  ASSERT_GT(lib, 0);
  ERR_tokenlib_error(PKCS11_F_PKCS11_LOGIN, 0xA0, __FILE__, __LINE__);
  CtxPtr ctx(PKCS11_CTX_new());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(lib, get_tokenlib_error_code());
  ERR_tokenlib_error(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_LOAD_MODULE_ERROR, __FILE__, __LINE__);

  const char *func = nullptr;
  // ERR_get_error_all pops the oldest entry, so this is the PIN error raised before the context,
  // with its function text intact.
  unsigned long first = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
  EXPECT_EQ(lib, ERR_GET_LIB(first));
  EXPECT_EQ(0xA0, ERR_GET_REASON(first));
  EXPECT_STREQ("PKCS11_login", func);
  EXPECT_STREQ("PKCS11 library", ERR_lib_error_string(first));
  EXPECT_STREQ("PIN incorrect", ERR_reason_error_string(first));
  char text[256];
  ERR_error_string_n(first, text, sizeof(text));
  EXPECT_NE(nullptr, strstr(text, "PKCS11 library")) << text;
  EXPECT_NE(nullptr, strstr(text, "PIN incorrect")) << text;

  unsigned long second = ERR_get_error();
  EXPECT_EQ(lib, ERR_GET_LIB(second));
  EXPECT_STREQ("Unable to load PKCS#11 module", ERR_reason_error_string(second));
  // Exactly the two raised errors were queued, so making the context added none.
  EXPECT_EQ(0UL, ERR_get_error());
}

// The raw reason 0x12 comes back as exactly that number, matched together with the function text
// PKCS11_getattr.
TEST(TokenLibErrors, FunctionWithoutTextShowsItsNumber) {
  ERR_tokenlib_error(PKCS11_F_PKCS11_GETATTR, 0x12, __FILE__, __LINE__);
  EXPECT_TRUE(onlyError(0x12, "PKCS11_getattr"));
}

// pkcs11_strdup copies width bytes of a blank-padded field and cuts trailing spaces only: leading
// blanks stay, an all-blank field gives an empty string, an unpadded field stays whole, and of a
// tab followed by a space only the space goes.
TEST(TokenLibMemory, StrdupTrimsTrailingBlanksOnly) {
  struct Case {
    const char *field;
    size_t width;
    const char *expected;
  } cases[] = {
      {"Olvik Co.                       ", 32, "Olvik Co."},
      {"                                ", 32, ""},
      {"  lead and tail  ", 17, "  lead and tail"},
      {"full", 4, "full"},
      {"tab\t ", 5, "tab\t"},
  };
  for (const Case &c : cases) {
    char *s = pkcs11_strdup(c.field, c.width);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ(c.expected, s);
    OPENSSL_free(s);
  }
  // pkcs11_malloc must return zeroed memory, checked over all 64 bytes and released with
  // OPENSSL_free like the strings.
  auto *zeroes = static_cast<unsigned char *>(pkcs11_malloc(64));
  ASSERT_NE(nullptr, zeroes);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(0, zeroes[i]);
  OPENSSL_free(zeroes);
}

class TokenLibModuleLoad : public TokenLibTest {};

TEST_F(TokenLibModuleLoad, LoadsTrimmedInfoAndUnloads) {
  // The module reports padded fields, so the manufacturer comes back trimmed and the all-blank
  // description as an empty string.
  state_.setLibraryInfo("Olvik Co.", "                                ");
  CtxPtr ctx(PKCS11_CTX_new());
  PKCS11_CTX_init_args(ctx.get(), "ignored");
  PKCS11_CTX_init_args(ctx.get(), nullptr);
  ASSERT_EQ(0, PKCS11_CTX_load(ctx.get(), qxemu::modulePath().c_str()));
  EXPECT_EQ("Olvik Co.", str(ctx->manufacturer));
  EXPECT_EQ("", str(ctx->description));
  EXPECT_TRUE(noErrors());

  // A second load into the same context changes nothing.
  pkcs11_module_handle *handle = ctx->privateData->moduleHandle;
  // The refused second load must keep the handle from the first rather than replace it.
  EXPECT_EQ(-1, PKCS11_CTX_load(ctx.get(), qxemu::modulePath().c_str()));
  EXPECT_TRUE(onlyError(PKCS11_R_MODULE_LOADED_ERROR, "PKCS11_CTX_load"));
  EXPECT_EQ(handle, ctx->privateData->moduleHandle);

  EXPECT_EQ(0UL, PKCS11_CTX_unload(ctx.get()));
  EXPECT_EQ(nullptr, ctx->privateData->moduleHandle);
}

// A missing file and the modules at moduleWithoutExtPath and moduleFailingListPath are each
// refused with PKCS11_R_LOAD_MODULE_ERROR and leave no handle; a null path is refused the same
// way.
TEST_F(TokenLibModuleLoad, RefusesModulesItCannotUse) {
  const std::string missing = state_.path() + "/no-such-module.so";
  for (const std::string &path :
       {missing, qxemu::moduleWithoutExtPath(), qxemu::moduleFailingListPath()}) {
    CtxPtr ctx(PKCS11_CTX_new());
    EXPECT_EQ(-1, PKCS11_CTX_load(ctx.get(), path.c_str())) << path;
    EXPECT_TRUE(onlyError(PKCS11_R_LOAD_MODULE_ERROR, "PKCS11_CTX_load")) << path;
    EXPECT_EQ(nullptr, ctx->privateData->moduleHandle);
  }
  CtxPtr ctx(PKCS11_CTX_new());
  EXPECT_EQ(-1, PKCS11_CTX_load(ctx.get(), nullptr));
  EXPECT_TRUE(onlyError(PKCS11_R_LOAD_MODULE_ERROR));
}

TEST_F(TokenLibModuleLoad, AcceptsAnAlreadyInitialisedModule) {
  // The second context finds the module initialised by the first one.
  CtxPtr first(PKCS11_CTX_new()), second(PKCS11_CTX_new());
  ASSERT_EQ(0, PKCS11_CTX_load(first.get(), qxemu::modulePath().c_str()));
  // The second load meets a module the first already initialised and must succeed with nothing
  // queued.
  ASSERT_EQ(0, PKCS11_CTX_load(second.get(), qxemu::modulePath().c_str()));
  EXPECT_TRUE(noErrors());
  EXPECT_EQ("Olvik Co.", str(second->manufacturer));
}

// A refused C_Initialize fails the load with CKR_DEVICE_ERROR, 0x30, as the reason.
TEST_F(TokenLibModuleLoad, InitialiseAndInfoRefusals) {
  state_.injectFault(fault("C_Initialize", CKR_DEVICE_ERROR));
  CtxPtr ctx(PKCS11_CTX_new());
  EXPECT_EQ(-1, PKCS11_CTX_load(ctx.get(), qxemu::modulePath().c_str()));
  EXPECT_TRUE(onlyError(0x30, "PKCS11_CTX_load"));
  // The module stays loaded and recorded in the context.
  EXPECT_NE(nullptr, ctx->privateData->moduleHandle);

  state_.clearFaults();
  // 0x80000002 maps to 1040, between the 1039 and 1041 checked in MapError.
  state_.injectFault(fault("C_GetInfo", 0x80000002));
  CtxPtr other(PKCS11_CTX_new());
  EXPECT_EQ(-1, PKCS11_CTX_load(other.get(), qxemu::modulePath().c_str()));
  EXPECT_TRUE(onlyError(1040));
}

// A null handle and a hand-built one are both refused with CKR_ARGUMENTS_BAD, as is unloading a
// context that never loaded.
TEST(TokenLibModuleHandle, UnloadRefusesNullAndForeignHandles) {
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_UnloadModule(nullptr));
  pkcs11_module_handle foreign = {0x12345678, nullptr};
  EXPECT_EQ(CKR_ARGUMENTS_BAD, C_UnloadModule(&foreign));
  CtxPtr ctx(PKCS11_CTX_new());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, PKCS11_CTX_unload(ctx.get()));
}

}  // namespace
