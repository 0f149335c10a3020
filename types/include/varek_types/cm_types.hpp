#pragma once
// CmTypes: the one value type that flows between nodes.
//
// A 16-byte tagged value. The fourteen scalar variants (tags 0-13), Ref, Res
// and Dep live inline; every other payload sits behind one intrusive
// reference-counted block, so copying a value costs a tag copy plus at most
// one atomic increment and never allocates or copies payload bytes.
//
// Thread safety: values may be copied, dropped and read from any thread.
// Shared payloads are immutable except the object inside CustomType and
// VecAny, which is only touched under its reader-writer lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace varek_types {

enum class Tag : uint8_t {
  Bool = 0, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Char, Usize, Isize,
  I128 = 14, U128, String, Complex32, Complex64, VecCmt,
  Ref = 20, Res, Dep, Barrier, None, Init,
  CustomType = 26, SlicedType, VecAny, Bytes, AnyHeld,
};
inline constexpr int kVariantCount = 31;

// True for the variants whose payload fits one machine word (tags 0-13).
constexpr bool is_inline_scalar(Tag t) { return static_cast<uint8_t>(t) <= 13; }

using i128 = __int128;
using u128 = unsigned __int128;

struct C32 {
  float re = 0, im = 0;
};
struct C64 {
  double re = 0, im = 0;
};

// Error record of the value layer.
struct CustomError {
  std::string details;
  static CustomError new_(std::string_view text) { return CustomError{std::string(text)}; }
  const std::string& to_string() const { return details; }  // display text
  std::string debug_text() const;                             // CustomError { details: "..." }
};

// Objects that expose their contents in slices. The runtime only stores,
// shares and drops them.
class SlicedAccess {
 public:
  virtual ~SlicedAccess() = default;
};

// An owning box around one object of any type, with its type identity.
class AnyBox {
 public:
  AnyBox() = default;
  template <class T, class... A>
  static AnyBox make(A&&... args) {
    AnyBox b;
    b.ptr_ = new T(std::forward<A>(args)...);
    b.type_ = &typeid(T);
    b.dispose_ = [](void* p) { delete static_cast<T*>(p); };
    return b;
  }
  AnyBox(AnyBox&& o) noexcept { swap(o); }
  AnyBox& operator=(AnyBox&& o) noexcept { AnyBox t(std::move(o)); swap(t); return *this; }
  AnyBox(const AnyBox&) = delete;
  AnyBox& operator=(const AnyBox&) = delete;
  ~AnyBox() { if (ptr_) dispose_(ptr_); }

  void* get() const { return ptr_; }
  const std::type_info* type() const { return type_; }
  template <class T>
  T* get_as() const { return type_ && *type_ == typeid(T) ? static_cast<T*>(ptr_) : nullptr; }

 private:
  void swap(AnyBox& o) noexcept {
    std::swap(ptr_, o.ptr_); std::swap(type_, o.type_); std::swap(dispose_, o.dispose_);
  }
  void* ptr_ = nullptr;
  const std::type_info* type_ = nullptr;
  void (*dispose_)(void*) = nullptr;
};

// The lock object of a CustomType value.
struct CustomObject {
  mutable std::shared_mutex lock;
  AnyBox object;
};
// The lock object of a VecAny value.
struct AnyList {
  mutable std::shared_mutex lock;
  std::vector<AnyBox> objects;
};

namespace detail {
// Intrusive reference-counted block; the payload follows in Shared<T>.
struct SharedBlock {
  std::atomic<uint64_t> refs{1};
  virtual ~SharedBlock() = default;
};
template <class T>
struct Shared final : SharedBlock {
  template <class... A>
  explicit Shared(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};
}  // namespace detail

class CmTypes {
 public:
  CmTypes() noexcept : tag_(Tag::None) { bits_ = 0; }  // None
  CmTypes(const CmTypes& o) noexcept : tag_(o.tag_) { bits_ = o.bits_; retain(); }
  CmTypes(CmTypes&& o) noexcept : tag_(o.tag_) { bits_ = o.bits_; o.tag_ = Tag::None; o.bits_ = 0; }
  CmTypes& operator=(const CmTypes& o) noexcept {
    if (this != &o) { CmTypes t(o); swap(t); }
    return *this;
  }
  CmTypes& operator=(CmTypes&& o) noexcept {
    if (this != &o) { CmTypes t(std::move(o)); swap(t); }
    return *this;
  }
  ~CmTypes() { release(); }
  void swap(CmTypes& o) noexcept { std::swap(tag_, o.tag_); std::swap(bits_, o.bits_); }

  // --- construction, one factory per variant --------------------------------
  static CmTypes Bool(bool v) { return inl(Tag::Bool, v ? 1 : 0); }
  static CmTypes I8(int8_t v) { return inl(Tag::I8, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  static CmTypes I16(int16_t v) { return inl(Tag::I16, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  static CmTypes I32(int32_t v) { return inl(Tag::I32, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  static CmTypes I64(int64_t v) { return inl(Tag::I64, static_cast<uint64_t>(v)); }
  static CmTypes U8(uint8_t v) { return inl(Tag::U8, v); }
  static CmTypes U16(uint16_t v) { return inl(Tag::U16, v); }
  static CmTypes U32(uint32_t v) { return inl(Tag::U32, v); }
  static CmTypes U64(uint64_t v) { return inl(Tag::U64, v); }
  static CmTypes F32(float v);
  static CmTypes F64(double v);
  static CmTypes Char(char32_t v) { return inl(Tag::Char, v); }
  static CmTypes Usize(uint64_t v) { return inl(Tag::Usize, v); }
  static CmTypes Isize(int64_t v) { return inl(Tag::Isize, static_cast<uint64_t>(v)); }
  static CmTypes I128(i128 v) { return shared<i128>(Tag::I128, v); }
  static CmTypes U128(u128 v) { return shared<u128>(Tag::U128, v); }
  static CmTypes String(std::string v) { return shared<std::string>(Tag::String, std::move(v)); }
  static CmTypes Complex32(C32 v) { return shared<C32>(Tag::Complex32, v); }
  static CmTypes Complex64(C64 v) { return shared<C64>(Tag::Complex64, v); }
  static CmTypes VecCmt(std::vector<CmTypes> v) { return shared<std::vector<CmTypes>>(Tag::VecCmt, std::move(v)); }
  static CmTypes Ref(uint64_t v) { return inl(Tag::Ref, v); }
  static CmTypes Res(uint64_t v) { return inl(Tag::Res, v); }
  static CmTypes Dep(uint64_t v) { return inl(Tag::Dep, v); }
  static CmTypes Barrier(std::string v) { return shared<std::string>(Tag::Barrier, std::move(v)); }
  static CmTypes None() { return CmTypes(); }
  static CmTypes Init() { return inl(Tag::Init, 0); }
  static CmTypes CustomType(AnyBox obj);
  static CmTypes SlicedType(std::shared_ptr<SlicedAccess> obj) {
    return shared<std::shared_ptr<SlicedAccess>>(Tag::SlicedType, std::move(obj));
  }
  static CmTypes VecAny(std::vector<AnyBox> objs);
  static CmTypes Bytes(std::vector<uint8_t> bytes) { return shared<std::vector<uint8_t>>(Tag::Bytes, std::move(bytes)); }
  // A view of a CustomType value that reaches the boxed object without the
  // lock; it keeps the object alive through the shared handle. Returns the
  // value unchanged when it is not a CustomType.
  CmTypes to_any_held() const;

  // --- inspection -----------------------------------------------------------
  Tag tag() const { return tag_; }
  bool is(Tag t) const { return tag_ == t; }
  bool is_none() const { return tag_ == Tag::None; }

  // Payload accessors; each requires the matching tag.
  bool as_bool() const { return bits_ != 0; }
  int8_t as_i8() const { return static_cast<int8_t>(bits_); }
  int16_t as_i16() const { return static_cast<int16_t>(bits_); }
  int32_t as_i32() const { return static_cast<int32_t>(bits_); }
  int64_t as_i64() const { return static_cast<int64_t>(bits_); }
  uint8_t as_u8() const { return static_cast<uint8_t>(bits_); }
  uint16_t as_u16() const { return static_cast<uint16_t>(bits_); }
  uint32_t as_u32() const { return static_cast<uint32_t>(bits_); }
  uint64_t as_u64() const { return bits_; }
  float as_f32() const;
  double as_f64() const;
  char32_t as_char() const { return static_cast<char32_t>(bits_); }
  uint64_t as_usize() const { return bits_; }
  int64_t as_isize() const { return static_cast<int64_t>(bits_); }
  uint64_t as_word() const { return bits_; }  // Ref, Res, Dep
  i128 as_i128() const { return payload<i128>(); }
  u128 as_u128() const { return payload<u128>(); }
  const std::string& as_text() const { return payload<std::string>(); }  // String, Barrier
  C32 as_c32() const { return payload<C32>(); }
  C64 as_c64() const { return payload<C64>(); }
  const std::vector<CmTypes>& as_vec() const { return payload<std::vector<CmTypes>>(); }
  const std::vector<uint8_t>& as_bytes() const { return payload<std::vector<uint8_t>>(); }
  const CustomObject& as_custom() const { return payload<CustomObject>(); }  // CustomType, AnyHeld
  const AnyList& as_any_list() const { return payload<AnyList>(); }
  const std::shared_ptr<SlicedAccess>& as_sliced() const { return payload<std::shared_ptr<SlicedAccess>>(); }
  // AnyHeld: the boxed object, reached without taking the lock.
  void* held_object() const { return payload<CustomObject>().object.get(); }

  // A fresh copy of the text of a String value; absent for every other variant.
  std::optional<std::string> as_string() const;

  // Inline scalars and markers: the raw 64-bit payload and its rebuild.
  uint64_t raw_bits() const { return bits_; }
  static CmTypes from_raw(Tag t, uint64_t bits) { return inl(t, bits); }

  // Sole holder of a Bytes buffer: moves the bytes out (leaving the value
  // None) so the buffer can be reused; otherwise returns nothing.
  std::optional<std::vector<uint8_t>> take_unique_bytes();
  // Sole holder of a Bytes buffer: the buffer itself, to be refilled in place
  // (no other holder can see the change); otherwise null. The other holders'
  // last accesses happen before the check.
  std::vector<uint8_t>* unique_bytes();
  // Number of holders of the shared payload (1 for inline values).
  uint64_t use_count() const;

  std::string debug_text() const;
  friend bool operator==(const CmTypes& a, const CmTypes& b);

 private:
  static CmTypes inl(Tag t, uint64_t bits) {
    CmTypes v;
    v.tag_ = t;
    v.bits_ = bits;
    return v;
  }
  template <class T, class... A>
  static CmTypes shared(Tag t, A&&... a) {
    CmTypes v;
    v.tag_ = t;
    v.block_ = new detail::Shared<T>(std::forward<A>(a)...);
    return v;
  }
  template <class T>
  const T& payload() const { return static_cast<detail::Shared<T>*>(block_)->value; }
  bool is_shared() const {
    switch (tag_) {
      case Tag::I128: case Tag::U128: case Tag::String: case Tag::Complex32: case Tag::Complex64:
      case Tag::VecCmt: case Tag::Barrier: case Tag::CustomType: case Tag::SlicedType:
      case Tag::VecAny: case Tag::Bytes: case Tag::AnyHeld:
        return true;
      default:
        return false;
    }
  }
  // Inline values (None, scalars) take the early return without a call;
  // only shared payloads reach the reference count.
  void retain() noexcept {
    if (is_shared()) retain_shared();
  }
  void release() noexcept {
    if (is_shared()) release_shared();
  }
  void retain_shared() noexcept;
  void release_shared() noexcept;

  Tag tag_;
  union {
    uint64_t bits_;
    detail::SharedBlock* block_;
  };
};
static_assert(sizeof(CmTypes) == 16);

// A node function returning None whatever its arguments; given to nodes whose
// values come from outside the graph.
using NodeFn = CmTypes (*)(std::span<const CmTypes>);
NodeFn default_pointer();

// Name of a variant, as in debug text ("I32", "VecCmt", ...).
std::string_view variant_name(Tag t);

}  // namespace varek_types
