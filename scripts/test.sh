#!/usr/bin/env bash
# Installs what is missing, checks the include order, builds (every header also
# on its own) and runs the whole test suite (the constant-time check under
# valgrind among it), then the pool's tests under ThreadSanitizer, the main
# job's release build with one small proof of each example program, and a
# short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/check_includes.py
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVAT_BUILD_BENCH=OFF
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600
# The pool's tests again under ThreadSanitizer. The whole suite under both
# sanitizers is the option's job (-DMORVAT_SANITIZE=ON, -DMORVAT_TSAN=ON) until
# its time on the CI machine is known.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVAT_TSAN=ON -DMORVAT_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target test_platform
ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 900 -L platform
# The main job's release build (-O3 warns where -O2 does not) and one small
# proof of each example program.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVAT_BUILD_TESTS=OFF -DMORVAT_BUILD_BENCH=OFF
cmake --build build-release -j "$jobs" --target example_host
./build-release/examples/example_host build-release/examples/bundles 16 keccak:16
# A short run of the bundle decoder's fuzz target (clang, ASan + UBSan).
bash scripts/fuzz.sh 10
