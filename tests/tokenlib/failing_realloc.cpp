#include "failing_realloc.h"

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>

namespace tokenlib_test {
namespace {

std::atomic<bool> failing{false};

// OpenSSL's own semantics: nothing for zero bytes, realloc of null allocates,
// realloc to zero bytes frees.
void *routedMalloc(size_t size, const char *, int) {
  return size == 0 ? nullptr : std::malloc(size);
}

void *routedRealloc(void *block, size_t size, const char *file, int line) {
  if (block == nullptr) return routedMalloc(size, file, line);
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return failing ? nullptr : std::realloc(block, size);
}

void routedFree(void *block, const char *, int) { std::free(block); }

// OpenSSL takes another allocator only before its first allocation, hence
// during static initialisation.
const bool installed = CRYPTO_set_mem_functions(routedMalloc, routedRealloc, routedFree) == 1;

}  // namespace

bool reallocRoutingInstalled() { return installed; }

FailingRealloc::FailingRealloc() { failing = true; }
FailingRealloc::~FailingRealloc() { failing = false; }

}  // namespace tokenlib_test
