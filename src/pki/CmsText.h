// CMS messages as the base64 text the facade returns: lines of 64 characters, each
// ended by a line feed, written into a string sized once.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <cstddef>
#include <string>

namespace CmsText {

// The DER of the message as text.
std::string encode(CMS_ContentInfo* cms);

// Bytes as text (what OpenSSL's base64 filter writes for them).
std::string base64Lines(const unsigned char* bytes, std::size_t length);

// A sink that appends to `out` (which must outlive it); reserve `out` up front
// where its size can be told.
BIO* stringSink(std::string* out);

}  // namespace CmsText

namespace CmsText {

// The text of `detached` (a SignedData without its content) as it reads with
// `content` embedded, written without encoding the content into a second buffer.
std::string encodeEmbedding(CMS_ContentInfo* detached, const unsigned char* content,
                            std::size_t length);
// The same with the content read from `content`.
std::string encodeEmbedding(CMS_ContentInfo* detached, BIO* content, std::size_t length);

}  // namespace CmsText
