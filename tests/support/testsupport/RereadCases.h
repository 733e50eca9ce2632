// The cases of a PIN operation the token takes, followed by a read of the token
// that fails: shared by the token library's and the facade's tests of it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "qxtoken_fixture.h"

enum class PinOp { Change, Init, Unblock };

struct RereadCase {
  PinOp op;
  CK_RV rv;  // of the read after the operation
};

inline void PrintTo(const RereadCase& c, std::ostream* os) {
  const char* names[] = {"change", "init", "unblock"};
  *os << names[static_cast<int>(c.op)] << " rv 0x" << std::hex << c.rv;
}

// For ::testing::ValuesIn.
inline constexpr RereadCase kRereadCases[] = {
    {PinOp::Change, CKR_DEVICE_ERROR},  {PinOp::Change, CKR_TOKEN_NOT_PRESENT},
    {PinOp::Init, CKR_DEVICE_ERROR},    {PinOp::Init, CKR_TOKEN_NOT_PRESENT},
    {PinOp::Unblock, CKR_DEVICE_ERROR}, {PinOp::Unblock, CKR_TOKEN_NOT_PRESENT},
};
