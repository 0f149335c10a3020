#pragma once
// The bridge library must be built for the Python the program embeds. Its
// exported varek_python_bridge_abi() returns a word laid out as
//   bits 31-24 major, 23-16 minor, bit 15 free-threaded build, 14-0 zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varek_core::app {

struct PythonVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// "3.11.7 (main, ...)" -> {3, 11}; nullopt when the text does not start with
// "<major>.<minor>".
std::optional<PythonVersion> parse_python_version(std::string_view text);

// The ABI word the embedded interpreter expects (GIL-disabled bit clear).
uint32_t expected_abi_word(PythonVersion v);

// Starts the embedded interpreter once per process (if nobody has) and reads
// its version under the interpreter lock.
PythonVersion embedded_python_version();

// Opens `dylib_path`, compares its ABI word with the embedded interpreter and
// closes it again. On an unloadable library or a mismatch it prints the
// message to standard error and exits with status 1. A library without the
// symbol passes silently.
void check_bridge_abi(const std::string& dylib_path);

}  // namespace varek_core::app
