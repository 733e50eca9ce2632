// The public half of a key pair as the emulated token itself holds it, for
// checks whose other side must not be the plug-in's reading of the token.
#pragma once

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <optional>

#include "qxtoken_fixture.h"

namespace testsupport {

// The token's public key object with the id; none when there is not exactly one.
std::optional<qxemu::Attrs> tokenPublicKey(const qxemu::Token& token, const qxemu::Bytes& id);

// Whether the subject public key info holds the token's key with the id: a
// GOST value equal to the object's CKA_VALUE, or an RSA modulus and exponent
// equal to its CKA_MODULUS and CKA_PUBLIC_EXPONENT.
::testing::AssertionResult holdsTokenKey(X509_PUBKEY* info, const qxemu::Token& token,
                                         const qxemu::Bytes& id);

}  // namespace testsupport
