/*
 * Formats and parses UTC timestamps in RFC 3339 form. Formatting splits a time point into a
 * calendar day and a time of day with <chrono> and always ends in 'Z'. Parsing checks each
 * fixed-position field, the calendar date and the offset, then builds a time point with the offset
 * subtracted, refusing anything the clock cannot hold.
 */
#include "core/time_text.h"

#include <cstdio>

#include "core/text.h"

namespace qv {
namespace {

using namespace std::chrono;

// floor<days> keeps times before 1970 on the right day: one second before the epoch formats as
// 1969-12-31T23:59:59Z, not as a negative hour.
std::string formatWith(system_clock::time_point t, bool withFraction) {
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss hms{ns - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out(buf);
  if (withFraction) {
    long long frac = hms.subseconds().count();
    if (frac != 0) {
      char fb[16];
      std::snprintf(fb, sizeof fb, ".%09lld", frac);
      // Trailing zeros are dropped, so 500 ms becomes ".5". A zero fraction is left out entirely.
      std::string f(fb);
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  out += 'Z';
  return out;
}

// Reads exactly n decimal digits starting at `at`. It fails when the text is too short or a byte
// is not a digit, and leaves out untouched on failure.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string formatRFC3339(system_clock::time_point t) {
  return formatWith(t, false);
}
std::string formatRFC3339Nano(system_clock::time_point t) {
  return formatWith(t, true);
}

std::optional<system_clock::time_point> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // 20 is the length of the shortest form "YYYY-MM-DDTHH:MM:SSZ". digits() checks bounds itself,
  // so the first call may come before the size check.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Leap second 60 is refused, as are out-of-range hours and minutes.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses impossible dates such as February 30.
  if (!ymd.ok()) return std::nullopt;
  size_t at = 19;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t start = at;
    long long v = 0;
    int n = 0;
    // Digits beyond the ninth are consumed but ignored, truncating the value. Fewer digits are
    // scaled up: ".5" gives 500000000 ns.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) {
        v = v * 10 + (s[at] - '0');
        ++n;
      }
      ++at;
    }
    if (at == start) return std::nullopt;
    for (; n < 9; ++n) v *= 10;
    frac = nanoseconds{v};
  }
  seconds offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so "10:00:00+02:00" becomes 08:00 UTC.
    offset = hours{oh} + minutes{om};
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  // Any character after the zone is refused.
  if (at != s.size()) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262); a time it
  // cannot hold is refused rather than wrapped around.
  seconds whole = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{se} - offset;
  // The bounds keep one whole second of margin, so adding the fraction, which is under a second,
  // cannot overflow.
  constexpr seconds kLatest = floor<seconds>(system_clock::duration::max()) - seconds{1};
  constexpr seconds kEarliest = ceil<seconds>(system_clock::duration::min()) + seconds{1};
  if (whole > kLatest || whole < kEarliest) return std::nullopt;
  return system_clock::time_point{duration_cast<system_clock::duration>(whole) + frac};
}

// floor rounds toward earlier times: half a second before the epoch gives -1, not 0.
int64_t unixSeconds(system_clock::time_point t) {
  return floor<seconds>(t.time_since_epoch()).count();
}

system_clock::time_point fromUnixSeconds(int64_t s) {
  return system_clock::time_point{seconds{s}};
}

}  // namespace qv
