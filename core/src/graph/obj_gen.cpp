/*
 * Builds the objects of a graph, each a list of values, and records their indexes by name. The
 * built-ins go in first, then create_objects appends one object per init in order, so an argument
 * can refer only to objects already registered. A value comes either from a parsed constant or
 * from a registered function called once per instance. The first failure ends the run and leaves
 * the objects created before it in place.
 */
#include "graph/obj_gen.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "graph/func_reg.hpp"
#include "varek_types/parsers.hpp"

namespace varek_core::obj_gen {

static constexpr std::string_view kLogTarget = "varek_core::obj_gen";

using varek_types::CmTypes;
using varek_types::Err;
using varek_types::Result;
using varek_types::Unit;

namespace {

Result<CmTypes> parse_constant(const ArgInit& a) {
  auto v = varek_types::string_to_cmtype(a.type, a.value);
  if (!v) {
    return Err{fmt::format("No init function for type '{}' with value '{}': {}. Create an init function to handle "
                           "this type.",
                           a.type, a.value, v.error().to_string())};
  }
  return std::move(v).value();
}

}  // namespace

void add_builtin_objects(ObjectList& objects, ObjectNames& names) {
  // The index is taken before the push, so the two get indexes 0 and 1 only if the list starts
  // empty.
  names["$index"] = objects.size();
  objects.push_back({CmTypes::Usize(0)});
  names["$workers"] = objects.size();
  objects.push_back({CmTypes::Usize(1)});
}

Result<Unit> create_objects(const std::vector<InitJson>& inits, ObjectList& objects, ObjectNames& names,
                            uint64_t workers) {
  uint64_t total = 0;
  for (const InitJson& init : inits) {
    VLOG_DEBUG(fmt::format("Initializing object: {}", init.name));
    uint64_t count = 1;
    if (init.factor) {
      auto c = init.factor->resolve(objects, names, workers);
      if (!c) return Err{std::move(c).error()};
      count = *c;
    }
    // Comparing with what is left avoids overflow in total + count, and total never exceeds the
    // limit. With 1048000 values held, a count of 576 passes and 577 is refused.
    if (count > kMaxObjectValues - total) {
      return Err{fmt::format("Object '{}' has factor {}, more than the {} values all objects may hold together",
                             init.name, count, kMaxObjectValues)};
    }
    total += count;

    std::vector<CmTypes> values;
    if (!init.function) {
      if (init.args.empty()) {
        return Err{fmt::format("Object '{}' has no value: it has neither an init function nor an args entry",
                               init.name)};
      }
      auto v = parse_constant(init.args.front());
      if (!v) return Err{std::move(v).error()};
      // Only the first argument is used, copied to every instance; a count of 0 gives an empty
      // object.
      values.assign(count, *v);
    } else {
      auto fn = func_reg::lookup(*init.function);
      if (!fn) return Err{fmt::format("Function '{}' not found in registry", *init.function)};
      // With a count of 0 the arguments are not even parsed, so errors in them go unreported,
      // though an unknown function still fails.
      if (count > 0) {
        // Every instance gets the same arguments except "$index"; build them once.
        std::vector<CmTypes> args;
        std::vector<size_t> index_slots;
        for (const ArgInit& a : init.args) {
          // Both built-in names are tested before the lookup, which would otherwise find their
          // fixed values 0 and 1.
          if (a.value == "$index") {
            index_slots.push_back(args.size());
            args.push_back(CmTypes::Usize(0));
          } else if (a.value == "$workers") {
            args.push_back(CmTypes::Usize(workers));
          } else if (auto it = names.find(a.value); it != names.end()) {
            const auto& obj = objects[it->second];
            if (obj.empty()) return Err{fmt::format("Object '{}' holds no values", a.value)};
            // An object with several values contributes only its first.
            args.push_back(obj.front());
          } else {
            auto v = parse_constant(a);
            if (!v) return Err{std::move(v).error()};
            args.push_back(std::move(*v));
          }
        }
        values.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          // Only the "$index" positions change between calls: a count of 3 passes 0, 1 and 2.
          for (size_t slot : index_slots) args[slot] = CmTypes::Usize(i);
          values.push_back((*fn)(args));
        }
      }
    }
    // Registered only after its arguments are resolved, so an init cannot refer to itself. A
    // repeated name points to the newer object, while the older one keeps its index.
    names[init.name] = objects.size();
    objects.push_back(std::move(values));
  }
  return Unit{};
}

}  // namespace varek_core::obj_gen
