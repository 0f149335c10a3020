/*
 * Exercises the CmTypes value type: its size and tag order, equality, debug text, string and byte
 * access, and the moment a shared payload dies. Equality and debug text are checked by walking
 * tables of cases, so a new variant needs a row in those tables. The lifetime tests box a Tracked
 * object, then copy, move, convert and overwrite its holders, reading a death counter between the
 * steps. That counter is a plain int on the test's stack, so it must be declared before the values
 * that point to it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "varek_types/cm_types.hpp"

using namespace varek_types;

namespace {

// Counts destructions so tests can see exactly when a boxed payload dies.
struct Tracked {
  // The pointer is borrowed. The int has to outlive the last handle to the box, because the
  // destructor writes through it.
  explicit Tracked(int* deaths) : deaths(deaths) {}
  ~Tracked() { ++*deaths; }
  int* deaths;
};

// An empty subclass is enough here, as the tests look only at the equality and the text of a
// SlicedType and never at sliced data.
struct Sliced : SlicedAccess {};

// Each call boxes a new Tracked, so two calls give two independent payloads that may still share
// one counter.
CmTypes custom(int* deaths) { return CmTypes::CustomType(AnyBox::make<Tracked>(deaths)); }

// Boxes the ints 0 to n-1. With n = 0 the list is empty but the value is still a VecAny, printed
// as "VecAny[0]".
CmTypes vec_any(size_t n) {
  std::vector<AnyBox> objs;
  for (size_t i = 0; i < n; ++i) objs.push_back(AnyBox::make<int>(static_cast<int>(i)));
  return CmTypes::VecAny(std::move(objs));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(CmTypesLayout, SixteenBytesAndScalarTagsFirst) {
  EXPECT_EQ(sizeof(CmTypes), 16u);
  // Tags 0 to 13 must be the inline scalars and no later tag may be one. Inserting or reordering a
  // variant across that boundary fails here, and the streamed number tells which tag moved.
  for (int t = 0; t < kVariantCount; ++t) EXPECT_EQ(is_inline_scalar(static_cast<Tag>(t)), t <= 13) << t;
  EXPECT_EQ(static_cast<int>(Tag::AnyHeld), 30);
  // A default-constructed value holds nothing. The lifetime tests lean on this when they assign
  // CmTypes() to drop a handle.
  EXPECT_EQ(CmTypes().tag(), Tag::None);
}

TEST(CmTypesEquality, Table) {
  int deaths = 0;
  CmTypes nan = CmTypes::F64(kNaN);
  CmTypes bytes = CmTypes::Bytes({1, 2, 3});
  // `equal` is the expected result of a == b. The NaN rows show that floats compare by value and
  // not by bit pattern: a NaN differs from its own copy, while +0 and -0 match although their bits
  // differ. The tag counts too, so I32(1) and I64(1) are unequal.
  struct Case {
    const char* name;
    CmTypes a, b;
    bool equal;
  } cases[] = {
      {"same scalar", CmTypes::I32(7), CmTypes::I32(7), true},
      {"different payload", CmTypes::I32(7), CmTypes::I32(8), false},
      {"different variant same number", CmTypes::I32(1), CmTypes::I64(1), false},
      {"usize vs u64", CmTypes::Usize(1), CmTypes::U64(1), false},
      {"f64 NaN vs its copy", nan, nan, false},
      {"f32 NaN", CmTypes::F32(std::nanf("")), CmTypes::F32(std::nanf("")), false},
      {"f64 +0 vs -0", CmTypes::F64(0.0), CmTypes::F64(-0.0), true},
      {"f32 +0 vs -0", CmTypes::F32(0.0f), CmTypes::F32(-0.0f), true},
      {"char", CmTypes::Char(U'é'), CmTypes::Char(U'é'), true},
      {"bool", CmTypes::Bool(true), CmTypes::Bool(false), false},
      {"i128", CmTypes::I128(-(i128(1) << 100)), CmTypes::I128(-(i128(1) << 100)), true},
      {"u128 differ in high half", CmTypes::U128(u128(1) << 64), CmTypes::U128(1), false},
      {"string by content", CmTypes::String("ab"), CmTypes::String("ab"), true},
      {"string vs barrier", CmTypes::String("ab"), CmTypes::Barrier("ab"), false},
      {"barrier", CmTypes::Barrier("x"), CmTypes::Barrier("y"), false},
      {"complex32", CmTypes::Complex32({1, 2}), CmTypes::Complex32({1, 2}), true},
      {"complex64 im differs", CmTypes::Complex64({1, 2}), CmTypes::Complex64({1, 3}), false},
      {"complex64 -0 im", CmTypes::Complex64({1, 0.0}), CmTypes::Complex64({1, -0.0}), true},
      {"complex64 NaN", CmTypes::Complex64({kNaN, 0}), CmTypes::Complex64({kNaN, 0}), false},
      {"vec elementwise", CmTypes::VecCmt({CmTypes::I32(1), CmTypes::String("a")}),
       CmTypes::VecCmt({CmTypes::I32(1), CmTypes::String("a")}), true},
      {"vec element types differ", CmTypes::VecCmt({CmTypes::I32(1)}), CmTypes::VecCmt({CmTypes::I64(1)}), false},
      {"vec lengths differ", CmTypes::VecCmt({CmTypes::I32(1)}), CmTypes::VecCmt({CmTypes::I32(1), CmTypes::I32(1)}),
       false},
      {"vec order matters", CmTypes::VecCmt({CmTypes::I32(1), CmTypes::I32(2)}),
       CmTypes::VecCmt({CmTypes::I32(2), CmTypes::I32(1)}), false},
      {"empty vecs", CmTypes::VecCmt({}), CmTypes::VecCmt({}), true},
      {"vec holding NaN", CmTypes::VecCmt({nan}), CmTypes::VecCmt({nan}), false},
      {"ref vs res same word", CmTypes::Ref(3), CmTypes::Res(3), false},
      {"dep", CmTypes::Dep(3), CmTypes::Dep(3), true},
      {"none", CmTypes::None(), CmTypes::None(), true},
      {"init", CmTypes::Init(), CmTypes::Init(), true},
      {"none vs init", CmTypes::None(), CmTypes::Init(), false},
      {"bytes same buffer", bytes, bytes, true},
      {"bytes other buffer same content", bytes, CmTypes::Bytes({1, 2, 3}), true},
      {"bytes content differs", bytes, CmTypes::Bytes({1, 2, 4}), false},
      {"bytes prefix", bytes, CmTypes::Bytes({1, 2}), false},
      {"empty bytes", CmTypes::Bytes({}), CmTypes::Bytes({}), true},
      // Rebuilt inline words with stray high bits still compare by payload.
      {"i8 from raw", CmTypes::I8(-1), CmTypes::from_raw(Tag::I8, 0xFF), true},
      {"u16 from raw", CmTypes::U16(5), CmTypes::from_raw(Tag::U16, 0x10005), true},
  };
  // Both orders are tried, so an operator that looks only at its left operand's tag or length
  // cannot pass by luck.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (swapped)";
  }
  (void)deaths;
}

TEST(CmTypesEquality, OpaqueVariantsNeverEqualEvenToThemselves) {
  int deaths = 0;
  CmTypes c = custom(&deaths);
  // The first two entries share one boxed object, yet neither equals even itself. The empty VecAny
  // is listed because an empty VecCmt, by contrast, does equal another empty one.
  CmTypes opaque[] = {c, c.to_any_held(), CmTypes::SlicedType(std::make_shared<Sliced>()), vec_any(0)};
  for (const auto& v : opaque) {
    EXPECT_FALSE(v == v) << v.debug_text();
    // The copy shares the payload, so this also rules out equality by pointer.
    CmTypes copy = v;
    EXPECT_FALSE(v == copy) << v.debug_text();
  }
}

TEST(CmTypesDebug, EveryVariant) {
  int deaths = 0;
  // Whole floats keep a ".0", and exponent form starts at 1e16 and is used for 1.5e-5, while 1e15
  // and 1e-4 stay positional. Char escapes the single quote but not the double one, and String
  // does the reverse. The lowest I128 is built as -(2^126) * 2 because 2^127 does not fit a signed
  // 128-bit integer.
  struct Case {
    CmTypes v;
    const char* text;
  } cases[] = {
      {CmTypes::Bool(true), "Bool(true)"},
      {CmTypes::I8(-128), "I8(-128)"},
      {CmTypes::I16(-300), "I16(-300)"},
      {CmTypes::I32(42), "I32(42)"},
      {CmTypes::I64(std::numeric_limits<int64_t>::min()), "I64(-9223372036854775808)"},
      {CmTypes::U8(255), "U8(255)"},
      {CmTypes::U16(65535), "U16(65535)"},
      {CmTypes::U32(4294967295u), "U32(4294967295)"},
      {CmTypes::U64(~uint64_t{0}), "U64(18446744073709551615)"},
      {CmTypes::F32(1.5f), "F32(1.5)"},
      {CmTypes::F32(0.1f), "F32(0.1)"},
      {CmTypes::F32(16777216.0f), "F32(16777216.0)"},
      {CmTypes::F64(1.0), "F64(1.0)"},
      {CmTypes::F64(-0.0), "F64(-0.0)"},
      {CmTypes::F64(0.1 + 0.2), "F64(0.30000000000000004)"},
      {CmTypes::F64(1e-4), "F64(0.0001)"},
      {CmTypes::F64(1.5e-5), "F64(1.5e-5)"},
      {CmTypes::F64(1e15), "F64(1000000000000000.0)"},
      {CmTypes::F64(1e16), "F64(1e16)"},
      {CmTypes::F64(-2.5e300), "F64(-2.5e300)"},
      {CmTypes::F64(kNaN), "F64(NaN)"},
      {CmTypes::F64(kInf), "F64(inf)"},
      {CmTypes::F64(-kInf), "F64(-inf)"},
      {CmTypes::Char(U'a'), "Char('a')"},
      {CmTypes::Char(U'\''), "Char('\\'')"},
      {CmTypes::Char(U'"'), "Char('\"')"},
      {CmTypes::Char(U'\n'), "Char('\\n')"},
      {CmTypes::Char(U'é'), "Char('é')"},
      {CmTypes::Char(0x1F600), "Char('\xF0\x9F\x98\x80')"},
      {CmTypes::Usize(7), "Usize(7)"},
      {CmTypes::Isize(-7), "Isize(-7)"},
      {CmTypes::I128(-(i128(1) << 126) * 2), "I128(-170141183460469231731687303715884105728)"},
      {CmTypes::U128(~u128(0)), "U128(340282366920938463463374607431768211455)"},
      {CmTypes::String("a\"b\\c\n'"), "String(\"a\\\"b\\\\c\\n'\")"},
      {CmTypes::String("héllo"), "String(\"héllo\")"},
      {CmTypes::Complex32({1, 2}), "Complex32(C32(Complex { re: 1.0, im: 2.0 }))"},
      {CmTypes::Complex64({-0.5, 1e20}), "Complex64(C64(Complex { re: -0.5, im: 1e20 }))"},
      {CmTypes::VecCmt({CmTypes::I32(1), CmTypes::String("a"), CmTypes::VecCmt({})}),
       "VecCmt([I32(1), String(\"a\"), VecCmt([])])"},
      {CmTypes::Ref(0), "Ref(0)"},
      {CmTypes::Res(5), "Res(5)"},
      {CmTypes::Dep(9), "Dep(9)"},
      {CmTypes::Barrier("b1"), "Barrier(\"b1\")"},
      {CmTypes::None(), "None"},
      {CmTypes::Init(), "Init"},
      {custom(&deaths), "CustomType"},
      {CmTypes::SlicedType(std::make_shared<Sliced>()), "SlicedType"},
      {vec_any(2), "VecAny[2]"},
      {vec_any(0), "VecAny[0]"},
      {CmTypes::Bytes({1, 2, 3}), "Bytes(len=3)"},
      {custom(&deaths).to_any_held(), "AnyHeld"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug_text(), c.text);
}

TEST(CmTypesDebug, FloatTextReadsBackExactly) {
  // The debug text is the shortest text that round-trips.
  for (double d : {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, 9.999999999999999e15}) {
    std::string t = CmTypes::F64(d).debug_text();
    // Cuts off the four characters "F64(" and the closing parenthesis: "F64(0.1)" has 8
    // characters, so substr(4, 3) leaves "0.1".
    std::string inner = t.substr(4, t.size() - 5);
    // Exact comparison is intended, since a text with one digit too few would read back as a
    // neighbouring double.
    EXPECT_EQ(std::strtod(inner.c_str(), nullptr), d) << t;
  }
  // The smallest subnormal needs just one digit, because no other double lies nearer to 5e-324.
  EXPECT_EQ(CmTypes::F64(5e-324).debug_text(), "F64(5e-324)");
}

TEST(CustomErrorText, DisplayAndDebug) {
  // The embedded quotes separate the two texts: to_string returns the details untouched,
  // debug_text quotes and escapes them.
  CustomError e = CustomError::new_("bad \"x\"");
  EXPECT_EQ(e.to_string(), "bad \"x\"");
  EXPECT_EQ(e.debug_text(), "CustomError { details: \"bad \\\"x\\\"\" }");
}

TEST(CmTypesAsString, OnlyStringVariant) {
  EXPECT_EQ(CmTypes::String("hi").as_string(), std::optional<std::string>("hi"));
  // An empty string still gives an engaged optional, so callers can tell "empty" from "not a
  // String". A Barrier carries text as well but yields nullopt.
  EXPECT_EQ(CmTypes::String("").as_string(), std::optional<std::string>(""));
  EXPECT_EQ(CmTypes::Barrier("hi").as_string(), std::nullopt);
  EXPECT_EQ(CmTypes::I32(1).as_string(), std::nullopt);
  EXPECT_EQ(CmTypes::None().as_string(), std::nullopt);
}

TEST(CmTypesDefaultPointer, ReturnsNoneWhateverTheArguments) {
  NodeFn f = default_pointer();
  CmTypes args[] = {CmTypes::I32(1), CmTypes::String("x")};
  EXPECT_TRUE(f(std::span<const CmTypes>(args)).is_none());
  // An empty span must work too, so the function may not read its first argument unchecked.
  EXPECT_TRUE(f({}).is_none());
}

TEST(CmTypesLifetime, CustomPayloadLivesUntilLastHolderDrops) {
  int deaths = 0;
  // Held through a unique_ptr so that the first holder can be destroyed at a chosen point while
  // the others live on.
  auto first = std::make_unique<CmTypes>(custom(&deaths));
  CmTypes copy = *first;
  CmTypes held = first->to_any_held();
  // The three holders are *first, copy and held. Converting to AnyHeld joins the existing count
  // and does not box the object again.
  EXPECT_EQ(first->use_count(), 3u);
  first.reset();
  EXPECT_EQ(deaths, 0);
  // AnyHeld reaches the same object without the lock.
  EXPECT_EQ(held.held_object(), copy.as_custom().object.get());
  // The cast is valid only because the box was made for a Tracked; finding the address of `deaths`
  // inside proves it is the original object.
  EXPECT_EQ(static_cast<Tracked*>(held.held_object())->deaths, &deaths);
  copy = CmTypes::I32(1);  // overwrite drops the handle
  EXPECT_EQ(deaths, 0);
  // This was the last of the three handles, so the payload dies during the assignment.
  held = CmTypes();
  EXPECT_EQ(deaths, 1);
}

TEST(CmTypesLifetime, VecCmtCopySurvivesOriginal) {
  int deaths = 0;
  CmTypes copy;
  {
    CmTypes v = CmTypes::VecCmt({CmTypes::I32(1), custom(&deaths)});
    copy = v;
    // A move hands the handle over without raising the count, leaving copy and moved as the two
    // holders, and the source reads as None.
    CmTypes moved = std::move(v);
    EXPECT_TRUE(v.is_none());
    EXPECT_EQ(moved.use_count(), 2u);
  }
  EXPECT_EQ(deaths, 0);
  ASSERT_EQ(copy.as_vec().size(), 2u);
  EXPECT_EQ(copy.as_vec()[0], CmTypes::I32(1));
  // copy is the sole holder by now. An assignment that released the old handle before taking the
  // new one would free the vector and count a death.
  const CmTypes& alias = copy;
  copy = alias;  // self-assignment keeps the payload
  EXPECT_EQ(deaths, 0);
  copy = CmTypes::None();
  EXPECT_EQ(deaths, 1);
}

TEST(CmTypesLifetime, VecAnyObjectsFreedWithLastHolder) {
  int deaths = 0;
  std::vector<AnyBox> objs;
  objs.push_back(AnyBox::make<Tracked>(&deaths));
  objs.push_back(AnyBox::make<Tracked>(&deaths));
  CmTypes a = CmTypes::VecAny(std::move(objs));
  {
    CmTypes b = a;
    a = CmTypes();
    EXPECT_EQ(deaths, 0);
    // get_as checks the stored type: it gives a pointer for the boxed type and null for another,
    // as the int lookup shows.
    ASSERT_NE(b.as_any_list().objects[1].get_as<Tracked>(), nullptr);
    EXPECT_EQ(b.as_any_list().objects[1].get_as<int>(), nullptr);
  }
  EXPECT_EQ(deaths, 2);
}

TEST(CmTypesBytes, TakeUniqueOnlyFromSoleHolder) {
  CmTypes a = CmTypes::Bytes({9, 8});
  CmTypes b = a;
  // With two holders the buffer cannot be moved out from under b, so the call returns nullopt and
  // changes neither value.
  EXPECT_FALSE(a.take_unique_bytes().has_value());
  EXPECT_EQ(b.as_bytes().size(), 2u);
  b = CmTypes();
  auto out = a.take_unique_bytes();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<uint8_t>{9, 8}));
  // A successful take moves the bytes out and leaves None behind.
  EXPECT_TRUE(a.is_none());
  EXPECT_FALSE(CmTypes::I32(1).take_unique_bytes().has_value());
}
