// The Merkle tree and the mask stream beside their floors.
//
// Tree: 2^20 leaves of 64 bytes hashed under their tag and built into a tree
// (hash_leaf_rows, then build_layers), on one thread and on the whole pool,
// beside hashing the same leaves one by one with the BLAKE3 library's hasher
// on one thread. Items are leaves.
//
// Mask stream: 2^24 B128 mask cells (one AES-128 block each) on one thread,
// beside OpenSSL's EVP AES-128-ECB over the same 256 MiB. Items are cells.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_pool.h"
#include "commit/hash_many.h"
#include "commit/mask_stream.h"
#include "commit/merkle_tree.h"
#include "field/dispatch.h"
#include "platform/blake3_hasher.h"
#include "platform/thread_config.h"
#include "platform/parallel.h"

#if defined(MORVAT_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace morvat {
namespace {
using bench::pool_of;
using bench::threads_arg;

constexpr size_t kLeaves = size_t{1} << 20;
constexpr size_t kLeafBytes = 64;
constexpr uint64_t kMaskLogCells = 24;

const std::vector<uint8_t>& leaf_rows() {
  static const std::vector<uint8_t> rows = [] {
    std::vector<uint8_t> r(kLeaves * kLeafBytes);
    std::mt19937_64 g(1);
    for (auto& b : r) b = static_cast<uint8_t>(g());
    return r;
  }();
  return rows;
}

void BM_MerkleTreeOf64ByteLeaves(benchmark::State& state) {
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const std::vector<uint8_t>& rows = leaf_rows();
  const RowSource src{rows.data(), rows.size(), kLeafBytes};
  std::vector<Digest> leaves(kLeaves);
  for (auto _ : state) {
    MerkleTree tree = pool.install([&] {
      par::for_each_chunk(kLeaves, 4096, [&](size_t lo, size_t hi) {
        std::vector<uint8_t> scratch;
        hash_leaf_rows({&src, 1}, kFoldGroupLeafTag, lo, std::span(leaves).subspan(lo, hi - lo), scratch);
      });
      return MerkleTree::build_layers(leaves);
    });
    benchmark::DoNotOptimize(tree.root());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLeaves));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_MerkleTreeOf64ByteLeaves)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The node levels alone, over 2^20 given leaf digests.
void BM_MerkleBuildLayers(benchmark::State& state) {
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  std::vector<Digest> leaves(kLeaves);
  for (size_t i = 0; i < kLeaves; ++i) leaves[i][0] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    MerkleTree tree = pool.install([&] { return MerkleTree::build_layers(leaves); });
    benchmark::DoNotOptimize(tree.root());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLeaves));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_MerkleBuildLayers)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Blake3LeavesOneByOne(benchmark::State& state) {
  const std::vector<uint8_t>& rows = leaf_rows();
  std::vector<Digest> leaves(kLeaves);
  for (auto _ : state) {
    for (size_t i = 0; i < kLeaves; ++i) leaves[i] = Blake3Hasher().update(rows.data() + i * kLeafBytes, kLeafBytes).finalize();
    benchmark::DoNotOptimize(leaves.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLeaves));
}
BENCHMARK(BM_Blake3LeavesOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lane kernels on 64 node inputs (64 bytes and the tag) that stay in the
// L1 cache.
void BM_HashNodeInputs(benchmark::State& state) {
  const detail::HashManyKernel kernels[] = {detail::hash_many_one_by_one, detail::hash_many_lanes_sse41,
                                            detail::hash_many_lanes_avx2};
  const char* names[] = {"one by one", "sse4.1 x4", "avx2 x8"};
  std::vector<uint8_t> in(64 * 64, 7), out(64 * 32);
  const uint8_t* ptrs[64];
  for (size_t j = 0; j < 64; ++j) ptrs[j] = in.data() + 64 * j;
  const uint8_t tag = kMerkleNodeTag;
  for (auto _ : state) {
    kernels[state.range(0)](ptrs, 64, 64, &tag, 1, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(names[state.range(0)]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
}
BENCHMARK(BM_HashNodeInputs)->DenseRange(0, 2);

// Leaf inputs of one and two whole blocks (64 and 128 bytes, no suffix), 64
// of them in the L1 cache: our lane kernels on zero-padded inputs beside the
// BLAKE3 library's own many-input entry (its AVX2 code on this machine), the
// peer and floor of a compression.
void BM_HashLeafInputs(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> in(64 * len, 7), out(64 * 32);
  const uint8_t* ptrs[64];
  for (size_t j = 0; j < 64; ++j) ptrs[j] = in.data() + len * j;
  const char* names[] = {"sse4.1 x4", "avx2 x8", "blake3 library"};
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        detail::hash_many_padded_sse41(ptrs, 64, len, out.data());
        break;
      case 1:
        detail::hash_many_padded_avx2(ptrs, 64, len, out.data());
        break;
      default:
        detail::hash_many_library(in.data(), 64, len, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(names[state.range(0)]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
  state.counters["compressions_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 64 * (len / 64)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HashLeafInputs)->ArgsProduct({{0, 1, 2}, {64, 128}});

void BM_MaskStreamFillB128(benchmark::State& state) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  const MaskStream stream =
      std::move(MaskStream::create(kFieldB128, kMaskLogCells, 0, seed, {StreamColumn::mask(3)})).value();
  std::vector<B128> cells(size_t{1} << kMaskLogCells);
  WorkerPool& pool = pool_of(1);
  for (auto _ : state) {
    Status s = pool.install([&] { return stream.fill_b128(cells); });
    if (!s.ok()) state.SkipWithError("fill failed");
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cells.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cells.size() * 16));
}
BENCHMARK(BM_MaskStreamFillB128)->Unit(benchmark::kMillisecond)->UseRealTime();

// The AES kernel of each level on 4096 counter blocks that stay in the L1 cache.
void BM_AesCounterKernel(benchmark::State& state) {
  const KernelLevel level = kAllKernelLevels[state.range(0)];
  if (!kernel_level_supported(level)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const detail::AesKernels* k = kernel_table(level).aes;
  std::array<uint8_t, 32> seed{};
  const MaskCipher c = mask_cipher_from_seed(seed);
  std::vector<uint8_t> out(16 * 4096);
  uint64_t row = 0;
  for (auto _ : state) {
    k->counter(c.round_keys.data(), 3, row, out.data(), 4096);
    row += 4096;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(k->name);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4096));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4096 * 16));
}
BENCHMARK(BM_AesCounterKernel)->DenseRange(0, 3);

#if defined(MORVAT_HAVE_OPENSSL)
void BM_OpensslAes128Ecb(benchmark::State& state) {
  const size_t n = size_t{1} << kMaskLogCells;
  std::vector<uint8_t> buf(16 * n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t row = i, id = 3;
    std::memcpy(&buf[16 * i], &row, 8);
    std::memcpy(&buf[16 * i + 8], &id, 8);
  }
  std::vector<uint8_t> out(buf.size() + 16);
  unsigned char key[16] = {1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(buf.size())) != 1)
      state.SkipWithError("EVP_EncryptUpdate failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 16));
}
BENCHMARK(BM_OpensslAes128Ecb)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace morvat
