/*
 * Checks asn1TimeToPtime and parseAsn1Time against UTCTime and GeneralizedTime strings that
 * rawTime builds byte for byte. A well-formed time must come back as the same instant in UTC, with
 * any offset applied. Malformed or truncated times must be refused by both functions, with code 1
 * from the converter. A calendar date that does not exist must pass the field parser but fail in
 * the date library.
 */
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "common/OpensslPtr.h"
#include "core/Asn1Time.h"
#include "core/Exception.h"

namespace {

using Openssl::Asn1StringPtr;

// A time holding exactly these characters, unchecked, as a page-supplied
// certificate may carry it; the buffer ends right after them.
Asn1StringPtr rawTime(int type, const std::string& text) {
  // The type comes from the caller, so the same helper also builds the non-time type in the
  // refusal table. The length is passed explicitly, so the content is exactly the characters
  // given.
  Asn1StringPtr time(ASN1_STRING_type_new(type));
  ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
  return time;
}

const int kUtc = V_ASN1_UTCTIME;
const int kGeneralized = V_ASN1_GENERALIZEDTIME;

TEST(CoreAsn1Time, ReadsBothTypesAndRemovesTheDifferential) {
  // Two-digit UTCTime years 50 to 99 become 1950 to 1999 and 00 to 49 become 2000 to 2049, as the
  // first two rows show. An offset is removed from the local time: 150101010000+0200 is 01:00
  // local minus 2 hours, giving 2014-12-31 23:00 UTC. For 150228230000-0130, 1:30 is added to
  // 23:00, which rolls past the month end to 2015-03-01 00:30.
  const struct {
    int type;
    const char* text;
    const char* utc;
  } cases[] = {
      {kUtc, "491231235959Z", "2049-12-31 23:59:59"},
      {kUtc, "500101000000Z", "1950-01-01 00:00:00"},
      {kGeneralized, "99991231235959Z", "9999-12-31 23:59:59"},
      {kUtc, "1501011200Z", "2015-01-01 12:00:00"},  // no seconds
      {kUtc, "150101010000+0200", "2014-12-31 23:00:00"},
      {kUtc, "150228230000-0130", "2015-03-01 00:30:00"},
      {kUtc, "160228230000-0130", "2016-02-29 00:30:00"},
      {kUtc, "150301003000+0100", "2015-02-28 23:30:00"},
      {kUtc, "151231230000-0100", "2016-01-01 00:00:00"},
      {kGeneralized, "21000228230000-0130", "2100-03-01 00:30:00"},  // not a leap year
      {kGeneralized, "20000228230000-0130", "2000-02-29 00:30:00"},  // a leap year
      {kGeneralized, "201501011230+0000", "2015-01-01 12:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Asn1StringPtr time = rawTime(c.type, c.text);
    EXPECT_EQ(asn1TimeToPtime(time.get()), boost::posix_time::time_from_string(c.utc));
  }
}

TEST(CoreAsn1Time, RefusesMalformedAndShortTimesWithoutReadingPastThem) {
  const struct {
    int type;
    const char* text;
  } cases[] = {
      {kGeneralized, "20150101120000.5Z"},  // fractional seconds
      {kUtc, "150101120000"},               // no zone
      {kUtc, "150101120000X"},
      {kUtc, "150101120000+02"},  // short differential
      {kUtc, "150101120000+02a0"},
      {kUtc, "1501011200"},  // ends before the zone
      {kUtc, "150101120"},   // under 10 characters
      {kUtc, ""},
      {kGeneralized, "2015010112"},  // ends before the minutes
      {kGeneralized, "201501011Z"},
      {kGeneralized, "2015010112ab00Z"},  // minutes that are no digits
      {kUtc, "1513011200Z"},              // month 13
      {kUtc, "1500011200Z"},              // month 0
      {kUtc, "15010112a0Z"},
      {V_ASN1_OCTET_STRING, "150101120000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Asn1StringPtr time = rawTime(c.type, c.text);
    std::tm fields;
    EXPECT_FALSE(parseAsn1Time(time.get(), &fields));
    // For each form the parser refuses, the converter must throw OpensslException with the default
    // code 1 and this fixed message.
    try {
      asn1TimeToPtime(time.get());
      ADD_FAILURE() << "accepted";
    } catch (const OpensslException& e) {
      EXPECT_EQ(e.errorCode(), 1u);
      EXPECT_STREQ(e.what(), "Time in a form that cannot be read");
    }
  }
  std::tm fields;
  // A null time must also give false.
  EXPECT_FALSE(parseAsn1Time(nullptr, &fields));
}

TEST(CoreAsn1Time, ADayThatDoesNotExistIsTheDateLibrarysError) {
  Asn1StringPtr time = rawTime(kUtc, "150231120000Z");
  std::tm fields;
  // The field checks alone accept day 31 of month 02. tm_mon counts from zero and tm_year from
  // 1900, so 1 and 115 mean February 2015.
  ASSERT_TRUE(parseAsn1Time(time.get(), &fields));
  EXPECT_EQ(fields.tm_mday, 31);
  EXPECT_EQ(fields.tm_mon, 1);
  EXPECT_EQ(fields.tm_year, 115);
  // Building the ptime must raise the date library's std::out_of_range unwrapped, so the first
  // catch flags any conversion into an Exception.
  try {
    asn1TimeToPtime(time.get());
    ADD_FAILURE() << "accepted";
  } catch (const Exception&) {
    ADD_FAILURE() << "reported with a code of its own";
  } catch (const std::out_of_range&) {
  }
}

}  // namespace
