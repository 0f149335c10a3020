#include "telemetry/time_buffer/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace varek_core::telemetry {

std::string format_duration(Duration d) {
  constexpr uint64_t kMicro = 1'000;
  constexpr uint64_t kMilli = 1'000'000;
  constexpr uint64_t kSec = 1'000'000'000;
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());

  uint64_t integer;
  uint64_t fraction;  // remainder below one unit, in nanoseconds
  uint64_t divisor;   // nanoseconds of the first fraction digit
  const char* unit;
  if (ns >= kSec) {
    integer = ns / kSec, fraction = ns % kSec, divisor = kSec / 10, unit = "s";
  } else if (ns >= kMilli) {
    integer = ns / kMilli, fraction = ns % kMilli, divisor = kMilli / 10, unit = "ms";
  } else if (ns >= kMicro) {
    integer = ns / kMicro, fraction = ns % kMicro, divisor = kMicro / 10, unit = "µs";
  } else {
    integer = ns, fraction = 0, divisor = 1, unit = "ns";
  }

  char digits[4] = {'0', '0', '0', '0'};
  for (int pos = 0; pos < 4 && fraction > 0; ++pos) {
    digits[pos] = static_cast<char>('0' + fraction / divisor);
    fraction %= divisor;
    divisor /= 10;
  }
  // Round half up on the remaining part, carrying into the integer part.
  if (fraction > 0 && fraction >= divisor * 5) {
    bool carry = true;
    for (int pos = 3; carry && pos >= 0; --pos) {
      if (digits[pos] < '9') {
        ++digits[pos];
        carry = false;
      } else {
        digits[pos] = '0';
      }
    }
    if (carry) ++integer;
  }
  std::string out = std::to_string(integer);
  out += '.';
  out.append(digits, 4);
  out += unit;
  return out;
}

std::string format_json_double(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent, from "d.ddde±x".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // Value = 0.digits × 10^kk, i.e. 10^(kk-1) <= v < 10^kk.
  const int kk = exp10 + 1;
  const int k = kk - length;  // exponent of the last digit

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Respells the floats of a nlohmann dump with format_json_double. Outside
// strings, a number is a float exactly when it holds '.', 'e' or 'E' (nlohmann
// writes integers without them, and every finite float with one), and
// nlohmann's digits read back to the same double.
std::string respell_floats(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  bool in_string = false;
  size_t i = 0;
  while (i < dumped.size()) {
    const char c = dumped[i];
    if (in_string) {
      if (c == '\\') {
        out += dumped.substr(i, 2);  // the escape and the character it escapes
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = std::min(dumped.find_first_not_of("0123456789+-.eE", i), dumped.size());
      const std::string_view number = dumped.substr(i, end - i);
      if (number.find_first_of(".eE") == std::string_view::npos) {
        out += number;
      } else {
        double v = 0;
        std::from_chars(number.data(), number.data() + number.size(), v);
        out += format_json_double(v);
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string to_json_text(const nlohmann::json& value) {
  return respell_floats(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace varek_core::telemetry
