// Opening the maker's module, the context that holds its function lists, and
// the library's memory helpers.
#include <dlfcn.h>

#include <cstring>

#include <openssl/crypto.h>

#include "tokenlib/tokenlib_internal.h"

extern "C" {

// Returns zero-filled memory, so every record made with it starts with null pointers and zero
// flags; PKCS11_CTX_new relies on this for an empty module handle and init arguments.
void *pkcs11_malloc(size_t size) { return OPENSSL_zalloc(size); }

// Trims only trailing blanks from a field of exactly `width` bytes, so `text` needs no terminator;
// for example "ab" followed by 30 blanks in a 32-byte field gives length 2 and a 3-byte copy "ab".
// A field of all blanks gives an empty string.
char *pkcs11_strdup(const char *text, size_t width) {
  // PKCS#11 text fields are blank padded, not terminated.
  size_t length = width;
  while (length > 0 && text[length - 1] == ' ') --length;
  char *copy = static_cast<char *>(OPENSSL_malloc(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Succeeds only when the library opens and both the standard and the extended function lists load;
// on any failure the library is closed, the handle freed and null returned.
pkcs11_module_handle *C_LoadModule(const char *path, CK_FUNCTION_LIST_PTR_PTR functions,
                                   QX_FUNCTION_LIST_EXTENDED_PTR *extFunctions) {
  if (path == nullptr) return nullptr;
  auto *handle = static_cast<pkcs11_module_handle *>(OPENSSL_zalloc(sizeof(pkcs11_module_handle)));
  if (handle == nullptr) return nullptr;
  // The tag lets C_UnloadModule refuse a pointer that did not come from this function.
  handle->magic = PKCS11_MODULE_MAGIC;
  handle->library = dlopen(path, RTLD_NOW);
  if (handle->library == nullptr) {
    OPENSSL_free(handle);
    return nullptr;
  }

  bool ok = false;
  auto getList =
      reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle->library, "C_GetFunctionList"));
  if (getList != nullptr && getList(functions) == CKR_OK) {
    auto getExt = reinterpret_cast<QX_C_EX_GetFunctionListExtended>(
        dlsym(handle->library, "C_EX_GetFunctionListExtended"));
    ok = getExt != nullptr && getExt(extFunctions) == CKR_OK;
  }
  if (!ok) {
    dlclose(handle->library);
    OPENSSL_free(handle);
    return nullptr;
  }
  return handle;
}

CK_RV C_UnloadModule(pkcs11_module_handle *handle) {
  if (handle == nullptr || handle->magic != PKCS11_MODULE_MAGIC) return CKR_ARGUMENTS_BAD;
  if (handle->library != nullptr) dlclose(handle->library);
  // The tag is cleared before freeing, so the record no longer matches the tag.
  handle->magic = 0;
  OPENSSL_free(handle);
  return CKR_OK;
}

PKCS11_CTX *PKCS11_CTX_new(void) {
  ERR_load_PKCS11_strings();
  auto *ctx = static_cast<PKCS11_CTX *>(pkcs11_malloc(sizeof(PKCS11_CTX)));
  auto *priv = static_cast<PKCS11_ctx_private *>(pkcs11_malloc(sizeof(PKCS11_ctx_private)));
  // OPENSSL_free ignores null, so whichever allocation succeeded is released.
  if (ctx == nullptr || priv == nullptr) {
    OPENSSL_free(ctx);
    OPENSSL_free(priv);
    return nullptr;
  }
  ctx->privateData = priv;
  return ctx;
}

void PKCS11_CTX_init_args(PKCS11_CTX *ctx, const char *args) {
  PKCS11_ctx_private *priv = PRIVCTX(ctx);
  // Any earlier copy is freed first; passing null clears the setting.
  OPENSSL_free(priv->initArgs);
  priv->initArgs = args != nullptr ? OPENSSL_strdup(args) : nullptr;
}

int PKCS11_CTX_load(PKCS11_CTX *ctx, const char *path) {
  PKCS11_ctx_private *priv = PRIVCTX(ctx);
  // A context holds one module at a time; unload first to load another.
  if (priv->moduleHandle != nullptr) {
    PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_MODULE_LOADED_ERROR);
    return -1;
  }
  priv->moduleHandle = C_LoadModule(path, &priv->functions, &priv->extFunctions);
  if (priv->moduleHandle == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_R_LOAD_MODULE_ERROR);
    return -1;
  }

  // Zeroed arguments with only CKF_OS_LOCKING_OK pass no mutex callbacks and let the module use
  // the system's own locking.
  CK_C_INITIALIZE_ARGS args;
  memset(&args, 0, sizeof(args));
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = priv->functions->C_Initialize(&args);
  // A module already initialised elsewhere in the process is accepted. On this failure and the
  // next one the module stays loaded, so PKCS11_CTX_unload is needed before another load.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // The result itself is the reason; the layers above read its low 12 bits.
    PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, static_cast<int>(rv & 0xFFF));
    return -1;
  }

  CK_INFO info;
  rv = priv->functions->C_GetInfo(&info);
  if (rv != CKR_OK) {
    CKRerr(PKCS11_F_PKCS11_CTX_LOAD, rv);
    return -1;
  }
  OPENSSL_free(ctx->manufacturer);
  OPENSSL_free(ctx->description);
  ctx->manufacturer = pkcs11_strdup(reinterpret_cast<const char *>(info.manufacturerID), 32);
  ctx->description = pkcs11_strdup(reinterpret_cast<const char *>(info.libraryDescription), 32);
  return 0;
}

unsigned long PKCS11_CTX_unload(PKCS11_CTX *ctx) {
  PKCS11_ctx_private *priv = PRIVCTX(ctx);
  // Nothing loaded: no function list to finalise through.
  if (priv->moduleHandle == nullptr) return CKR_ARGUMENTS_BAD;
  // Finalising has to come before the library is closed, because the function list points into it.
  priv->functions->C_Finalize(nullptr);
  CK_RV rv = C_UnloadModule(priv->moduleHandle);
  // Clearing the handle lets the context load a module again.
  priv->moduleHandle = nullptr;
  return rv;
}

void PKCS11_CTX_free(PKCS11_CTX *ctx) {
  if (ctx == nullptr) return;
  OPENSSL_free(ctx->manufacturer);
  OPENSSL_free(ctx->description);
  if (ctx->privateData != nullptr) OPENSSL_free(ctx->privateData->initArgs);
  OPENSSL_free(ctx->privateData);
  OPENSSL_free(ctx);
}

}  // extern "C"
