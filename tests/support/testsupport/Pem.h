// A certificate as PEM text, for tests that make their own.
#pragma once

#include <openssl/buffer.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

#include "common/OpensslPtr.h"

namespace testsupport {

inline std::string certificatePem(X509* cert) {
  Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  BUF_MEM* memory = nullptr;
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1 ||
      BIO_get_mem_ptr(bio.get(), &memory) != 1 || memory == nullptr)
    throw std::runtime_error("certificate not written as PEM");
  return std::string(memory->data, memory->length);
}

}  // namespace testsupport
