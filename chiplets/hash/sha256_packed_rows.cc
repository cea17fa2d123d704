#include "chiplets/hash/sha256_packed_rows.h"

#include <algorithm>
#include <cstring>

#include "chiplets/hash/chunk_weights.h"
#include "field/lane_packing.h"
#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

constexpr const char* kKh02 = "kh02";
constexpr const char* kKh03 = "kh03";

struct Plane {
  uint64_t m = 0;
  uint64_t d = 0;
};
inline Plane operator^(Plane a, Plane b) { return {a.m ^ b.m, a.d ^ b.d}; }
using WordPlane = Plane[32];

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
    const uint64_t mask = p->column.len - 1;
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
  return {m, m ^ o};
}

void word_plane(const Sha256ChunkContext& ctx, size_t word_index, const std::array<uint32_t, 32>& slots, uint64_t b,
                WordPlane& out) {
  const uint32_t* col = ctx.word_columns[word_index];
  if (col == nullptr) {
    for (unsigned i = 0; i < 32; ++i) out[i] = bit_plane(ctx, slots[i], b);
    return;
  }
  const uint64_t mask = ctx.word_masks[word_index];
  uint64_t ev[64], od[64];
  for (unsigned i = 0; i < 64; ++i) {
    ev[i] = coordinate_word<2>(col[(128 * b + 2 * i) & mask]);
    od[i] = coordinate_word<2>(col[(128 * b + 2 * i + 1) & mask]);
  }
  transpose_bit_matrix_64(std::span<uint64_t, 64>(ev, 64));
  transpose_bit_matrix_64(std::span<uint64_t, 64>(od, 64));
  for (unsigned i = 0; i < 32; ++i) out[i] = {ev[i], ev[i] ^ od[i]};
}

// The B32 values of a word cell at the pair's two rows, lifted.
std::pair<B256, B256> word_pair(const Sha256ChunkContext& ctx, uint32_t pos, uint64_t p) {
  const ColumnSource& s = slot_source(ctx, pos);
  const ColumnSlice* c = nullptr;
  uint64_t shift = 0;
  if (const auto* q = s.get_if<ColumnSource::Column>(); q && q->data.type == ColumnType::B32) c = &q->data;
  if (const auto* q = s.get_if<ColumnSource::ColumnNext>(); q && q->data.type == ColumnType::B32) c = &q->data, shift = 1;
  if (c == nullptr) internal_fault(kKh03);
  if (c->len == 0) internal_fault("sha256 kernel: empty column");
  const auto* data = static_cast<const uint32_t*>(c->data);
  const uint64_t mask = c->len - 1;
  return {B256::from_b128(embed_b32_cell(data[(2 * p + shift) & mask])),
          B256::from_b128(embed_b32_cell(data[(2 * p + 1 + shift) & mask]))};
}

// The coefficients of the roots in order, added into the three sums.
class MaskSums {
 public:
  MaskSums(std::span<const B256> alphas, B256* a0, B256* a1, B256* a2) : alphas_(alphas), a0_(a0), a1_(a1), a2_(a2) {}
  // The root L + X Y.
  void quad(Plane l, Plane x, Plane y) {
    const B256& c = next();
    add_at_bits(a0_, l.m ^ (x.m & y.m), c);
    add_at_bits(a1_, l.d ^ (x.m & y.d) ^ (x.d & y.m), c);
    add_at_bits(a2_, x.d & y.d, c);
  }
  void linear(Plane l) {
    const B256& c = next();
    add_at_bits(a0_, l.m, c);
    add_at_bits(a1_, l.d, c);
  }

 private:
  const B256& next() {
    check_index(root_, alphas_.size());
    return alphas_[root_++];
  }
  std::span<const B256> alphas_;
  B256 *a0_, *a1_, *a2_;
  size_t root_ = 0;
};

// x + y with carry word z: the 32 carry roots, and the sum bits.
void add32(MaskSums& sums, const WordPlane& x, const WordPlane& y, const WordPlane& z, WordPlane& sum) {
  sums.quad(z[0], x[0], y[0]);
  sum[0] = x[0] ^ y[0];
  for (unsigned i = 1; i < 32; ++i) {
    const Plane zc = z[i - 1];
    sums.quad(z[i] ^ zc, x[i] ^ zc, y[i] ^ zc);
    sum[i] = x[i] ^ y[i] ^ zc;
  }
}

}  // namespace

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
        ok = p != nullptr && p->column.type == ColumnType::B32 && p->bit == i && p->column.len != 0 &&
             (col == nullptr || (p->column.data == col->data && p->column.len == col->len));
        if (ok) col = &p->column;
      }
      if (ok && col != nullptr) {
        ctx.word_columns[29 * t + w] = static_cast<const uint32_t*>(col->data);
        ctx.word_masks[29 * t + w] = col->len - 1;
      }
    }
}

std::vector<B256> sha256_packed_rows(const Sha256ChunkContext& ctx, uint64_t b) {
  const Sha256Kernel& k = *ctx.kernel;
  B256 acc[3][64];
  for (auto& row : acc)
    for (B256& v : row) v = ctx.start_value;
  MaskSums sums(k.alphas, acc[0], acc[1], acc[2]);
  for (size_t t = 0; t < k.blocks.size(); ++t) {
    const auto& wd = k.blocks[t].words;
    WordPlane st[8], w2, w7, w15, w16, kw, ch, mj, an, en, wn, cw[10];
    for (unsigned i = 0; i < 8; ++i) word_plane(ctx, 29 * t + i, wd[i], b, st[i]);
    word_plane(ctx, 29 * t + 8, wd[8], b, w2);
    word_plane(ctx, 29 * t + 9, wd[9], b, w7);
    word_plane(ctx, 29 * t + 10, wd[10], b, w15);
    word_plane(ctx, 29 * t + 11, wd[11], b, w16);
    for (unsigned j = 0; j < 10; ++j) word_plane(ctx, 29 * t + 12 + j, wd[12 + j], b, cw[j]);
    word_plane(ctx, 29 * t + 22, wd[22], b, kw);
    word_plane(ctx, 29 * t + 23, wd[23], b, ch);
    word_plane(ctx, 29 * t + 24, wd[24], b, mj);
    word_plane(ctx, 29 * t + 25, wd[25], b, an);
    word_plane(ctx, 29 * t + 26, wd[26], b, en);
    word_plane(ctx, 29 * t + 28, wd[28], b, wn);
    const WordPlane& a = st[0];
    const WordPlane& bb = st[1];
    const WordPlane& c = st[2];
    const WordPlane& d = st[3];
    const WordPlane& e = st[4];
    const WordPlane& f = st[5];
    const WordPlane& g = st[6];
    const WordPlane& h = st[7];
    // The W of T1 is word 27, the same cells as word 11.
    const WordPlane& w = w16;

    WordPlane sig1, sig0, ss1, ss0;
    for (unsigned i = 0; i < 32; ++i) {
      sig1[i] = e[(i + 6) % 32] ^ e[(i + 11) % 32] ^ e[(i + 25) % 32];
      sig0[i] = a[(i + 2) % 32] ^ a[(i + 13) % 32] ^ a[(i + 22) % 32];
      ss1[i] = w2[(i + 17) % 32] ^ w2[(i + 19) % 32];
      if (i + 10 < 32) ss1[i] = ss1[i] ^ w2[i + 10];
      ss0[i] = w15[(i + 7) % 32] ^ w15[(i + 18) % 32];
      if (i + 3 < 32) ss0[i] = ss0[i] ^ w15[i + 3];
    }
    for (unsigned i = 0; i < 32; ++i) sums.quad(ch[i] ^ g[i], e[i], f[i] ^ g[i]);
    for (unsigned i = 0; i < 32; ++i) sums.quad(mj[i] ^ bb[i], a[i] ^ bb[i], bb[i] ^ c[i]);
    WordPlane s1, s2, s3, t1, t2, en_sum, an_sum, u1, u2, wn_sum;
    add32(sums, h, sig1, cw[0], s1);
    add32(sums, s1, ch, cw[1], s2);
    add32(sums, s2, kw, cw[2], s3);
    add32(sums, s3, w, cw[3], t1);
    add32(sums, sig0, mj, cw[4], t2);
    add32(sums, d, t1, cw[5], en_sum);
    add32(sums, t1, t2, cw[6], an_sum);
    for (unsigned i = 0; i < 32; ++i) sums.linear(en[i] ^ en_sum[i]);
    for (unsigned i = 0; i < 32; ++i) sums.linear(an[i] ^ an_sum[i]);
    add32(sums, ss1, w7, cw[7], u1);
    add32(sums, u1, ss0, cw[8], u2);
    add32(sums, u2, w16, cw[9], wn_sum);
    for (unsigned i = 0; i < 32; ++i) sums.linear(wn[i] ^ wn_sum[i]);
  }
  const Plane s_plane = bit_plane(ctx, k.not_last, b), l_plane = bit_plane(ctx, k.is_last, b);
  const size_t base_root = 480 * k.blocks.size();
  if (base_root + 40 > k.alphas.size()) check_index(base_root + 39, k.alphas.size());

  std::vector<B256> out(ctx.n_out, ctx.start_value);
  if (!ctx.points.empty()) check_index(ctx.points.size() + 1, ctx.n_out);
  B256 wts[64];
  chunk_pair_weights(ctx.eq_scale, ctx.eq_point, b, wts);
  for (unsigned j = 0; j < 64; ++j) {
    const uint64_t p = kHashPairsPerChunk * b + j;
    if (p >= ctx.pair_count) break;
    // Transitions: per selector S, X_S = sum alpha D and Y_S = sum alpha
    // (D + D'), D and D' the difference of the two cells at the pair's rows.
    B256 xs = B256::zero(), ys = B256::zero(), xl = B256::zero(), yl = B256::zero();
    size_t root = base_root;
    auto diff = [&](uint32_t u, uint32_t v, B256& x, B256& y) {
      const auto [u0, u1] = word_pair(ctx, u, p);
      const auto [v0, v1] = word_pair(ctx, v, p);
      const B256 d0 = u0 + v0, d1 = u1 + v1;
      const B256& alpha = k.alphas[root++];
      x += alpha * d0;
      y += alpha * (d0 + d1);
    };
    for (unsigned q = 0; q < 8; ++q) {
      diff(k.in_next[q], k.fin[q], xs, ys);
      diff(k.out_next[q], k.out[q], xs, ys);
      diff(k.out[q], k.fin[q], xl, yl);
    }
    for (unsigned i = 0; i < 16; ++i) diff(k.msg_next[i], k.msg_src[i], xs, ys);
    const bool sm = (s_plane.m >> j) & 1, sd = (s_plane.d >> j) & 1;
    const bool lm = (l_plane.m >> j) & 1, ld = (l_plane.d >> j) & 1;
    for (size_t i = 0; i < ctx.points.size(); ++i) {
      const B256& z = ctx.points[i];
      B256 v = acc[0][j] + z * (acc[1][j] + z * acc[2][j]);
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
  const uint64_t chunks = a.pair_count / kHashPairsPerChunk + (a.pair_count % kHashPairsPerChunk != 0);
  auto run = [&](uint64_t begin, uint64_t end) {
    std::vector<B256> sum(ctx.n_out, B256::zero());
    for (uint64_t c = begin; c < end; ++c) {
      const std::vector<B256> part = sha256_packed_rows(ctx, c);
      for (size_t i = 0; i < sum.size() && i < part.size(); ++i) sum[i] += part[i];
    }
    return sum;
  };
  std::vector<std::vector<B256>> parts;
  if (a.threads < 2 || chunks < 2) {
    parts.push_back(run(0, chunks));
  } else {
    const uint64_t ranges = std::min<uint64_t>(chunks, 4 * a.threads);
    parts = par::collect(ranges, [&](size_t r) { return run(chunks * r / ranges, chunks * (r + 1) / ranges); });
  }
  for (const auto& part : parts)
    for (size_t i = 0; i < a.output.size() && i < part.size(); ++i) a.output[i] += part[i];
}

}  // namespace morvat
