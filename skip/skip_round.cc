#include "skip/skip_round.h"

#include <algorithm>
#include <iterator>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "skip/lane_driver.h"
#include "skip/skip_domain.h"

namespace morvat {
namespace {

ProverError sn02() { return ProverError::protocol("skip", "sn02"); }
ProverError ss06() { return ProverError::protocol("skip", "ss06"); }

// Sources of one packed column (next-row flag, data, rows, width) share one
// unpack record.
struct PackedKey {
  bool next;
  const void* data;
  uint64_t len;
  ColumnType width;
  friend bool operator==(const PackedKey&, const PackedKey&) = default;
};

std::optional<std::pair<PackedKey, uint32_t>> packed_key(const PolyVariant& s) {
  if (const auto* p = s.get_if<PolyVariant::PackedBit>())
    return std::make_pair(PackedKey{false, p->column.data, p->column.len, p->column.type}, p->bit);
  if (const auto* p = s.get_if<PolyVariant::PackedBitNext>())
    return std::make_pair(PackedKey{true, p->column.data, p->column.len, p->column.type}, p->bit);
  return std::nullopt;
}

// The lane element of a domain point (B8 points through the embedding).
template <class L>
L point_in_lane(B8 v) {
  if constexpr (std::is_same_v<L, B16>) return lift_b8_into_b16(v.v);
  return *cell_to_lane<L>(ColumnType::B8, v.v);
}
template <class L>
L point_in_lane(B16 v) {
  return *cell_to_lane<L>(ColumnType::B16, v.v);
}

template <class L>
Result<std::vector<L>> coset_shifts(const SkipPlan& plan) {
  const uint64_t block = uint64_t{1} << plan.k;
  std::vector<L> shifts;
  auto take = [&](const auto& lane) {
    for (uint64_t j = 1; j < plan.d; ++j) {
      check_index(j * block, lane.points.size());
      shifts.push_back(point_in_lane<L>(lane.points[j * block]));
    }
  };
  if (plan.lane == SkipLane::B8) {
    Result<LaneSkipDomain<B8>> lane = skip_domain_in_lanes_b8(plan);
    if (!lane.ok()) return lane.error();
    take(lane.value());
  } else {
    Result<LaneSkipDomain<B16>> lane = skip_domain_in_lanes_b16(plan);
    if (!lane.ok()) return lane.error();
    take(lane.value());
  }
  return shifts;
}

}  // namespace

template <class L>
Result<std::unique_ptr<SkipColumnKernel<L>>> skip_round(std::span<const PolyVariant> sources, const SkipPlan& plan,
                                                        std::span<const SkipSourceClass> classes,
                                                        std::span<const SkipLaneGroup> groups) {
  using Kernel = SkipColumnKernel<L>;
  using Traits = LaneFieldTraits<L>;
  constexpr uint64_t W = Traits::kLanes;
  const uint64_t k = plan.k;
  if (k < Traits::kSmallestK) return sn02();
  if (k > 63) return ss06();
  const uint64_t block = uint64_t{1} << k;
  const uint64_t n = sources.size();
  auto kind_of = [&](uint64_t s) { return s < classes.size() ? classes[s].kind : SkipSourceClass::kGeneral; };
  auto is_selector = [&](uint64_t s) {
    return s < classes.size() &&
           (classes[s].kind == SkipSourceClass::kLastRow || classes[s].kind == SkipSourceClass::kRowIndicator);
  };

  // Coset needs: the largest coset count of a group that reads the source as
  // a factor (selectors are applied from their own extensions).
  const uint64_t e_mask = k >= 64 ? 0 : (uint64_t{1} << (64 - k)) - 1;
  auto cosets_of = [&](const SkipLaneGroup& g) -> uint64_t {
    const uint64_t degree = g.degree.value_or(plan.d);
    return (degree == 0 ? 0 : degree - 1) & e_mask;
  };
  // A combination factor that is, with coefficient one throughout, a sum of
  // at most kMaxSumLeaves other sources (nested combinations opened, a leaf
  // met twice cancelled) is read as the sum of its leaves' extensions, point
  // by point: extension is linear, so the values are the same, and only the
  // leaves are transformed.
  constexpr size_t kMaxSumLeaves = 48;
  std::vector<std::optional<std::vector<uint64_t>>> sum_leaves(n);
  for (uint64_t s = 0; s < n; ++s) {
    const auto* lc = sources[s].get_if<PolyVariant::LinearCombination>();
    if (lc == nullptr || lc->indices.size() != lc->coefficients.size() || kind_of(s) != SkipSourceClass::kCombination)
      continue;
    std::vector<uint64_t> leaves;
    bool ok = true;
    for (size_t i = 0; i < lc->indices.size() && ok; ++i) {
      const uint64_t part = lc->indices[i];
      if (part >= s || lc->coefficients[i] != B256::one()) {
        ok = false;
        break;
      }
      std::vector<uint64_t> add;
      if (sum_leaves[part]) {
        add = *sum_leaves[part];
      } else if (sources[part].get_if<PolyVariant::LinearCombination>() == nullptr &&
                 kind_of(part) != SkipSourceClass::kGeneral && kind_of(part) != SkipSourceClass::kCombination) {
        add = {part};
      } else {
        ok = false;
        break;
      }
      std::vector<uint64_t> merged;
      std::set_symmetric_difference(leaves.begin(), leaves.end(), add.begin(), add.end(), std::back_inserter(merged));
      leaves = std::move(merged);
      ok = leaves.size() <= kMaxSumLeaves;
    }
    if (ok && !leaves.empty()) sum_leaves[s] = std::move(leaves);
  }

  // Opening a sum pays where its leaves are shared: a factor is opened when
  // the leaves it would add to the transforms, each shared out among the
  // opened factors that read it, come to less than the one column it is.
  {
    std::vector<uint8_t> factor_kind(n, 0);  // 1 read whole, 2 an opened sum
    for (const SkipLaneGroup& g : groups)
      for (const SkipLaneTerm& t : g.terms)
        for (uint64_t f : t.factors) {
          if (f >= n) internal_fault("skip_round: a factor past the source list");
          factor_kind[f] = sum_leaves[f] ? 2 : std::max<uint8_t>(factor_kind[f], 1);
        }
    std::vector<uint64_t> readers(n, 0);
    for (uint64_t f = 0; f < n; ++f)
      if (factor_kind[f] == 2)
        for (uint64_t leaf : *sum_leaves[f]) ++readers[leaf];
    for (uint64_t f = 0; f < n; ++f) {
      if (factor_kind[f] != 2) continue;
      double added = 0;
      for (uint64_t leaf : *sum_leaves[f])
        if (factor_kind[leaf] != 1) added += 1.0 / static_cast<double>(readers[leaf]);
      if (added >= 1.0) sum_leaves[f].reset();
    }
  }

  std::vector<uint64_t> need(n, 0);
  for (const SkipLaneGroup& g : groups) {
    const uint64_t e = cosets_of(g);
    for (const SkipLaneTerm& t : g.terms)
      for (uint64_t f : t.factors) {
        if (f >= n) internal_fault("skip_round: a factor past the source list");
        if (sum_leaves[f]) {
          for (uint64_t leaf : *sum_leaves[f]) need[leaf] = std::max(need[leaf], e);
        } else if (!is_selector(f)) {
          need[f] = std::max(need[f], e);
        }
      }
  }
  std::vector<bool> needed(n);
  for (uint64_t s = 0; s < n; ++s) needed[s] = need[s] > 0;
  for (uint64_t s = n; s-- > 0;) {
    if (!needed[s]) continue;
    if (const auto* lc = sources[s].get_if<PolyVariant::LinearCombination>())
      for (uint64_t part : lc->indices) {
        if (part >= n) internal_fault("skip_round: a combination part past the source list");
        needed[part] = true;
      }
  }

  auto kernel = std::make_unique<Kernel>();
  kernel->plan = plan;
  std::vector<uint64_t> slot_of(n, UINT64_MAX);
  struct Unpack {
    PackedKey key;
    std::vector<std::pair<uint64_t, uint64_t>> bits;
    uint64_t source;
  };
  std::vector<Unpack> unpacks;
  std::vector<std::pair<uint64_t, uint64_t>> packed_of;  // per slot: (unpack record, bit), or none
  for (uint64_t s = 0; s < n; ++s) {
    if (!needed[s]) continue;
    const int64_t kind = kind_of(s);
    if (kind == SkipSourceClass::kGeneral) return sn02();
    typename Kernel::LaneColumnRecord col;
    col.source = s;
    if (const auto* lc = sources[s].get_if<PolyVariant::LinearCombination>()) {
      const size_t parts = std::min(lc->indices.size(), lc->coefficients.size());
      for (size_t i = 0; i < parts; ++i) {
        const std::optional<L> c = b256_to_lane<L>(lc->coefficients[i]);
        if (!c) return sn02();
        const uint64_t part_slot = slot_of[lc->indices[i]];
        if (part_slot == UINT64_MAX) internal_fault("skip_round: a combination part without a slot");
        col.terms.emplace_back(part_slot, *c);
      }
    }
    const uint64_t slot = kernel->lane_columns.size();
    slot_of[s] = slot;
    packed_of.emplace_back(UINT64_MAX, 0);
    switch (kind) {
      case SkipSourceClass::kColumn:
        col.kind = Kernel::ColumnKind::Source;
        break;
      case SkipSourceClass::kPackedBit: {
        col.kind = Kernel::ColumnKind::UnpackedBit;
        const auto key = packed_key(sources[s]);
        if (!key) return sn02();
        auto it = std::find_if(unpacks.begin(), unpacks.end(), [&](const Unpack& u) { return u.key == key->first; });
        if (it == unpacks.end()) {
          unpacks.push_back({key->first, {}, s});
          it = unpacks.end() - 1;
        }
        it->bits.emplace_back(slot, key->second);
        packed_of.back() = {static_cast<uint64_t>(it - unpacks.begin()), key->second};
        break;
      }
      case SkipSourceClass::kLastRow:
        col.kind = Kernel::ColumnKind::NotRow;
        col.row = classes[s].index;
        break;
      case SkipSourceClass::kRowIndicator:
        col.kind = Kernel::ColumnKind::IsRow;
        col.row = classes[s].index;
        break;
      case SkipSourceClass::kCombination:
        col.kind = Kernel::ColumnKind::Combination;
        break;
      default:
        return sn02();
    }
    kernel->lane_columns.push_back(std::move(col));
  }

  // Packed bits are extended straight from their cells, W consecutive
  // coordinates of one packed column a group (the aligned window of each bit
  // that is needed, over the most cosets any of its bits needs); the other
  // columns by coset need, largest first, ties by source index.
  std::vector<uint64_t> offset_of(n, UINT64_MAX);
  std::vector<bool> extracted(kernel->lane_columns.size(), false);
  uint64_t running = 0;
  auto reserve = [&](uint64_t m) {
    const uint64_t span_len = m * block;
    if (span_len / block != m || W * span_len / W != span_len || running > UINT64_MAX - W * span_len)
      internal_fault("skip_round: the extension buffer does not fit 64 bits");
    const uint64_t at = running;
    running += W * span_len;
    return at;
  };
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> windows;  // ((record, window), cosets)
  std::vector<uint64_t> order;
  for (uint64_t s = 0; s < n; ++s) {
    if (need[s] == 0) continue;
    const auto [u, bit] = packed_of[slot_of[s]];
    if (u == UINT64_MAX) {
      order.push_back(s);
      continue;
    }
    const std::pair<uint64_t, uint64_t> key{u, bit / W};
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.first == key; });
    if (it == windows.end()) {
      windows.push_back({key, need[s]});
    } else {
      it->second = std::max(it->second, need[s]);
    }
  }
  std::sort(windows.begin(), windows.end());
  std::vector<uint64_t> window_offset(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    typename Kernel::LaneGroupRecord g;
    g.gathered = false;
    g.raw = windows[i].first.first;
    g.shift = windows[i].first.second * W;
    g.first = g.end = kernel->group_columns.size();
    g.cosets = windows[i].second;
    g.offset = reserve(g.cosets);
    window_offset[i] = g.offset;
    kernel->lane_groups.push_back(g);
  }
  for (uint64_t s = 0; s < n; ++s) {
    if (need[s] == 0) continue;
    const auto [u, bit] = packed_of[slot_of[s]];
    if (u == UINT64_MAX) continue;
    const std::pair<uint64_t, uint64_t> key{u, bit / W};
    const auto it = std::lower_bound(windows.begin(), windows.end(), std::make_pair(key, uint64_t{0}));
    if (it == windows.end() || it->first != key) internal_fault("skip_round: a packed bit without its window");
    offset_of[s] = window_offset[it - windows.begin()] + (bit % W) * it->second * block;
  }
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return need[a] > need[b]; });
  for (size_t start = 0; start < order.size();) {
    const uint64_t m = need[order[start]];
    size_t end = start;
    while (end < order.size() && end - start < W && need[order[end]] == m) ++end;
    typename Kernel::LaneGroupRecord g;
    g.gathered = true;
    g.first = kernel->group_columns.size();
    for (size_t j = start; j < end; ++j) kernel->group_columns.push_back(slot_of[order[j]]);
    g.end = kernel->group_columns.size();
    g.cosets = m;
    g.offset = reserve(m);
    for (size_t j = start; j < end; ++j) {
      offset_of[order[j]] = g.offset + (j - start) * m * block;
      extracted[slot_of[order[j]]] = true;
    }
    kernel->lane_groups.push_back(g);
    start = end;
  }
  kernel->ext_len = running;
  for (const auto& col : kernel->lane_columns)
    for (const auto& [part, coefficient] : col.terms) extracted[part] = true;
  for (Unpack& u : unpacks) {
    typename Kernel::UnpackRecord rec;
    rec.source = u.source;
    for (const auto& [slot, bit] : u.bits)
      if (extracted[slot]) rec.targets.emplace_back(slot, bit);
    kernel->unpack_sources.push_back(std::move(rec));
  }

  if (k > Traits::kLargestK) return ss06();
  const std::optional<SkipBaseTransform<L>> base = skip_base_transform<L>(static_cast<uint32_t>(k));
  if (!base) return ss06();
  Result<std::vector<L>> shifts = coset_shifts<L>(plan);
  if (!shifts.ok()) return shifts.error();
  if (plan.d <= 1) return ss06();
  Result<std::vector<ExtensionPlan<L>>> plans = skip_extension_plans<L>(*base, shifts.value(), plan.d);
  if (!plans.ok()) return plans.error();
  kernel->plans = std::move(plans.value());

  struct SelectorKey {
    bool one_hot;
    uint64_t position;
  };
  std::vector<SelectorKey> selector_keys;
  const uint64_t total = skip_extension_total(plan);
  for (const SkipLaneGroup& g : groups) {
    const LaneCoordinates<L> coords = b256_lane_coordinates<L>(g.coef);
    kernel->weight_coords.insert(kernel->weight_coords.end(), coords.begin(), coords.end());
    typename Kernel::ConstraintRecord con;
    for (const SkipLaneTerm& t : g.terms) {
      typename Kernel::TermRecord rec;
      if (t.coef) {
        const std::optional<L> c = b256_to_lane<L>(*t.coef);
        if (!c) return sn02();
        rec.coefficient = *c;
      }
      for (uint64_t f : t.factors) {
        if (sum_leaves[f]) {
          std::vector<uint64_t> offsets;
          for (uint64_t leaf : *sum_leaves[f]) {
            if (offset_of[leaf] == UINT64_MAX) internal_fault("skip_round: a sum leaf of a group without cosets");
            offsets.push_back(offset_of[leaf]);
          }
          rec.sums.push_back(std::move(offsets));
          continue;
        }
        if (!is_selector(f)) {
          if (offset_of[f] == UINT64_MAX) internal_fault("skip_round: a factor of a group without cosets");
          rec.factors.push_back(offset_of[f]);
          continue;
        }
        const bool one_hot = classes[f].kind == SkipSourceClass::kRowIndicator;
        const uint64_t position = classes[f].index & (block - 1);
        auto it = std::find_if(selector_keys.begin(), selector_keys.end(),
                               [&](const SelectorKey& key) { return key.one_hot == one_hot && key.position == position; });
        uint64_t index = static_cast<uint64_t>(it - selector_keys.begin());
        if (it == selector_keys.end()) {
          std::vector<PackedLanes<L>> rows(block), scratch(2 * block);
          for (uint64_t i = 0; i < block; ++i) rows[i].lane[0] = (i == position) == one_hot ? L::one() : L{};
          std::vector<L> ext(W * (plan.d - 1) * block);
          if (!skip_lane_driver<L>(kernel->plans[plan.d - 2], rows, scratch, ext).ok()) return ss06();
          ext.resize((plan.d - 1) * block);
          kernel->selector_extensions.push_back(std::move(ext));
          selector_keys.push_back({one_hot, position});
        }
        rec.selectors.push_back({classes[f].index >> k, index, one_hot});
      }
      con.terms.push_back(std::move(rec));
    }
    const SkipSegment segment = g.degree ? SkipSegment{SkipSegment::kDegree, *g.degree} : SkipSegment{};
    std::tie(con.lo, con.hi) = skip_domain_offset_range(segment, plan);
    if (con.hi > total) internal_fault("skip_round: a group segment past the stacked buffer");
    kernel->constraints.push_back(std::move(con));
  }
  for (const auto& con : kernel->constraints) kernel->point_ranges.emplace_back(con.lo, con.hi);
  std::stable_sort(kernel->point_ranges.begin(), kernel->point_ranges.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  kernel->point_ranges.erase(std::unique(kernel->point_ranges.begin(), kernel->point_ranges.end()),
                             kernel->point_ranges.end());
  if constexpr (std::is_same_v<L, B16>) {
    // The weighting's maps as shuffle tables, where every segment is whole
    // 16-point units: the product by each weight coordinate, then the tower
    // map the recombination applies (both linear, so the sums commute).
    bool whole_units = true;
    for (const auto& con : kernel->constraints) whole_units = whole_units && con.lo % 16 == 0 && con.hi % 16 == 0;
    if (whole_units) {
      constexpr uint64_t m = Traits::kCoordinates;
      // The tower map by nibbles (linear, and the weights are public).
      std::array<std::array<uint16_t, 16>, 4> tower{};
      for (unsigned q = 0; q < 4; ++q)
        for (unsigned v = 0; v < 16; ++v) tower[q][v] = b16_to_tower(static_cast<uint16_t>(v << (4 * q)));
      // Thousands of constraints on a wide table: the tables are made on the
      // pool, each in its own place.
      const size_t count = kernel->constraints.size();
      kernel->weight_tables.resize(count * m);
      par::for_each_index(count, [&](size_t ci) {
        for (uint64_t j = 0; j < m; ++j) {
          L c = kernel->weight_coords[ci * Traits::kWordsPerPoint + j / W].lane[j % W];
          std::array<uint16_t, 16> images;
          for (unsigned b = 0; b < 16; ++b) {
            const uint16_t y = c.v;  // c = the weight times x^b
            images[b] = static_cast<uint16_t>(tower[0][y & 15] ^ tower[1][(y >> 4) & 15] ^ tower[2][(y >> 8) & 15] ^
                                              tower[3][y >> 12]);
            c = c * L{2};
          }
          kernel->weight_tables[ci * m + j] = split_linear_table16(images);
        }
      }, 16);
    }
  }
  const auto basis = lane_coordinate_basis<L>();
  kernel->coord_basis.assign(basis.begin(), basis.end());
  kernel->words_per_point = Traits::kWordsPerPoint;
  return kernel;
}

template Result<std::unique_ptr<SkipColumnKernel<B16>>> skip_round<B16>(std::span<const PolyVariant>, const SkipPlan&,
                                                                        std::span<const SkipSourceClass>,
                                                                        std::span<const SkipLaneGroup>);
template Result<std::unique_ptr<SkipColumnKernel<B32>>> skip_round<B32>(std::span<const PolyVariant>, const SkipPlan&,
                                                                        std::span<const SkipSourceClass>,
                                                                        std::span<const SkipLaneGroup>);
template Result<std::unique_ptr<SkipColumnKernel<B64>>> skip_round<B64>(std::span<const PolyVariant>, const SkipPlan&,
                                                                        std::span<const SkipSourceClass>,
                                                                        std::span<const SkipLaneGroup>);
template Result<std::unique_ptr<SkipColumnKernel<B128>>> skip_round<B128>(std::span<const PolyVariant>,
                                                                          const SkipPlan&,
                                                                          std::span<const SkipSourceClass>,
                                                                          std::span<const SkipLaneGroup>);

}  // namespace morvat
