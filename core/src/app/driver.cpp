#include "app/driver.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/bridge_check.hpp"
#include "app/stdout_redirect.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "graph/graph.hpp"

namespace varek_core::app {

static constexpr std::string_view kLogTarget = "varek_core::driver";

namespace {

// VAREK_LOG wins when it parses; otherwise --debug only picks the default level.
logging::Filter log_filter(const Args& args) {
  if (const char* env = std::getenv("VAREK_LOG")) {
    if (auto f = logging::Filter::parse(env)) return *f;
  }
  return logging::Filter::single(args.debug ? logging::Level::Debug : logging::Level::Info);
}

// Colour only on the terminal stream, and never when NO_COLOR is set.
bool log_colour(const Args& args) {
  const char* no_color = std::getenv("NO_COLOR");
  return args.output == "stdout" && !(no_color && *no_color);
}

// Configuration errors found by the driver itself: exact text, status 1.
[[noreturn]] void config_exit(const std::string& message) {
  logging::flush();
  std::fputs(message.c_str(), stderr);
  std::exit(1);
}

std::string debug_list(const std::vector<CmTypes>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].debug_text();
  }
  out += "]";
  return out;
}

void print_inits(const GraphSpec& spec) {
  logging::flush();
  std::fputs("\n", stdout);
  spec.graph.print_graph();
  std::string text = "\nInitialized Objects:\n";
  for (size_t i = 0; i < spec.objects.size(); ++i) text += fmt::format("  {}: {}\n", i, debug_list(spec.objects[i]));
  text += "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// ---- seam: graph loading -------------------------------------------------
// Replaced by graph_gen::from_json(args.json, args.workers) once the loader
// is in the tree.
GraphSpec load_graph(const Args& args) {
  (void)args;
  fatal("Failed to parse graph from JSON file: the graph loader is not built yet");
}
// ---------------------------------------------------------------------------

}  // namespace

int run(const Args& args) {
  if (!logging::install(log_filter(args), log_colour(args))) fatal("Unable to install global subscriber");

  StdoutRedirect redirect;
  if (args.output != "stdout") redirect.redirect_to(args.output);

  check_bridge_abi(args.dylib);
  if (::setenv("PLUGIN_LIB", args.dylib.c_str(), 1) != 0) fatal("Failed to set PLUGIN_LIB");

  const uint8_t kind = scheduler_kind(args);

  VLOG_DEBUG("starting graph initialization");
  GraphSpec spec = load_graph(args);
  VLOG_DEBUG("graph initialized");

  if (args.inits) print_inits(spec);
  VLOG_DEBUG("objects initialized");

  if (args.resolution_strategy != "multi-slot-batch") {
    config_exit(fmt::format("Unknown resolution strategy '{}'. Available: multi-slot-batch\n",
                            args.resolution_strategy));
  }
  VLOG_INFO("Strategy: multi-slot-batch (default)");

  const uint64_t receiver_threads = spec.graph.network_config ? args.receiver_threads : 0;
  (void)kind;
  (void)receiver_threads;

  redirect.restore();
  return 0;
}

}  // namespace varek_core::app
