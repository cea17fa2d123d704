#!/usr/bin/env bash
# Builds two libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer; LeakSanitizer comes with the first) and runs
# each for the given number of seconds (default 10):
#   bundle_decode_fuzz  bundle verification and decoding, seeded from the wire
#                       test fixtures;
#   prove_fuzz          morvat_prove over mutated bundles and witness
#                       descriptors, seeded from the example bundles.
#
# Only the decoding path and the prover's driver (wire/, program/, prover/)
# are compiled by clang with coverage; the rest comes from the g++ build's
# static library, which the script builds first in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
jobs=$(nproc)
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVAT_BUILD_BENCH=OFF
fi
cmake --build build -j "$jobs" --target morvat_core wire_fixtures example_bundles
blake3_dir=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort -V | tail -n 1)
rm -rf build-fuzz/obj
mkdir -p build-fuzz/corpus build-fuzz/prove-corpus build-fuzz/obj/common build-fuzz/obj/bundle build-fuzz/obj/prove
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -fsized-deallocation -mpclmul -maes -msse4.1 -DMORVAT_FUZZ
       -I. -Iinclude -isystem build/generated -isystem "$blake3_dir")
export FUZZ_FLAGS="${flags[*]}"
compile() {  # compile DIR FILES...
  local dir=$1
  shift
  # shellcheck disable=SC2016
  printf '%s\n' "$@" |
    xargs -P "$jobs" -I{} sh -c 'clang++ $FUZZ_FLAGS -c "$1" -o "$2/$(echo "$1" | tr / _).o"' _ {} "$dir"
}
compile build-fuzz/obj/common wire/*.cc program/*.cc
compile build-fuzz/obj/bundle tests/wire/fuzz/bundle_decode_fuzz.cc
compile build-fuzz/obj/prove tests/prover/fuzz/prove_fuzz.cc prover/*.cc
clang -std=c99 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -Iinclude -c examples/example_witness.c \
  -o build-fuzz/obj/prove/example_witness.o
link() {  # link BINARY DIR
  clang++ -fsanitize=fuzzer,address,undefined build-fuzz/obj/common/*.o "$2"/*.o \
    build/libmorvat_core.a build/libmorvat_blake3.a -lpthread -o "$1"
}
link build-fuzz/bundle_decode_fuzz build-fuzz/obj/bundle
link build-fuzz/prove_fuzz build-fuzz/obj/prove

cp build/tests/wire_fixtures/*.bin build-fuzz/corpus/
# A prove seed: four shape bytes (four main columns, 2^8 rows) and the bundle.
for k in 8 10; do
  { printf '\004'; printf "\\$(printf '%03o' "$k")"; printf '\000\000'; cat "build/examples/bundles/example_$k.bin"; } \
    > "build-fuzz/prove-corpus/example_$k"
done
run() {  # run BINARY CORPUS
  "$1" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=2048 \
    -print_funcs=0 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$2"
}
run build-fuzz/bundle_decode_fuzz build-fuzz/corpus
run build-fuzz/prove_fuzz build-fuzz/prove-corpus
