// The "examples" registry module: values, argument checks, and what the
// registered node functions do with an error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "example_functions.hpp"
#include "graph/func_reg.hpp"

namespace varek_types {
// Readable values in failure messages.
void PrintTo(const CmTypes& v, std::ostream* os) { *os << v.debug_text(); }
}  // namespace varek_types

namespace {

using varek_examples::Outcome;
using varek_types::CmTypes;
using varek_types::i128;
using varek_types::u128;

using Checked = Outcome (*)(std::span<const CmTypes>);

// Copies the characters without a terminating zero, so an empty text becomes a Bytes value of
// length 0.
CmTypes bytes(std::string_view text) { return CmTypes::Bytes(std::vector<uint8_t>(text.begin(), text.end())); }

// One successful call, made through a plain function pointer so that the checked form is tested
// without the registry.
struct Case {
  const char* name;
  Checked fn;
  std::vector<CmTypes> args;
  CmTypes expected;  // equal value and variant
};

// Calls the checked forms directly, where a failure comes back as an error text that can be
// printed. The registered forms, which turn it into None, have their own test below.
TEST(ExampleFunctions, ComputeTheirValues) {
  // 2^100 is far beyond 64 bits, so a function that narrowed its operands on the way would give a
  // wrong product or sum.
  const i128 big = i128{1} << 100;
  // The edge cases pin where the range is checked. UINT64_MAX + INT64_MIN is 2^64 - 1 - 2^63 =
  // INT64_MAX, so the sum is valid although its first term alone does not fit I64: only the total
  // has to fit. Likewise 127 × 2 = 254 still fits U8.
  const Case cases[] = {
      // Integers stay in the first argument's variant; a float makes F64.
      {"scale i32", &varek_examples::scale, {CmTypes::I32(7), CmTypes::I32(-3)}, CmTypes::I32(-21)},
      {"scale u8 to its top", &varek_examples::scale, {CmTypes::U8(127), CmTypes::U64(2)}, CmTypes::U8(254)},
      {"scale usize", &varek_examples::scale, {CmTypes::Usize(3), CmTypes::U64(1000)}, CmTypes::Usize(3000)},
      {"scale i128", &varek_examples::scale, {CmTypes::I128(big), CmTypes::I8(-2)}, CmTypes::I128(-2 * big)},
      {"scale by a float", &varek_examples::scale, {CmTypes::I64(-4), CmTypes::F64(0.5)}, CmTypes::F64(-2.0)},
      {"scale a float", &varek_examples::scale, {CmTypes::F32(1.5f), CmTypes::I8(2)}, CmTypes::F64(3.0)},
      // None is skipped; integers add exactly, whatever their variants.
      {"sum of nothing", &varek_examples::sum, {}, CmTypes::I64(0)},
      {"sum mixed integers", &varek_examples::sum,
       {CmTypes::I32(1), CmTypes::U64(2), CmTypes::None(), CmTypes::I8(-5), CmTypes::Usize(10)}, CmTypes::I64(8)},
      {"sum through i128", &varek_examples::sum, {CmTypes::I128(big), CmTypes::I128(-big), CmTypes::I32(5)},
       CmTypes::I64(5)},
      {"sum at the i64 edge", &varek_examples::sum, {CmTypes::U64(UINT64_MAX), CmTypes::I64(INT64_MIN)},
       CmTypes::I64(INT64_MAX)},
      {"sum with a float", &varek_examples::sum, {CmTypes::U8(1), CmTypes::F32(0.5f), CmTypes::None()},
       CmTypes::F64(1.5)},
      // The standard CRC-32 check values.
      {"crc32 check", &varek_examples::checksum, {bytes("123456789")}, CmTypes::U32(0xCBF43926u)},
      {"crc32 empty", &varek_examples::checksum, {bytes("")}, CmTypes::U32(0)},
      {"crc32 fox", &varek_examples::checksum, {bytes("The quick brown fox jumps over the lazy dog")},
       CmTypes::U32(0x414FA339u)},
      // busy_ns returns its nanoseconds; arguments after the first are ignored.
      {"busy 0", &varek_examples::busy_ns, {CmTypes::U64(0)}, CmTypes::U64(0)},
      {"busy any integer", &varek_examples::busy_ns, {CmTypes::I32(1500), CmTypes::String("x"), CmTypes::None()},
       CmTypes::U64(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = c.fn(c.args);
    // Has to stop the test here, because value() below is meaningful only for a successful
    // outcome.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.expected);
  }
}

// Covers a wrong count, a wrong variant and a result out of range. U8(200) × 2 is 400, above 255;
// 2^126 × 4 is 2^128, beyond even the 128-bit type; and U64(5) × -1 is negative, which U64 cannot
// hold.
TEST(ExampleFunctions, RefuseWrongArgumentsWithTheReason) {
  struct Bad {
    Checked fn;
    std::vector<CmTypes> args;
    // Only a part of the message, so a case may leave out text such as the long operands of the
    // I128 product.
    const char* error;
  };
  // The argument numbers in the messages count from 0, and Bool is refused as a number although
  // C++ would convert it.
  const Bad cases[] = {
      {&varek_examples::scale, {CmTypes::I32(1)}, "expected 2 arguments (number, factor), got 1"},
      {&varek_examples::scale, {CmTypes::I32(1), CmTypes::String("2")}, "argument 1 is String, expected a number"},
      {&varek_examples::scale, {CmTypes::None(), CmTypes::I32(2)}, "argument 0 is None, expected a number"},
      {&varek_examples::scale, {CmTypes::Bool(true), CmTypes::I32(2)}, "argument 0 is Bool(true), expected a number"},
      {&varek_examples::scale, {CmTypes::U8(200), CmTypes::I32(2)}, "U8(200) × I32(2) does not fit U8"},
      {&varek_examples::scale, {CmTypes::U64(5), CmTypes::I32(-1)}, "U64(5) × I32(-1) does not fit U64"},
      {&varek_examples::scale, {CmTypes::I128(i128{1} << 126), CmTypes::I32(4)}, "does not fit I128"},
      {&varek_examples::sum, {CmTypes::I32(1), CmTypes::String("2")}, "argument 1 is String, expected a number"},
      {&varek_examples::sum, {CmTypes::VecCmt({CmTypes::I32(1)})}, "argument 0 is VecCmt, expected a number"},
      {&varek_examples::sum, {CmTypes::I64(INT64_MAX), CmTypes::I32(1)}, "the sum does not fit I64"},
      {&varek_examples::sum, {CmTypes::U128(~u128{0})}, "argument 0 is a U128 beyond the signed 128-bit range"},
      {&varek_examples::checksum, {}, "expected 1 argument (Bytes), got 0"},
      {&varek_examples::checksum, {bytes("a"), bytes("b")}, "expected 1 argument (Bytes), got 2"},
      {&varek_examples::checksum, {CmTypes::String("abc")}, "argument 0 is String, expected Bytes"},
      {&varek_examples::busy_ns, {}, "expected at least 1 argument (nanoseconds), got 0"},
      {&varek_examples::busy_ns, {CmTypes::I32(-5)}, "argument 0 is I32(-5), expected a non-negative integer"},
      {&varek_examples::busy_ns, {CmTypes::F64(100.0)}, "argument 0 is F64(100.0), expected a non-negative integer"},
      {&varek_examples::busy_ns, {CmTypes::U64(varek_examples::kMaxBusyNs + 1)},
       "argument 0 is U64(10000000001), more than 10000000000 ns"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome r = c.fn(c.args);
    // Prints the value that was wrongly accepted, since there is no error text to show in that
    // case.
    ASSERT_FALSE(r.ok()) << r.value().debug_text();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// Looks each function up by name, as a graph would, and calls it with one good and one bad
// argument list.
TEST(ExampleFunctions, RegisteredFormsGiveTheValueOrNone) {
  // The bad arguments must fail inside the function itself, since None is then the only sign of
  // failure the caller gets.
  struct Reg {
    const char* name;
    std::vector<CmTypes> good, bad;
    CmTypes value;
  };
  const Reg cases[] = {
      {"scale", {CmTypes::U64(21), CmTypes::U64(2)}, {CmTypes::String("21"), CmTypes::U64(2)}, CmTypes::U64(42)},
      {"sum", {CmTypes::I32(2), CmTypes::I32(3)}, {CmTypes::Bool(false)}, CmTypes::I64(5)},
      {"checksum", {bytes("123456789")}, {CmTypes::U32(1)}, CmTypes::U32(0xCBF43926u)},
      {"busy_ns", {CmTypes::U16(10)}, {CmTypes::I64(-1)}, CmTypes::U64(10)},
  };
  for (const Reg& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup gives an optional, which is empty when no function has that name, for instance if
    // the module was not linked into the test.
    const auto fn = varek_core::func_reg::lookup(c.name);
    ASSERT_TRUE(fn.has_value());
    // The registered form returns a plain CmTypes instead of an Outcome, so the result is compared
    // directly.
    EXPECT_EQ((*fn)(c.good), c.value);
    // Twice past the log's burst: failing calls keep returning None.
    for (int k = 0; k < 12; ++k) EXPECT_TRUE((*fn)(c.bad).is_none());
  }
  // Kept out of the table because it gives None for a good argument too, so None cannot tell
  // success from failure here.
  const auto log_value = varek_core::func_reg::lookup("log_value");
  ASSERT_TRUE(log_value.has_value());
  EXPECT_TRUE((*log_value)(std::vector<CmTypes>{CmTypes::I64(1)}).is_none());
  // Linked beside the shipped module, not instead of it.
  EXPECT_TRUE(varek_core::func_reg::lookup("noop").has_value());
}

// Only a lower bound is checked: the scheduler may hold the thread up for any length of time, so
// an upper bound would fail at random on a busy machine.
TEST(ExampleFunctions, BusyNsSpinsAtLeastTheRequestedTime) {
  for (uint64_t ns : {uint64_t{50'000}, uint64_t{2'000'000}}) {
    // The span below refers to this variable without copying it, so it must be a named object that
    // outlives the call.
    const CmTypes arg = CmTypes::U64(ns);
    // The clock is read just before and just after the call, so the measured time encloses the
    // whole spin. steady_clock is used because it does not jump when the system time is set.
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome r = varek_examples::busy_ns(std::span<const CmTypes>(&arg, 1));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok());
    // count() is signed, so the request is cast to match; both values are far below the int64_t
    // limit.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), static_cast<int64_t>(ns));
  }
}

}  // namespace
