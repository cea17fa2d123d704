/*
 * Turns a physical column layout and its optional expansion entries into a RingSwitchPlan. The
 * entries are walked into an ordered list of sources, and the sources open or extend units whose
 * positions come from one running counter. Noise and helper units are appended after the sources,
 * so their positions follow those described by the cell marks. The remaining steps read the
 * finished units to derive packed columns, whole links, next-row slots and claim slots, each
 * relying on results of the steps before it. Input that does not fit the layout is returned as a
 * protocol error.
 */
#include "program/ring_switch_plan.h"

#include <algorithm>
#include <array>

#include "platform/internal_fault.h"
#include "platform/result.h"

namespace morvat {

namespace {

constexpr const char* kPlan = "ring_switch_plan";

// A virtual source of the plan: a whole physical column, or the bits of one.
struct VirtualSource {
  bool bits;
  // Physical index, below the layout's size because the range is checked before a source is made.
  uint64_t column;
  uint64_t width;  // bits of the packed storage for a bits source
};

// Where a packable column sits: bits offset to offset + width of the unit. A column has at most
// one record, since build writes one only for a column with a single source of the kind being
// packed.
struct Packing {
  uint64_t unit;
  uint64_t offset;
  uint64_t width;
};

// Index of the open narrow unit for a pass-through of width 1, 8, 16, 32, 64.
size_t narrow_slot(ColumnType t) {
  switch (t) {
    case ColumnType::Bit:
      return 0;
    case ColumnType::B8:
      return 1;
    case ColumnType::B16:
      return 2;
    case ColumnType::B32:
      return 3;
    case ColumnType::B64:
      return 4;
    case ColumnType::B128:
      break;
  }
  // build turns B128 sources into whole copies before asking for a slot, so getting here means a
  // caller skipped that case.
  internal_fault("ring switch plan: B128 has no narrow unit");
}

// Hands out positions in call order and gives each to one unit. It writes through a reference, so
// the plan must outlive it. Units are named by index because growing the unit vector can move
// them.
class PlanBuilder {
 public:
  explicit PlanBuilder(RingSwitchPlan& plan) : plan_(plan) {}

  uint64_t add_unit(ColumnType type, uint64_t width, PlanUnitSource::Kind kind, uint64_t index) {
    PlanUnit unit;
    unit.type = type;
    // A starting value; step 9 sets the flag again for every unit.
    unit.next_row = 1;
    unit.positions.reserve(width);
    for (uint64_t i = 0; i < width; ++i) unit.positions.push_back(position_++);
    plan_.units.push_back(std::move(unit));
    plan_.unit_sources.push_back({kind, index});
    return plan_.units.size() - 1;
  }

  // Appends `width` positions to an existing unit.
  void extend_unit(uint64_t unit, uint64_t width) {
    for (uint64_t i = 0; i < width; ++i) plan_.units[unit].positions.push_back(position_++);
  }

  uint64_t position() const { return position_; }

 private:
  RingSwitchPlan& plan_;
  uint64_t position_ = 0;
};

// Fresh entries consume columns from a cursor, while reused entries name their start and leave the
// cursor alone. For layout {B32, B8}, a pass-through of one column and a bit expansion of one give
// {false, 0, 0} and {true, 1, 8}; a reused pass-through starting at 1 then adds {false, 1, 0}, and
// the cursor stays at 2.
Result<std::vector<VirtualSource>> virtual_sources(std::span<const ColumnType> layout,
                                                   const std::optional<std::vector<ExpanderEntryRecord>>& entries) {
  const uint64_t q = layout.size();
  std::vector<VirtualSource> sources;
  if (!entries) {
    sources.reserve(q);
    for (uint64_t c = 0; c < q; ++c) sources.push_back({false, c, 0});
    return sources;
  }
  uint64_t cursor = 0;
  for (const ExpanderEntryRecord& e : *entries) {
    bool fresh;
    bool bits;
    switch (e.kind) {
      case EntryListKind::ExpandBits:
        fresh = true;
        bits = true;
        break;
      case EntryListKind::PassThrough:
      case EntryListKind::ControlBits:
        fresh = true;
        bits = false;
        break;
      case EntryListKind::ReusedPassThrough:
        fresh = false;
        bits = false;
        break;
      case EntryListKind::ReusedExpandBits:
        fresh = false;
        bits = true;
        break;
      default:
        internal_fault("ring switch plan: expander entry kind out of range");
    }
    // start_or_count is read as a start for reused entries; fresh ones begin at the cursor
    // instead.
    const uint64_t start = fresh ? cursor : e.start_or_count;
    const uint64_t count = e.count;
    // Control bits must lie in Bit columns, whatever storage the entry itself records.
    const ColumnType storage = e.kind == EntryListKind::ControlBits ? ColumnType::Bit : e.storage;
    // ExpandBits judges its storage before its range, the other kinds after.
    if (bits && !is_packed_type(storage))
      return ProverError::protocol("virtual_expand", "ExpandBits requires B8/B16/B32/B64");
    // Testing start first keeps q - start from wrapping, and the subtraction avoids an overflow in
    // start + count. With q = 4 and start = 3, a count of 2 exceeds the 1 column left.
    if (start > q || count > q - start)
      return ProverError::protocol(kPlan, "expansion entry exceeds the physical column layout");
    for (uint64_t c = start; c < start + count; ++c)
      if (layout[c] != storage)
        return ProverError::protocol(kPlan, "expansion entry storage differs from the column layout");
    for (uint64_t c = start; c < start + count; ++c) sources.push_back({bits, c, bits ? packed_bits(storage) : 0});
    if (fresh) cursor += count;
  }
  // The range check keeps the cursor at or below q, so a difference means trailing columns were
  // left unclaimed.
  if (cursor != q) return ProverError::protocol(kPlan, "expansion entries do not cover the physical column layout");
  return sources;
}

}  // namespace

Result<RingSwitchPlan> RingSwitchPlan::build(std::span<const ColumnType> column_layout,
                                             const std::optional<std::vector<ExpanderEntryRecord>>& entries,
                                             uint64_t zk, uint64_t helper_polys, std::span<const uint8_t> cell_marks,
                                             bool packing) {
  const uint64_t q = column_layout.size();

  // 1. Virtual sources.
  Result<std::vector<VirtualSource>> walked = virtual_sources(column_layout, entries);
  if (!walked) return std::move(walked).error();
  const std::vector<VirtualSource> sources = std::move(walked).value();

  // 2. Use counts per physical column.
  std::vector<uint64_t> pass(q, 0), bits(q, 0);
  // Both counts must be complete before step 3, because a column's first source already picks its
  // unit by how often the column is used in total.
  for (const VirtualSource& s : sources) ++(s.bits ? bits : pass)[s.column];
  const bool expands_bits = std::any_of(bits.begin(), bits.end(), [](uint64_t b) { return b > 0; });
  // One noise column per zk, plus one for the Bit noise unit of step 5 when bits are expanded: zk
  // = 1 gives 2 with expansion and 1 without.
  const uint64_t n = zk + (zk != 0 && expands_bits ? 1 : 0);

  RingSwitchPlan plan;
  plan.packing = packing;
  PlanBuilder builder(plan);

  // 3. Units, one source at a time.
  // Open units; kNone when closed (a sentinel keeps g++'s flow analysis quiet).
  constexpr uint64_t kNone = ~uint64_t{0};
  // One open unit per narrow width. These stay open across other sources, so a narrow unit's
  // positions may have gaps.
  std::array<uint64_t, 5> open_narrow;
  open_narrow.fill(kNone);
  uint64_t open_bit = kNone;
  std::vector<std::vector<uint64_t>> whole_copies(q);
  std::vector<std::optional<Packing>> packings(q);
  for (const VirtualSource& s : sources) {
    const uint64_t c = s.column;
    const ColumnType type = column_layout[c];
    if (!s.bits) {
      // A pass-through takes the next positions, so closing the bit unit keeps the positions of
      // expanded bits in one unbroken run per unit.
      open_bit = kNone;
      // A column that is also expanded gets its packing record from its bits source; here it
      // receives a separate B128 copy for each whole read.
      if (type == ColumnType::B128 || bits[c] > 0) {
        whole_copies[c].push_back(builder.add_unit(ColumnType::B128, 1, PlanUnitSource::Kind::Trace, c));
        continue;
      }
      const uint64_t v = field_bits(type);
      uint64_t& open = open_narrow[narrow_slot(type)];
      const bool packable = packing && pass[c] == 1;
      // For 32-bit columns, a unit holding three has room for a fourth, since 4 * 32 = 128, and
      // places it at offset 96. A fifth would need 160 bits and opens a new unit.
      if (packable && open != kNone && (plan.units[open].positions.size() + 1) * v <= 128) {
        const uint64_t offset = v * plan.units[open].positions.size();
        builder.extend_unit(open, 1);
        packings[c] = Packing{open, offset, v};
      } else {
        const uint64_t u = builder.add_unit(type, 1, PlanUnitSource::Kind::Trace, c);
        // A column that is passed through more than once, or any column with packing off, leaves
        // the open slot as it was and gets no record, so step 7 gives it a packed column of its
        // own.
        if (packable) {
          packings[c] = Packing{u, 0, v};
          open = u;
        }
      }
    } else {
      const uint64_t w = s.width;
      const bool packable = packing && bits[c] < 2;
      // Bits already used in the open unit, which is also the newcomer's offset. It must be a
      // multiple of w: after 8 bits a 32-bit column starts a new unit, but after 32 bits an 8-bit
      // column joins at offset 32.
      const uint64_t p = open_bit != kNone ? plan.units[open_bit].positions.size() : 0;
      // Only packable sources share a bit unit: a source that joined without a
      // packing record would sit in a unit its packed column does not hold.
      if (packable && open_bit != kNone && p + w <= 128 && p % w == 0) {
        builder.extend_unit(open_bit, w);
        packings[c] = Packing{open_bit, p, w};
      } else {
        const uint64_t u = builder.add_unit(ColumnType::Bit, w, PlanUnitSource::Kind::Trace, c);
        if (packable) {
          packings[c] = Packing{u, 0, w};
          open_bit = u;
        } else {
          // This unit took the next positions, so extending the earlier one afterwards would break
          // its run.
          open_bit = kNone;
        }
      }
    }
  }

  // 4. The sources must cover the virtual columns exactly.
  if (builder.position() != cell_marks.size())
    return ProverError::protocol(kPlan, "next-row reads do not cover the virtual columns");

  // 5. Noise and helper units.
  for (uint64_t i = 0; i < zk; ++i) builder.add_unit(ColumnType::B128, 1, PlanUnitSource::Kind::Trace, q + i);
  // Its source index q + zk is the last of the n noise columns.
  if (zk != 0 && expands_bits) builder.add_unit(ColumnType::Bit, 128, PlanUnitSource::Kind::Trace, q + zk);
  // The requested helpers take indices from zk on, and the zk noise helpers follow with the low
  // indices. With zk = 1 and four helpers, the unit order is 1, 2, 3, 4, 0.
  for (uint64_t i = 0; i < helper_polys; ++i)
    builder.add_unit(ColumnType::B128, 1, PlanUnitSource::Kind::Helper, zk + i);
  if (helper_polys > 0)
    for (uint64_t i = 0; i < zk; ++i) builder.add_unit(ColumnType::B128, 1, PlanUnitSource::Kind::Helper, i);
  const uint64_t o = helper_polys > 0 ? zk : 0;

  // 6. A narrow column may be read whole only through its own bits' copy.
  for (size_t u = 0; u < plan.units.size(); ++u) {
    const PlanUnitSource& src = plan.unit_sources[u];
    // Noise indices start at q and would run past column_layout and bits.
    if (src.kind != PlanUnitSource::Kind::Trace || src.index >= q) continue;
    if (plan.units[u].type == ColumnType::B128 && column_layout[src.index] != ColumnType::B128 &&
        bits[src.index] == 0)
      return ProverError::protocol(kPlan, "narrow column is read whole outside a unit over its field");
  }

  // 7. Packed columns: noise columns first, then the physical columns.
  const uint64_t total = q + n;
  // Members are gathered in rising column index, while bit offsets follow source order, so the two
  // orders can differ when entries reuse columns.
  std::vector<std::vector<uint64_t>> members(plan.units.size());
  for (uint64_t c = 0; c < q; ++c)
    if (packings[c]) members[packings[c]->unit].push_back(c);
  std::vector<bool> assigned(total, false);
  std::vector<uint64_t> packed_of(total, 0);
  // Gives x a packed column together with the other members of its unit. If columns 0 and 2 share
  // a unit, assign(0) places both and assign(2) returns at once.
  auto assign = [&](uint64_t x) {
    if (assigned[x]) return;
    std::vector<PackedPiece> pieces;
    if (x < q && packings[x]) {
      // x is the lowest unassigned column naming its unit, so every member
      // from x on joins it in index order.
      for (uint64_t y : members[packings[x]->unit])
        if (y >= x) pieces.push_back({y, packings[y]->offset});
    } else {
      pieces.push_back({x, 0});
    }
    for (const PackedPiece& piece : pieces) {
      assigned[piece.column] = true;
      // Recorded before the push below, so the current size is the index the new packed column
      // will get.
      packed_of[piece.column] = plan.packed_units.size();
    }
    plan.packed_units.push_back(std::move(pieces));
  };
  // With q = 3 and n = 2, the noise columns become packed columns 0 and 1, and physical column 0
  // becomes 2.
  for (uint64_t x = q; x < total; ++x) assign(x);
  for (uint64_t x = 0; x < q; ++x) assign(x);
  auto shared = [&](uint64_t x) { return plan.packed_units[packed_of[x]].size() > 1; };

  // 8. Whole links.
  for (uint64_t c = 0; c < q; ++c) {
    // A column alone in its packed column needs no link, because step 10 lets its whole copy claim
    // that packed column directly.
    if (!packings[c] || !shared(c)) continue;
    for (uint64_t whole : whole_copies[c])
      plan.whole_links.push_back({whole, packings[c]->unit, packings[c]->offset, packings[c]->width});
  }

  // 9. Next-row flags, then the numbering of the next-row slots.
  for (size_t u = 0; u < plan.units.size(); ++u) {
    const PlanUnitSource& src = plan.unit_sources[u];
    PlanUnit& unit = plan.units[u];
    // These positions lie past the end of cell_marks, so they must not reach the lookup below.
    if (src.kind == PlanUnitSource::Kind::Helper || src.index >= q) {
      unit.next_row = 1;
      continue;
    }
    unit.next_row = 0;
    for (uint64_t p : unit.positions)
      if (cell_marks[p] & 1) {
        unit.next_row = 1;
        break;
      }
  }
  // A next-row read of a whole copy also needs the unit that packs the column. This must precede
  // the numbering, which reads the flags. One pass is enough, since whole units are B128 and
  // packing units here hold bits.
  for (const WholeLink& link : plan.whole_links)
    if (plan.units[link.whole_unit].next_row) plan.units[link.packing_unit].next_row = 1;
  const uint64_t num_positions = builder.position();
  // Inverts the units so that slots can be numbered by position even where a unit's positions are
  // scattered. Flags 1, 0, 1 give slots {1, 0}, {0, 0}, {1, 1}.
  std::vector<uint64_t> owner(num_positions, 0);
  for (size_t u = 0; u < plan.units.size(); ++u)
    for (uint64_t p : plan.units[u].positions) owner[p] = u;
  plan.next_row_slots.resize(num_positions);
  uint64_t present = 0;
  for (uint64_t p = 0; p < num_positions; ++p) {
    if (plan.units[owner[p]].next_row)
      plan.next_row_slots[p] = {1, present++};
    else
      plan.next_row_slots[p] = {0, 0};
  }

  // 10. Claim slots.
  plan.claim_slots.reserve(plan.units.size());
  for (size_t u = 0; u < plan.units.size(); ++u) {
    const PlanUnitSource& src = plan.unit_sources[u];
    if (src.kind == PlanUnitSource::Kind::Helper) {
      plan.claim_slots.push_back({PlanClaimSlot::kHelper, src.index});
    } else if (plan.units[u].type == ColumnType::B128 && shared(src.index)) {
      plan.claim_slots.push_back({PlanClaimSlot::kSharedWhole, src.index});
    } else {
      // src.index is the column that opened the unit. Columns that joined it later share its
      // packed column, so this one index answers for the whole unit.
      plan.claim_slots.push_back({PlanClaimSlot::kPackedColumn, packed_of[src.index]});
    }
  }

  // 11. Column types and counts.
  plan.column_types.reserve(total);
  // Narrower types are widened, so B8 becomes B32 while B64 stays as it is.
  for (ColumnType t : column_layout) plan.column_types.push_back(std::max(t, ColumnType::B32));
  for (uint64_t i = 0; i < n; ++i) plan.column_types.push_back(ColumnType::B128);
  plan.column_layout.assign(column_layout.begin(), column_layout.end());
  plan.expander_entries = entries;
  plan.cell_marks.assign(cell_marks.begin(), cell_marks.end());
  plan.num_units = plan.units.size();
  plan.noise_columns = n;
  plan.helper_polys = helper_polys;
  plan.helper_noise_columns = o;
  plan.num_next_row_slots = present;
  plan.zk = zk;
  plan.num_positions = num_positions;
  plan.expands_bits = expands_bits;
  return plan;
}

// Noise columns are already among the column types. Types B32, B32, B128 with two helpers give 4 +
// 4 + 16 + 32 = 56.
uint64_t row_bytes(const RingSwitchPlan& plan) {
  uint64_t bytes = 0;
  for (ColumnType t : plan.column_types) bytes += cell_bytes(t);
  return bytes + 16 * plan.helper_polys;
}

bool has_narrow_columns(const RingSwitchPlan& plan) {
  for (const PlanUnit& u : plan.units)
    if (u.type != ColumnType::B128) return true;
  return false;
}

}  // namespace morvat
