/*
 * Derives secret keys and turns a fold pool's plan into mask streams, the column lists with a seed
 * from which masked data is packed. Trace units draw on trace columns, helper units on bit planes,
 * and units of kind Mask on one mask column. In a stream the noise columns come first, and their
 * ids are checked for repeats before the stream is created. A plan that does not fit its inputs
 * mostly comes back as an invariant error, while some broken index or size bounds go to
 * check_index or internal_fault. The last functions fill single mask columns and add a one-time
 * pad to claims.
 */
#include "commit/mask_seeds.h"

#include <algorithm>
#include <bit>

#include "field/tower_basis.h"
#include "platform/blake3_hasher.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

ColumnCells cells_of(const TraceColumn& c) { return {column_type_code(c.col_type()), c.data(), c.len()}; }

// Mask columns !0, !1, ... for a unit's added noise.
void push_extra_noise(std::vector<StreamColumn>& columns, uint64_t count) {
  // Ids run down from 2^64 - 1 (i = 1 gives 2^64 - 2), away from the plan's own noise ids, which
  // count up from 0 under the same seed.
  for (uint64_t i = 0; i < count; ++i) columns.push_back(StreamColumn::mask(~i));
}

}  // namespace

// The key is the hash of seed, label and a value squeezed from a copy of the transcript, so the
// caller's transcript does not advance. Seed and binding are 32 bytes each, which fixes where the
// label ends without a length prefix.
SecretKey otp_key(std::span<const uint8_t, 32> seed, const Transcript& transcript, std::string_view label) {
  Transcript fork = transcript;
  std::array<uint8_t, 32> binding = fork.squeeze("otp_binding");
  Blake3Hasher h;
  h.update(seed).update(label.data(), label.size()).update(binding);
  SecretKey key(h.finalize());
  secure_wipe_object(binding);
  h.wipe();
  return key;
}

// The unit whose number equals its table's uses the table key itself; further pieces get derived
// seeds, numbered from extra_begin. With extra_begin 4, unit 5 is piece 1. The unit must not lie
// below extra_begin, as the subtraction is unsigned.
SecretKey trace_unit_seed(const FoldPool& pool, uint64_t unit, std::span<const SecretKey> table_keys) {
  check_index(unit, pool.trace_runs.size());
  const uint64_t t = pool.trace_runs[unit].table;
  check_index(t, table_keys.size());
  if (unit == t) return table_keys[t];
  check_index(t, pool.tables.size());
  std::array<uint8_t, 32> s = derive_seed(table_keys[t].span(), "trace_piece", unit - pool.tables[t].extra_begin);
  SecretKey key(s);
  secure_wipe_object(s);
  return key;
}

// Requires the first count columns to be masks whose ids are not yet in seen, and adds those ids
// to it. The caller sets the scope: a seen list kept across calls forbids repeats between streams
// too.
Status check_noise_columns(std::span<const StreamColumn> columns, uint64_t count, std::vector<uint64_t>& seen) {
  if (columns.size() < count) return ProverError::invariant("lp20");
  for (uint64_t i = 0; i < count; ++i) {
    const auto* m = std::get_if<StreamColumn::Mask>(&columns[i].source);
    if (m == nullptr || std::find(seen.begin(), seen.end(), m->mask_id) != seen.end())
      return ProverError::invariant("lp21");
    seen.push_back(m->mask_id);
  }
  return {};
}

Result<std::vector<MaskStream>> build_trace_masks(const FoldPool& pool,
                                                  std::span<const std::span<const TraceColumn>> table_columns,
                                                  std::span<const SecretKey> table_keys) {
  // Surplus tables on either side are left out here; a run that names one fails below with an
  // error instead of indexing past the end.
  const size_t tables = std::min(pool.tables.size(), table_columns.size());
  for (size_t t = 0; t < tables; ++t) {
    const RingSwitchPlan& plan = pool.tables[t].plan;
    if (table_columns[t].size() + plan.noise_columns != plan.column_types.size()) return ProverError::invariant("lp10");
  }
  std::vector<MaskStream> streams;
  // One stream per run, in unit order, so a stream's position is its unit number.
  for (uint64_t u = 0; u < pool.trace_runs.size(); ++u) {
    std::optional<TraceRun> run = trace_piece_at(pool, u);
    if (!run || run->table >= tables || run->table >= table_keys.size()) return ProverError::invariant("lp13");
    const uint64_t t = run->table;
    const TableFold& tf = pool.tables[t];
    const std::span<const TraceColumn> cols = table_columns[t];
    const uint64_t q = cols.size();
    std::vector<StreamColumn> columns;
    // Noise has to lead the list, because check_noise_columns looks only at the first
    // unit.noise_columns entries.
    push_extra_noise(columns, pool.extra_noise[u]);
    for (uint64_t c = run->start; c < run->end; ++c) {
      check_index(c, tf.plan.packed_units.size());
      const std::vector<PackedPiece>& pieces = tf.plan.packed_units[c];
      if (pieces.size() == 1) {
        const PackedPiece& p = pieces[0];
        if (p.bit_offset != 0) return ProverError::invariant("lp17");
        if (p.column < q) {
          columns.push_back(StreamColumn::column(cells_of(cols[p.column])));
        } else if (u == t) {
          // Column numbers from q on are the plan's noise: with q = 5, column 6 is mask id 1. They
          // are accepted only in the table's first unit, which uses the table key directly.
          columns.push_back(StreamColumn::mask(p.column - q));
        } else {
          return ProverError::invariant("lp22");
        }
        continue;
      }
      // Pieces that share a packed unit keep their bit offsets. Noise columns may not be among
      // them.
      std::vector<LaneTerm> terms;
      for (const PackedPiece& p : pieces) {
        if (p.column >= q) return ProverError::invariant("lp18");
        terms.push_back({cells_of(cols[p.column]), p.bit_offset});
      }
      columns.push_back(StreamColumn::packed(std::move(terms)));
    }
    const FoldUnit& unit = pool.params.units[u];
    // Starts empty for each unit because the seed is the unit's own; ids such as ~0 recur from
    // unit to unit.
    std::vector<uint64_t> seen;
    if (Status s = check_noise_columns(columns, unit.noise_columns, seen); !s.ok()) return std::move(s).error();
    const SecretKey seed = trace_unit_seed(pool, u, table_keys);
    Result<MaskStream> stream =
        MaskStream::create(unit.field, tf.num_vars, unit.vars - unit.log_rows, seed.span(), std::move(columns));
    if (!stream) return std::move(stream).error();
    streams.push_back(std::move(stream).value());
  }
  return streams;
}

// Returns the helper streams in table order, then those of the Mask units in pool order. A table
// without a helper takes no place in the result.
Result<std::vector<MaskStream>> build_eval_mask_streams(const FoldPool& pool,
                                                        std::span<const std::optional<HelperPlanes>> helper_planes,
                                                        std::span<const SecretKey> helper_keys,
                                                        const SecretKey* fold_mask_key) {
  std::vector<MaskStream> streams;
  const size_t tables = std::min({pool.tables.size(), helper_planes.size(), helper_keys.size()});
  for (size_t t = 0; t < tables; ++t) {
    const TableFold& tf = pool.tables[t];
    if (!tf.helper) continue;
    const uint64_t h = *tf.helper;
    if (!helper_planes[t]) return ProverError::invariant("lp04");
    const HelperPlanes& planes = *helper_planes[t];
    if (planes.ranges.size() != tf.plan.helper_polys) return ProverError::invariant("lp12");
    std::vector<StreamColumn> columns;
    push_extra_noise(columns, pool.extra_noise[h]);
    for (uint64_t i = 0; i < tf.plan.helper_noise_columns; ++i) columns.push_back(StreamColumn::mask(i));
    // Ranges are half open: 4 to 7 takes the three planes 4, 5 and 6, and equal ends give an empty
    // slice.
    for (const auto& [start, end] : planes.ranges) {
      if (start > end || end > planes.planes.size()) internal_fault("build_eval_mask_streams: plane range past the planes");
      columns.push_back(StreamColumn::slice(planes.planes.subspan(start, end - start)));
    }
    const FoldUnit& unit = pool.params.units[h];
    std::vector<uint64_t> seen;
    if (Status s = check_noise_columns(columns, unit.noise_columns, seen); !s.ok()) return std::move(s).error();
    Result<MaskStream> stream = MaskStream::create(unit.field, tf.num_vars, unit.vars - unit.log_rows,
                                                   helper_keys[t].span(), std::move(columns));
    if (!stream) return std::move(stream).error();
    streams.push_back(std::move(stream).value());
  }
  // Shared by the whole loop, unlike the lists above: the Mask units use one key, so their ids
  // must differ from unit to unit. The third such unit gets id 2.
  std::vector<uint64_t> mask_ids;
  uint64_t mask_number = 0;
  for (const FoldUnit& unit : pool.params.units) {
    if (unit.kind != UnitKind::Mask) continue;
    // A null key is accepted as long as the pool has no Mask unit.
    if (fold_mask_key == nullptr) return ProverError::invariant("lp15");
    std::vector<StreamColumn> columns = {StreamColumn::mask(mask_number++)};
    if (Status s = check_noise_columns(columns, 1, mask_ids); !s.ok()) return std::move(s).error();
    Result<MaskStream> stream = MaskStream::create(unit.field, unit.log_rows, unit.vars - unit.log_rows,
                                                   fold_mask_key->span(), std::move(columns));
    if (!stream) return std::move(stream).error();
    streams.push_back(std::move(stream).value());
  }
  return streams;
}

// The pointers refer into streams, which must stay in place while they are used. With base 10,
// unit 12 picks streams[2].
Result<std::vector<const MaskStream*>> select_mask_streams(const FoldGroup& group, std::span<const MaskStream> streams,
                                                           uint64_t base) {
  std::vector<const MaskStream*> out;
  for (uint64_t u : group.units) {
    // u < base is tested first, since the unsigned difference would wrap.
    if (u < base || u - base >= streams.size()) return ProverError::invariant("lp14");
    out.push_back(&streams[u - base]);
  }
  return out;
}

Status fill_mask_column(std::span<const uint8_t, 32> seed, uint8_t lane, uint64_t id, std::span<B256> cells) {
  const uint64_t n = cells.size();
  // n & (n - 1) clears the lowest set bit: 8 gives 0 and passes with d = 3, 6 gives 4 and fails.
  // Zero would pass that test, so it is caught separately.
  if (n == 0 || (n & (n - 1)) != 0) internal_fault("fill_mask_column: a column of 2^d cells");
  const uint64_t d = static_cast<uint64_t>(std::countr_zero(n));
  Result<MaskStream> stream = MaskStream::create(lane, d, 0, seed, {StreamColumn::mask(id)});
  if (!stream) return std::move(stream).error();
  return pack_columns_parallel(cells, *stream);
}

Result<WipingVector<B256>> next_mask_column(std::span<const uint8_t, 32> seed, uint8_t lane, uint64_t id,
                                            uint64_t num_vars) {
  // The bound also keeps the shift below the 64-bit width.
  if (num_vars > 58) internal_fault("capacity overflow");
  WipingVector<B256> cells(uint64_t{1} << num_vars);
  if (Status s = fill_mask_column(seed, lane, id, cells); !s.ok()) return std::move(s).error();
  return cells;
}

// Without a pad the claims come back unchanged. With one, they take its entries in order, so
// whoever removes the pad must follow the same order.
Result<std::vector<B256>> mask_claims_with_pad(std::span<const B256> claims, OneTimePad* pad) {
  std::vector<B256> out(claims.begin(), claims.end());
  if (pad == nullptr) return out;
  for (B256& c : out) {
    Result<B256> entry = pad->next();
    if (!entry) return std::move(entry).error();
    // The sum is taken in the polynomial basis, where the pad entry is added, and then converted
    // back to the tower basis of the claims.
    c = poly_to_tower(tower_to_poly(c) + *entry);
  }
  return out;
}

}  // namespace morvat
