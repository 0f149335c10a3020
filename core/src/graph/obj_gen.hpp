#pragma once
// Objects of a graph file: the two built-ins and the `initializations`.

#include <cstdint>
#include <vector>

#include "graph/json_structs.hpp"
#include "varek_types/result.hpp"

namespace varek_core::obj_gen {

// Largest number of values the objects of one graph file may hold together.
// Objects are built while loading; a factor beyond this is refused rather
// than exhausting memory (a few bytes of text can ask for any count).
inline constexpr uint64_t kMaxObjectValues = uint64_t{1} << 20;

// Object 0 "$index" (Usize 0) and object 1 "$workers" (Usize 1).
void add_builtin_objects(ObjectList& objects, ObjectNames& names);

// Creates the objects of `inits` in order, numbering them after the existing ones.
varek_types::Result<varek_types::Unit> create_objects(const std::vector<InitJson>& inits, ObjectList& objects,
                                                      ObjectNames& names, uint64_t workers);

}  // namespace varek_core::obj_gen
