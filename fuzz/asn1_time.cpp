// Certificate validity times: the first byte picks UTCTime or GeneralizedTime,
// the rest is the time's text.
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <openssl/asn1.h>

#include "common/OpensslPtr.h"
#include "core/Asn1Time.h"
#include "core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const Openssl::TimePtr time(ASN1_TIME_new());
  if (!time) return 0;
  // Set as the bytes stand: a certificate carries whatever its issuer wrote.
  ASN1_STRING_set(time.get(), data + 1, static_cast<int>(size - 1));
  time->type = (data[0] & 1) ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
  if (data[0] & 2) time->type = data[0] >> 2;

  std::tm fields{};
  const bool parsed = parseAsn1Time(time.get(), &fields);
  if (parsed && (fields.tm_mon < 0 || fields.tm_mon > 11)) std::abort();
  try {
    asn1TimeToPtime(time.get());
    if (!parsed) std::abort();
  } catch (const OpensslException&) {
    if (parsed) std::abort();
  } catch (const std::out_of_range&) {
    // A day that does not exist: the date library's refusal.
  }
  return 0;
}
