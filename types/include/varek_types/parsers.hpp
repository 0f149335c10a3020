#pragma once
// Typed-constant parsers: (type name, value text) -> CmTypes.

#include <string>
#include <string_view>
#include <unordered_map>

#include "varek_types/cm_types.hpp"
#include "varek_types/result.hpp"

namespace varek_types {

using ParseResult = Result<CmTypes, CustomError>;
using Parser = ParseResult (*)(const std::string& value);

// The 27 built-in parsers keyed by exact, case-sensitive type name. Built once
// on first use (thread-safe), read-only afterwards.
const std::unordered_map<std::string, Parser>& PARSERS();

// Parses `value` as `type_name`, including list types "Vec<inner>".
ParseResult string_to_cmtype(std::string type_name, std::string value);

}  // namespace varek_types
