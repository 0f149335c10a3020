/*
 * Compares the Python version embedded in this program with the one the bridge library reports,
 * and ends the process with status 1 if the library cannot be loaded or the words differ. The
 * interpreter is started first if needed, its version text is parsed and packed into a word, and
 * the library is open only for the comparison.
 */
#include "app/bridge_check.hpp"

#include <Python.h>
#include <dlfcn.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace varek_core::app {

static constexpr std::string_view kLogTarget = "varek_core::driver";

namespace {

// Removes the digits it read from the front of the view, so calls can be chained. On failure,
// including a number beyond 32 bits, the view is unchanged.
std::optional<uint32_t> leading_number(std::string_view& s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

}  // namespace

// "3.13.1 (main)" gives 3 and 13, and the rest is ignored; "3" alone fails for lack of a dot.
std::optional<PythonVersion> parse_python_version(std::string_view text) {
  auto major = leading_number(text);
  if (!major || text.empty() || text.front() != '.') return std::nullopt;
  text.remove_prefix(1);
  auto minor = leading_number(text);
  if (!minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

// Python 3.13 gives 0x030D0000. Bit 15 stays clear, so a free-threaded bridge of the same version,
// 0x030D8000, does not match.
uint32_t expected_abi_word(PythonVersion v) { return (v.major & 0xffu) << 24 | (v.minor & 0xffu) << 16; }

PythonVersion embedded_python_version() {
  if (!Py_IsInitialized()) {
    Py_InitializeEx(0);
    // Leave the interpreter lock free so any thread can take it later.
    PyEval_SaveThread();
  }
  // Works whether or not this thread already holds the interpreter lock, and must be paired with
  // the release below.
  PyGILState_STATE gil = PyGILState_Ensure();
  const char* text = Py_GetVersion();
  auto v = parse_python_version(text ? text : "");
  PyGILState_Release(gil);
  if (!v) fatalf("Unable to read the embedded Python version from '{}'", text ? text : "");
  return *v;
}

void check_bridge_abi(const std::string& dylib_path) {
  PythonVersion py = embedded_python_version();

  void* lib = ::dlopen(dylib_path.c_str(), RTLD_LAZY);
  if (!lib) {
    const char* err = ::dlerror();
    std::fprintf(stderr, "varek: failed to pre-load bridge dylib for ABI check: %s\n", err ? err : "unknown error");
    std::exit(1);
  }

  using AbiFn = uint32_t (*)();
  ::dlerror();
  auto fn = reinterpret_cast<AbiFn>(::dlsym(lib, "varek_python_bridge_abi"));
  // The words are compared only if the library exports the function; otherwise it is just closed
  // again.
  if (fn) {
    uint32_t word = fn();
    uint32_t expected = expected_abi_word(py);
    if (word != expected) {
      std::fprintf(stderr,
                   "varek: Python bridge ABI mismatch!\n"
                   "  Binary expects: Python %u.%u (GIL_DISABLED=%u)\n"
                   "  Bridge reports: Python %u.%u (GIL_DISABLED=%u)\n"
                   "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
                   "or pass python_interpreter= matching the bridge's Python version to app.build().\n",
                   py.major, py.minor, 0u, word >> 24, (word >> 16) & 0xffu, (word >> 15) & 1u);
      std::exit(1);
    }
    VLOG_DEBUG("Python bridge ABI verified", kv("abi", fmt::format("0x{:08X}", word)));
  }
  ::dlclose(lib);
}

}  // namespace varek_core::app
