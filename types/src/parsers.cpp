/*
 * Turns a type name and a text into a CmTypes value. string_to_cmtype() looks the name up in a
 * table of function pointers; a name not found there may still be a list, whose inner type comes
 * from the same table and is applied to each comma-separated element. The table's entries mostly
 * wrap shared grammar functions that return an empty optional on bad text, which the wrappers turn
 * into an error message. White space is trimmed for complex values and list elements, while the
 * other parsers take the text as it stands.
 */
#include "varek_types/parsers.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace varek_types {

namespace {

// --- white space ------------------------------------------------------------

// Byte length of the Unicode White_Space character that `s` starts with, or 0.
size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  // The remaining candidates are three bytes long, so this check keeps b(1) and b(2) in range.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                 // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the White_Space character that `s` ends with, or 0.
size_t ws_suffix(std::string_view s) {
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() < len) break;
    // The match must fill the whole tail. For the text " ab", the three-byte tail starts with a
    // space but ws_prefix() returns 1, not 3, so nothing is trimmed from the end.
    if (ws_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s) {
  while (size_t n = ws_prefix(s)) s.remove_prefix(n);
  while (size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// --- integers ---------------------------------------------------------------

// 128-bit types are not std::from_chars types in strict C++20 mode, so they
// get their own accumulation; the grammar is already checked.
// (numeric_limits is not specialised for them in that mode either.)
template <class T>
std::optional<T> digits_to_128(std::string_view digits, bool negative) {
  using U = unsigned __int128;
  constexpr U u_max = ~U(0);
  constexpr U max = std::is_same_v<T, U> ? u_max : u_max >> 1;
  // A signed type reaches one further below zero than above it, so the magnitude limit for a
  // negative number is 2^127 rather than 2^127 - 1. parse_int() rejects '-' for unsigned types, so
  // max + 1 never wraps here.
  const U limit = negative ? max + 1 : max;
  U v = 0;
  for (char c : digits) {
    U d = static_cast<U>(c - '0');
    // Tests v * 10 + d > limit without computing a product that could wrap. With a limit of 128
    // and v = 12, the digit 8 passes because (128 - 8) / 10 is 12, while 9 fails because 119 / 10
    // is 11.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!negative) return static_cast<T>(v);
  return static_cast<T>(U(0) - v);  // two's complement; v == limit gives the minimum
}

// Optional sign and one or more decimal digits, nothing else; "-" only for
// signed types; the value must fit T.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign ends here. A second sign, as in "+-5", fails the digit check that follows.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;

  constexpr bool is_128 = std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>;
  // The 128-bit types are named explicitly instead of asking std::is_signed_v, which may not know
  // them in strict mode.
  constexpr bool is_signed = std::is_same_v<T, __int128> || (!is_128 && std::is_signed_v<T>);
  // Even "-0" is refused for an unsigned type.
  if (negative && !is_signed) return std::nullopt;

  if constexpr (is_128) {
    return digits_to_128<T>(digits, negative);
  } else {
    // from_chars takes a leading '-' but never '+'.
    std::string_view text = negative ? s : digits;
    T v{};
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // A value outside T's range, such as "300" for uint8_t, comes back as an error code and gives
    // nothing.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
  }
}

// --- floating point ---------------------------------------------------------

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Optional sign, then digits with an optional '.' (at least one digit in all)
// and an optional exponent, or inf / infinity / nan in any case. No white
// space. Rounds to nearest; magnitudes beyond the range give +-inf or +-0.
template <class F>
std::optional<F> parse_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const F sign = negative ? F(-1) : F(1);
  if (iequals(body, "inf") || iequals(body, "infinity")) return sign * std::numeric_limits<F>::infinity();
  // The sign of a NaN is set through copysign because multiplying by -1 is not a dependable way to
  // set it.
  if (iequals(body, "nan")) return std::copysign(std::numeric_limits<F>::quiet_NaN(), sign);

  // Validate the grammar and note where the first non-zero digit sits, so an
  // out-of-range result can be told apart as overflow or underflow.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  // Holds the power of ten of the first non-zero digit, before the written exponent is added.
  long first_nonzero_power = 0;
  bool seen_nonzero = false;
  for (; i < body.size() && is_digit(body[i]); ++i, ++int_digits) {
    if (!seen_nonzero && body[i] != '0') {
      seen_nonzero = true;
      first_nonzero_power = static_cast<long>(int_digits);  // fixed up below
    }
  }
  // In "0012.5" there are four integer digits and the first non-zero one has index 2, so its power
  // is 4 - 1 - 2 = 1, the tens place.
  if (seen_nonzero) first_nonzero_power = static_cast<long>(int_digits) - 1 - first_nonzero_power;
  if (i < body.size() && body[i] == '.') {
    ++i;
    for (; i < body.size() && is_digit(body[i]); ++i) {
      ++frac_digits;
      if (!seen_nonzero && body[i] != '0') {
        seen_nonzero = true;
        // In ".005" the 5 is the third fraction digit, so its power is -3.
        first_nonzero_power = -static_cast<long>(frac_digits);
      }
    }
  }
  // Accepts "5." and ".5" but rejects a lone "." or an empty body.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    size_t exp_start = i;
    for (; i < body.size() && is_digit(body[i]); ++i)
      if (exponent < 1'000'000'000L) exponent = exponent * 10 + (body[i] - '0');  // saturates
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are rejected.
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  F v{};
  // Conversion runs on the body without its sign, since from_chars doesn't accept '+'.
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars uses one error code for both directions, so the decimal magnitude decides.
    // "1e400" as a double has 0 + 400 > 0 and becomes infinity; "1e-400" has 0 - 400 and becomes
    // zero.
    v = first_nonzero_power + exponent > 0 ? std::numeric_limits<F>::infinity() : F(0);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // Applying the sign last also keeps negative zero: "-0" gives -0.0.
  return sign * v;
}

// --- char -------------------------------------------------------------------

// The first Unicode scalar value of UTF-8 text; nothing for empty or
// malformed text.
std::optional<char32_t> first_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // Text after the first character is ignored, so "abc" gives 'a'.
  if (c < 0x80) return c;
  size_t len;
  char32_t cp, min;
  // min is the smallest code point that needs this length; the check at the end uses it to reject
  // overlong forms. Bytes 0x80 to 0xC1 and above 0xF4 can't start a sequence.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (s.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits. For C3 A9, cp starts at 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// --- complex ----------------------------------------------------------------

template <class F>
struct ComplexTraits;
template <>
struct ComplexTraits<float> {
  using C = C32;
  static constexpr std::string_view name = "Complex32";
  static CmTypes make(C c) { return CmTypes::Complex32(c); }
};
template <>
struct ComplexTraits<double> {
  using C = C64;
  static constexpr std::string_view name = "Complex64";
  static CmTypes make(C c) { return CmTypes::Complex64(c); }
};

// Reads {"re": <number>, "im": <number>, ...}: both members required, each
// once, other members (of any value) ignored. Numbers arrive as their text so
// they are rounded straight to F.
template <class F>
class ComplexJsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ComplexJsonHandler<F>> {
 public:
  // Runs before the depth rises, so an object given as the value of "re" or "im" is refused, while
  // the root object passes because pending_ is still null.
  bool StartObject() { return value_at_top() && ++depth_ > 0; }
  bool EndObject(rapidjson::SizeType) { --depth_; return true; }
  bool StartArray() { return value_at_top() && ++depth_ > 0; }
  bool EndArray(rapidjson::SizeType) { --depth_; return true; }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    // Keys of nested objects leave pending_ alone. At the top level an unknown key clears it, so
    // the value that follows is ignored.
    if (depth_ == 1) {
      std::string_view k(str, len);
      pending_ = k == "re" ? &re_ : k == "im" ? &im_ : nullptr;
    }
    return true;
  }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    // Numbers inside nested values, or under an unknown top-level key, are skipped without being
    // converted.
    if (depth_ != 1 || !pending_) return true;
    if (pending_->has_value()) return false;  // duplicate member
    auto v = parse_float<F>(std::string_view(str, len));
    // JSON has no infinity, but parse_float() returns one for a number too large for F, such as
    // 1e999, and that is refused here.
    if (!v || !std::isfinite(*v)) return false;  // out of range for F
    *pending_ = *v;
    pending_ = nullptr;
    return true;
  }
  // Every non-number value ends up here.
  bool Default() { return value_at_top(); }

  std::optional<F> re_, im_;

 private:
  // A non-number value is fine unless it belongs to "re" or "im".
  bool value_at_top() {
    // Rejects cases such as {"re": "1", "im": 2}, where a wanted member holds a string.
    if (depth_ == 1 && pending_) return false;
    return true;
  }
  int depth_ = 0;
  std::optional<F>* pending_ = nullptr;
};

template <class F>
std::optional<typename ComplexTraits<F>::C> complex_from_json(std::string_view t) {
  if (t.find('\0') != std::string_view::npos) return std::nullopt;  // the reader stops at NUL
  // The view may end in the middle of a larger string, and StringStream needs a terminating NUL,
  // hence the copy.
  std::string text(t);
  rapidjson::StringStream in(text.c_str());
  rapidjson::Reader reader;
  ComplexJsonHandler<F> h;
  // Iterative parsing keeps deep nesting off the call stack. Numbers arrive as text, so a float
  // isn't rounded first to double and then again.
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  // A document that parses but lacks "re" or "im" leaves that optional empty and fails too.
  if (reader.Parse<flags>(in, h).IsError() || !h.re_ || !h.im_) return std::nullopt;
  return typename ComplexTraits<F>::C{*h.re_, *h.im_};
}

template <class F>
ParseResult parse_complex(const std::string& value) {
  using T = ComplexTraits<F>;
  const std::string name(T::name);
  auto fail = [&](const std::string& inner) -> ParseResult {
    // Messages quote the text as it was given, before trimming.
    return Err{CustomError{name + " parse error for '" + value + "': " + inner}};
  };
  std::string_view t = trim(value);

  std::string_view re_text, im_text;
  // A leading '{' commits to JSON; the other two forms are not tried if it fails.
  if (!t.empty() && t.front() == '{') {
    auto c = complex_from_json<F>(t);
    if (!c) return fail("invalid " + name + " JSON format");
    return T::make(*c);
  }
  bool split = false;
  // The comma form is tried before the 'i' form and splits at the first comma, so "1,2,3" fails on
  // the imaginary part "2,3".
  if (size_t comma = t.find(','); comma != std::string_view::npos) {
    re_text = t.substr(0, comma);
    im_text = t.substr(comma + 1);
    split = true;
  } else if (!t.empty() && t.back() == 'i') {
    std::string_view body = t.substr(0, t.size() - 1);
    size_t sign = body.find_last_of("+-");
    // A sign at position 0 belongs to the number itself, so "-2i" has no real part and is refused.
    // "3.5-2.5i" splits into "3.5" and "-2.5", the sign staying with the imaginary part.
    if (sign != std::string_view::npos && sign > 0) {
      re_text = body.substr(0, sign);
      im_text = body.substr(sign);
      split = true;
    }
  }
  if (!split)
    return fail("invalid " + name + " format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'");

  // These forms accept inf and nan, which the JSON form does not.
  auto re = parse_float<F>(trim(re_text));
  if (!re) return fail("invalid " + name + " real part");
  auto im = parse_float<F>(trim(im_text));
  if (!im) return fail("invalid " + name + " imaginary part");
  return T::make(typename T::C{*re, *im});
}

// --- table ------------------------------------------------------------------

ParseResult invalid(std::string_view what, const std::string& value) {
  return Err{CustomError{"invalid " + std::string(what) + ": '" + value + "'"}};
}

// Make is a template argument, so each instantiation is tied to one factory, and the lambdas in
// the table need no captures and convert to the plain Parser pointer.
template <class T, CmTypes (*Make)(T)>
ParseResult int_parser(std::string_view what, const std::string& value) {
  if (auto v = parse_int<T>(value)) return Make(*v);
  return invalid(what, value);
}

template <class F, CmTypes (*Make)(F)>
ParseResult float_parser(std::string_view what, const std::string& value) {
  if (auto v = parse_float<F>(value)) return Make(*v);
  return invalid(what, value);
}

// Names starting with '$' build graph markers. $factor and $worker ignore the text and give Ref 0
// and Ref 1; None and Init ignore it as well. The error text for $ref, $res and $dep leaves out
// the '$'.
std::unordered_map<std::string, Parser> build_parsers() {
  using V = const std::string&;
  return {
      {"bool",
       [](V v) -> ParseResult {
         if (v == "true") return CmTypes::Bool(true);
         if (v == "false") return CmTypes::Bool(false);
         return invalid("bool", v);
       }},
      {"i8", [](V v) { return int_parser<int8_t, &CmTypes::I8>("i8", v); }},
      {"i16", [](V v) { return int_parser<int16_t, &CmTypes::I16>("i16", v); }},
      {"i32", [](V v) { return int_parser<int32_t, &CmTypes::I32>("i32", v); }},
      {"i64", [](V v) { return int_parser<int64_t, &CmTypes::I64>("i64", v); }},
      {"i128", [](V v) { return int_parser<i128, &CmTypes::I128>("i128", v); }},
      {"u8", [](V v) { return int_parser<uint8_t, &CmTypes::U8>("u8", v); }},
      {"u16", [](V v) { return int_parser<uint16_t, &CmTypes::U16>("u16", v); }},
      {"u32", [](V v) { return int_parser<uint32_t, &CmTypes::U32>("u32", v); }},
      {"u64", [](V v) { return int_parser<uint64_t, &CmTypes::U64>("u64", v); }},
      {"u128", [](V v) { return int_parser<u128, &CmTypes::U128>("u128", v); }},
      {"f32", [](V v) { return float_parser<float, &CmTypes::F32>("f32", v); }},
      {"f64", [](V v) { return float_parser<double, &CmTypes::F64>("f64", v); }},
      {"char",
       [](V v) -> ParseResult {
         if (auto c = first_char(v)) return CmTypes::Char(*c);
         return invalid("char", v);
       }},
      {"usize", [](V v) { return int_parser<uint64_t, &CmTypes::Usize>("usize", v); }},
      {"isize", [](V v) { return int_parser<int64_t, &CmTypes::Isize>("isize", v); }},
      {"String", [](V v) -> ParseResult { return CmTypes::String(v); }},
      {"Complex32", [](V v) { return parse_complex<float>(v); }},
      {"Complex64", [](V v) { return parse_complex<double>(v); }},
      {"$ref", [](V v) { return int_parser<uint64_t, &CmTypes::Ref>("ref", v); }},
      {"$res", [](V v) { return int_parser<uint64_t, &CmTypes::Res>("res", v); }},
      {"$dep", [](V v) { return int_parser<uint64_t, &CmTypes::Dep>("dep", v); }},
      {"$factor", [](V) -> ParseResult { return CmTypes::Ref(0); }},
      {"$worker", [](V) -> ParseResult { return CmTypes::Ref(1); }},
      {"$barrier", [](V v) -> ParseResult { return CmTypes::Barrier(v); }},
      {"None", [](V) -> ParseResult { return CmTypes::None(); }},
      {"Init", [](V) -> ParseResult { return CmTypes::Init(); }},
  };
}

}  // namespace

const std::unordered_map<std::string, Parser>& PARSERS() {
  // A function-local static is initialised on first call, so the table is ready even when another
  // static initialiser asks for it.
  static const std::unordered_map<std::string, Parser> table = build_parsers();
  return table;
}

ParseResult string_to_cmtype(std::string type_name, std::string value) {
  const auto& parsers = PARSERS();
  // Exact names win over list handling, and the error from the chosen parser is passed on
  // unchanged.
  if (auto it = parsers.find(type_name); it != parsers.end()) return it->second(value);

  std::string_view name = type_name;
  // Any other name without the "Vec" prefix is an unknown type; one with the prefix but without
  // proper brackets, such as "Vec" or "Vec[i32]", gets the format error instead.
  if (!name.starts_with("Vec"))
    return Err{CustomError{"Unable to parse type '" + type_name + "' with value '" + value + "'"}};
  if (name.size() < 5 || !name.starts_with("Vec<") || !name.ends_with(">"))
    return Err{CustomError{"Invalid Vec format: " + type_name}};

  // "Vec<i32>" has 8 characters, so this takes 8 - 5 = 3 of them from index 4, giving "i32".
  const std::string inner(name.substr(4, name.size() - 5));
  // Only table names count as inner types, so a nested list such as "Vec<Vec<i32>>" is refused.
  auto it = parsers.find(inner);
  if (it == parsers.end()) return Err{CustomError{"Unable to parse type '" + inner + "'"}};

  // Every comma splits, so "" is one empty element and "1," ends in one.
  std::vector<CmTypes> items;
  std::string_view rest = value;
  for (;;) {
    size_t comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the whole rest. Since commas split first, complex
    // elements must use the 'i' form, as in "1+2i,3+4i"; the comma and JSON forms would be cut
    // apart.
    auto r = it->second(std::string(trim(rest.substr(0, comma))));
    // The first bad element ends the parse, and the items collected so far are dropped.
    if (!r) return Err{std::move(r).error()};
    items.push_back(std::move(r).value());
    if (comma == std::string_view::npos) break;
    // Skips the comma as well; after "1," the rest is empty and the loop runs once more for that
    // empty element.
    rest.remove_prefix(comma + 1);
  }
  return CmTypes::VecCmt(std::move(items));
}

}  // namespace varek_types
