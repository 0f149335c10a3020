/*
 * Turns the --shard text, or a launcher's environment variables, into a checked rank and size, and
 * fills the rank into output paths. The explicit and the auto form share one number parser and one
 * range check, so a resolved shard has its rank below its size. Failures come back as message text
 * for the caller to print.
 */
#include "app/shard.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

namespace varek_core::app {

namespace {

struct LauncherVars {
  const char* launcher;
  const char* rank;
  const char* size;
};

// In the order they are tried: a process started by mpirun inside a Slurm
// allocation sees both, and the launcher that started it directly wins.
constexpr LauncherVars kLaunchers[] = {
    {"Open MPI", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE"},
    {"Slurm", "SLURM_PROCID", "SLURM_NTASKS"},
    {"PMI", "PMI_RANK", "PMI_SIZE"},
};

// A whole decimal number, nothing around it.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  // Parsing stops at the first non-digit, so "3x" yields 3 but leaves end short and is rejected;
  // overflow shows up in ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> check(uint64_t rank, uint64_t size) {
  if (size == 0) return std::string("the number of instances must be at least 1");
  // Ranks count from 0: with size 3, ranks 0 to 2 pass and 3 fails.
  if (rank >= size) return fmt::format("rank {} is not below the number of instances {}", rank, size);
  return std::nullopt;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
}

std::variant<ResolvedShard, std::string> resolve_shard(std::string_view text, const EnvLookup& env) {
  if (text == "auto") {
    for (const LauncherVars& l : kLaunchers) {
      const char* r = env(l.rank);
      const char* n = env(l.size);
      // Only a launcher with neither variable set is skipped; a half-set pair is an error, not a
      // reason to try the next.
      if (!r && !n) continue;
      if (!r || !n)
        return fmt::format("--shard auto: {} is set but {} is not", r ? l.rank : l.size, r ? l.size : l.rank);
      const auto rank = number(r);
      const auto size = number(n);
      if (!rank || !size)
        return fmt::format("--shard auto: {}='{}' and {}='{}' must be whole numbers", l.rank, r, l.size, n);
      if (auto err = check(*rank, *size))
        return fmt::format("--shard auto: {}={} and {}={}: {}", l.rank, *rank, l.size, *size, *err);
      return ResolvedShard{FrameShard{*rank, *size}, l.launcher};
    }
    return std::string(
        "--shard auto: no launcher's rank and size found (OMPI_COMM_WORLD_RANK/OMPI_COMM_WORLD_SIZE, "
        "SLURM_PROCID/SLURM_NTASKS or PMI_RANK/PMI_SIZE); start it with mpirun or srun, or give --shard K/N");
  }
  const size_t slash = text.find('/');
  // Without a slash both values stay empty and share the format error below. "1/2/3" fails too,
  // because "2/3" is not a number.
  const auto rank = slash == std::string_view::npos ? std::nullopt : number(text.substr(0, slash));
  const auto size = slash == std::string_view::npos ? std::nullopt : number(text.substr(slash + 1));
  if (!rank || !size) return fmt::format("--shard '{}': expected K/N (for example 0/3) or auto", text);
  if (auto err = check(*rank, *size)) return fmt::format("--shard '{}': {}", text, *err);
  return ResolvedShard{FrameShard{*rank, *size}, "--shard"};
}

std::string launcher_in_env(const EnvLookup& env) {
  for (const LauncherVars& l : kLaunchers) {
    const char* n = env(l.size);
    // Incomplete or unparsable pairs are passed over silently here, unlike in resolve_shard.
    if (!env(l.rank) || !n) continue;
    const auto size = number(n);
    if (size && *size > 1) return l.launcher;
  }
  return {};
}

std::string with_rank(std::string path, uint64_t rank) {
  static constexpr std::string_view kPlaceholder = "{rank}";
  const std::string r = std::to_string(rank);
  // The search resumes after the inserted digits: with rank 12, "{rank}_{rank}" becomes "12_12".
  for (size_t at = path.find(kPlaceholder); at != std::string::npos; at = path.find(kPlaceholder, at + r.size()))
    path.replace(at, kPlaceholder.size(), r);
  return path;
}

}  // namespace varek_core::app
