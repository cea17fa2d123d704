#!/usr/bin/env bash
# Installs what is missing, builds the library and its benchmarks, and runs the
# field benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
./build/bench/field_bench
