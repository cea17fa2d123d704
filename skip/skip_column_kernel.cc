#include "skip/skip_column_kernel.h"

#include <algorithm>
#include <cstring>

#include "platform/internal_fault.h"
#include "skip/column_cells.h"
#include "skip/lane_driver.h"
#include "skip/skip_domain.h"

namespace morvat {
namespace {

ProverError sn02() { return ProverError::protocol("skip", "sn02"); }

uint64_t checked_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) internal_fault("skip column kernel: a buffer length past 64 bits");
  return a * b;
}

// Both words of cell i (the high word only for B128).
std::pair<uint64_t, uint64_t> cell_words(const ColumnSlice& column, uint64_t i) {
  if (column.type != ColumnType::B128) return {column_word_at(column, i), 0};
  uint64_t w[2];
  std::memcpy(w, static_cast<const uint8_t*>(column.data) + i * 16, 16);
  return {w[0], w[1]};
}

template <class L>
std::optional<L> typed_cell(const ColumnSlice& column, uint64_t i) {
  if (i >= column.len) return std::nullopt;
  const auto [lo, hi] = cell_words(column, i);
  return cell_to_lane<L>(column.type, lo, hi);
}

template <class L>
std::optional<L> packed_bit(const ColumnSlice& column, uint32_t bit, uint64_t i) {
  if (!is_packed_type(column.type) || i >= column.len) return std::nullopt;
  if (bit >= packed_bits(column.type)) internal_fault("skip column kernel: packed bit at or past its width");
  return ((packed_cell_to_tower(column.type, column_word_at(column, i)) >> bit) & 1) ? L::one() : L{};
}

uint64_t next_row(uint64_t row, uint64_t len) { return row + 1 == len ? 0 : row + 1; }

template <class L>
SkipKernelScratch<L>* own_scratch(SkipScratch& scratch) {
  return dynamic_cast<SkipKernelScratch<L>*>(&scratch);
}

template <class L>
void check_region(const std::vector<L>& buffer, uint64_t offset, uint64_t count, const char* what) {
  if (offset > buffer.size() || count > buffer.size() - offset) internal_fault(what);
}

}  // namespace

template <class L>
std::optional<L> skip_source_cell(const PolyVariant& source, uint64_t row) {
  using P = PolyVariant;
  if (const auto* s = source.get_if<P::Column>()) return typed_cell<L>(s->column, row);
  if (const auto* s = source.get_if<P::ColumnNext>()) {
    if (row >= s->column.len) return std::nullopt;
    return typed_cell<L>(s->column, next_row(row, s->column.len));
  }
  if (const auto* s = source.get_if<P::Gathered>()) {
    if (row >= s->index_len) return std::nullopt;
    return typed_cell<L>(s->data, s->index[row]);
  }
  if (const auto* s = source.get_if<P::Strided>()) {
    if (row >= s->rows) return std::nullopt;
    if (s->stride != 0 && row > (UINT64_MAX - s->offset) / s->stride) return std::nullopt;
    return typed_cell<L>(s->data, s->offset + row * s->stride);
  }
  if (const auto* s = source.get_if<P::Rotated>()) {
    if (s->data.len == 0) return std::nullopt;
    return typed_cell<L>(s->data, (row + s->offset) & (s->data.len - 1));
  }
  if (const auto* s = source.get_if<P::PackedBit>()) return packed_bit<L>(s->column, s->bit, row);
  if (const auto* s = source.get_if<P::PackedBitNext>()) {
    if (row >= s->column.len) return std::nullopt;
    return packed_bit<L>(s->column, s->bit, next_row(row, s->column.len));
  }
  if (const auto* s = source.get_if<P::BitSum>()) {
    bool bit = false;
    for (const ColumnSlice& c : s->columns) {
      if (c.type != ColumnType::Bit || row >= c.len) return std::nullopt;
      bit ^= column_word_at(c, row) != 0;
    }
    return bit ? L::one() : L{};
  }
  return std::nullopt;
}

template <class L>
bool SkipColumnKernel<L>::matches(std::span<const PolyVariant>, const SkipPlan& p) const {
  return p == plan;
}

template <class L>
Result<std::unique_ptr<SkipScratch>> SkipColumnKernel<L>::make_scratch(const SkipPlan& p) const {
  if (p.k >= 63 || p.d == 0) internal_fault("SkipColumnKernel::make_scratch: a plan without a skip");
  const uint64_t block = uint64_t{1} << p.k;
  auto s = std::make_unique<SkipKernelScratch<L>>();
  s->raw_cells.resize(checked_mul(unpack_sources.size(), block));
  s->lane_values.resize(checked_mul(lane_columns.size(), block));
  s->packed_rows.resize(block);
  s->ntt_work.resize(checked_mul(2, block));
  s->extensions.resize(ext_len);
  s->term_product.resize(checked_mul(p.d - 1, block));
  s->constraint_values.resize(checked_mul(p.d - 1, block));
  s->accumulators.resize(checked_mul(skip_extension_total(p), words_per_point));
  return std::unique_ptr<SkipScratch>(std::move(s));
}

template <class L>
Status SkipColumnKernel<L>::evaluate(std::span<const PolyVariant> sources, uint64_t block_index,
                                     SkipScratch& scratch_box, std::span<B256> out) const {
  constexpr uint64_t W = Traits::kLanes;
  SkipKernelScratch<L>* sp = own_scratch<L>(scratch_box);
  if (sp == nullptr) return ProverError::invariant("sn01");
  SkipKernelScratch<L>& s = *sp;
  const uint64_t k = plan.k;
  const uint64_t block = uint64_t{1} << k;
  const uint64_t points = (plan.d - 1) * block;
  const uint64_t w = words_per_point;
  if (w == 0) internal_fault("SkipColumnKernel: no coordinate words");
  if (s.raw_cells.size() != unpack_sources.size() * block || s.lane_values.size() != lane_columns.size() * block ||
      s.packed_rows.size() != block || s.ntt_work.size() != 2 * block || s.extensions.size() != ext_len ||
      s.term_product.size() != points || s.constraint_values.size() != points ||
      s.accumulators.size() != skip_extension_total(plan) * w)
    internal_fault("SkipColumnKernel: a scratch made for another kernel");
  if (block_index > (UINT64_MAX >> k)) return sn02();
  const uint64_t base = block_index << k;

  // Unpack: one read of each packed cell feeds every coordinate it serves.
  for (size_t r = 0; r < unpack_sources.size(); ++r) {
    const UnpackRecord& rec = unpack_sources[r];
    if (rec.source >= sources.size()) return sn02();
    for (const auto& [column, bit] : rec.targets) {
      check_index(column, lane_columns.size());
      if (bit >= 64) internal_fault("SkipColumnKernel: unpack coordinate past 64");
    }
    for (uint64_t i = 0; i < block; ++i) {
      const std::optional<uint64_t> cell = column_cell_at(sources[rec.source], base + i);
      if (!cell) return sn02();
      s.raw_cells[r * block + i] = *cell;
      for (const auto& [column, bit] : rec.targets) s.lane_values[column * block + i] = ((*cell >> bit) & 1) ? L::one() : L{};
    }
  }

  for (size_t c = 0; c < lane_columns.size(); ++c) {
    const LaneColumnRecord& col = lane_columns[c];
    L* values = s.lane_values.data() + c * block;
    switch (col.kind) {
      case ColumnKind::Source: {
        if (col.source >= sources.size()) return sn02();
        for (uint64_t i = 0; i < block; ++i) {
          const std::optional<L> v = skip_source_cell<L>(sources[col.source], base + i);
          if (!v) return sn02();
          values[i] = *v;
        }
        break;
      }
      case ColumnKind::UnpackedBit:
        break;
      case ColumnKind::NotRow:
      case ColumnKind::IsRow: {
        const bool is_row = col.kind == ColumnKind::IsRow;
        for (uint64_t i = 0; i < block; ++i) values[i] = (base + i == col.row) == is_row ? L::one() : L{};
        break;
      }
      case ColumnKind::Combination: {
        std::fill(values, values + block, L{});
        for (const auto& [part, coefficient] : col.terms) {
          if (part >= c) internal_fault("SkipColumnKernel: a combination of a later lane column");
          const L* from = s.lane_values.data() + part * block;
          for (uint64_t i = 0; i < block; ++i) values[i] = values[i] + coefficient * from[i];
        }
        break;
      }
      default:
        internal_fault("SkipColumnKernel: unknown lane column kind");
    }
  }

  for (const LaneGroupRecord& g : lane_groups) {
    if (g.cosets == 0 || g.cosets > plans.size() || g.cosets > plan.d - 1)
      internal_fault("SkipColumnKernel: a lane group's coset count outside the plans");
    if (g.gathered) {
      if (g.first > g.end || g.end > group_columns.size() || g.end - g.first > W)
        internal_fault("SkipColumnKernel: a lane group's columns outside the list");
      for (uint64_t r = 0; r < block; ++r) {
        Packed<L>& row = s.packed_rows[r];
        for (uint64_t l = 0; l < W; ++l) {
          if (g.first + l < g.end) {
            const uint64_t column = group_columns[g.first + l];
            check_index(column, lane_columns.size());
            row.lane[l] = s.lane_values[column * block + r];
          } else {
            row.lane[l] = L{};
          }
        }
      }
    } else {
      check_index(g.raw, unpack_sources.size());
      for (uint64_t r = 0; r < block; ++r) {
        const uint64_t cell = s.raw_cells[g.raw * block + r];
        for (uint64_t l = 0; l < W; ++l) {
          const uint64_t bit = g.shift + l;
          s.packed_rows[r].lane[l] = bit < 64 && ((cell >> bit) & 1) ? L::one() : L{};
        }
      }
    }
    const uint64_t region = W * g.cosets * block;
    check_region(s.extensions, g.offset, region, "SkipColumnKernel: a lane group's region past the extension buffer");
    const std::span<L> ext(s.extensions.data() + g.offset, region);
    if (!skip_lane_driver<L>(plans[g.cosets - 1], s.packed_rows, s.ntt_work, ext).ok())
      return ProverError::protocol("skip", "ss06");
  }

  for (const auto& [lo, hi] : point_ranges) {
    if (lo > hi || hi > skip_extension_total(plan)) internal_fault("SkipColumnKernel: a point range past the stacked buffer");
    std::fill(s.accumulators.begin() + lo * w, s.accumulators.begin() + hi * w, Packed<L>{});
  }

  for (size_t ci = 0; ci < constraints.size(); ++ci) {
    const ConstraintRecord& con = constraints[ci];
    if (con.lo > con.hi || con.hi - con.lo > points || con.hi > skip_extension_total(plan))
      internal_fault("SkipColumnKernel: a constraint segment outside the stacked buffer");
    const uint64_t x = con.hi - con.lo;
    bool any = false;
    for (const TermRecord& term : con.terms) {
      bool skipped = false;
      for (const SelectorRecord& sel : term.selectors)
        if (sel.is_row && sel.block != block_index) skipped = true;
      if (skipped) continue;
      bool first = true;
      auto multiply = [&](const L* factor) {
        if (first) {
          std::copy(factor, factor + x, s.term_product.begin());
          first = false;
        } else {
          for (uint64_t t = 0; t < x; ++t) s.term_product[t] = s.term_product[t] * factor[t];
        }
      };
      for (uint64_t f : term.factors) {
        check_region(s.extensions, f, x, "SkipColumnKernel: a factor past the extension buffer");
        multiply(s.extensions.data() + f);
      }
      for (const SelectorRecord& sel : term.selectors) {
        if (sel.block != block_index) continue;
        check_index(sel.extension, selector_extensions.size());
        if (selector_extensions[sel.extension].size() < x) internal_fault("SkipColumnKernel: a selector extension too short");
        multiply(selector_extensions[sel.extension].data());
      }
      if (first) std::fill(s.term_product.begin(), s.term_product.begin() + x, L::one());
      if (term.coefficient)
        for (uint64_t t = 0; t < x; ++t) s.term_product[t] = s.term_product[t] * *term.coefficient;
      if (!any) {
        std::copy(s.term_product.begin(), s.term_product.begin() + x, s.constraint_values.begin());
        any = true;
      } else {
        for (uint64_t t = 0; t < x; ++t) s.constraint_values[t] = s.constraint_values[t] + s.term_product[t];
      }
    }
    if (!any) continue;
    if (weight_coords.size() < (ci + 1) * w) internal_fault("SkipColumnKernel: weight coordinates too short");
    for (uint64_t t = 0; t < x; ++t) {
      const L v = s.constraint_values[t];
      for (uint64_t q = 0; q < w; ++q) {
        Packed<L>& acc = s.accumulators[(con.lo + t) * w + q];
        const Packed<L>& coord = weight_coords[ci * w + q];
        for (uint64_t l = 0; l < W; ++l) acc.lane[l] = acc.lane[l] + v * coord.lane[l];
      }
    }
  }

  const uint64_t m = Traits::kCoordinates;
  if (coord_basis.size() < m) internal_fault("SkipColumnKernel: recombination basis too short");
  for (const auto& [lo, hi] : point_ranges) {
    if (hi > out.size()) internal_fault("SkipColumnKernel: the stacked output is too short");
    for (uint64_t p = lo; p < hi; ++p) {
      B256 value;
      for (uint64_t q = 0; q < w; ++q)
        for (uint64_t l = 0; l < W && q * W + l < m; ++l)
          value += lane_to_b256(s.accumulators[p * w + q].lane[l]) * coord_basis[q * W + l];
      out[p] += value;
    }
  }
  return {};
}

#define MORVAT_COLUMN_KERNEL(L)                                                    \
  template class SkipColumnKernel<L>;                                              \
  template std::optional<L> skip_source_cell<L>(const PolyVariant&, uint64_t);
MORVAT_COLUMN_KERNEL(B16)
MORVAT_COLUMN_KERNEL(B32)
MORVAT_COLUMN_KERNEL(B64)
MORVAT_COLUMN_KERNEL(B128)
#undef MORVAT_COLUMN_KERNEL

}  // namespace morvat
