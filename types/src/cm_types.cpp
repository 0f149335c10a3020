/*
 * Implements float packing, reference counting, exclusive access to byte buffers, equality and
 * debug text for the tagged value. The tag decides whether the 64-bit word is the payload itself
 * or a pointer to a counted block, so the tag is tested before the block is touched. Copying adds
 * a holder, and the last release deletes the block through its virtual destructor. Equality and
 * debug text recurse into VecCmt elements.
 */
#include "varek_types/cm_types.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace varek_types {

// The float's bits go in the low half of the word with zeros above, and as_f32() narrows to 32
// bits before casting back. 1.0f is stored as 0x3F800000.
CmTypes CmTypes::F32(float v) { return inl(Tag::F32, std::bit_cast<uint32_t>(v)); }
CmTypes CmTypes::F64(double v) { return inl(Tag::F64, std::bit_cast<uint64_t>(v)); }
float CmTypes::as_f32() const { return std::bit_cast<float>(static_cast<uint32_t>(bits_)); }
double CmTypes::as_f64() const { return std::bit_cast<double>(bits_); }

CmTypes CmTypes::CustomType(AnyBox obj) {
  // CustomObject contains a mutex and can't be moved or copied into place, so the block is built
  // empty and the box is moved in afterwards. No lock is taken because no other holder exists yet.
  CmTypes v = shared<CustomObject>(Tag::CustomType);
  static_cast<detail::Shared<CustomObject>*>(v.block_)->value.object = std::move(obj);
  return v;
}

CmTypes CmTypes::VecAny(std::vector<AnyBox> objs) {
  CmTypes v = shared<AnyList>(Tag::VecAny);
  static_cast<detail::Shared<AnyList>*>(v.block_)->value.objects = std::move(objs);
  return v;
}

CmTypes CmTypes::to_any_held() const {
  CmTypes v(*this);
  // The copy above already counted this holder. Both tags are listed in is_shared(), so changing
  // the tag keeps the later release balanced, and both values point at the same CustomObject.
  if (v.tag_ == Tag::CustomType) v.tag_ = Tag::AnyHeld;
  return v;
}

void CmTypes::retain_shared() noexcept {
  // Relaxed order is enough here: the caller already holds a reference, so the block can't be
  // deleted meanwhile.
  uint64_t prev = block_->refs.fetch_add(1, std::memory_order_relaxed);
  // The limit lies far below wraparound, which leaves room for increments by other threads before
  // the abort takes effect.
  if (prev >= (uint64_t{1} << 62)) std::abort();  // reference count overflow
}

void CmTypes::release_shared() noexcept {
  // fetch_sub returns the old count, so 1 means this was the last holder. Release publishes this
  // holder's accesses, and acquire lets the deleting thread see those of the others first.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  block_ = nullptr;
}

std::optional<std::string> CmTypes::as_string() const {
  if (tag_ != Tag::String) return std::nullopt;
  return payload<std::string>();
}

std::optional<std::vector<uint8_t>> CmTypes::take_unique_bytes() {
  // The tag test must come first, because in an inline value block_ is only payload bits and not a
  // pointer.
  if (tag_ != Tag::Bytes || block_->refs.load(std::memory_order_acquire) != 1) return std::nullopt;
  // The move empties the vector inside the block; assigning None afterwards drops the last
  // reference and frees that block.
  std::vector<uint8_t> out = std::move(static_cast<detail::Shared<std::vector<uint8_t>>*>(block_)->value);
  *this = CmTypes();
  return out;
}

// Unlike take_unique_bytes(), the value keeps its tag and block. The pointer lasts until this
// value releases the block, and copying the value ends the exclusive access.
std::vector<uint8_t>* CmTypes::unique_bytes() {
  if (tag_ != Tag::Bytes || block_->refs.load(std::memory_order_acquire) != 1) return nullptr;
  return &static_cast<detail::Shared<std::vector<uint8_t>>*>(block_)->value;
}

uint64_t CmTypes::use_count() const {
  return is_shared() ? block_->refs.load(std::memory_order_relaxed) : 1;
}

// --- equality ---------------------------------------------------------------

bool operator==(const CmTypes& a, const CmTypes& b) {
  // Values of different variants are unequal even when their numbers agree: I32(1) differs from
  // I64(1).
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    // Floats compare as numbers, not as bits: NaN differs from itself, and 0.0 equals -0.0.
    case Tag::F32: return a.as_f32() == b.as_f32();
    case Tag::F64: return a.as_f64() == b.as_f64();
    // Typed reads, so values rebuilt by from_raw() with stray high bits still
    // compare by their payload.
    case Tag::Bool: return a.as_bool() == b.as_bool();
    case Tag::I8: return a.as_i8() == b.as_i8();
    case Tag::I16: return a.as_i16() == b.as_i16();
    case Tag::I32: return a.as_i32() == b.as_i32();
    case Tag::U8: return a.as_u8() == b.as_u8();
    case Tag::U16: return a.as_u16() == b.as_u16();
    case Tag::U32: return a.as_u32() == b.as_u32();
    case Tag::Char: return a.as_char() == b.as_char();
    case Tag::I64: case Tag::U64: case Tag::Usize: case Tag::Isize:
    case Tag::Ref: case Tag::Res: case Tag::Dep:
      return a.bits_ == b.bits_;
    case Tag::I128: return a.as_i128() == b.as_i128();
    case Tag::U128: return a.as_u128() == b.as_u128();
    case Tag::String: case Tag::Barrier: return a.as_text() == b.as_text();
    case Tag::Complex32: return a.as_c32().re == b.as_c32().re && a.as_c32().im == b.as_c32().im;
    case Tag::Complex64: return a.as_c64().re == b.as_c64().re && a.as_c64().im == b.as_c64().im;
    // The vector comparison calls this operator per element, so a list holding a NaN is unequal
    // even to itself. A pointer shortcut like the one for Bytes would change that result.
    case Tag::VecCmt: return a.as_vec() == b.as_vec();
    case Tag::None: case Tag::Init: return true;
    case Tag::Bytes: return a.block_ == b.block_ || a.as_bytes() == b.as_bytes();
    // Opaque payloads are not compared, so even two copies of one CustomType value are unequal.
    case Tag::CustomType: case Tag::SlicedType: case Tag::VecAny: case Tag::AnyHeld:
      return false;
  }
  return false;
}

// --- debug text -------------------------------------------------------------

namespace {

template <class F>
std::string float_debug(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  F ax = std::fabs(x);
  // Zero and magnitudes from 1e-4 up to, but not including, 1e16 are written plainly, the rest
  // with an exponent. to_chars without a precision gives the shortest digits that read back as the
  // same F.
  if (x == 0 || (ax >= F(1e-4) && ax < F(1e16))) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // e.g. 1.5e-05 -> 1.5e-5, 1e+16 -> 1e16
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  // For 1.5e-05, exp starts as "-05"; the sign is noted and removed, and the loop strips zeros
  // down to "5", always leaving at least one digit.
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

// Expects a valid scalar value; append_escaped() filters out the others. U+00E9 takes the two-byte
// branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  // Only the surrounding quote character needs a backslash, so a ' stays plain inside a string and
  // a " inside a Char.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (c < 0x20 || c == 0x7F || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    // Control characters, and code points that are no scalar value (a Char
    // built by hand), are written as escapes rather than as raw bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
  } else {
    append_utf8(out, c);
  }
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      append_escaped(out, b, '"');
      ++i;
    } else {
      // Multi-byte UTF-8 sequences are copied through unchanged.
      size_t len = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 1;
      // append() stops at the end of s, so a sequence cut short there copies just the bytes that
      // are left, and i then passes size() and ends the loop.
      out.append(s, i, len);
      i += len;
    }
  }
  return out + "\"";
}


}  // namespace

std::string_view variant_name(Tag t) {
  // The tag is the index, so the names must stay in the order of the Tag values 0 to 30.
  static constexpr std::string_view names[kVariantCount] = {
      "Bool", "I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64",
      "Char", "Usize", "Isize", "I128", "U128", "String", "Complex32", "Complex64", "VecCmt",
      "Ref", "Res", "Dep", "Barrier", "None", "Init", "CustomType", "SlicedType", "VecAny",
      "Bytes", "AnyHeld"};
  return names[static_cast<uint8_t>(t)];
}

std::string CmTypes::debug_text() const {
  auto wrap = [&](const std::string& inner) {
    return std::string(variant_name(tag_)) + "(" + inner + ")";
  };
  switch (tag_) {
    case Tag::Bool: return wrap(as_bool() ? "true" : "false");
    case Tag::I8: return wrap(std::to_string(as_i8()));
    case Tag::I16: return wrap(std::to_string(as_i16()));
    case Tag::I32: return wrap(std::to_string(as_i32()));
    case Tag::I64: case Tag::Isize: return wrap(std::to_string(as_i64()));
    case Tag::U8: return wrap(std::to_string(as_u8()));
    case Tag::U16: return wrap(std::to_string(as_u16()));
    case Tag::U32: return wrap(std::to_string(as_u32()));
    case Tag::U64: case Tag::Usize: case Tag::Ref: case Tag::Res: case Tag::Dep:
      return wrap(std::to_string(bits_));
    case Tag::F32: return wrap(float_debug(as_f32()));
    case Tag::F64: return wrap(float_debug(as_f64()));
    case Tag::Char: {
      std::string s = "'";
      append_escaped(s, as_char(), '\'');
      return wrap(s + "'");
    }
    case Tag::I128: return wrap(fmt::format("{}", as_i128()));
    case Tag::U128: return wrap(fmt::format("{}", as_u128()));
    case Tag::String: case Tag::Barrier: return wrap(quoted(as_text()));
    case Tag::Complex32: {
      C32 c = as_c32();
      return wrap("C32(Complex { re: " + float_debug(c.re) + ", im: " + float_debug(c.im) + " })");
    }
    case Tag::Complex64: {
      C64 c = as_c64();
      return wrap("C64(Complex { re: " + float_debug(c.re) + ", im: " + float_debug(c.im) + " })");
    }
    case Tag::VecCmt: {
      std::string s = "[";
      const auto& v = as_vec();
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += v[i].debug_text();
      }
      return wrap(s + "]");
    }
    // Only the name is printed, so the lock of a CustomObject is never needed here.
    case Tag::None: case Tag::Init: case Tag::CustomType: case Tag::SlicedType: case Tag::AnyHeld:
      return std::string(variant_name(tag_));
    case Tag::VecAny: {
      const AnyList& l = as_any_list();
      // The size is read under the shared lock because the list may change while other holders
      // exist.
      std::shared_lock g(l.lock);
      return "VecAny[" + std::to_string(l.objects.size()) + "]";
    }
    case Tag::Bytes: return "Bytes(len=" + std::to_string(as_bytes().size()) + ")";
  }
  return "?";
}

std::string CustomError::debug_text() const { return "CustomError { details: " + quoted(details) + " }"; }

namespace {
CmTypes none_fn(std::span<const CmTypes>) { return CmTypes(); }
}  // namespace
NodeFn default_pointer() { return &none_fn; }

}  // namespace varek_types
