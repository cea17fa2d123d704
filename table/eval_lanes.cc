#include "table/eval_lanes.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "field/b256_dot.h"
#include "field/mul_batch.h"
#include "platform/internal_fault.h"
#include "program/poly_variant.h"
#include "platform/parallel.h"
#include "platform/parallel_zeroed.h"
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
// Rounds an item runs over its rows before it holds them: its vectors are
// made half as long as its table. Each deferred round costs a pass that
// recomputes every row. A lane whose items' vectors would hold kLargeLane
// bytes or more at half length defers a second round: its vectors are made a
// quarter as long, below the fold's peak (at 2^20 rows the example's lane of two
// items held 64 MiB, the whole proof's peak). The pass costs about a tenth
// of such a batch on one thread.
constexpr uint64_t kDeferredRounds = 1;
constexpr uint64_t kLargeLaneDeferredRounds = 2;
constexpr uint64_t kLargeLane = uint64_t{64} << 20;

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
  std::vector<B256> w, a;
  WipingVector<B256> b;  // row sums
  std::vector<std::pair<const TypeWeightMap*, std::vector<B256>>> mapped;
  std::vector<UnitRows> b64;
  bool busy = false;
};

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
// bound challenges), one item after another: consume(k, a, b, len) gets item
// k's weights and row sums folded by the bound challenges (len = n >>
// |bound|). The row weights are computed once for all items, and once a
// weight map.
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
    consume(k, a_rows, b, len);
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
  const uint64_t chunk = std::min(d.rows, kDeferredChunk);
  const size_t bound = items[0].bound.size();
  if ((chunk >> bound) < 2) internal_fault("deferred_round_dots: a round past the items' rows");
  const uint64_t chunks = d.rows / chunk;
  PassScratch scratch;
  std::vector<std::array<B256, 3>> partial(chunks * items.size());
  Status status = par::try_for_each_index(chunks, [&](size_t c) -> Status {
    return for_deferred_chunk(items, c * chunk, chunk, scratch,
                              [&](size_t k, const B256* a, const B256* b, size_t len) {
                                pair_dots_b256(a, b, len / 2, partial[c * items.size() + k].data());
                              });
  });
  if (!status.ok()) return status;
  for (size_t k = 0; k < items.size(); ++k) {
    std::array<B256, 3> dots{};
    for (uint64_t c = 0; c < chunks; ++c)
      for (int e = 0; e < 3; ++e) dots[e] += partial[c * items.size() + k][e];
    items[k].round_dots = dots;
  }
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
                              [&](size_t k, const B256* ak, const B256* bk, size_t len) {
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
        const bool large = rows >= kLargeLane / (items.size() * sizeof(B256));
        const uint64_t defer = std::min<uint64_t>(large ? kLargeLaneDeferredRounds : kDeferredRounds, table.row_vars);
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
