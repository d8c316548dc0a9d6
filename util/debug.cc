#include "util/debug.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace util {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and advances `i`,
// or returns -1 (advancing one byte) for a malformed sequence.
int32_t next_code_point(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // The lead byte fixes the sequence length and its payload bits; a continuation byte or 0xF8 and
  // above cannot start a sequence.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // `min` rejects overlong forms such as C0 80 for NUL, and surrogates and values past U+10FFFF
  // are rejected too; each rejection advances one byte, so the bytes after it are decoded again.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool is_printable(int32_t cp) {
  // The plain space is checked first because ICU classes it as a space separator, which the switch
  // escapes, as it does for U+00A0.
  if (cp == ' ') return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_point(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends `value` with `digits` fractional digits below `unit`, trailing zeros of
// the fraction dropped: (1500, 1000) -> "1.5".
void append_decimal(std::string& out, uint64_t whole, uint64_t fraction, int digits) {
  out += std::to_string(whole);
  if (fraction == 0) return;
  // The fraction is padded with leading zeros to `digits` places: 1000 with 6 digits becomes
  // "001000" and is then trimmed to "001".
  std::string frac(static_cast<size_t>(digits), '0');
  for (int k = digits - 1; k >= 0; --k) {
    frac[static_cast<size_t>(k)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += '.';
  out += frac;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const int32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case -1:
        append_code_point(out, 0xFFFD);
        continue;
      default:
        break;
    }
    if (is_printable(cp)) {
      append_code_point(out, cp);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back('"');
}

void append_duration(std::string& out, std::chrono::nanoseconds d) {
  // Negative durations do not occur in this system's values; print their size.
  const uint64_t ns = static_cast<uint64_t>(d.count() < 0 ? -d.count() : d.count());
  // 1'500'000'000 ns takes this branch as whole 1 and fraction 500'000'000 with 9 digits, which
  // gives "1.5s".
  if (ns >= 1'000'000'000) {
    append_decimal(out, ns / 1'000'000'000, ns % 1'000'000'000, 9);
    out += "s";
  } else if (ns >= 1'000'000) {
    append_decimal(out, ns / 1'000'000, ns % 1'000'000, 6);
    out += "ms";
  } else if (ns >= 1'000) {
    append_decimal(out, ns / 1'000, ns % 1'000, 3);
    out += "\xC2\xB5s";  // µs
  } else {
    out += std::to_string(ns);
    out += "ns";
  }
}

namespace {

template <class F>
void append_float_impl(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const F magnitude = std::fabs(value);
  // Zero stays in fixed form; otherwise magnitudes below 1e-4 or from 1e16 upward are written in
  // scientific form.
  const bool scientific = magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16));
  char buf[64];
  auto [end, ec] = std::to_chars(
      buf, buf + sizeof buf, value,
      scientific ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;  // 64 bytes hold any shortest form
  std::string text(buf, end);
  if (scientific) {
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
    const size_t e = text.find('e');
    std::string exponent = text.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+'))
      exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
  } else if (text.find('.') == std::string::npos) {
    // Fixed output of a whole value has no point, so "1" becomes "1.0" and reads as a float.
    text += ".0";
  }
  out += text;
}

}  // namespace

void append_float(std::string& out, double value) { append_float_impl(out, value); }
void append_float(std::string& out, float value) { append_float_impl(out, value); }

void debug_fmt(DebugWriter& w, const IoError& e) {
  // The array is indexed by the Kind value, so these names must stay in the order of Kind's
  // enumerators.
  static constexpr std::string_view kKindNames[] = {
      "UnexpectedEof", "TimedOut", "ConnectionReset", "Interrupted", "Other"};
  w.record("IoError")
      .field("kind", DebugRaw{kKindNames[static_cast<int>(e.kind)]})
      .field("message", e.message)
      .finish();
}

}  // namespace util
