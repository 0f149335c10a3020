#include "runtime/compile/graph_compiled.hpp"

#include <cstdlib>

#include "common/fatal.hpp"

namespace varek_core {

bool arg_templates_disabled() { return std::getenv("VAREK_DISABLE_ARG_TEMPLATES") != nullptr; }

ArgCacheEntry build_arg_cache(const std::vector<Arg>&, const std::vector<std::vector<varek_types::CmTypes>>&, bool,
                              const std::string&) {
  fatal("build_arg_cache: not built yet");
}
std::vector<ResPredCache> build_node_cache(const std::vector<Arg>&, const Node&, const std::vector<Node>&, bool) {
  fatal("build_node_cache: not built yet");
}
GraphCompiled compile(GraphSpec&&, const GroupLookup&) { fatal("compile: not built yet"); }

}  // namespace varek_core
