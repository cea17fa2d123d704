#!/usr/bin/env bash
# Installs what is missing, checks the include order, builds (every header also
# on its own) and runs the whole test suite (the constant-time check under
# valgrind among it), then the whole suite again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the main job's release
# build with one small proof of each example program, an unoptimised build of
# the library and the benchmarks, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/check_includes.py
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVAT_BUILD_BENCH=OFF
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600
for sanitizer in SANITIZE TSAN; do
  dir=build-$(echo "$sanitizer" | tr '[:upper:]' '[:lower:]')
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVAT_$sanitizer=ON -DMORVAT_BUILD_BENCH=OFF
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
done
# The main job's release build (-O3 warns where -O2 does not) and one small
# proof of each example program.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVAT_BUILD_TESTS=OFF -DMORVAT_BUILD_BENCH=OFF
cmake --build build-release -j "$jobs" --target example_host
./build-release/examples/example_host build-release/examples/bundles 16 keccak:16
# An unoptimised build of the library and the benchmarks: inline asm and
# intrinsics that need constants must compile without inlining too, and the
# benchmarks are not built anywhere else.
cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVAT_BUILD_TESTS=OFF -DMORVAT_BUILD_BENCH=ON -DMORVAT_PHASE_TIMES=ON
cmake --build build-debug -j "$jobs"
# A short run of the bundle decoder's fuzz target (clang, ASan + UBSan).
bash scripts/fuzz.sh 10
