#!/usr/bin/env bash
# Builds the bundle decoder's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds
# (default 10), seeded from the wire test fixtures.
#
# Only the decoding path (wire/ and program/) is compiled by clang with
# coverage; the rest comes from the g++ build's static library, which the
# script builds first in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
jobs=$(nproc)
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVAT_BUILD_BENCH=OFF
fi
cmake --build build -j "$jobs" --target morvat_core wire_fixtures
blake3_dir=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort -V | tail -n 1)
mkdir -p build-fuzz/corpus build-fuzz/obj
binary=build-fuzz/bundle_decode_fuzz
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -fsized-deallocation -mpclmul -maes -msse4.1 -DMORVAT_FUZZ
       -I. -Iinclude -isystem build/generated -isystem "$blake3_dir")
export FUZZ_FLAGS="${flags[*]}"
# shellcheck disable=SC2016
printf '%s\n' tests/wire/fuzz/bundle_decode_fuzz.cc wire/*.cc program/*.cc |
  xargs -P "$jobs" -I{} sh -c 'clang++ $FUZZ_FLAGS -c "$1" -o "build-fuzz/obj/$(echo "$1" | tr / _).o"' _ {}
clang++ -fsanitize=fuzzer,address,undefined build-fuzz/obj/*.o \
  build/libmorvat_core.a build/libmorvat_blake3.a -lpthread -o "$binary"
cp build/tests/wire_fixtures/*.bin build-fuzz/corpus/
"$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -print_funcs=0 -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus
