/*
 * Evaluates the kernel's first-round sums on bit masks, 64 row pairs at a time, and adds them into
 * the caller's output. A per-call context is filled first with direct column pointers and
 * coefficient subset tables, and the chunks then just read it, so ranges of chunks can run in
 * parallel. For a chunk, wiring words become planes, the shared root walk turns the planes into
 * masks, and the mask groups turn the masks into three line coefficients per pair. The row
 * transitions are added pair by pair, and the line is evaluated at the points and weighted.
 */
#include "chiplets/hash/sha256_packed_rows.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "chiplets/hash/chunk_weights.h"
#include "chiplets/hash/sha256_chunk_sums.h"
#include "chiplets/hash/sha256_mask_sums.h"
#include "chiplets/hash/sha256_round_roots.h"
#include "field/lane_packing.h"
#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

// Raised by bit_plane when a cell is neither a packed bit of a B32 column nor a Bit column.
constexpr const char* kKh02 = "kh02";
constexpr const char* kKh03 = "kh03";

// Bit j of both masks belongs to pair j of the chunk. A cell that is 1 at the pair's first row and
// 0 at its second has m = 1, d = 1, so m + z d gives 1 at z = 0 and 0 at z = 1.
struct Plane {
  uint64_t m = 0;
  uint64_t d = 0;
};
// The field has characteristic two and a line is linear in m and d, so the sum of 64 cells is one
// XOR per mask.
inline Plane operator^(Plane a, Plane b) { return {a.m ^ b.m, a.d ^ b.d}; }
using WordPlane = Plane[32];

// Kernel positions reach a source through two lookups: if column_list[3] is 17, position 3 reads
// sources[17]. Both indices are checked because the wiring and the sources come from different
// places.
const ColumnSource& slot_source(const Sha256ChunkContext& ctx, uint32_t pos) {
  const auto& cols = ctx.kernel->column_list;
  check_index(pos, cols.size());
  check_index(cols[pos], ctx.sources.size());
  return ctx.sources[cols[pos]];
}

bool is_bit_cell(const ColumnSource& s) {
  if (const auto* p = s.get_if<ColumnSource::PackedBit>()) return p->column.type == ColumnType::B32;
  if (const auto* p = s.get_if<ColumnSource::Column>()) return p->data.type == ColumnType::Bit;
  return false;
}
// A next-row column counts as a word cell but not as a bit cell: bit_plane has no row shift, while
// word_pair applies one.
bool is_word_cell(const ColumnSource& s) {
  if (const auto* p = s.get_if<ColumnSource::Column>()) return p->data.type == ColumnType::B32;
  if (const auto* p = s.get_if<ColumnSource::ColumnNext>()) return p->data.type == ColumnType::B32;
  return false;
}

// The bit plane of one cell over chunk b (rows 128 b + 2i and + 1).
Plane bit_plane(const Sha256ChunkContext& ctx, uint32_t pos, uint64_t b) {
  const ColumnSource& s = slot_source(ctx, pos);
  const uint64_t base = 128 * b;
  uint64_t m = 0, o = 0;
  if (const auto* p = s.get_if<ColumnSource::PackedBit>(); p && p->column.type == ColumnType::B32) {
    if (p->column.len == 0) internal_fault("sha256 kernel: empty column");
    const auto* data = static_cast<const uint32_t*>(p->column.data);
    // Masking wraps row numbers, which equals a modulus just for power-of-two lengths. The wrap
    // matters when the table is shorter than the chunk's 128 rows.
    const uint64_t mask = p->column.len - 1;
    // Coordinate `bit` of the B32 value is the parity of the stored word under this mask, not
    // simply a stored bit.
    const uint32_t cm = B32_TOWER_MASKS[p->bit % 32];
    for (unsigned i = 0; i < 64; ++i) {
      m |= uint64_t(__builtin_parity(data[(base + 2 * i) & mask] & cm)) << i;
      o |= uint64_t(__builtin_parity(data[(base + 2 * i + 1) & mask] & cm)) << i;
    }
  } else if (const auto* q = s.get_if<ColumnSource::Column>(); q && q->data.type == ColumnType::Bit) {
    if (q->data.len == 0) internal_fault("sha256 kernel: empty column");
    const auto* data = static_cast<const uint8_t*>(q->data.data);
    const uint64_t mask = q->data.len - 1;
    for (unsigned i = 0; i < 64; ++i) {
      m |= uint64_t(data[(base + 2 * i) & mask] != 0) << i;
      o |= uint64_t(data[(base + 2 * i + 1) & mask] != 0) << i;
    }
  } else {
    internal_fault(kKh02);
  }
  // m ^ o turns the second-row values into the difference, the form the root formulas need.
  return {m, m ^ o};
}

void word_plane(const Sha256ChunkContext& ctx, size_t word_index, const std::array<uint32_t, 32>& slots, uint64_t b,
                WordPlane& out) {
  const uint32_t* col = ctx.word_columns[word_index];
  // A null column means that the word's bits are not all on one column in order, so its 32 planes
  // are built cell by cell.
  if (col == nullptr) {
    for (unsigned i = 0; i < 32; ++i) out[i] = bit_plane(ctx, slots[i], b);
    return;
  }
  const uint64_t mask = ctx.word_masks[word_index];
  // One transpose for both rows of the pairs: the first rows' coordinates in
  // the low 32 bits, the second rows' above.
  uint64_t rows[64];
  for (unsigned i = 0; i < 64; ++i)
    rows[i] = coordinate_word<2>(col[(128 * b + 2 * i) & mask]) |
              (coordinate_word<2>(col[(128 * b + 2 * i + 1) & mask]) << 32);
  transpose_bit_matrix_64(std::span<uint64_t, 64>(rows, 64));
  // After the transpose, rows[i] has coordinate i of the first rows and rows[32 + i] that of the
  // second rows, with pair j at bit j.
  for (unsigned i = 0; i < 32; ++i) out[i] = {rows[i], rows[i] ^ rows[32 + i]};
  secure_wipe(rows, sizeof rows);
}

// The raw B32 cells of a transition cell at the pair's two rows.
inline std::pair<uint32_t, uint32_t> word_pair(const Sha256ChunkContext& ctx, uint32_t pos, uint64_t p) {
  check_index(pos, ctx.cell_data.size());
  const uint32_t* data = ctx.cell_data[pos];
  if (data == nullptr) internal_fault(kKh03);
  // The shift moves both rows of the pair. With 8 rows, pair 3 of a next-row cell starts at r = 7
  // and reads rows 7 and 0, so the last row's successor is the first.
  const uint64_t mask = ctx.cell_masks[pos], r = 2 * p + ctx.cell_shift[pos];
  return {data[r & mask], data[(r + 1) & mask]};
}

// Each root's masks of the pairs' three sums: for L + X Y the line
// coefficients c0 = m(L) + m(X) m(Y), c1 = d(L) + m(X) d(Y) + d(X) m(Y),
// c2 = d(X) d(Y).
struct MaskSink {
  Sha256MaskGroups<3> groups;

  // The root index is ignored: a root's coefficient is found by its place in the visiting order.
  // The walk must therefore be the one sha256_subset_tables used, or masks would meet the wrong
  // coefficients.
  void quad(uint64_t, Plane l, Plane x, Plane y) {
    uint64_t* m = groups.next();
    m[0] = l.m ^ (x.m & y.m);
    m[1] = l.d ^ (x.m & y.d) ^ (x.d & y.m);
    m[2] = x.d & y.d;
    groups.commit();
  }
  // A linear root has no z squared term. m[2] is left alone and relies on next() handing out
  // zeroed masks.
  void linear(uint64_t, Plane l) {
    uint64_t* m = groups.next();
    m[0] = l.m;
    m[1] = l.d;
    groups.commit();
  }
};

}  // namespace

// Tests the kinds and types of the sources, not their lengths: an empty column passes here and
// faults when it is read or placed.
bool sha256_packed_supported(const Sha256Kernel& k, std::span<const ColumnSource> sources) {
  auto source = [&](uint32_t pos) -> const ColumnSource& {
    check_index(pos, k.column_list.size());
    check_index(k.column_list[pos], sources.size());
    return sources[k.column_list[pos]];
  };
  for (const auto& rw : k.blocks)
    for (const auto& w : rw.words)
      for (uint32_t pos : w)
        if (!is_bit_cell(source(pos))) return false;
  if (!is_bit_cell(source(k.not_last)) || !is_bit_cell(source(k.is_last))) return false;
  for (const auto* list : {&k.in_next, &k.out, &k.out_next, &k.fin})
    for (uint32_t pos : *list)
      if (!is_word_cell(source(pos))) return false;
  for (const auto* list : {&k.msg_next, &k.msg_src})
    for (uint32_t pos : *list)
      if (!is_word_cell(source(pos))) return false;
  return true;
}

// Stores raw pointers into the sources' data, so that data must outlive the context. It has to run
// before sha256_packed_rows, which indexes these arrays by round and by position.
void sha256_find_word_columns(Sha256ChunkContext& ctx) {
  const Sha256Kernel& k = *ctx.kernel;
  ctx.word_columns.assign(29 * k.blocks.size(), nullptr);
  ctx.word_masks.assign(29 * k.blocks.size(), 0);
  for (size_t t = 0; t < k.blocks.size(); ++t)
    for (size_t w = 0; w < 29; ++w) {
      const ColumnSlice* col = nullptr;
      bool ok = true;
      for (unsigned i = 0; i < 32 && ok; ++i) {
        const auto* p = slot_source(ctx, k.blocks[t].words[w][i]).get_if<ColumnSource::PackedBit>();
        // Position i of the word must hold bit i, and all 32 must share data and length. One bit
        // out of order leaves the entry null, and word_plane then takes the slower route with the
        // same result.
        ok = p != nullptr && p->column.type == ColumnType::B32 && p->bit == i && p->column.len != 0 &&
             (col == nullptr || (p->column.data == col->data && p->column.len == col->len));
        if (ok) col = &p->column;
      }
      if (ok && col != nullptr) {
        ctx.word_columns[29 * t + w] = static_cast<const uint32_t*>(col->data);
        ctx.word_masks[29 * t + w] = col->len - 1;
      }
    }
  const size_t n = k.column_list.size();
  ctx.cell_data.assign(n, nullptr);
  ctx.cell_masks.assign(n, 0);
  ctx.cell_shift.assign(n, 0);
  // Positions outside the transition lists keep a null pointer, which word_pair reports as a fault
  // if they are ever asked for.
  auto place = [&](uint32_t pos) {
    const ColumnSource& s = slot_source(ctx, pos);
    const ColumnSlice* c = nullptr;
    uint8_t shift = 0;
    if (const auto* q = s.get_if<ColumnSource::Column>(); q && q->data.type == ColumnType::B32) c = &q->data;
    if (const auto* q = s.get_if<ColumnSource::ColumnNext>(); q && q->data.type == ColumnType::B32) c = &q->data, shift = 1;
    if (c == nullptr) internal_fault(kKh03);
    if (c->len == 0) internal_fault("sha256 kernel: empty column");
    ctx.cell_data[pos] = static_cast<const uint32_t*>(c->data);
    ctx.cell_masks[pos] = c->len - 1;
    ctx.cell_shift[pos] = shift;
  };
  for (const auto* list : {&k.in_next, &k.out, &k.out_next, &k.fin})
    for (uint32_t pos : *list) place(pos);
  for (const auto* list : {&k.msg_next, &k.msg_src})
    for (uint32_t pos : *list) place(pos);
}

std::vector<B256> sha256_packed_rows(const Sha256ChunkContext& ctx, uint64_t b) {
  const Sha256Kernel& k = *ctx.kernel;
  // The pairs' three sums, 64 apiece, in one array (the mask groups step
  // through them by kind).
  B256 acc[3 * 64];
  std::fill(std::begin(acc), std::end(acc), ctx.start_value);
  MaskSink sink{{ctx.subset_tables, acc}};
  for (size_t t = 0; t < k.blocks.size(); ++t) {
    const auto& wd = k.blocks[t].words;
    // Word 27, the W of T1, is the same cells as word 11.
    WordPlane planes[29];
    for (unsigned j = 0; j < 29; ++j)
      if (j != 27) word_plane(ctx, 29 * t + j, wd[j], b, planes[j]);
    auto word = [&](unsigned j, unsigned i) -> const Plane& { return planes[j == 27 ? 11 : j][i]; };
    sha256_round_roots(word, Plane{}, 480 * t, sink);
  }
  // Must come before acc is read, since roots still waiting in a group are not in the sums yet. A
  // round has 480 roots, which is 60 full groups of eight, so whole rounds leave no short group.
  sink.groups.finish();
  const Plane s_plane = bit_plane(ctx, k.not_last, b), l_plane = bit_plane(ctx, k.is_last, b);
  // Transition coefficients follow those of the rounds: with two blocks they take indices 960 to
  // 999.
  const size_t base_root = 480 * k.blocks.size();
  if (base_root + 40 > k.alphas.size()) check_index(base_root + 39, k.alphas.size());
  // A 32-bit difference has 8 nibbles of 16 values, so a root takes 128 entries and the 40 roots
  // take 5120.
  if (k.transition_tables.size() < 128 * 40) internal_fault("sha256 kernel: transition tables missing");

  std::vector<B256> out(ctx.n_out, ctx.start_value);
  // Point i is written to entry i + 2, so the highest entry touched is points.size() + 1.
  if (!ctx.points.empty()) check_index(ctx.points.size() + 1, ctx.n_out);
  B256 wts[64];
  chunk_pair_weights(ctx.eq_scale, ctx.eq_point, b, wts);
  for (unsigned j = 0; j < 64; ++j) {
    const uint64_t p = kHashPairsPerChunk * b + j;
    // The last chunk may be partial. With 100 pairs, chunk 1 stops at j = 36; the masks beyond it
    // were computed from wrapped rows and are dropped here.
    if (p >= ctx.pair_count) break;
    // Transitions: per selector S, X_S = sum alpha D and Y_S = sum alpha
    // (D + D'), D and D' the difference of the two cells at the pair's rows.
    // The embedding is additive, so a difference is embedded once, through
    // the kernel's tables of alpha times the embedded nibbles.
    B256 xs = B256::zero(), ys = B256::zero(), xl = B256::zero(), yl = B256::zero();
    unsigned root = 0;
    auto diff = [&](uint32_t u, uint32_t v, B256& x, B256& y) {
      const auto [u0, u1] = word_pair(ctx, u, p);
      const auto [v0, v1] = word_pair(ctx, v, p);
      const uint32_t d0 = u0 ^ v0, d1 = u1 ^ v1;
      x += k.transition_term(root, d0);
      y += k.transition_term(root, d0 ^ d1);
      ++root;
    };
    // The running root number picks the table, so the order of these calls is fixed. It matches
    // sha256_transition_roots: q = 2 takes roots 6, 7 and 8, and the message cells take 24 to 39.
    for (unsigned q = 0; q < 8; ++q) {
      diff(k.in_next[q], k.fin[q], xs, ys);
      diff(k.out_next[q], k.out[q], xs, ys);
      diff(k.out[q], k.fin[q], xl, yl);
    }
    for (unsigned i = 0; i < 16; ++i) diff(k.msg_next[i], k.msg_src[i], xs, ys);
    // Selectors are single bits, so multiplying by m + z d comes down to conditional additions. A
    // selector going from 1 to 0 has m = d = 1 and adds both ts and z ts.
    const bool sm = (s_plane.m >> j) & 1, sd = (s_plane.d >> j) & 1;
    const bool lm = (l_plane.m >> j) & 1, ld = (l_plane.d >> j) & 1;
    for (size_t i = 0; i < ctx.points.size(); ++i) {
      const B256& z = ctx.points[i];
      B256 v = acc[j] + z * (acc[64 + j] + z * acc[128 + j]);
      // (m + z d)(X + z Y) for each selector.
      const B256 ts = xs + z * ys, tl = xl + z * yl;
      if (sm) v += ts;
      if (sd) v += z * ts;
      if (lm) v += tl;
      if (ld) v += z * tl;
      out[i + 2] += wts[j] * v;
    }
  }
  return out;
}

void sha256_evaluate_packed(const Sha256Kernel& k, const PackedRoundArgs& a) {
  Sha256ChunkContext ctx;
  ctx.kernel = &k;
  ctx.sources = {a.sources, a.source_count};
  ctx.pair_count = a.pair_count;
  ctx.start_value = k.start_value.first;
  ctx.n_out = a.output.size();
  ctx.eq_scale = a.eq_scale;
  ctx.eq_point = a.eq_point;
  ctx.points = a.points;
  if (ctx.points.size() > 16) internal_fault("sha256 kernel: more than 16 points");
  sha256_find_word_columns(ctx);
  ctx.subset_tables = sha256_subset_tables(k);
  // Rounds up without adding to pair_count first, so a count near the 64-bit limit cannot
  // overflow: 100 pairs give 1 + 1 = 2 chunks.
  const uint64_t chunks = a.pair_count / kHashPairsPerChunk + (a.pair_count % kHashPairsPerChunk != 0);
  // A range sums into its own vector and shares just the finished context, which it does not
  // modify, so ranges need no locking among themselves.
  sha256_sum_chunk_ranges(chunks, a.threads, a.output, [&](uint64_t begin, uint64_t end) {
    std::vector<B256> sum(ctx.n_out, B256::zero());
    for (uint64_t c = begin; c < end; ++c) sha256_add_entries(sum, sha256_packed_rows(ctx, c));
    return sum;
  });
}

}  // namespace morvat
