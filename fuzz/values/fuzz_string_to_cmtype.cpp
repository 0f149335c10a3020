// Fuzzes the typed-constant parser. The input is split at the first NUL or
// newline into the type name and the value text; without a separator the
// whole input is the value for each built-in type in turn, so the corpus
// does not have to rediscover the type names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varek_types/parsers.hpp"

using varek_types::CmTypes;
using varek_types::Tag;

namespace {

void check(const std::string& type, const std::string& value) {
  auto r = varek_types::string_to_cmtype(type, value);
  if (!r.ok()) {
    if (r.error().details.empty()) std::abort();  // every failure explains itself
    return;
  }
  // Exercise copying, equality and the debug text of whatever came out.
  CmTypes copy = *r;
  std::string text = copy.debug_text();
  if (text.empty()) std::abort();
  bool self_equal = copy == *r;
  (void)self_equal;
  if (copy.is(Tag::VecCmt) && copy.as_vec().empty()) std::abort();  // at least one piece
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t sep = in.find_first_of(std::string_view("\0\n", 2));
  if (sep != std::string_view::npos) {
    check(std::string(in.substr(0, sep)), std::string(in.substr(sep + 1)));
    return 0;
  }
  for (const auto& [name, parser] : varek_types::PARSERS()) check(name, std::string(in));
  check("Vec<i32>", std::string(in));
  return 0;
}
