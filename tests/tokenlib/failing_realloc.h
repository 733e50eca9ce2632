// OpenSSL's allocator routed through the tests, so that a test can make every
// OPENSSL_realloc fail for a while.
#pragma once

namespace tokenlib_test {

// False when OpenSSL had allocated before the routing could be put in place.
bool reallocRoutingInstalled();

// While one lives, every OPENSSL_realloc of a block to a non-zero size fails.
class FailingRealloc {
 public:
  FailingRealloc();
  ~FailingRealloc();
  FailingRealloc(const FailingRealloc &) = delete;
  FailingRealloc &operator=(const FailingRealloc &) = delete;
};

}  // namespace tokenlib_test
