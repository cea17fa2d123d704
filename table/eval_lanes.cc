#include "table/eval_lanes.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "field/b256_dot.h"
#include "field/mul_batch.h"
#include "platform/internal_fault.h"
#include "program/poly_variant.h"
#include "platform/parallel.h"
#include "platform/parallel_zeroed.h"
#include "platform/scratch_heap.h"
#include "platform/secure_wipe.h"
#include "platform/worker_pool.h"
#include "table/eval_sumcheck.h"
#include "table/internal/eval_eq.h"

namespace morvat {
namespace {

constexpr uint64_t kDotPiece = 1024;

bool has_key(const std::vector<SlotWeights>& list, const EvalKey& key) {
  return std::any_of(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
}

void add_key(std::vector<EvalKey>& keys, const EvalKey& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

std::vector<EvalKey> range_keys(const PolynomialRangeWeights& range) {
  std::vector<EvalKey> keys;
  for (const auto& list : range.lists)
    for (const SlotWeights& s : list) add_key(keys, s.key);
  return keys;
}

// The slots of a polynomial's key that add to its unit row sums: weight not
// zero, and a unit in the stream at that slot.
std::vector<SlotEntry> slot_entries(const SlotWeights& sw, const MaskStream& stream) {
  std::vector<SlotEntry> out;
  const auto columns = stream.columns();
  for (uint64_t s = 0; s < sw.weights.size() && s < columns.size(); ++s) {
    if (sw.weights[s].is_zero() || std::holds_alternative<StreamColumn::Zero>(columns[s].source)) continue;
    out.push_back({s, sw.weights[s].c0, sw.weights[s].c1});
  }
  return out;
}

constexpr uint64_t kDeferredChunk = 1024;
// Rounds an item runs over its rows before it holds them. The pass over the
// rows before the first round keeps, besides that round's dots, the block
// sums from which the next deferred rounds' dots follow, and a second pass
// makes a and b folded by every deferred challenge: two passes whatever the
// count. More rounds cost more products in the first pass (3^d a block of
// 2^d rows) and fewer in the rounds after, and make smaller vectors: a lane
// defers until its items' vectors hold at most kMadeBytes (at 2^20 rows the
// example's lane of two items held 32 MiB made at a quarter, most of the
// batch's peak).
constexpr uint64_t kMostDeferredRounds = 5;
constexpr uint64_t kMadeBytes = uint64_t{8} << 20;
// Blocks a group of the first pass's extensions, so that a group's values
// stay in the first cache levels.
constexpr size_t kExtendGroup = 32;

// v[i] = v[2i] + r (v[2i] + v[2i + 1]) for i < len / 2, in place.
void fold_prefix(B256* v, size_t len, const B256& r) {
  constexpr size_t kRun = 256;
  alignas(32) B256 d[kRun];
  for (size_t i0 = 0; i0 < len / 2; i0 += kRun) {
    const size_t m = std::min(kRun, len / 2 - i0);
    for (size_t i = 0; i < m; ++i) d[i] = v[2 * (i0 + i)] + v[2 * (i0 + i) + 1];
    scale_b256_batch(d, r, d, m);
    for (size_t i = 0; i < m; ++i) v[i0 + i] = v[2 * (i0 + i)] + d[i];
  }
  secure_wipe(d, sizeof d);  // row sums pass through it
}

// The row weights of rows lo .. lo + n - 1 (cyclically past the end) into
// out: low times high, a run of rows a high weight.
void deferred_weights(const DeferredRows& d, uint64_t lo, size_t n, B256* out) {
  const std::vector<B256>& low = *d.low;
  const std::vector<B256>& high = *d.high;
  const uint64_t m = low.size();
  for (size_t c = 0; c < n;) {
    const uint64_t x = (lo + c) % d.rows;
    const size_t run = static_cast<size_t>(std::min<uint64_t>(n - c, m - x % m));
    scale_b256_batch(low.data() + x % m, high[x / m], out + c, run);
    c += run;
  }
}

// One worker's buffers for the rows of a chunk, reused chunk after chunk of
// one pass and released with it.
struct ChunkScratch {
  ScratchVector<B256> w, a;
  WipingVector<B256> b;  // row sums
  std::vector<std::pair<const TypeWeightMap*, ScratchVector<B256>>> mapped;
  std::vector<UnitRows> b64;
  // The first pass's extended pairs of a group of blocks (those of b hold
  // row sums) and the chunk's block sums.
  ScratchVector<B256> ext_a;
  WipingVector<B256> ext_b, sums;
  std::vector<const B256*> rows_a, rows_b, next;
  bool busy = false;
};

// The pairs of a group of `count` blocks of 2^levels rows (block g at v +
// g 2^levels) extended to {0, 1, inf} on every bit of a row's place in its
// block above the lowest, inf the sum of the two: rows[t] holds, for t <
// 3^(levels - 1), entries 2g and 2g + 1 of block g, digit i of t (base 3, 2
// for inf) on bit i + 1. The pairs themselves are copied into ext by place,
// the sums follow them.
void extend_pairs(const B256* v, size_t count, unsigned levels, B256* ext, std::vector<const B256*>& rows,
                  std::vector<const B256*>& next) {
  const size_t width = size_t{1} << levels, pairs = width / 2;
  for (size_t g = 0; g < count; ++g)
    for (size_t c = 0; c < pairs; ++c) {
      ext[c * 2 * count + 2 * g] = v[g * width + 2 * c];
      ext[c * 2 * count + 2 * g + 1] = v[g * width + 2 * c + 1];
    }
  const size_t len = 2 * count;
  rows.resize(pairs);
  for (size_t c = 0; c < pairs; ++c) rows[c] = ext + c * len;
  B256* out = ext + pairs * len;
  // After bit i, place t + 3^(i - 1) c holds digits t on the bits from 1 to
  // i - 1 and the bits c of the place above them.
  size_t low = 1;
  for (unsigned i = 1; i < levels; ++i) {
    const size_t high = width >> (i + 1);
    next.resize(3 * low * high);
    for (size_t c = 0; c < high; ++c)
      for (size_t t = 0; t < low; ++t) {
        const B256* p0 = rows[t + low * (2 * c)];
        const B256* p1 = rows[t + low * (2 * c + 1)];
        for (size_t e = 0; e < len; ++e) out[e] = p0[e] + p1[e];
        next[t + low * (3 * c)] = p0;
        next[t + low * (3 * c + 1)] = p1;
        next[t + low * (3 * c + 2)] = out;
        out += len;
      }
    rows.swap(next);
    low *= 3;
  }
}

uint64_t power_of_3(uint64_t e) {
  uint64_t p = 1;
  while (e-- > 0) p *= 3;
  return p;
}

// sums[t] += the sum over the blocks of 2^levels rows of a and b (n rows) of
// the product of their values extended to {0, 1, inf} on every bit of a
// row's place in its block, digit i of t (base 3, 2 for inf) on bit i: on
// the lowest bit, the three pair dots of the pairs extended on the others.
void add_block_products(const B256* a, const B256* b, size_t n, unsigned levels, ChunkScratch& s, B256* sums) {
  if (levels == 1) {
    B256 d[3];
    pair_dots_b256(a, b, n / 2, d);
    for (int e = 0; e < 3; ++e) sums[e] += d[e];
    return;
  }
  const size_t width = size_t{1} << levels;
  const size_t places = power_of_3(levels - 1);
  const size_t blocks = n / width;
  const size_t group = std::min(blocks, kExtendGroup);
  s.ext_a.resize(places * 2 * group);
  s.ext_b.resize(places * 2 * group);
  for (size_t g0 = 0; g0 < blocks; g0 += group) {
    const size_t count = std::min(group, blocks - g0);
    extend_pairs(a + g0 * width, count, levels, s.ext_a.data(), s.rows_a, s.next);
    extend_pairs(b + g0 * width, count, levels, s.ext_b.data(), s.rows_b, s.next);
    for (size_t t = 0; t < places; ++t) {
      B256 d[3];
      pair_dots_b256(s.rows_a[t], s.rows_b[t], count, d);
      for (int e = 0; e < 3; ++e) sums[3 * t + e] += d[e];
    }
  }
}

// The pair dots of deferred round j from the block sums of `levels` bits:
// the sums at the round's bit (0, 1, inf as pair_dots_b256's three) over
// the places whose bits above it are 0 or 1, weighted on each bit i < j by
// 1 + r_i, r_i, r_i (1 + r_i) for 0, 1, inf: the product of two vectors
// folded by r_i is e0 a0 b0 + e1 a1 b1 + e0 e1 (a0 + a1)(b0 + b1) over the
// fold's weights e0 = 1 + r_i and e1 = r_i, which add to 1.
std::array<B256, 3> dots_of_block_sums(std::span<const B256> sums, unsigned levels, std::span<const B256> bound) {
  const size_t j = bound.size();
  if (j >= levels || sums.size() != power_of_3(levels))
    internal_fault("deferred round dots: a round past the block sums");
  std::vector<B256> weight{B256::one()};
  for (size_t i = 0; i < j; ++i) {
    const B256 e1 = bound[i], e0 = B256::one() + e1;
    const B256 e2 = e0 * e1;
    std::vector<B256> w(3 * weight.size());
    for (size_t t = 0; t < weight.size(); ++t) {
      w[t] = weight[t] * e0;
      w[t + weight.size()] = weight[t] * e1;
      w[t + 2 * weight.size()] = weight[t] * e2;
    }
    weight = std::move(w);
  }
  const size_t below = weight.size();
  std::array<B256, 3> dots{};
  for (size_t t = 0; t < sums.size(); ++t) {
    size_t above = t / below;
    const size_t x = above % 3;
    bool plain = true;
    for (above /= 3; above != 0 && plain; above /= 3) plain = above % 3 != 2;
    if (plain) dots[x] += weight[t % below] * sums[t];
  }
  return dots;
}

// One slot per worker of the pass's pool, each made and used by its worker
// alone.
class PassScratch {
 public:
  PassScratch() : slots_(current_num_threads()) {}
  ChunkScratch& get(std::unique_ptr<ChunkScratch>& own) {
    const std::optional<size_t> w = current_worker_index();
    if (w && *w < slots_.size()) {
      std::unique_ptr<ChunkScratch>& slot = slots_[*w];
      if (!slot) slot = std::make_unique<ChunkScratch>();
      if (!slot->busy) return *slot;
    }
    own = std::make_unique<ChunkScratch>();
    return *own;
  }

 private:
  std::vector<std::unique_ptr<ChunkScratch>> slots_;
};

// Rows lo .. lo + n - 1 of a lane's deferred items (one table, one set of
// bound challenges), one item after another: consume(k, a, b, len, s) gets
// item k's weights and row sums folded by the bound challenges (len = n >>
// |bound|) and the worker's scratch. The row weights are computed once for
// all items, and once a weight map.
template <class Consume>
Status for_deferred_chunk(std::span<const EvalItem> items, uint64_t lo, size_t n, PassScratch& scratch,
                          Consume&& consume) {
  std::unique_ptr<ChunkScratch> own;
  ChunkScratch& s = scratch.get(own);
  // Whatever way the chunk ends, its row sums are wiped and the set is free.
  struct Release {
    ChunkScratch& s;
    ~Release() {
      secure_wipe(s.b.data(), s.b.size() * sizeof(B256));
      s.busy = false;
    }
  } release{s};
  s.busy = true;
  const DeferredRows& d = *items[0].deferred;
  // w[0] is the row before lo (cyclically), w[c + 1] row lo + c.
  s.w.resize(n + 1);
  const bool any_next = std::any_of(items.begin(), items.end(), [](const EvalItem& i) { return i.deferred->next_row; });
  deferred_weights(d, lo, n, s.w.data() + 1);
  if (any_next) deferred_weights(d, lo + d.rows - 1, 1, s.w.data());
  const size_t from = any_next ? 0 : 1;
  size_t maps = 0;
  s.a.resize(n);
  s.b.resize(n);
  Status status;
  for (size_t k = 0; k < items.size() && status.ok(); ++k) {
    const DeferredRows& dk = *items[k].deferred;
    const B256* v = s.w.data();
    if (dk.map != nullptr) {
      size_t m = 0;
      while (m < maps && s.mapped[m].first != dk.map.get()) ++m;
      if (m == maps) {
        if (s.mapped.size() <= m) s.mapped.emplace_back();
        s.mapped[m].first = dk.map.get();
        s.mapped[m].second.resize(n + 1);
        dk.map->apply_rows(s.w.data() + from, s.mapped[m].second.data() + from, n + 1 - from);
        ++maps;
      }
      v = s.mapped[m].second.data();
    }
    B256* a = s.a.data();
    const B256* a_rows = a;
    if (dk.next_row) {
      scale_b256_batch(v, dk.next_coefficient, a, n);
      for (size_t c = 0; c < n; ++c) a[c] += v[c + 1];
    } else if (items[k].bound.empty()) {
      a_rows = v + 1;  // read as they are: nothing folds them
    } else {
      std::copy_n(v + 1, n, a);
    }
    B256* b = s.b.data();
    std::fill_n(b, n, B256::zero());
    // The B64 lanes of all the item's polynomials are summed before one
    // lift a row.
    s.b64.clear();
    for (const DeferredRows::RowSums& rs : dk.sums) {
      const UnitRows unit{rs.stream, rs.entries, &rs.tables};
      if (takes_b64_sums(unit)) {
        s.b64.push_back(unit);
        continue;
      }
      status = add_unit_rows_tabled(*rs.stream, rs.entries, rs.tables, lo, {b, n});
      if (!status.ok()) break;
    }
    if (status.ok() && !s.b64.empty()) status = add_unit_rows_b64(s.b64, lo, {b, n});
    if (!status.ok()) break;
    size_t len = n;
    for (const B256& r : items[k].bound) {
      fold_prefix(a, len, r);
      fold_prefix(b, len, r);
      len /= 2;
    }
    consume(k, a_rows, b, len, s);
  }
  return status;
}

// The lane's items must all be deferred over one table's rows, with the same
// bound challenges.
const DeferredRows& check_deferred(std::span<const EvalItem> items) {
  if (items.empty() || items[0].deferred == nullptr) internal_fault("deferred items: none, or one holding its rows");
  for (const EvalItem& item : items)
    if (item.deferred == nullptr || item.deferred->rows != items[0].deferred->rows ||
        item.bound != items[0].bound)
      internal_fault("deferred items of one lane differ in their rows or bound challenges");
  return *items[0].deferred;
}

}  // namespace

B256 parallel_dot_product(std::span<const B256> a, std::span<const B256> b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t pieces = (n + kDotPiece - 1) / kDotPiece;
  return par::reduce(
      pieces, B256{},
      [&](size_t p) {
        const size_t lo = p * kDotPiece;
        return dot_b256(a.data() + lo, b.data() + lo, std::min(kDotPiece, n - lo));
      },
      [](const B256& x, const B256& y) { return x + y; });
}

PolynomialRangeWeights alloc_claim_accumulators(const EvalPoolView& pool, uint64_t table,
                                                std::span<const B256> coefficients, uint64_t first, uint64_t end) {
  check_index(table, pool.tables.size());
  const EvalTable& t = pool.tables[table];
  PolynomialRangeWeights out{first, end, {}};
  out.lists.resize(end - first);
  for (uint64_t j = first; j < end; ++j) {
    check_index(j, pool.polys.size());
    const EvalPolynomial& poly = pool.polys[j];
    if (poly.row_vars > poly.vars) internal_fault("pool polynomial with more row variables than variables");
    const uint64_t slots = PolyVariant::domain_rows(poly.vars - poly.row_vars);
    std::vector<SlotWeights>& list = out.lists[j - first];
    for (size_t f = 0; f < t.columns.size(); ++f) {
      const EvalColumn& col = t.columns[f];
      if (!col.placed || col.poly != j) continue;
      check_index(col.slot, slots);
      check_index(f, coefficients.size());
      const EvalKey key{col.next_row, col.type};
      auto it = std::find_if(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
      if (it == list.end()) {
        list.push_back({key, std::vector<B256>(slots)});
        it = list.end() - 1;
      }
      it->weights[col.slot] += coefficients[f];
    }
  }
  return out;
}

Status deferred_round_dots(std::span<EvalItem> items) {
  const DeferredRows& d = check_deferred(items);
  const size_t bound = items[0].bound.size();
  const unsigned levels = static_cast<unsigned>(items[0].defer_rounds);
  if (bound > 0) {
    for (EvalItem& item : items) item.round_dots = dots_of_block_sums(item.block_sums, levels, item.bound);
    return {};
  }
  const uint64_t chunk = std::min(d.rows, kDeferredChunk);
  if (levels == 0 || levels > kMostDeferredRounds || (chunk >> levels) == 0)
    internal_fault("deferred_round_dots: deferred rounds past the items' rows");
  const size_t places = power_of_3(levels);
  for (EvalItem& item : items) item.block_sums.assign(places, B256::zero());
  // Each chunk adds its sums in: a sum of field elements, the same in any order.
  std::mutex merge;
  PassScratch scratch;
  Status status = par::try_for_each_index(d.rows / chunk, [&](size_t c) -> Status {
    return for_deferred_chunk(items, c * chunk, chunk, scratch,
                              [&](size_t k, const B256* a, const B256* b, size_t len, ChunkScratch& s) {
                                s.sums.assign(places, B256::zero());
                                add_block_products(a, b, len, levels, s, s.sums.data());
                                std::lock_guard lock(merge);
                                for (size_t t = 0; t < places; ++t) items[k].block_sums[t] += s.sums[t];
                              });
  });
  if (!status.ok()) return status;
  for (EvalItem& item : items) item.round_dots = dots_of_block_sums(item.block_sums, levels, {});
  return {};
}

Status bind_deferred(std::span<EvalItem> items, const B256& r) {
  check_deferred(items);
  for (EvalItem& item : items) item.bound.push_back(r);
  if (items[0].bound.size() < items[0].defer_rounds) return deferred_round_dots(items);
  const DeferredRows& d = *items[0].deferred;
  const uint64_t chunk = std::min(d.rows, kDeferredChunk);
  const uint64_t out = chunk >> items[0].bound.size();
  if (out == 0) internal_fault("bind_deferred: more challenges than the items' rows");
  const uint64_t half = d.rows >> items[0].bound.size();
  // Every value is written by the pass below.
  std::vector<ItemWeights> a(items.size());
  std::vector<ItemRowSums> b(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    a[k].resize(half);
    b[k].resize(half);
  }
  PassScratch scratch;
  Status status = par::try_for_each_index(d.rows / chunk, [&](size_t c) -> Status {
    return for_deferred_chunk(items, c * chunk, chunk, scratch,
                              [&](size_t k, const B256* ak, const B256* bk, size_t len, ChunkScratch&) {
                                if (len != out) internal_fault("bind_deferred: a chunk folded to another length");
                                std::copy_n(ak, out, a[k].data() + c * out);
                                std::copy_n(bk, out, b[k].data() + c * out);
                              });
  });
  if (!status.ok()) return status;
  for (size_t k = 0; k < items.size(); ++k) {
    items[k].a = std::move(a[k]);
    items[k].b = std::move(b[k]);
    items[k].deferred.reset();
    items[k].bound.clear();
    items[k].block_sums = WipingVector<B256>();
  }
  return {};
}

Result<std::vector<EvalLane>> build_eval_lanes(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                                               std::span<const EvalCoefficients> coefficients,
                                               std::span<const MaskStream* const> streams,
                                               std::span<const B256> mixing) {
  const size_t lane_count = static_cast<size_t>(
      std::count_if(pool.polys.begin(), pool.polys.end(), [](const EvalPolynomial& p) { return p.lane_kind != 2; }));
  std::vector<EvalLane> lanes(lane_count);
  const size_t tables = std::min({pool.tables.size(), claims.size(), coefficients.size()});
  for (size_t t = 0; t < tables; ++t) {
    const EvalTable& table = pool.tables[t];
    const EvalCoefficients& coef = coefficients[t];
    const EvalClaimRecord& claim = claims[t];
    std::vector<PolynomialRangeWeights> ranges;
    ranges.push_back(alloc_claim_accumulators(pool, t, coef.columns, table.own_poly, table.own_poly + 1));
    if (table.run_begin < table.run_end)
      ranges.push_back(alloc_claim_accumulators(pool, t, coef.columns, table.run_begin, table.run_end));
    if (table.extra_poly)
      ranges.push_back(alloc_claim_accumulators(pool, t, coef.columns, *table.extra_poly, *table.extra_poly + 1));
    std::vector<EvalKey> keys;
    for (const auto& r : ranges)
      for (const EvalKey& k : range_keys(r)) add_key(keys, k);

    const uint64_t rows = PolyVariant::domain_rows(table.row_vars);
    // A table of more than one row defers its items: their first rounds read
    // the rows from the claim point and the units, and their vectors are made
    // only once folded (the row weights and row sums at full length would
    // each be as large as the table's rows in B256).
    const std::span<const B256> rest = claim.point;
    std::shared_ptr<DeferredRows> base;
    if (table.row_vars >= 1 && rest.size() < 64 &&
        claim.skip_weights.size() * (uint64_t{1} << rest.size()) == rows) {
      // low near the square root of the rows: the skip weights and as many
      // of the first coordinates as reach it.
      const uint64_t skip_vars = static_cast<uint64_t>(__builtin_ctzll(claim.skip_weights.size()));
      const uint64_t half = (table.row_vars + 1) / 2;
      const size_t lo_vars = static_cast<size_t>(std::min<uint64_t>(rest.size(), half > skip_vars ? half - skip_vars : 0));
      base = std::make_shared<DeferredRows>();
      base->low = std::make_shared<const std::vector<B256>>(
          ScaledWeights::collect(detail::eval_eq_table(rest.first(lo_vars)), claim.skip_weights));
      base->high = std::make_shared<const std::vector<B256>>(detail::eval_eq_table(rest.subspan(lo_vars)));
      base->rows = rows;
      base->next_coefficient = coef.next_row;
    }

    // Row weights of the claim point, block weight fastest (only for items
    // that are not deferred).
    std::vector<KeyedWeights> typed;
    std::vector<std::pair<ColumnType, std::shared_ptr<const TypeWeightMap>>> maps;
    {
      std::vector<B256> w;
      if (base == nullptr) w = ScaledWeights::collect(detail::eval_eq_table(claim.point), claim.skip_weights);
      for (const EvalKey& key : keys) {
        if (key.second == ColumnType::B128 ||
            std::any_of(maps.begin(), maps.end(), [&](const auto& m) { return m.first == key.second; }))
          continue;
        Result<TypeWeightMap> map = TypeWeightMap::build(key.second, mixing);
        if (!map.ok()) return std::move(map).error();
        maps.emplace_back(key.second, std::make_shared<const TypeWeightMap>(std::move(map).value()));
        if (base == nullptr) push_type_weights(typed, keys, key.second, maps.back().second->apply_all(w), coef.next_row);
      }
      if (base == nullptr &&
          std::any_of(keys.begin(), keys.end(), [](const EvalKey& k) { return k.second == ColumnType::B128; }))
        push_type_weights(typed, keys, ColumnType::B128, std::move(w), coef.next_row);
      // The typed vectors hold all that is read from here on: the row weights
      // go before the row sums, each as long, are allocated.
    }

    for (size_t ri = 0; ri < ranges.size(); ++ri) {
      const PolynomialRangeWeights& range = ranges[ri];
      const std::vector<EvalKey> rkeys = range_keys(range);
      std::vector<EvalItem> items;
      for (const EvalKey& key : rkeys) {
        const uint64_t count = std::min<uint64_t>(range.lists.size(), range.end - range.first);
        if (base != nullptr) {
          auto rows_of = std::make_shared<DeferredRows>(*base);
          if (key.second != ColumnType::B128) {
            auto m = std::find_if(maps.begin(), maps.end(), [&](const auto& e) { return e.first == key.second; });
            if (m == maps.end()) return ProverError::invariant("ev14");
            rows_of->map = m->second;
          }
          rows_of->next_row = key.first != 0;
          for (uint64_t i = 0; i < count; ++i) {
            const auto& list = range.lists[i];
            auto sw = std::find_if(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
            if (sw == list.end()) continue;
            const uint64_t j = range.first + i;
            check_index(j, streams.size());
            std::vector<SlotEntry> entries = slot_entries(*sw, *streams[j]);
            if (entries.empty()) continue;
            SlotProductTables tables = slot_product_tables(*streams[j], entries);
            rows_of->sums.push_back({streams[j], std::move(entries), std::move(tables)});
          }
          EvalItem item;
          item.deferred = std::move(rows_of);
          items.push_back(std::move(item));
          continue;
        }
        auto vec = std::find_if(typed.begin(), typed.end(), [&](const KeyedWeights& k) { return k.key == key; });
        if (vec == typed.end()) return ProverError::invariant("ev14");
        EvalItem item;
        item.b.assign(rows, B256::zero());
        for (uint64_t i = 0; i < count; ++i) {
          const auto& list = range.lists[i];
          auto sw = std::find_if(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
          if (sw == list.end()) continue;
          const uint64_t j = range.first + i;
          check_index(j, streams.size());
          const std::vector<SlotEntry> entries = slot_entries(*sw, *streams[j]);
          Status status = add_unit_row_sums(*streams[j], entries, item.b);
          if (!status.ok()) return std::move(status).error();
        }
        // The last range of the table that uses the key frees its vector.
        const bool later = std::any_of(ranges.begin() + static_cast<ptrdiff_t>(ri) + 1, ranges.end(),
                                       [&](const PolynomialRangeWeights& r) {
                                         return std::any_of(r.lists.begin(), r.lists.end(),
                                                            [&](const auto& l) { return has_key(l, key); });
                                       });
        item.a.assign(vec->weights.begin(), vec->weights.end());
        if (!later) vec->weights = std::vector<B256>();
        items.push_back(std::move(item));
      }
      if (base != nullptr && !items.empty()) {
        // a and b of every item, made after `defer` rounds.
        auto made = [&](uint64_t defer) { return (items.size() * 2 * sizeof(B256) * rows) >> defer; };
        uint64_t defer = 1;
        while (defer < std::min(kMostDeferredRounds, table.row_vars) && made(defer) > kMadeBytes) ++defer;
        for (EvalItem& item : items) item.defer_rounds = defer;
        if (Status st = deferred_round_dots(items); !st.ok()) return std::move(st).error();
      }
      const uint64_t count = std::min<uint64_t>(range.lists.size(), range.end - range.first);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t j = range.first + i;
        check_index(j, pool.polys.size());
        const EvalPolynomial& poly = pool.polys[j];
        if (poly.vars != pool.polys[range.first].vars) return ProverError::invariant("ev15");
        if (j >= lanes.size()) return ProverError::invariant("ev03");
        if (poly.vars > pool.rounds || table.row_vars > poly.vars)
          internal_fault("pool polynomial of more variables than the rounds, or fewer than its rows");
        EvalLane lane;
        lane.start_round = pool.rounds - poly.vars;
        lane.row_rounds = table.row_vars;
        lane.slot_rounds = poly.vars - table.row_vars;
        lane.row_bound = pool.second_rounds >= lane.start_round
                             ? std::min(lane.row_rounds, pool.second_rounds - lane.start_round)
                             : lane.row_rounds;
        lane.slot_weights = range.lists[i];
        if (i == 0) {
          lane.kind = EvalLane::Rows;
          lane.keys = rkeys;
          lane.companion_first = range.first + 1;
          lane.companion_end = range.end;
          for (const EvalItem& item : items)
            lane.running_sum += item.deferred != nullptr ? item.round_dots[0] + item.round_dots[1]
                                                         : parallel_dot_product(item.a, item.b);
          lane.items = std::move(items);
        } else {
          lane.kind = EvalLane::Companion;
        }
        lanes[j] = std::move(lane);
      }
    }
  }
  for (const EvalLane& lane : lanes)
    if (lane.kind == EvalLane::Unset) return ProverError::invariant("ev02");
  return lanes;
}

}  // namespace morvat
