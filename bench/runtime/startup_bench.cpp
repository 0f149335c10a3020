// Start-up time against graph size: loading the graph file's text, compiling
// it, assembling the runtime and running two frames, for graphs of doubling
// size, with the oneTBB flow-graph peer building the same dependency
// structure beside it. Optionally the whole program on the same graphs.
//
//   startup_bench [--reps 3] [--max-nodes 65536] [--program build/core/varek-core
//                  --bridge build/bridge/libvarek_bridge.so]
//
// Shapes: "independent" (N start nodes, nothing between them), "chain" (each
// node reads the one before), "window16" (each node reads the 16 before it,
// up to 4,096 nodes). Each size is built `reps` times; medians are printed,
// with the ratio to the size half as large (linear growth: 2.0), and
// "cb/peer", compile + build against the peer's construction. Loading,
// compiling and assembling are timed in CPU seconds of the thread that does
// them, the two frames and the teardown in wall seconds, the program in wall
// seconds and in CPU seconds of all its threads (the growth ratio is taken on
// the CPU seconds, which other processes of a shared machine do not inflate).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_setup.hpp"
#include "graph/graph_gen.hpp"
#include "peer_flow_graph.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"

extern char** environ;

namespace {

using varek_bench::Clock;
using varek_bench::median;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the calling thread: loading, compiling and assembling run on
// it alone, so this leaves out the time other processes of a shared machine
// take from it (the wall-clock figures do not).
double thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The graph file's text: N noop nodes, each reading the `window` nodes before it.
std::string graph_text(uint64_t nodes, uint64_t window) {
  std::string s = "{\"nodes\": [\n";
  for (uint64_t i = 0; i < nodes; ++i) {
    s += i ? ",\n" : "";
    s += "{\"name\": \"n" + std::to_string(i) + "\", \"factor\": 1, \"function\": \"noop\", \"args\": [";
    for (uint64_t k = 1; k <= window && k <= i; ++k) {
      s += k > 1 ? ", " : "";
      s += "{\"type\": \"$res\", \"predecessor\": {\"name\": \"n" + std::to_string(i - k) + "\", \"indexes\": \"0\"}}";
    }
    s += "]}";
  }
  return s + "\n]}\n";
}

// load, compile and build: CPU seconds of the calling thread; run (two
// frames on the runtime's threads) and teardown: wall seconds.
struct Phases {
  double load = 0, compile = 0, build = 0, run = 0, teardown = 0;
  double total() const { return load + compile + build + run + teardown; }
};

// One start-up in process, as the program does it: --max-frames 2 --slots 2,
// one worker, one resolution thread, the pool scheduler.
Phases startup_once(const std::string& text) {
  Phases p;
  double c = thread_cpu_now();
  auto spec = varek_core::graph_gen::from_json_str(text, 1);
  if (!spec.ok()) {
    std::fprintf(stderr, "load failed: %s\n", spec.error().c_str());
    std::exit(1);
  }
  p.load = thread_cpu_now() - c;
  varek_core::SchedulerConfig sc;
  sc.epoch = Clock::now();
  sc.workers = 1;
  sc.system_threads = 1;
  auto sched = varek_core::create_scheduler(sc);
  c = thread_cpu_now();
  auto group_of = [&](const std::optional<varek_core::WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); };
  auto compiled = std::make_shared<varek_core::GraphCompiled>(varek_core::compile(std::move(spec.value()), group_of));
  p.compile = thread_cpu_now() - c;
  c = thread_cpu_now();
  varek_core::VarekRtBuilder b;
  b.config.slots = 2;
  b.config.max_frames = 2;
  b.config.system_threads = 1;
  b.config.workers = 1;
  b.scheduler = sched;
  b.start = sc.epoch;
  b.compiled = std::move(compiled);
  auto rt = b.build();
  if (!rt.ok()) {
    std::fprintf(stderr, "build failed: %s\n", rt.error().display().c_str());
    std::exit(1);
  }
  p.build = thread_cpu_now() - c;
  auto t = Clock::now();
  if (!rt.value()->run_impl(std::nullopt).ok()) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  p.run = since(t);
  t = Clock::now();
  rt.value().reset();
  sched.reset();
  p.teardown = since(t);
  return p;
}

// The peer's construction of the same instance-level graph (built and destroyed).
// The peer's construction of the same instance-level graph (built and
// destroyed, in its one-thread arena: CPU seconds of this thread plus the
// arena's, measured as the process's CPU time).
double peer_build_once(const std::string& text) {
  const varek_core::GraphSpec spec = varek_bench::load(text);
  timespec a{}, b{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  (void)varek_bench::peer_shape(spec);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

// The whole program on the graph file, standard output to /dev/null: wall
// seconds, and the CPU seconds (user + system) of all its threads.
struct ProgramTime {
  double wall = 0, cpu = 0;
};

ProgramTime program_once(const std::string& program, const std::string& bridge, const std::string& file) {
  std::vector<std::string> args{program, "--json", file, "--dylib", bridge, "--max-frames", "2", "--slots", "2",
                                "--no-progress"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double secs = since(t);
  const auto tv = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6; };
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed on %s\n", program.c_str(), file.c_str());
    std::exit(1);
  }
  return {secs, tv(ru.ru_utime) + tv(ru.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"start-up time against graph size"};
  int reps = 3;
  uint64_t max_nodes = 65536;
  std::string program, bridge;
  app.add_option("--reps", reps, "builds per size (medians are printed)");
  app.add_option("--max-nodes", max_nodes, "largest independent and chain graph");
  app.add_option("--program", program, "also time this varek-core binary on each graph");
  app.add_option("--bridge", bridge, "bridge library for --program");
  CLI11_PARSE(app, argc, argv);
  if (!program.empty() && bridge.empty()) {
    std::fprintf(stderr, "--program needs --bridge\n");
    return 2;
  }

  struct Shape {
    const char* name;
    uint64_t window;
    uint64_t first, last;
  };
  const Shape shapes[] = {{"independent", 0, max_nodes / 8, max_nodes},
                          {"chain", 1, max_nodes / 8, max_nodes},
                          {"window16", 16, 512, 4096}};
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("startup_bench_" + std::to_string(::getpid()) + ".json");

  std::printf("%-12s %7s %9s %9s %9s %9s %9s %9s %7s %9s %7s", "shape", "nodes", "load_s", "compile_s", "build_s",
              "run_s", "total_s", "x_prev", "", "peer_s", "cb/peer");
  if (!program.empty()) std::printf(" %10s %10s %7s", "program_s", "prog_cpu_s", "x_prev");
  std::printf("\n");
  for (const Shape& sh : shapes) {
    double prev_total = 0, prev_program_cpu = 0;
    for (uint64_t n = sh.first; n <= sh.last; n *= 2) {
      const std::string text = graph_text(n, sh.window);
      std::vector<double> load, compile, build, run, total, peer, prog, prog_cpu;
      for (int r = 0; r < reps; ++r) {
        const Phases p = startup_once(text);
        load.push_back(p.load);
        compile.push_back(p.compile);
        build.push_back(p.build);
        run.push_back(p.run);
        total.push_back(p.total());
        peer.push_back(peer_build_once(text));
      }
      if (!program.empty()) {
        std::ofstream(file) << text;
        for (int r = 0; r < reps; ++r) {
          const ProgramTime pt = program_once(program, bridge, file.string());
          prog.push_back(pt.wall);
          prog_cpu.push_back(pt.cpu);
        }
      }
      // Against the peer like for like: both start from the loaded graph and
      // build what runs a frame (the peer needs no per-slot tables).
      const double t = median(total), pe = median(peer), plan = median(compile) + median(build);
      std::printf("%-12s %7llu %9.3f %9.3f %9.3f %9.3f %9.3f %9s %7s %9.3f %7.1f", sh.name,
                  static_cast<unsigned long long>(n), median(load), median(compile), median(build), median(run), t,
                  prev_total > 0 ? std::to_string(t / prev_total).substr(0, 4).c_str() : "-", "", pe, plan / pe);
      if (!program.empty()) {
        const double cpu = median(prog_cpu);
        std::printf(" %10.3f %10.3f %7s", median(prog), cpu,
                    prev_program_cpu > 0 ? std::to_string(cpu / prev_program_cpu).substr(0, 4).c_str() : "-");
        prev_program_cpu = cpu;
      }
      std::printf("\n");
      std::fflush(stdout);
      prev_total = t;
    }
  }
  std::filesystem::remove(file);
  return 0;
}
