#pragma once
// Texts of JSON syntax errors, worded as a typed JSON reader words them
// ("expected `,` or `}`", "EOF while parsing a list", "trailing comma", ...).

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/error/error.h>

namespace varek_core {

struct JsonSyntaxError {
  std::string message;
  size_t position = 0;  // offset the error is reported at (see TextPositions)
};

// The error RapidJSON reported as `code` at byte `offset` of `text`, told
// apart further by the characters around the offset where RapidJSON uses one
// code for several faults.
JsonSyntaxError describe_syntax_error(rapidjson::ParseErrorCode code, size_t offset, std::string_view text);

}  // namespace varek_core
