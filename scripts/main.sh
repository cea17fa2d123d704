#!/usr/bin/env bash
# Installs what is missing, builds the library and its benchmarks, and runs the
# field benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVAT_BUILD_BENCH=ON
cmake --build build-release -j "$(nproc)"
./build-release/bench/field_bench
