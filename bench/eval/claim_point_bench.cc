// Sources at a claim point and bit planes beside their floors, on one thread and on the whole
// pool (argument 0 = one thread, 1 = every CPU):
//
// - evaluate_sources over 16 B128 columns and 64 bit columns (PackedBit views
//   of one B64 column) of 2^22 rows at one claim point, value only (claim
//   byte 0) and with next-row values (1); beside it the two floors: the
//   machine's copy rate (BM_CopyRate, bytes a second over 256 MiB) for the
//   1 GiB + 32 MiB the evaluation reads once, and the batch-product rate
//   (BM_B128ProductRate, products a second over cache-resident operands) for
//   the 2 (value) or 4 (with next) B128 products of every B128 cell;
// - the bit planes of a mask column of 2^22 rows (one AES block a row)
//   beside OpenSSL's AES-128-ECB of as many blocks, 1024 blocks a call, and
//   the floor of any pass that sums a row's 128 bits through tables of the
//   subset sums of eight weights: 16 table reads a row (one 32-byte entry
//   each, from a table that stays in the first cache level, at offsets read
//   four to a word), nothing else.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <immintrin.h>

#include "commit/mask_cipher.h"
#include "platform/cpu_features.h"
#include "field/mul_batch.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "table/bit_plane_evals.h"
#include "table/evaluate_sources.h"
#include "bench/eval/bench_columns.h"
#include "table/split_eq_weights.h"

#if defined(MORVAT_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace morvat {
namespace {



B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

struct Columns : BenchColumns {
  std::vector<PolyVariant> sources;
  SkipWeights point;
  SplitEqWeights weights;
};

const Columns& columns() {
  static const Columns c = [] {
    Columns c;
    std::mt19937_64 g(7);
    // Cells from a cheap generator: 1 GiB of them.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    c.b128.resize(kB128Columns);
    for (auto& col : c.b128) {
      col.resize(kRows);
      for (auto& v : col) v = {next(), next()};
    }
    c.b64.resize(kRows);
    for (auto& v : c.b64) v = next();
    for (const auto& col : c.b128) c.sources.push_back(PolyVariant::column(ColumnType::B128, col.data(), kRows));
    for (uint32_t b = 0; b < kBits; ++b)
      c.sources.push_back(PolyVariant::packed_bit(ColumnType::B64, b, c.b64.data(), kRows));
    c.point.block_weights = {B256::one()};
    c.point.weight_sum = B256::one();
    for (uint64_t i = 0; i < kLogRows; ++i) c.point.rest.push_back(random_b256(g));
    c.rest = c.point.rest;
    c.weights = split_eq_weights(c.point).value();
    return c;
  }();
  return c;
}

}  // namespace

const BenchColumns& bench_columns() { return columns(); }

namespace {

// part 0: all 80 sources; 1: the 16 B128 columns; 2: the 64 bits.
void BM_EvaluateSources(benchmark::State& state) {
  WorkerPool& pool = pool_of(state.range(0));
  const Columns& c = columns();
  const int64_t part = state.range(2);
  std::span<const PolyVariant> sources(c.sources);
  if (part == 1) sources = sources.first(kB128Columns);
  if (part == 2) sources = sources.subspan(kB128Columns);
  const std::vector<uint8_t> claims(sources.size(), static_cast<uint8_t>(state.range(1)));
  for (auto _ : state) {
    Result<std::vector<B256Pair>> r = pool.install([&] { return evaluate_sources(sources, claims, c.weights); });
    benchmark::DoNotOptimize(r);
  }
  const uint64_t bytes = (part != 2 ? 16 * kB128Columns : 0) + (part != 1 ? 8 : 0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * bytes));
}
BENCHMARK(BM_EvaluateSources)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1, 2}})
    ->ArgNames({"pool", "next", "part"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Bytes a second of a memory copy of 256 MiB on the pool, in 1 MiB pieces.
void BM_CopyRate(benchmark::State& state) {
  WorkerPool& pool = pool_of(state.range(0));
  const size_t bytes = size_t{256} << 20, piece = size_t{1} << 20;
  static std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    pool.install([&] {
      par::for_each_chunk(bytes, piece, [&](size_t lo, size_t hi) { std::memcpy(&dst[lo], &src[lo], hi - lo); });
    });
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyRate)->Arg(0)->Arg(1)->ArgName("pool")->Unit(benchmark::kMillisecond)->UseRealTime();

// B128 products a second of the batch product over operands of 1024 values
// that stay in the first cache level, 2^24 products a pass.
void BM_B128ProductRate(benchmark::State& state) {
  WorkerPool& pool = pool_of(state.range(0));
  constexpr size_t kRun = 1024, kRuns = size_t{1} << 14;
  for (auto _ : state) {
    pool.install([&] {
      par::for_each_chunk(kRuns, 64, [&](size_t lo, size_t hi) {
        std::vector<B128> a(kRun), b(kRun), out(kRun);
        std::mt19937_64 g(lo);
        for (size_t i = 0; i < kRun; ++i) a[i] = {g(), g()}, b[i] = {g(), g()};
        for (size_t r = lo; r < hi; ++r) {
          mul_b128_batch(a.data(), b.data(), out.data(), kRun);
          benchmark::DoNotOptimize(out.data());
        }
      });
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRun * kRuns));
}
BENCHMARK(BM_B128ProductRate)->Arg(0)->Arg(1)->ArgName("pool")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BitPlaneEvals(benchmark::State& state) {
  WorkerPool& pool = pool_of(state.range(0));
  const Columns& c = columns();
  uint8_t seed[32] = {5};
  const MaskCipher cipher = mask_cipher_from_seed(std::span<const uint8_t, 32>(seed, 32));
  for (auto _ : state) {
    std::vector<B256Pair> r = pool.install([&] { return bit_plane_evals(cipher, 2, kRows, c.weights); });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_BitPlaneEvals)->Arg(0)->Arg(1)->ArgName("pool")->Unit(benchmark::kMillisecond)->UseRealTime();

// 16 reads a row for 2^22 rows: offsets of one 8 KiB table, four to a word,
// from a 64 KiB list read over and over (nwords a power of two).
[[gnu::target("avx2")]] uint64_t table_read_floor(const uint8_t* table, const uint64_t* words, size_t nwords,
                                                  uint64_t rows) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (uint64_t r = 0, i = 0; r < rows; ++r)
    for (int q = 0; q < 4; ++q, i = (i + 1) & (nwords - 1)) {
      uint64_t w = words[i];
      a0 = _mm256_xor_si256(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(table + (w & 0xffff))));
      a1 = _mm256_xor_si256(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(table + ((w >> 16) & 0xffff))));
      a2 = _mm256_xor_si256(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(table + ((w >> 32) & 0xffff))));
      a3 = _mm256_xor_si256(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(table + (w >> 48))));
    }
  const __m256i s = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
  return static_cast<uint64_t>(_mm256_extract_epi64(s, 0));
}

void BM_PlaneTableReadFloor(benchmark::State& state) {
  if (!cpu_features().has_avx2_kernels()) {
    state.SkipWithError("needs AVX2");
    return;
  }
  WorkerPool& pool = pool_of(state.range(0));
  for (auto _ : state) {
    pool.install([&] {
      par::for_each_chunk(kRows, 1 << 14, [&](size_t lo, size_t hi) {
        alignas(64) static thread_local uint8_t table[8192];
        static thread_local std::vector<uint64_t> words = [] {
          std::vector<uint64_t> w(8192);
          std::mt19937_64 g(3);
          for (auto& x : w) {
            x = 0;
            for (int k = 0; k < 4; ++k) x |= (32 * (g() % 256)) << (16 * k);
          }
          return w;
        }();
        benchmark::DoNotOptimize(table_read_floor(table, words.data(), words.size(), hi - lo));
      });
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_PlaneTableReadFloor)->Arg(0)->Arg(1)->ArgName("pool")->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(MORVAT_HAVE_OPENSSL)
// As many blocks as the bit planes encrypt, 1024 a call, on the same pool.
void BM_OpensslAes128Ecb(benchmark::State& state) {
  WorkerPool& pool = pool_of(state.range(0));
  constexpr size_t kCall = 1024;
  for (auto _ : state) {
    pool.install([&] {
      par::for_each_chunk(kRows / kCall, 64, [&](size_t lo, size_t hi) {
        std::vector<uint8_t> in(16 * kCall), out(16 * kCall + 16);
        unsigned char key[16] = {1};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (size_t k = lo; k < hi; ++k) {
          for (size_t i = 0; i < kCall; ++i) {
            const uint64_t row = k * kCall + i, id = 2;
            std::memcpy(&in[16 * i], &row, 8);
            std::memcpy(&in[16 * i + 8], &id, 8);
          }
          int len = 0;
          EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
          benchmark::DoNotOptimize(out.data());
        }
        EVP_CIPHER_CTX_free(ctx);
      });
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_OpensslAes128Ecb)->Arg(0)->Arg(1)->ArgName("pool")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace morvat
