// The "examples" registry module (see example_functions.hpp).
#include "example_functions.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "common/cpu_relax.hpp"
#include "common/log.hpp"
#include "graph/func_reg.hpp"
#include "network/log_limiter.hpp"

namespace varek_examples {
namespace {

// Node functions receive tagged CmTypes values, turn numeric ones into a Number, compute in i128
// or double, and convert the result back to a tagged value. The checked functions scale, sum,
// checksum and busy_ns report bad input as an error text in an Outcome. Their _fn wrappers pass
// that Outcome through value_or_none, which logs the error and yields None. kEntries pairs
// registry names with the wrappers, and the module object at the end exposes that table. The only
// mutable state shared between calls is one log limiter per checked function.
static constexpr std::string_view kLogTarget = "varek_examples";

using varek_types::Err;
using varek_types::i128;
using varek_types::Tag;
using varek_types::u128;

// All 128 bits set, shifted right by one, gives 2^127 - 1. The minimum is built as -max - 1
// because +2^127 has no i128 representation to negate.
constexpr i128 kI128Max = static_cast<i128>(~u128{0} >> 1);
constexpr i128 kI128Min = -kI128Max - 1;

// Scalars show their value, everything else its variant name only (a list
// or buffer may be large).
std::string describe(const CmTypes& v) {
  return varek_types::is_inline_scalar(v.tag()) ? v.debug_text() : std::string(varek_types::variant_name(v.tag()));
}

std::string wrong_arg(size_t k, const CmTypes& v, std::string_view expected) {
  return fmt::format("argument {} is {}, expected {}", k, describe(v), expected);
}

// A numeric argument: integers exactly (every integer variant fits i128 but
// the top half of U128), floats as double.
struct Number {
  bool is_float = false;
  i128 i = 0;
  double f = 0;
  // Integers of magnitude above 2^53 may be rounded here, so results mixed with a float are
  // approximate.
  double as_double() const { return is_float ? f : static_cast<double>(i); }
};

// Empty both for non-numeric variants and for a U128 that is too large; number_arg looks at the
// tag again to tell the two apart.
std::optional<Number> to_number(const CmTypes& v) {
  switch (v.tag()) {
    case Tag::I8: return Number{false, v.as_i8(), 0};
    case Tag::I16: return Number{false, v.as_i16(), 0};
    case Tag::I32: return Number{false, v.as_i32(), 0};
    case Tag::I64: return Number{false, v.as_i64(), 0};
    case Tag::Isize: return Number{false, v.as_isize(), 0};
    case Tag::U8: return Number{false, v.as_u8(), 0};
    case Tag::U16: return Number{false, v.as_u16(), 0};
    case Tag::U32: return Number{false, v.as_u32(), 0};
    case Tag::U64: return Number{false, v.as_u64(), 0};
    case Tag::Usize: return Number{false, v.as_usize(), 0};
    case Tag::I128: return Number{false, v.as_i128(), 0};
    case Tag::U128:
      // Compared as u128 before the cast, since 2^127 would otherwise turn into a negative i128.
      if (v.as_u128() > static_cast<u128>(kI128Max)) return std::nullopt;
      return Number{false, static_cast<i128>(v.as_u128()), 0};
    case Tag::F32: return Number{true, 0, v.as_f32()};
    case Tag::F64: return Number{true, 0, v.as_f64()};
    default: return std::nullopt;
  }
}

// Indexes args without a bounds check: callers must have established k < args.size().
varek_types::Result<Number, std::string> number_arg(std::span<const CmTypes> args, size_t k) {
  if (auto n = to_number(args[k])) return *n;
  if (args[k].is(Tag::U128)) return Err{fmt::format("argument {} is a U128 beyond the signed 128-bit range", k)};
  return Err{wrong_arg(k, args[k], "a number")};
}

// The range of integer variant `t`.
std::pair<i128, i128> int_range(Tag t) {
  switch (t) {
    case Tag::I8: return {INT8_MIN, INT8_MAX};
    case Tag::I16: return {INT16_MIN, INT16_MAX};
    case Tag::I32: return {INT32_MIN, INT32_MAX};
    case Tag::I64: case Tag::Isize: return {INT64_MIN, INT64_MAX};
    case Tag::U8: return {0, UINT8_MAX};
    case Tag::U16: return {0, UINT16_MAX};
    case Tag::U32: return {0, UINT32_MAX};
    case Tag::U64: case Tag::Usize: return {0, UINT64_MAX};
    // The upper bound is that of i128, the type the product is held in.
    case Tag::U128: return {0, kI128Max};
    default: return {kI128Min, kI128Max};  // I128
  }
}

// The casts drop high bits silently, so v must already lie within int_range(t); scale checks this
// first.
CmTypes make_int(Tag t, i128 v) {
  switch (t) {
    case Tag::I8: return CmTypes::I8(static_cast<int8_t>(v));
    case Tag::I16: return CmTypes::I16(static_cast<int16_t>(v));
    case Tag::I32: return CmTypes::I32(static_cast<int32_t>(v));
    case Tag::I64: return CmTypes::I64(static_cast<int64_t>(v));
    case Tag::Isize: return CmTypes::Isize(static_cast<int64_t>(v));
    case Tag::U8: return CmTypes::U8(static_cast<uint8_t>(v));
    case Tag::U16: return CmTypes::U16(static_cast<uint16_t>(v));
    case Tag::U32: return CmTypes::U32(static_cast<uint32_t>(v));
    case Tag::U64: return CmTypes::U64(static_cast<uint64_t>(v));
    case Tag::Usize: return CmTypes::Usize(static_cast<uint64_t>(v));
    case Tag::U128: return CmTypes::U128(static_cast<u128>(v));
    default: return CmTypes::I128(v);
  }
}

// Entry n is the effect of shifting byte n out of the CRC, low bit first. For n = 128, seven plain
// shifts leave 1, and the eighth step sees the set bit and yields 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  // The low byte of the state combined with the input byte selects the table entry, which replaces
  // eight single-bit steps. With no bytes the loop is skipped and the two inversions cancel to 0.
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void spin_for_ns(uint64_t ns) {
  if (ns == 0) return;
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so time during which the thread is descheduled counts towards the
  // wait.
  const Clock::time_point end = Clock::now() + std::chrono::nanoseconds(ns);
  while (Clock::now() < end) varek_core::cpu_relax();
}

Outcome scale(std::span<const CmTypes> args) {
  if (args.size() != 2) return Err{fmt::format("expected 2 arguments (number, factor), got {}", args.size())};
  auto x = number_arg(args, 0);
  if (!x) return Err{std::move(x).error()};
  auto factor = number_arg(args, 1);
  if (!factor) return Err{std::move(factor).error()};
  if (x->is_float || factor->is_float) return CmTypes::F64(x->as_double() * factor->as_double());
  i128 product = 0;
  // Only the first argument's variant sets the range: I8 100 times I64 2 is 200, above 127, and
  // therefore an error.
  const auto [lo, hi] = int_range(args[0].tag());
  // The overflow test must come first: after an overflow, product holds a wrapped value that could
  // fall inside [lo, hi] by chance.
  if (__builtin_mul_overflow(x->i, factor->i, &product) || product < lo || product > hi)
    return Err{fmt::format("{} × {} does not fit {}", describe(args[0]), describe(args[1]),
                           varek_types::variant_name(args[0].tag()))};
  return make_int(args[0].tag(), product);
}

Outcome sum(std::span<const CmTypes> args) {
  i128 total = 0;
  double total_f = 0;
  bool any_float = false;
  bool overflow = false;
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k].is_none()) continue;
    auto n = number_arg(args, k);
    if (!n) return Err{std::move(n).error()};
    // The double total is kept for integers too, because a float may still follow. I32 2, F64 0.5,
    // I64 3 gives 5.5.
    total_f += n->as_double();
    any_float |= n->is_float;
    // The flag is sticky: total wraps on overflow, and later additions must not make it look valid
    // again.
    if (!n->is_float) overflow |= __builtin_add_overflow(total, n->i, &total);
  }
  // Tested before overflow, as the integer total does not matter once a float was seen.
  if (any_float) return CmTypes::F64(total_f);
  // Only the final total must fit I64; INT64_MAX, 1, -1 passes through a larger i128 value and
  // succeeds.
  if (overflow || total < INT64_MIN || total > INT64_MAX) return Err{std::string("the sum does not fit I64")};
  return CmTypes::I64(static_cast<int64_t>(total));
}

Outcome checksum(std::span<const CmTypes> args) {
  if (args.size() != 1) return Err{fmt::format("expected 1 argument (Bytes), got {}", args.size())};
  if (!args[0].is(Tag::Bytes)) return Err{wrong_arg(0, args[0], "Bytes")};
  return CmTypes::U32(crc32(args[0].as_bytes()));
}

Outcome busy_ns(std::span<const CmTypes> args) {
  if (args.empty()) return Err{std::string("expected at least 1 argument (nanoseconds), got 0")};
  // Uses to_number directly so that each unsuitable value, float or negative included, gets the
  // same "non-negative integer" message.
  const std::optional<Number> n = to_number(args[0]);
  if (!n || n->is_float || n->i < 0) return Err{wrong_arg(0, args[0], "a non-negative integer")};
  if (n->i > static_cast<i128>(kMaxBusyNs))
    return Err{fmt::format("argument 0 is {}, more than {} ns", describe(args[0]), kMaxBusyNs)};
  // The checks above confine the value to 0..kMaxBusyNs, so the cast loses nothing.
  const auto ns = static_cast<uint64_t>(n->i);
  spin_for_ns(ns);
  return CmTypes::U64(ns);
}

namespace {

// Registered forms. A function has no error channel: it logs why it failed
// and returns None. A graph with a wrong argument fails on every frame, so
// the lines are rate-limited (a few, then one per second with a count).
CmTypes value_or_none(Outcome&& r, std::string_view function, varek_core::LogLimiter& limiter) {
  if (r.ok()) return std::move(r).value();
  // The limiter is consulted only on failure; an empty result drops this line, otherwise the value
  // is logged as the suppressed count.
  if (auto suppressed = limiter.note()) {
    VLOG_ERROR("node function failed", kv("function", function), kv("error", r.error()),
               kv("suppressed", *suppressed));
  }
  return CmTypes::None();
}

// Separate limiters keep a flood of errors from one function from silencing another's.
varek_core::LogLimiter g_scale_errors, g_sum_errors, g_checksum_errors, g_busy_errors;

CmTypes scale_fn(std::span<const CmTypes> a) { return value_or_none(scale(a), "scale", g_scale_errors); }
CmTypes sum_fn(std::span<const CmTypes> a) { return value_or_none(sum(a), "sum", g_sum_errors); }
CmTypes checksum_fn(std::span<const CmTypes> a) { return value_or_none(checksum(a), "checksum", g_checksum_errors); }
CmTypes busy_ns_fn(std::span<const CmTypes> a) { return value_or_none(busy_ns(a), "busy_ns", g_busy_errors); }

// A sink for trying graphs out: one INFO line per call with the debug text of
// every argument.
CmTypes log_value_fn(std::span<const CmTypes> args) {
  // Checked first so the arguments are not rendered to text when the line would be discarded.
  if (varek_core::logging::enabled(varek_core::logging::Level::Info, kLogTarget)) {
    std::string text;
    for (size_t k = 0; k < args.size(); ++k) text += (k ? ", " : "") + args[k].debug_text();
    VLOG_INFO("log_value", kv("args", text));
  }
  return CmTypes::None();
}

constexpr varek_core::FunctionEntry kEntries[] = {
    {"scale", &scale_fn},     {"sum", &sum_fn},           {"checksum", &checksum_fn},
    {"busy_ns", &busy_ns_fn}, {"log_value", &log_value_fn},
};

}  // namespace
}  // namespace varek_examples

namespace varek_core {
// A const object at namespace scope has internal linkage by default; extern makes this one visible
// to other translation units.
extern const FunctionModule varek_module_examples{"examples", varek_examples::kEntries};
}  // namespace varek_core
