#include "core/Asn1Time.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/Exception.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int month, int year) {  // month 1-12
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Moves a broken-down time by a number of minutes, carrying into days,
// months and years.
void addMinutes(int& year, int& month, int& day, int& hour, int& minute, int delta) {
  int total = hour * 60 + minute + delta;
  int dayShift = 0;
  while (total < 0) {
    total += 24 * 60;
    --dayShift;
  }
  while (total >= 24 * 60) {
    total -= 24 * 60;
    ++dayShift;
  }
  hour = total / 60;
  minute = total % 60;
  if (dayShift < 0) {
    day += dayShift;
    while (day < 1) {
      if (--month < 1) {
        month = 12;
        --year;
      }
      day += daysInMonth(month, year);
    }
  } else if (dayShift > 0) {
    day += dayShift;
    while (day > daysInMonth(month, year)) {
      day -= daysInMonth(month, year);
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
}

}  // namespace

bool parseAsn1Time(const ASN1_TIME* time, std::tm* fields) {
  if (time == nullptr || fields == nullptr) {
    return false;
  }
  const int length = ASN1_STRING_length(time);
  const char* s = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  if (s == nullptr || length < 10) {
    return false;
  }
  for (int i = 0; i < 10; ++i) {
    if (!isDigit(s[i])) {
      return false;
    }
  }
  // Two digits at pos, when both lie inside the time.
  auto hasTwoDigits = [&](int pos) {
    return pos + 2 <= length && isDigit(s[pos]) && isDigit(s[pos + 1]);
  };
  auto two = [&](int pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); };

  int year = 0;
  int pos = 0;
  switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME: {
      const int yy = two(0);
      year = yy < 50 ? 2000 + yy : 1900 + yy;
      pos = 2;
      break;
    }
    case V_ASN1_GENERALIZEDTIME:
      year = two(0) * 100 + two(2);
      pos = 4;
      break;
    default: return false;
  }

  if (!hasTwoDigits(pos) || !hasTwoDigits(pos + 2) || !hasTwoDigits(pos + 4) ||
      !hasTwoDigits(pos + 6)) {
    return false;
  }
  int month = two(pos);
  if (month < 1 || month > 12) {
    return false;
  }
  int day = two(pos + 2);
  int hour = two(pos + 4);
  int minute = two(pos + 6);
  pos += 8;
  int second = 0;
  if (hasTwoDigits(pos)) {
    second = two(pos);
    pos += 2;
  }

  int offset = 0;
  if (s[length - 1] == 'Z') {
    if (pos >= length || s[pos] != 'Z') {
      return false;
    }
  } else {
    if (pos + 5 > length || (s[pos] != '+' && s[pos] != '-') || !hasTwoDigits(pos + 1) ||
        !hasTwoDigits(pos + 3)) {
      return false;
    }
    offset = two(pos + 1) * 60 + two(pos + 3);
    // Local time is UTC plus the differential.
    if (s[pos] == '+') {
      offset = -offset;
    }
  }
  if (offset != 0) {
    addMinutes(year, month, day, hour, minute, offset);
  }

  *fields = std::tm();
  fields->tm_year = year - 1900;
  fields->tm_mon = month - 1;
  fields->tm_mday = day;
  fields->tm_hour = hour;
  fields->tm_min = minute;
  fields->tm_sec = second;
  return true;
}

boost::posix_time::ptime asn1TimeToPtime(const ASN1_TIME* time) {
  std::tm fields;
  if (!parseAsn1Time(time, &fields)) {
    BOOST_THROW_EXCEPTION(OpensslException("Time in a form that cannot be read"));
  }
  const boost::gregorian::date date(static_cast<unsigned short>(fields.tm_year + 1900),
                                    static_cast<unsigned short>(fields.tm_mon + 1),
                                    static_cast<unsigned short>(fields.tm_mday));
  return boost::posix_time::ptime(date, boost::posix_time::hours(fields.tm_hour) +
                                            boost::posix_time::minutes(fields.tm_min) +
                                            boost::posix_time::seconds(fields.tm_sec));
}
