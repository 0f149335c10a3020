// Factor::resolve: a replication count from a number or a variable.
#include <fmt/format.h>

#include "graph/json_structs.hpp"

namespace varek_core {

using varek_types::CmTypes;
using varek_types::Err;
using varek_types::Result;
using varek_types::Tag;

// Gives nullopt for a negative value and for a tag not listed here, so I32 -1 and None are both
// refused while I32 5 gives 5.
std::optional<uint64_t> non_negative_integer(const CmTypes& v) {
  switch (v.tag()) {
    case Tag::I8: case Tag::I16: case Tag::I32: case Tag::I64:
      if (v.as_i64() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.as_i64());
    case Tag::I128:
      if (v.as_i128() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.as_i128());
    case Tag::U8: case Tag::U16: case Tag::U32: case Tag::U64: case Tag::Usize:
      return v.as_u64();
    case Tag::U128:
      return static_cast<uint64_t>(v.as_u128());
    default:
      return std::nullopt;
  }
}

Result<uint64_t> Factor::resolve(const ObjectList& objects, const ObjectNames& names, uint64_t workers) const {
  if (const uint64_t* n = std::get_if<uint64_t>(&value)) return *n;
  const std::string& name = std::get<std::string>(value);
  // Tested before the lookup, so an object that is itself named "$workers" cannot replace the
  // worker count.
  if (name == "$workers") return workers;
  auto it = names.find(name);
  if (it == names.end()) return Err{fmt::format("Variable '{}' not found or does not contain a number", name)};
  const auto& values = objects[it->second];
  // front() on an empty list is undefined, so this must come before the conversion below.
  if (values.empty()) return Err{fmt::format("Object '{}' holds no values", name)};
  // Only the first value counts: an object holding 4 and 8 resolves to 4.
  if (auto n = non_negative_integer(values.front())) return *n;
  return Err{fmt::format("Variable '{}' found but does not contain a valid number", name)};
}

}  // namespace varek_core
