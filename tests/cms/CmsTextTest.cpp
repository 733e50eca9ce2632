// The message text is written straight into a string sized up front: it must be
// byte for byte what OpenSSL's base64 filter writes, at every line boundary.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/OpensslPtr.h"
#include "pki/CmsText.h"

namespace {

// Reference text: the bytes go through OpenSSL's base64 filter into a memory BIO, and the flush
// writes the last partial line and its newline. Nothing is written for empty input.
std::string filterText(const std::vector<unsigned char>& bytes) {
  Openssl::BioChainPtr chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())));
  if (!bytes.empty()) BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size()));
  BIO_flush(chain.get());
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(BIO_next(chain.get()), &memory);
  return std::string(memory->data, memory->length);
}

TEST(CmsText, LinesMatchOpensslsBase64Filter) {
  // Lengths sit around 48 bytes, the input of one 64-character line, and its multiples. The fill
  // varies every byte so any misplaced group changes the text.
  for (std::size_t length : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 1000, 4803}) {
    std::vector<unsigned char> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
      bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    EXPECT_EQ(CmsText::base64Lines(bytes.data(), bytes.size()), filterText(bytes))
        << length << " bytes";
  }
}

// The "kept:" prefix shows the sink appends rather than replaces. The 3000-byte first write ends
// mid-line (3000 = 62 × 48 + 24), so buffering across writes is exercised too.
TEST(CmsText, SinkAppendsEverythingWrittenThroughAFilter) {
  std::string text = "kept:";
  Openssl::BioChainPtr chain(BIO_push(BIO_new(BIO_f_base64()), CmsText::stringSink(&text)));
  const std::vector<unsigned char> bytes(5000, 0xA5);
  ASSERT_EQ(BIO_write(chain.get(), bytes.data(), 3000), 3000);
  ASSERT_EQ(BIO_write(chain.get(), bytes.data() + 3000, 2000), 2000);
  ASSERT_EQ(BIO_flush(chain.get()), 1);
  EXPECT_EQ(text, "kept:" + filterText(bytes));
}

}  // namespace
