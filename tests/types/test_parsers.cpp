/*
 * Checks how a type name and a text turn into a value through string_to_cmtype, and which names
 * the PARSERS table holds. Accepted input is compared by debug text and rejected input by its
 * exact error details, so rewording either one breaks these tests. The tables run in a loop under
 * a trace that names the failing row. Further tests look at list splitting, at float rounding and
 * at UTF-8 decoding, the last two by reading the value itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "varek_types/parsers.hpp"

using namespace varek_types;

namespace {

// `value` is a std::string and not a C string because one rejected row holds a NUL byte: its 15
// characters of JSON are followed by NUL and 'x', 17 in all, and must be refused as a whole rather
// than cut at the NUL.
struct Case {
  const char* type;
  std::string value;
  std::string expected;  // debug text on success, error details on failure
};

// This is only the inner part of the message; c32_err puts the quoted input in front. It is
// expected when the text has none of the three forms, while a recognised form with a bad number
// names the failing part instead.
const std::string kFormat32 =
    "invalid Complex32 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'";
const std::string kFormat64 =
    "invalid Complex64 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'";

// `v` has to be the text exactly as passed in, with outer spaces, since the parser quotes it
// untrimmed. For " abc " the message begins "Complex32 parse error for ' abc ': ".
std::string c32_err(const std::string& v, const std::string& inner) {
  return "Complex32 parse error for '" + v + "': " + inner;
}
std::string c64_err(const std::string& v, const std::string& inner) {
  return "Complex64 parse error for '" + v + "': " + inner;
}

}  // namespace

TEST(Parsers, TableHasExactlyTheBuiltInKeys) {
  std::set<std::string> keys;
  for (const auto& [k, fn] : PARSERS()) {
    keys.insert(k);
    EXPECT_NE(fn, nullptr);
  }
  // Comparing whole sets catches a missing key as well as an extra one. "Vec" is not among them:
  // list types are recognised by string_to_cmtype from the shape of the name and have no table
  // entry.
  const std::set<std::string> expected = {
      "bool",   "i8",   "i16",  "i32",    "i64",       "i128",      "u8",   "u16",     "u32",
      "u64",    "u128", "f32",  "f64",    "char",      "usize",     "isize", "String", "Complex32",
      "Complex64", "$ref", "$res", "$dep", "$factor", "$worker", "$barrier", "None", "Init"};
  EXPECT_EQ(keys, expected);
  // Equal addresses show that calls share one table instead of building a new one.
  EXPECT_EQ(&PARSERS(), &PARSERS());
  // Lookup is case-sensitive: "i32" and "String" exist, "I32" and "string" do not.
  EXPECT_EQ(PARSERS().count("I32"), 0u);
  EXPECT_EQ(PARSERS().count("string"), 0u);
}

TEST(Parsers, AcceptedValues) {
  // Floats out of range are accepted, becoming infinity or a signed zero. The value decides, not
  // the written exponent: "100000e305" is 1e310 and overflows, while "0.00001e-320" is 1e-325 and
  // rounds to zero. In "-1-2i" the leading minus belongs to the real part and the later one starts
  // the imaginary part. In JSON, unknown keys are skipped, and the "re" nested inside "x" does not
  // count as a second one.
  const Case cases[] = {
      {"bool", "true", "Bool(true)"},
      {"bool", "false", "Bool(false)"},
      // integers: optional sign, digits, leading zeros fine, exact range ends
      {"i8", "127", "I8(127)"},
      {"i8", "-128", "I8(-128)"},
      {"i8", "+5", "I8(5)"},
      {"i8", "-0", "I8(0)"},
      {"i16", "-32768", "I16(-32768)"},
      {"i32", "007", "I32(7)"},
      {"i32", "2147483647", "I32(2147483647)"},
      {"i64", "-9223372036854775808", "I64(-9223372036854775808)"},
      {"i128", "-170141183460469231731687303715884105728", "I128(-170141183460469231731687303715884105728)"},
      {"i128", "+170141183460469231731687303715884105727", "I128(170141183460469231731687303715884105727)"},
      {"u8", "255", "U8(255)"},
      {"u8", "+0", "U8(0)"},
      {"u16", "65535", "U16(65535)"},
      {"u32", "4294967295", "U32(4294967295)"},
      {"u64", "18446744073709551615", "U64(18446744073709551615)"},
      {"u128", "340282366920938463463374607431768211455", "U128(340282366920938463463374607431768211455)"},
      {"u128", "0000000000000000000000000000000000000000001", "U128(1)"},
      {"usize", "18446744073709551615", "Usize(18446744073709551615)"},
      {"isize", "-9223372036854775808", "Isize(-9223372036854775808)"},
      {"$ref", "3", "Ref(3)"},
      {"$res", "+4", "Res(4)"},
      {"$dep", "18446744073709551615", "Dep(18446744073709551615)"},
      // floats
      {"f32", "1.5", "F32(1.5)"},
      {"f32", "5.", "F32(5.0)"},
      {"f32", ".5", "F32(0.5)"},
      {"f32", "+.5e1", "F32(5.0)"},
      {"f32", "-2.5E+2", "F32(-250.0)"},
      {"f32", "1e39", "F32(inf)"},
      {"f32", "-1e-50", "F32(-0.0)"},
      {"f64", "0.1", "F64(0.1)"},
      {"f64", "1e-3", "F64(0.001)"},
      {"f64", "INF", "F64(inf)"},
      {"f64", "-Infinity", "F64(-inf)"},
      {"f64", "nAn", "F64(NaN)"},
      {"f64", "+1e400", "F64(inf)"},
      {"f64", "1e99999999999999999999", "F64(inf)"},
      {"f64", "-1e-400", "F64(-0.0)"},
      {"f64", "100000e305", "F64(inf)"},
      {"f64", "0.00001e-320", "F64(0.0)"},
      {"f64", "0e99999", "F64(0.0)"},
      // char: first scalar value of the text
      {"char", "abc", "Char('a')"},
      {"char", "é!", "Char('é')"},
      {"char", " ", "Char(' ')"},
      // texts taken verbatim
      {"String", " a, b ", "String(\" a, b \")"},
      {"String", "", "String(\"\")"},
      {"$barrier", " x ", "Barrier(\" x \")"},
      // value ignored
      {"$factor", "whatever", "Ref(0)"},
      {"$worker", "", "Ref(1)"},
      {"None", "", "None"},
      {"Init", "junk", "Init"},
      // complex
      {"Complex32", "3.5+2.5i", "Complex32(C32(Complex { re: 3.5, im: 2.5 }))"},
      {"Complex32", "1-2i", "Complex32(C32(Complex { re: 1.0, im: -2.0 }))"},
      {"Complex32", "-1-2i", "Complex32(C32(Complex { re: -1.0, im: -2.0 }))"},
      {"Complex32", " 3.5 , -2.5 ", "Complex32(C32(Complex { re: 3.5, im: -2.5 }))"},
      {"Complex32", "1e-3+2E1i", "Complex32(C32(Complex { re: 0.001, im: 20.0 }))"},
      {"Complex32", "inf,-nan", "Complex32(C32(Complex { re: inf, im: NaN }))"},
      {"Complex32", "{\"re\": 1, \"im\": -2.5, \"x\": [1, {\"re\": \"s\"}], \"y\": null}",
       "Complex32(C32(Complex { re: 1.0, im: -2.5 }))"},
      {"Complex64", "  {\"im\":2e0,\"re\":0.1}  ", "Complex64(C64(Complex { re: 0.1, im: 2.0 }))"},
      {"Complex64", "1.5,2", "Complex64(C64(Complex { re: 1.5, im: 2.0 }))"},
      {"Complex64", "\t1 +2i\n", "Complex64(C64(Complex { re: 1.0, im: 2.0 }))"},
  };
  for (const auto& c : cases) {
    // The trace names the type and text of the row, which the assertions below would otherwise not
    // show.
    SCOPED_TRACE(std::string(c.type) + " '" + c.value + "'");
    auto r = string_to_cmtype(c.type, c.value);
    // ASSERT is needed here, because the next line reads the value and a failed result has none.
    // It also ends the test at the first bad row.
    ASSERT_TRUE(r.ok()) << r.error().details;
    EXPECT_EQ(r->debug_text(), c.expected);
  }
}

TEST(Parsers, RejectedValues) {
  // Unsigned types refuse a minus sign even for "-0", though the value would fit. The complex rows
  // expect the last sign to divide the parts: "1+2e-5i" leaves "1+2e" as the real part, which is
  // no number. With commas the first one divides, so "1,2,3" fails on "2,3", and when both parts
  // are bad the real one is reported. JSON is stricter than plain text: 1e39 is an error there,
  // while the f32 parser turns it into infinity. A list cannot use the comma form of a complex
  // number, as "1,2" is split into "1" and "2" first.
  const Case cases[] = {
      {"bool", "True", "invalid bool: 'True'"},
      {"bool", " true", "invalid bool: ' true'"},
      {"bool", "1", "invalid bool: '1'"},
      // not trimmed, no separators, prefixes or fractions
      {"i32", " 1", "invalid i32: ' 1'"},
      {"i32", "1 ", "invalid i32: '1 '"},
      {"i32", "", "invalid i32: ''"},
      {"i32", "+", "invalid i32: '+'"},
      {"i32", "-", "invalid i32: '-'"},
      {"i32", "--1", "invalid i32: '--1'"},
      {"i32", "+-1", "invalid i32: '+-1'"},
      {"i32", "1_000", "invalid i32: '1_000'"},
      {"i32", "0x10", "invalid i32: '0x10'"},
      {"i32", "1.0", "invalid i32: '1.0'"},
      {"i32", "2147483648", "invalid i32: '2147483648'"},
      {"i8", "128", "invalid i8: '128'"},
      {"i8", "-129", "invalid i8: '-129'"},
      {"i16", "32768", "invalid i16: '32768'"},
      {"i64", "9223372036854775808", "invalid i64: '9223372036854775808'"},
      {"i128", "170141183460469231731687303715884105728", "invalid i128: '170141183460469231731687303715884105728'"},
      {"i128", "-170141183460469231731687303715884105729", "invalid i128: '-170141183460469231731687303715884105729'"},
      {"i128", "-", "invalid i128: '-'"},
      {"u8", "-0", "invalid u8: '-0'"},
      {"u8", "-1", "invalid u8: '-1'"},
      {"u8", "256", "invalid u8: '256'"},
      {"u16", "65536", "invalid u16: '65536'"},
      {"u32", "4294967296", "invalid u32: '4294967296'"},
      {"u64", "18446744073709551616", "invalid u64: '18446744073709551616'"},
      {"u128", "340282366920938463463374607431768211456", "invalid u128: '340282366920938463463374607431768211456'"},
      {"u128", "-0", "invalid u128: '-0'"},
      {"u128", "1a", "invalid u128: '1a'"},
      {"usize", "-1", "invalid usize: '-1'"},
      {"isize", "9223372036854775808", "invalid isize: '9223372036854775808'"},
      {"$ref", "-1", "invalid ref: '-1'"},
      {"$res", "x", "invalid res: 'x'"},
      {"$dep", "", "invalid dep: ''"},
      // float grammar
      {"f64", "", "invalid f64: ''"},
      {"f64", " 1.0", "invalid f64: ' 1.0'"},
      {"f64", "1.0 ", "invalid f64: '1.0 '"},
      {"f64", ".", "invalid f64: '.'"},
      {"f64", "-.", "invalid f64: '-.'"},
      {"f64", "e5", "invalid f64: 'e5'"},
      {"f64", "1e", "invalid f64: '1e'"},
      {"f64", "1e+", "invalid f64: '1e+'"},
      {"f64", "1.5.2", "invalid f64: '1.5.2'"},
      {"f64", "0x1p3", "invalid f64: '0x1p3'"},
      {"f64", "+-1", "invalid f64: '+-1'"},
      {"f64", "infinit", "invalid f64: 'infinit'"},
      {"f64", "nan(1)", "invalid f64: 'nan(1)'"},
      {"f64", "1,5", "invalid f64: '1,5'"},
      {"f32", "1_0", "invalid f32: '1_0'"},
      {"f32", "++1", "invalid f32: '++1'"},
      // char fails only on empty (or malformed) text
      {"char", "", "invalid char: ''"},
      {"char", "\xC3", "invalid char: '\xC3'"},
      // complex: format, part and JSON failures quote the untrimmed text
      {"Complex32", "5i", c32_err("5i", kFormat32)},
      {"Complex32", "-5i", c32_err("-5i", kFormat32)},
      {"Complex32", " abc ", c32_err(" abc ", kFormat32)},
      {"Complex32", "", c32_err("", kFormat32)},
      {"Complex32", "1+2e-5i", c32_err("1+2e-5i", "invalid Complex32 real part")},
      {"Complex32", "1e-3+2E+1i", c32_err("1e-3+2E+1i", "invalid Complex32 real part")},
      {"Complex32", "x,1", c32_err("x,1", "invalid Complex32 real part")},
      {"Complex32", "1,y", c32_err("1,y", "invalid Complex32 imaginary part")},
      {"Complex32", "1,2,3", c32_err("1,2,3", "invalid Complex32 imaginary part")},
      {"Complex32", "x,y", c32_err("x,y", "invalid Complex32 real part")},
      {"Complex32", "1 + 2i", c32_err("1 + 2i", "invalid Complex32 imaginary part")},
      {"Complex32", "{\"re\":1}", c32_err("{\"re\":1}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2,\"re\":3}", c32_err("{\"re\":1,\"im\":2,\"re\":3}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":\"1\",\"im\":2}", c32_err("{\"re\":\"1\",\"im\":2}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":[1],\"im\":2}", c32_err("{\"re\":[1],\"im\":2}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2} x", c32_err("{\"re\":1,\"im\":2} x", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2}{}", c32_err("{\"re\":1,\"im\":2}{}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1e39,\"im\":0}", c32_err("{\"re\":1e39,\"im\":0}", "invalid Complex32 JSON format")},
      {"Complex32", "{", c32_err("{", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":NaN,\"im\":0}", c32_err("{\"re\":NaN,\"im\":0}", "invalid Complex32 JSON format")},
      {"Complex32", std::string("{\"re\":1,\"im\":2}\0x", 17),
       c32_err(std::string("{\"re\":1,\"im\":2}\0x", 17), "invalid Complex32 JSON format")},
      {"Complex64", "1+i", c64_err("1+i", "invalid Complex64 imaginary part")},
      {"Complex64", "abc", c64_err("abc", kFormat64)},
      {"Complex64", "{}", c64_err("{}", "invalid Complex64 JSON format")},
      // type names
      {"foo", "1", "Unable to parse type 'foo' with value '1'"},
      {"I32", "1", "Unable to parse type 'I32' with value '1'"},
      {"vec<i32>", "1", "Unable to parse type 'vec<i32>' with value '1'"},
      {"", "", "Unable to parse type '' with value ''"},
      {"Vec", "1", "Invalid Vec format: Vec"},
      {"Vec<i32", "1", "Invalid Vec format: Vec<i32"},
      {"Vec<>", "1", "Unable to parse type ''"},
      {"Vector<i32>", "1", "Invalid Vec format: Vector<i32>"},
      {"Veci32>", "1", "Invalid Vec format: Veci32>"},
      {"Vec<Vec<i32>>", "1", "Unable to parse type 'Vec<i32>'"},
      {"Vec<int>", "1", "Unable to parse type 'int'"},
      // lists: every comma splits, pieces are trimmed, the first failure wins
      {"Vec<i32>", "", "invalid i32: ''"},
      {"Vec<i32>", "1,2,", "invalid i32: ''"},
      {"Vec<i32>", "1,,2", "invalid i32: ''"},
      {"Vec<i32>", "1,x,y", "invalid i32: 'x'"},
      {"Vec<u8>", "1, 300 ", "invalid u8: '300'"},
      {"Vec<Complex64>", "1,2", c64_err("1", kFormat64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.value + "'");
    auto r = string_to_cmtype(c.type, c.value);
    // Stops before r.error() is read from a result that succeeded, and prints the unexpected
    // value.
    ASSERT_FALSE(r.ok()) << r->debug_text();
    EXPECT_EQ(r.error().details, c.expected);
  }
}

TEST(Parsers, ListsTrimAndKeepOrder) {
  // Trimming covers U+00A0, U+3000 and U+2028 besides ASCII blanks. The literals in that row are
  // split because a hex escape swallows every hex digit after it, so "\xA01" would be one escape.
  // An empty text still gives one piece, and "," gives two, so no text produces an empty list.
  // String elements lose the outer spaces that a plain String keeps.
  const Case cases[] = {
      {"Vec<i32>", "1, 2 ,\t3", "VecCmt([I32(1), I32(2), I32(3)])"},
      {"Vec<i32>", "\xC2\xA0" "1,\xE3\x80\x80" "2\xE2\x80\xA8", "VecCmt([I32(1), I32(2)])"},  // Unicode spaces
      {"Vec<String>", " a , b", "VecCmt([String(\"a\"), String(\"b\")])"},
      {"Vec<String>", "", "VecCmt([String(\"\")])"},
      {"Vec<String>", ",", "VecCmt([String(\"\"), String(\"\")])"},
      {"Vec<bool>", "true", "VecCmt([Bool(true)])"},
      {"Vec<None>", "", "VecCmt([None])"},
      {"Vec<$factor>", "a,b", "VecCmt([Ref(0), Ref(0)])"},
      {"Vec<Complex32>", " 1+2i ", "VecCmt([Complex32(C32(Complex { re: 1.0, im: 2.0 }))])"},
      {"Vec<f64>", "1e400, -0", "VecCmt([F64(inf), F64(-0.0)])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.value + "'");
    auto r = string_to_cmtype(c.type, c.value);
    ASSERT_TRUE(r.ok()) << r.error().details;
    EXPECT_EQ(r->debug_text(), c.expected);
  }
}

TEST(Parsers, FloatsRoundToNearest) {
  // 2.2250738585072011e-308 lies just below the smallest normal double and must stay subnormal,
  // and 4.9406564584124654e-324 is the smallest subnormal. 9007199254740993 is 2^53 + 1, midway
  // between two doubles; the even neighbour is 2^53.
  struct F64Case {
    const char* text;
    double expected;
  } f64_cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"9007199254740993", 9007199254740992.0},  // tie goes to even
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : f64_cases) {
    auto r = string_to_cmtype("f64", c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    // Compared without tolerance, since an error of one unit in the last place is what this looks
    // for.
    EXPECT_EQ(r->as_f64(), c.expected) << c.text;
  }
  // 16777217 is 2^24 + 1, a tie between two floats that goes to 2^24. 1e-45 must give the smallest
  // subnormal and not zero, and 3.4028235e38 the largest finite float and not infinity.
  struct F32Case {
    const char* text;
    float expected;
  } f32_cases[] = {
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"1e-45", 1e-45f},
      {"3.4028235e38", 3.4028235e38f},
      {"1.00000005960464477539", 1.0f},  // halfway: direct rounding, not via double
  };
  for (const auto& c : f32_cases) {
    auto r = string_to_cmtype("f32", c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->as_f32(), c.expected) << c.text;
  }
  // Numbers inside JSON have to reach the same floats as the plain f32 path, down to the smallest
  // subnormal.
  auto c = string_to_cmtype("Complex32", "{\"re\":0.1,\"im\":1e-45}");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->as_c32().re, 0.1f);
  EXPECT_EQ(c->as_c32().im, 1e-45f);
  auto nan = string_to_cmtype("f64", "-NaN");
  ASSERT_TRUE(nan.ok());
  // NaN is unequal to itself, so it needs isnan. The sign in front of it is accepted.
  EXPECT_TRUE(std::isnan(nan->as_f64()));
}

TEST(Parsers, CharTakesFirstScalarValue) {
  // The four bytes F0 9F 98 80 form one character, U+1F600; the 'x' after it is ignored. Reading
  // only the first byte would give a wrong value here.
  auto r = string_to_cmtype("char", "\xF0\x9F\x98\x80x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_char(), U'\U0001F600');
  // Overlong encodings and surrogates are not characters.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"}) {
    // The other two inputs are F4 90 80 80, which would be U+110000 and so above the Unicode
    // limit, and 80, a continuation byte with no lead byte. All four must give an error and not a
    // replacement character.
    auto e = string_to_cmtype("char", bad);
    EXPECT_FALSE(e.ok()) << bad;
  }
}
