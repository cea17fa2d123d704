#!/usr/bin/env bash
# Installs what is missing, builds the library and the example host, and
# proves through the C interface the example programs (JSON in examples/,
# made into bundles by flatc): a main table alone at 2^16, 2^18 and 2^20
# rows, and a main table with the built-in Keccak chiplet at 1,024, 4,096 and
# 8,192 permutations (chiplet tables of 2^15, 2^17 and 2^18 rows), printing
# each run's size, proof size, thread count and time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVAT_BUILD_TESTS=OFF -DMORVAT_BUILD_BENCH=OFF
cmake --build build-release -j "$(nproc)" --target example_host
./build-release/examples/example_host build-release/examples/bundles 16 18 20 keccak:1024 keccak:4096 keccak:8192
