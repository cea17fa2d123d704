#!/usr/bin/env bash
# Installs what is missing, builds the library and the example host, and
# proves the example program (examples/example_program.json, made into
# bundles by flatc) at 2^16, 2^18 and 2^20 rows through the C interface,
# printing the proof size, the time and the thread count.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVAT_BUILD_TESTS=OFF -DMORVAT_BUILD_BENCH=OFF
cmake --build build-release -j "$(nproc)" --target example_host
./build-release/examples/example_host build-release/examples/bundles 16 18 20
