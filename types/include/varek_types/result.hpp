/*
 * Keeps either a success value or an error in one variant, where index 0 is the value and index 1
 * the error. Callers test ok() or the bool conversion before reading; reading the other side trips
 * the assert, or throws std::bad_variant_access from std::get when asserts are compiled out.
 */
#pragma once
// A value-or-error return type (std::expected arrives with C++23).

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace varek_types {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E = std::string>
class Result {
 public:
  // Building by index keeps the two sides apart even when T and E are the same type, as in
  // Result<std::string>.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {};

}  // namespace varek_types
