#!/usr/bin/env bash
# Installs dependencies, builds everything and runs every test.
#   scripts/test.sh            release build + all tests, then the ThreadSanitizer
#                              build of the concurrency tests (label "tsan")
#   VAREK_SKIP_TSAN=1 scripts/test.sh   skips the sanitizer pass
# The test programs are also built (not run) in Release, since every build
# type must build; VAREK_SKIP_RELEASE=1 skips that.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=${JOBS:-$(nproc)}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600
VAREK_BUILD_DIR=build /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests

if [[ "${VAREK_SKIP_RELEASE:-0}" != 1 ]]; then
  # Build only: the suite already ran once. ccache, when installed, keeps
  # repeated builds cheap.
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAREK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  release_targets=$(cmake --build build-release --target help | sed -n 's/^\(\(test\|tsan\)_[A-Za-z0-9_]*\):.*/\1/p' | tr '\n' ' ')
  cmake --build build-release -j "$JOBS" --target $release_targets
fi

if [[ "${VAREK_SKIP_TSAN:-0}" != 1 ]]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAREK_SANITIZE=thread \
        -DVAREK_BUILD_BENCH=OFF >/dev/null
  tsan_targets=$(cmake --build build-tsan --target help | sed -n 's/^\(tsan_[A-Za-z0-9_]*\):.*/\1/p' | tr '\n' ' ')
  if [[ -n "$tsan_targets" ]]; then
    cmake --build build-tsan -j "$JOBS" --target $tsan_targets
    # TSAN_OPTIONS (with tests/tsan.supp) are set per test by tests/CMakeLists.txt.
    ctest --test-dir build-tsan -L tsan --output-on-failure -j "$JOBS" --timeout 900
  fi
fi
