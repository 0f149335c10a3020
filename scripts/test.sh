#!/usr/bin/env bash
# Installs dependencies, builds everything and runs every test.
#   scripts/test.sh            Release build (build-release/) + all tests, then the
#                              ThreadSanitizer build of the concurrency tests (label "tsan")
#   VAREK_SKIP_TSAN=1 scripts/test.sh   skips the sanitizer pass
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=${JOBS:-$(nproc)}

# ccache, when installed, keeps repeated builds cheap.
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

# The suite runs on the Release build (everything, benchmarks included): one
# optimised build instead of two keeps the run short, and Release is the build
# type users run. scripts/run_example.sh keeps its RelWithDebInfo tree in build/.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build build-release -j "$JOBS"
ctest --test-dir build-release --output-on-failure -j "$JOBS" --timeout 600
VAREK_BUILD_DIR=build-release /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests

if [[ "${VAREK_SKIP_TSAN:-0}" != 1 ]]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAREK_SANITIZE=thread \
        -DVAREK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  tsan_targets=$(cmake --build build-tsan --target help | sed -n 's/^\(tsan_[A-Za-z0-9_]*\):.*/\1/p' | tr '\n' ' ')
  if [[ -n "$tsan_targets" ]]; then
    cmake --build build-tsan -j "$JOBS" --target $tsan_targets
    # TSAN_OPTIONS (with tests/tsan.supp) are set per test by tests/CMakeLists.txt.
    ctest --test-dir build-tsan -L tsan --output-on-failure -j "$JOBS" --timeout 900
  fi
fi
