#pragma once
// BoxedWork: a move-only callable taking no arguments, meant to run once.
//
// Callables up to kInlineSize bytes (and nothrow-movable) live inside the
// object, so submitting a small lambda allocates nothing; larger ones go to
// the heap. std::function needs copyable targets and std::move_only_function
// is C++23, hence this small type.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace varek_core {

class BoxedWork {
 public:
  static constexpr std::size_t kInlineSize = 48;

  BoxedWork() noexcept = default;
  BoxedWork(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, BoxedWork> && std::is_invocable_v<D&>>>
  BoxedWork(F&& f) {  // NOLINT(google-explicit-constructor): used like std::function
    if constexpr (fits_inline<D>()) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      heap_ = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  BoxedWork(BoxedWork&& other) noexcept { take(other); }
  BoxedWork& operator=(BoxedWork&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  BoxedWork(const BoxedWork&) = delete;
  BoxedWork& operator=(const BoxedWork&) = delete;
  ~BoxedWork() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Runs the callable. Calling an empty BoxedWork does nothing. The const
  // overload lets it sit in containers that only hand out const callables.
  void operator()() const {
    if (ops_) ops_->call(const_cast<BoxedWork*>(this));
  }

  void reset() noexcept {
    if (ops_) {
      ops_->destroy(this);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    void (*call)(BoxedWork*);
    void (*move)(BoxedWork* dst, BoxedWork* src) noexcept;  // leaves src destroyed
    void (*destroy)(BoxedWork*) noexcept;
  };

  union {
    alignas(std::max_align_t) unsigned char storage_[kInlineSize];
    void* heap_;
  };
  const Ops* ops_ = nullptr;

  template <class D>
  static constexpr bool fits_inline() {
    return sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static D* inline_ptr(BoxedWork* w) {
    return std::launder(reinterpret_cast<D*>(w->storage_));
  }

  // Defined after the class: clang needs BoxedWork complete for the
  // member accesses in their initialisers.
  template <class D>
  static const Ops kInlineOps;
  template <class D>
  static const Ops kHeapOps;

  void take(BoxedWork& other) noexcept {
    if (other.ops_) {
      other.ops_->move(this, &other);
      ops_ = other.ops_;
      other.ops_ = nullptr;
    }
  }
};

template <class D>
const BoxedWork::Ops BoxedWork::kInlineOps{
    [](BoxedWork* w) { (*inline_ptr<D>(w))(); },
    [](BoxedWork* dst, BoxedWork* src) noexcept {
      ::new (static_cast<void*>(dst->storage_)) D(std::move(*inline_ptr<D>(src)));
      inline_ptr<D>(src)->~D();
    },
    [](BoxedWork* w) noexcept { inline_ptr<D>(w)->~D(); }};

template <class D>
const BoxedWork::Ops BoxedWork::kHeapOps{
    [](BoxedWork* w) { (*static_cast<D*>(w->heap_))(); },
    [](BoxedWork* dst, BoxedWork* src) noexcept { dst->heap_ = src->heap_; },
    [](BoxedWork* w) noexcept { delete static_cast<D*>(w->heap_); }};

}  // namespace varek_core
