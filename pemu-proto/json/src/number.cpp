/*
 * Turns numbers into text. Both double formats take their digits from shortest(), which splits a
 * value into sign, digits and point position, and differ only in how they place the point:
 * format_f64 changes to an exponent for very large or small values, format_f64_plain does not. The
 * functions that write to a caller's buffer return the byte count and add no terminator.
 */
#include "pemu/json/number.hpp"

#include <charconv>
#include <cstring>

namespace pemu::json {
namespace {

// The shortest round-trip digits of a finite, non-zero-or-zero double, as
// `digits` (no sign, no point) and the decimal exponent `point`: the value is
// 0.d1d2d3… × 10^point. Returns the digit count.
struct Decimal {
  char digits[24];
  int count = 0;
  int point = 0;  // position of the decimal point relative to the digits
  bool negative = false;
};

// Formats in scientific form and takes that text apart: 150.0 gives "1.5e+02", hence digits "15"
// and point 3. Zero gives "0e+00", hence digits "0" and point 1. The value must be finite, since
// "inf" and "nan" have no digits to split.
Decimal shortest(double value) {
  Decimal d;
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // d[.ddd]e±XX
  d.digits[d.count++] = *p++;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p != 'e') d.digits[d.count++] = *p++;
  }
  int exp = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool neg = false;
    if (*p == '-') {
      neg = true;
      ++p;
    } else if (*p == '+') {
      ++p;
    }
    while (p < end) exp = exp * 10 + (*p++ - '0');
    if (neg) exp = -exp;
  }
  // Scientific form has one digit before the point, while `point` counts from before the first
  // digit, hence the 1.
  d.point = exp + 1;
  return d;
}

}  // namespace

std::size_t format_f64(double value, char* out) {
  const Decimal d = shortest(value);
  char* o = out;
  if (d.negative) *o++ = '-';
  const int n = d.count;
  const int kk = d.point;  // decimal point position
  const int k = kk - n;    // exponent of the last digit
  // Whole numbers up to 16 digits keep a ".0" that marks them as doubles: 1e15 has kk = 16 and is
  // written out, 1e16 has kk = 17 and falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    std::memcpy(o, d.digits, static_cast<std::size_t>(n));
    o += n;
    for (int i = 0; i < k; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= 16) {
    std::memcpy(o, d.digits, static_cast<std::size_t>(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, d.digits + kk, static_cast<std::size_t>(n - kk));
    o += n - kk;
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // For 0.00001 the digits are "1" and kk is -4, so four zeros precede the digit. For 0.000001
    // kk is -5, and the last branch writes 1e-6.
    for (int i = 0; i < -kk; ++i) *o++ = '0';
    std::memcpy(o, d.digits, static_cast<std::size_t>(n));
    o += n;
  } else {
    *o++ = d.digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, d.digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    // The exponent counts from the first digit, so it is one less than kk; it gets no plus sign
    // and no padding, as in 1.5e300.
    auto r = std::to_chars(o, o + 8, kk - 1);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - out);
}

std::string format_f64_plain(double value) {
  if (value != value) return "NaN";
  // An infinity minus itself is NaN, so the test holds for infinities; NaN was returned above.
  if (value - value != 0) return value < 0 ? "-inf" : "inf";
  const Decimal d = shortest(value);
  std::string s;
  if (d.negative) s += '-';
  const int n = d.count;
  const int kk = d.point;
  if (kk <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-kk), '0');
    s.append(d.digits, static_cast<std::size_t>(n));
  } else if (kk >= n) {
    s.append(d.digits, static_cast<std::size_t>(n));
    s.append(static_cast<std::size_t>(kk - n), '0');
    s += ".0";
  } else {
    s.append(d.digits, static_cast<std::size_t>(kk));
    s += '.';
    s.append(d.digits + kk, static_cast<std::size_t>(n - kk));
  }
  return s;
}

// At most 20 digits are written, and 20 characters with the sign for the signed form below, so the
// 24 given to to_chars is enough.
std::size_t format_u64(std::uint64_t value, char* out) {
  return static_cast<std::size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

std::size_t format_i64(std::int64_t value, char* out) {
  return static_cast<std::size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

}  // namespace pemu::json
