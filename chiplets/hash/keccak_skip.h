#pragma once

// The Keccak kernel as a skip kernel: for one block of 64 rows of a Keccak
// table, the 1,600 round constraints on the 192 extension points of the skip
// domain (points 64 .. 255 of B8), coefficient-weighted and summed. The state
// is read as bit planes (one word per state bit, one bit per row); the linear
// parts of the constraints are summed row by row and extended with one
// additive NTT, the quadratic parts B_1 B_2 are computed in B8 on the first
// extension coset only (from the B8 extensions of the theta-applied bit
// columns) and brought to the other two cosets by one interpolation over
// points 0 .. 127 and one evaluation.
//
// The kernel serves one plan: k = 6, d = 4, B8 lanes.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "field/additive_ntt.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "skip/skip_domain.h"
#include "skip/skip_kernel.h"

namespace morvat {

// Bit b of a tower-form coordinate byte to 0xe4^b in B8 (0xe4 a root of
// x^8 + x^4 + x^3 + x + 1): the B8 element whose embedding is the sum of the
// tower basis elements 0 .. 7 the byte selects.
inline constexpr uint8_t kTowerByteToB8[8] = {0x01, 0xe4, 0x4d, 0x1d, 0xfa, 0x80, 0x4a, 0x97};
uint8_t tower_byte_to_b8(uint8_t byte);

// A worker's prepared state; every vector is allocated by make_scratch and
// rewritten (or zeroed) by every evaluation. What holds values of the
// witness is wiped on release.
class KeccakSkipScratch final : public SkipScratch {
 public:
  KeccakSkipScratch(ByteSkipTables tables, AdditiveNtt small, AdditiveNtt large)
      : byte_tables(std::move(tables)), ntt_small(std::move(small)), ntt_large(std::move(large)) {}

  std::array<B256, 3> shifts{};  // domain points 64, 128 and 192
  ByteSkipTables byte_tables;    // one extra coset, offset domain point 64
  AdditiveNtt ntt_small;         // 2^6 points
  AdditiveNtt ntt_large;         // 2^7 points
  std::vector<uint8_t> coef_b8;  // 1,600 x 32 bytes: coefficient j's tower bytes in B8
  std::vector<B256> coef_poly;   // 1,600 coefficients, polynomial form
  std::vector<B256> tower_basis;  // 32: T_(8 i) in polynomial form
  // The buffers marked "a block" hold one region for each block of a batch
  // (kKeccakSkipBatch), the others serve the blocks in turn.
  WipingVector<B8> plane_ext;       // a block: 1,600 x 64, the bit planes extended onto coset 1, split form
  WipingVector<uint8_t> acc;        // a block: 64 points x 32 B8 coordinates
  WipingVector<B256> row_lin, row_quad;  // 64 each
  WipingVector<B256> lin, sel;           // a block: 64 each
  WipingVector<B256> lin_ext, sel_ext;   // 192 each
  WipingVector<B256> quad;               // a block: 128
  WipingVector<B256> quad_c1;            // 64
  WipingVector<B256> ext_coef, ext_work;  // 64 each
  const uint8_t* b8_products = nullptr;  // keccak_split_product_table()
  WipingVector<uint64_t> words;           // per-call bit words (lanes, theta, planes)
  // 8 x 256 rows of 64 split-form bytes: row (g, s) the extension onto
  // coset 1 of the block rows 8 g + i, i the set bits of s.
  std::vector<uint8_t> plane_table;
  // The AVX2 quadratic sums' scaling tables (keccak_quad_tables), shared by
  // every worker's scratch; null where the processor runs no AVX2 kernels.
  std::shared_ptr<const std::vector<uint8_t>> quad_tables;
  std::shared_ptr<const std::vector<uint8_t>> row_tables;  // keccak_row_tables, the same way
  WipingVector<uint8_t> quad_work;        // keccak_quad_work_bytes(kKeccakSkipBatch), 32-byte aligned use
  WipingVector<uint64_t> row_work;        // kKeccakRowWork words: the AVX2 row sums' masks, a row a word
  WipingVector<uint64_t> row_masks;       // 2 x 1,600: each constraint's linear and quadratic row masks
  std::vector<uint16_t> quad_inputs;     // 2 x 1,600: the planes of B_1 and B_2 of each constraint
};

// Bits 16 (q mod 4) .. + 15 of the 64 lane words, extended onto the tables'
// coset: output cell l 64 + p is the extension of bit 16 q + l at coset
// point p. ("skip", "ss06") when the tables do not describe 64-row blocks and
// one coset.
Status keccak_skip_transform(ByteSkipTables& tables, std::span<const uint64_t, 64> lane_words, unsigned q,
                             std::span<B8> output);

// Views buffer as rows of `row_len` bytes and XORs row_value into row t for
// every set bit t mod 64 of mask. row_len 0 is a fatal fault ("chunk size must
// be non-zero").
void xor_rows_by_mask(std::span<uint8_t> buffer, std::span<const uint8_t> row_value, uint64_t row_len, uint64_t mask);

namespace detail {
inline constexpr unsigned kKeccakSkipRoots = 1600;
// Constraints a pass of the AVX2 quadratic sums takes at once.
inline constexpr unsigned kKeccakQuadChunk = 32;
inline constexpr size_t kKeccakQuadTableBytes = size_t{kKeccakSkipRoots} * 32 * 32;
// The blocks a scratch serves at once (evaluate_blocks), and the batch the
// kernel asks for (block_batch): one, since two blocks a batch, with the
// quadratic sums' tables read once for both, measured slower on one thread
// of an AMD Zen 3 (about 7%, a larger working set in L2) and no faster on
// the pool.
inline constexpr unsigned kKeccakSkipBatch = 2;
inline constexpr unsigned kKeccakSkipBlocksAtOnce = 1;
inline constexpr size_t kKeccakQuadWork = 32 * 128 + 32 * 4 * 32 + 32;
// The AVX2 quadratic sums' work area for `blocks` blocks at once.
constexpr size_t keccak_quad_work_bytes(unsigned blocks) { return blocks * (kKeccakQuadWork - 32) + 32; }
inline constexpr size_t kKeccakRowTableBytes = size_t{kKeccakSkipRoots} / 4 * 16 * 32;
inline constexpr size_t kKeccakRowWork = 2 * kKeccakSkipRoots;

// Bit c of word r becomes bit r of word c, for 64 words.
void transpose_bits_64(uint64_t* w);

// B8 in split form: a byte a0 + 16 a1 stands for a0 + a1 X, a0 and a1 in
// the subfield B4 (bits k of a nibble the powers b^k of a fixed element b of
// B4) and X a fixed element outside it, X^2 = t0 + t1 X. Then
// (a0 + a1 X)(b0 + b1 X) = (m0 + t0 m1) + (m2 + m0 + (1 + t1) m1) X with
// m0 = a0 b0, m1 = a1 b1, m2 = (a0 + a1)(b0 + b1), and B4 products go
// through logarithms. The 16-byte entries are lookup tables: log (0 maps to
// 0xc0, so that a sum with it stays at 0x80 and above under saturation), exp
// (powers 0 .. 14 of b), times t0, times 1 + t1; to_b8 and from_b8 convert
// bytes. Made once, checked against every B8 product.
struct KeccakSplitProducts {
  alignas(16) uint8_t log[16];
  alignas(16) uint8_t exp[16];
  alignas(16) uint8_t times_t0[16];
  alignas(16) uint8_t times_t1[16];
  uint8_t to_b8[256];
  uint8_t from_b8[256];
};
const KeccakSplitProducts& keccak_split_products();
// 256 x 256 bytes, made once: at 256 a + b the B8 product of split forms a
// and b.
const uint8_t* keccak_split_product_table();
// 64 x 16 B256 values, made once: entry 16 (2 i + h) + n is the
// polynomial-form value whose tower form has byte i equal to the tower form
// of the B8 value n 16^h and every other byte zero. A point's 32 B8
// coordinates lift to the sum of the entries of their 64 nibbles.
const B256* keccak_lift_table();

// The scaling tables of the AVX2 quadratic sums: for constraint j and
// coordinate i, 32 bytes, byte n < 16 the B8 product of split form n with
// coef[32 j + i] and byte 16 + n that of split form 16 n. Entry (j, i) lies at
// byte 64 (32 (16 (j / 32) + i / 2) + j mod 32) + 32 (i mod 2), the order of
// the kernel's passes.
std::vector<uint8_t> keccak_quad_tables(const uint8_t* coef);

// The quadratic sums on the first extension coset, in B8 coordinates:
// acc[32 p + i] += sum over the constraints j of e1 e2 coef[32 j + i], where
// e1 = ext[64 inputs[2 j] + p], e2 = ext[64 inputs[2 j + 1] + p] are split
// forms and the product is that of their B8 values. The portable form reads
// mul (the 256 x 256 product table of split forms), the AVX2 twin (only after
// cpu_features().has_avx2_kernels()) the tables of keccak_quad_tables and a
// work area of kKeccakQuadWork bytes; both give the same sums.
void keccak_quad_coset(const uint8_t* ext, const uint16_t* inputs, const uint8_t* coef, const uint8_t* mul,
                       uint8_t* acc);
void keccak_quad_coset_avx2(const uint8_t* ext, const uint16_t* inputs, const uint8_t* tables, uint8_t* work,
                            uint8_t* acc);
// The AVX2 form for `blocks` blocks (1 .. kKeccakSkipBatch) at once, block b
// reading ext[b] and adding into acc[b]: each table row serves every block
// while it is in the cache. Work area: keccak_quad_work_bytes(blocks).
void keccak_quad_coset_avx2_blocks(const uint8_t* const* ext, unsigned blocks, const uint16_t* inputs,
                                   const uint8_t* tables, uint8_t* work, uint8_t* const* acc);
// The row sums' tables: for each four constraints 4 g .. 4 g + 3, the 16 sums
// of their 32-byte coefficients, entry n (the sum over the set bits k of n of
// coefficient 4 g + k) at byte 32 (16 g + n).
std::vector<uint8_t> keccak_row_tables(const uint8_t* coef);

// The row sums: row t of row_lin (row_quad) is the sum of the 32-byte
// coefficients j whose mask 2 j (2 j + 1) has bit t set, over the 1,600
// constraints; both buffers 64 rows, zeroed by the caller. The portable form
// (xor_rows_by_mask) reads the masks and the coefficients. Its AVX2 twin reads
// the masks transposed, a row a word (word 64 b + t of lin_t, bit k: bit t of
// the linear mask of constraint 64 b + k; quad_t the same for the quadratic
// masks), and the tables of keccak_row_tables: four constraints a lookup,
// rows held in registers.
void keccak_row_sums(const uint64_t* masks, const uint8_t* coef, uint8_t* row_lin, uint8_t* row_quad);
void keccak_row_sums_avx2(const uint64_t* lin_t, const uint64_t* quad_t, const uint8_t* tables, uint8_t* row_lin,
                          uint8_t* row_quad);
}  // namespace detail

}  // namespace morvat
