/*
 * Computes one sumcheck round's sums over row pairs at successive points. plan_round fixes once
 * per round what is read, how kernels run and which lookup tables exist; round_poly_chunk then
 * evaluates one chunk of pairs with a scratch slot chosen by worker index. Chunks take the blocked
 * path, which works on columns of pairs, unless kernels need scratch; then pairs go two at a time
 * through lanes. Both paths load packed groups before single sources, because combinations read
 * values already loaded, and a zerocheck returns its eq sums followed by its plain sums.
 */
#include "sumcheck/round_evaluator.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "field/mul_batch.h"
#include "sumcheck/packed_bit_kernel.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

// Size of the per-point accumulators, so points 0 .. 15 fit; a higher point index faults when the
// result is collected.
constexpr unsigned kSlots = 16;
// Pairs lifted at once by the lane path. 64 pairs are 128 rows, so each lift slot owns 128
// consecutive cells of the scratch buffer.
constexpr uint64_t kLiftPairs = 64;
// Marks a source without a lift slot; the step loop reads such a source directly.
constexpr uint32_t kNoLiftSlot = 0xFFFFFFFFu;
// Pair bits the low table of an Eq source covers: 64 entries.
constexpr unsigned kEqLowBits = 6;

inline B256Pair add2(const B256Pair& a, const B256Pair& b) { return {a.first + b.first, a.second + b.second}; }
inline B256Pair mul2(const B256Pair& a, const B256Pair& b) { return {a.first * b.first, a.second * b.second}; }
inline B256 one_if(uint64_t bit) { return bit ? B256::one() : B256::zero(); }

// Bounds and kind are both checked, so a state whose Eq index points at another kind of source
// faults instead of dereferencing null.
const ColumnSource::Eq& eq_of(const SumcheckState& s, uint64_t i) {
  check_index(i, s.sources().size());
  const auto* eq = s.sources()[i].get_if<ColumnSource::Eq>();
  if (eq == nullptr) [[unlikely]]
    internal_fault("internal error: entered unreachable code: sc02");
  return *eq;
}

// Whether anything reads source i's even and odd values apart (a term factor,
// a kernel column, a combination member), not only their sum.
bool read_apart(const SumcheckState& s, uint64_t i) {
  // The binary search relies on term_sources being sorted ascending; the kernel columns and
  // combination members below are searched linearly and need no order.
  const auto& used = s.term_sources();
  if (std::binary_search(used.begin(), used.end(), static_cast<uint32_t>(i))) return true;
  for (const auto& k : s.kernels())
    for (uint32_t c : k->columns())
      if (c == i) return true;
  for (const ColumnSource& src : s.sources())
    if (const auto* c = src.get_if<ColumnSource::Combination>())
      if (std::find(c->members.begin(), c->members.end(), i) != c->members.end()) return true;
  return false;
}

// Tabulates the Eq weight over the low pair bits. Coordinate 0 is left out because it tells even
// from odd rows within a pair. With three coordinates, bits is 2 and low[2] is (point[1] + 1) *
// point[2]. The point must not be empty, or size() - 1 wraps; plan_round skips empty ones.
EqPairTable eq_pair_table(const SumcheckState& s, uint64_t i) {
  const auto& eq = *s.sources()[i].get_if<ColumnSource::Eq>();
  EqPairTable t;
  t.source = i;
  t.bits = static_cast<unsigned>(std::min<size_t>(kEqLowBits, eq.point.size() - 1));
  t.low.assign(size_t{1} << t.bits, B256::one());
  // Pair bit c belongs to coordinate c + 1.
  for (unsigned c = 0; c < t.bits; ++c) {
    const B256& p = eq.point[c + 1];
    const B256 q = p + B256::one();
    for (size_t j = 0; j < t.low.size(); ++j) t.low[j] = t.low[j] * (((j >> c) & 1) ? p : q);
  }
  // If nothing reads the even and odd values apart, their sum is enough, and both evaluation paths
  // can skip the multiplication by coordinate 0.
  t.weight_only = s.eq_source() && *s.eq_source() == i && !read_apart(s, i);
  return t;
}

// scale times the coordinates past the low table, for the pairs p with
// p >> bits = q.
B256 eq_high(const ColumnSource::Eq& eq, unsigned bits, uint64_t q) {
  B256 acc = eq.scale;
  for (size_t k = bits + 1; k < eq.point.size(); ++k) {
    // Coordinate k belongs to pair bit k - 1, which is bit k - 1 - bits of q: with bits = 6,
    // coordinate 7 reads bit 0. Beyond 64 the bit counts as zero, since a shift that wide is
    // undefined.
    const uint64_t bit = (k - 1 - bits) < 64 ? (q >> (k - 1 - bits)) & 1 : 0;
    acc = acc * (bit ? eq.point[k] : eq.point[k] + B256::one());
  }
  return acc;
}

// Remembers the last high factor of one Eq table during a range, so that eq_high runs again only
// when the high pair bits change. The all-ones start value differs from the pair indices in use,
// which forces the first computation.
struct EqCursor {
  uint64_t q = ~uint64_t{0};
  B256 high;
};

// Regroups two (even, odd) pairs into lane order: y0 holds both even values and y1 both odd ones.
ColumnPair pair_record(const B256Pair& a, const B256Pair& b) { return {{a.first, b.first}, {a.second, b.second}}; }

// The packed cells of one group for rows r[0..3] give every member its four
// values (the cell read once for all members).
template <unsigned Code>
void packed_group_rows(const PackedBitGroup& g, const ColumnSlice& col, const uint64_t rows[4],
                       std::span<ColumnPair> lanes) {
  // rows[] runs even A, odd A, even B, odd B, so cells 0 and 2 feed y0 while cells 1 and 3 feed
  // y1. No index is checked here; read_group does that beforehand.
  uint64_t c[4];
  for (int t = 0; t < 4; ++t) c[t] = coordinate_word<Code>(packed_cell(col, rows[t])) & g.mask;
  for (size_t m = 0; m < g.members.size(); ++m) {
    const unsigned b = g.bits[m];
    lanes[g.members[m]] = {{one_if((c[0] >> b) & 1), one_if((c[2] >> b) & 1)},
                           {one_if((c[1] >> b) & 1), one_if((c[3] >> b) & 1)}};
  }
}

// Direct fold for pending tables that have no prebuilt sums: for each of the four rows, e[k] is
// added to every member whose coordinate is set in cell k. Cost follows the number of set
// coordinates.
template <unsigned Code>
void folded_group_rows(const PackedBitGroup& g, const ColumnSource::PackedBitFolded& v, std::span<const B256> e,
                       uint64_t s, std::span<ColumnPair> lanes) {
  B256 acc[64][4];
  const size_t members = g.members.size();
  for (size_t m = 0; m < members; ++m)
    for (auto& x : acc[m]) x = B256::zero();
  const uint64_t width = uint64_t{1} << v.pending;
  for (int t = 0; t < 4; ++t) {
    // Unfolded row r covers 2^pending consecutive cells. With pending = 3, s = 2 and t = 1, row 5
    // starts at cell 40 plus v.next.
    const uint64_t base = ((2 * s + t) << v.pending) + v.next;
    for (uint64_t k = 0; k < width; ++k) {
      uint64_t c = coordinate_word<Code>(packed_cell(v.column, (base + k) & v.mask)) & g.mask;
      while (c != 0) {
        const unsigned b = static_cast<unsigned>(__builtin_ctzll(c));
        const uint8_t pos = g.position[b];
        // Catches a mask bit that no member claims before it is used as an index into acc.
        check_index(pos, members);
        acc[pos][t] += e[k];
        // Clears the lowest set bit, so the loop runs once per set coordinate.
        c &= c - 1;
      }
    }
  }
  for (size_t m = 0; m < members; ++m) lanes[g.members[m]] = {{acc[m][0], acc[m][2]}, {acc[m][1], acc[m][3]}};
}

// A folded group's four rows from the round's subset-sum tables of the
// pending eq table: eight cells a table lookup per member, in place of one
// add per set coordinate.
template <unsigned Code>
void tabled_group_rows(const PackedBitGroup& g, const ColumnSource::PackedBitFolded& v,
                       const std::vector<B256>& tables, uint64_t width, uint64_t s, std::span<ColumnPair> lanes) {
  B256 rows[64][4];
  std::span<B256> outs[64];
  const size_t members = g.members.size();
  for (size_t m = 0; m < members; ++m) outs[m] = std::span<B256>(rows[m], 4);
  // The job starts at row 2s, so its output rows 0 .. 3 are rows 2s .. 2s + 3. Output length 4 is
  // what limits the call to four rows.
  const PackedBitJob job{Code, v.column, v.next + ((2 * s) << v.pending), v.mask};
  materialise_packed_bits_with_tables(job, g.bits, tables, width, std::span<const std::span<B256>>(outs, members));
  for (size_t m = 0; m < members; ++m) lanes[g.members[m]] = {{rows[m][0], rows[m][2]}, {rows[m][1], rows[m][3]}};
}

// Bit i of entry v at bit 4 i: eight coordinates of one cell spread to one
// nibble each.
constexpr std::array<uint32_t, 256> kSpreadNibbles = [] {
  // For example, 0x05 has bits 0 and 2 set and becomes 0x101.
  std::array<uint32_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v)
    for (unsigned i = 0; i < 8; ++i) t[v] |= ((v >> i) & 1u) << (4 * i);
  return t;
}();

// One folded row of a group over a pending table of at most four entries:
// the row's cells give each coordinate a nibble (bit k: the coordinate of
// cell k), and each member reads its value from the subset sums, in place of
// one add per set coordinate. out(m, value) takes member m's value.
template <unsigned Code, class Out>
inline void small_folded_row(const PackedBitGroup& g, const ColumnSlice& column, uint64_t base, uint64_t mask,
                             uint64_t width, const B256* subsets, Out&& out) {
  constexpr unsigned kBytes = 1u << Code;
  // c[] and the 16 subset sums hold four cells at most; a wider table would run past both.
  if (width > 4) [[unlikely]]
    check_index(width, 5);
  uint64_t c[4] = {};
  for (uint64_t k = 0; k < width; ++k) c[k] = coordinate_word<Code>(packed_cell(column, (base + k) & mask)) & g.mask;
  if (g.members.size() <= 8) {
    // A few members: only their own coordinates.
    for (size_t m = 0; m < g.members.size(); ++m) {
      const unsigned b = g.bits[m] & 63u;
      unsigned s = 0;
      for (uint64_t k = 0; k < width; ++k) s |= static_cast<unsigned>((c[k] >> b) & 1) << k;
      out(m, subsets[s]);
    }
    return;
  }
  // Byte j of each coordinate word goes to nibbles[j], and the shift by k gives cell k its own bit
  // within every nibble. Coordinate 13 therefore sits in nibbles[1] at bits 20 .. 23, and that
  // nibble is the subset index.
  uint32_t nibbles[8] = {};
  for (uint64_t k = 0; k < width; ++k)
    for (unsigned j = 0; j < kBytes; ++j) nibbles[j] |= kSpreadNibbles[(c[k] >> (8 * j)) & 0xff] << k;
  for (size_t m = 0; m < g.members.size(); ++m) {
    const unsigned b = g.bits[m] & 63u;
    out(m, subsets[(nibbles[b >> 3] >> (4 * (b & 7))) & 15u]);
  }
}

template <unsigned Code>
void small_folded_group_rows(const PackedBitGroup& g, const ColumnSource::PackedBitFolded& v,
                             const std::vector<B256>& subsets, uint64_t width, uint64_t s,
                             std::span<ColumnPair> lanes) {
  // A nibble can index up to 15, so all 16 entries must exist even when the pending table is
  // shorter.
  if (subsets.size() < 16) [[unlikely]]
    check_index(15, subsets.size());
  for (int t = 0; t < 4; ++t) {
    const uint64_t base = ((2 * s + t) << v.pending) + v.next;
    small_folded_row<Code>(g, v.column, base, v.mask, width, subsets.data(), [&](size_t m, const B256& x) {
      ColumnPair& lane = lanes[g.members[m]];
      // Rows 2s, 2s + 1, 2s + 2, 2s + 3 go to y0 lane A, y1 lane A, y0 lane B,
      // y1 lane B.
      B256& slot = t == 0 ? lane.y0.first : t == 1 ? lane.y1.first : t == 2 ? lane.y0.second : lane.y1.second;
      slot = x;
    });
  }
}

// Loads the two pairs s and s + 1 for all members of one group. The first member's kind decides
// how the whole group is read, so members must share kind, column and folding state. Index checks
// are made here once, which lets the per-cell helpers run without them.
void read_group(const SumcheckState& state, const PackedBitGroup& g, uint64_t s, std::span<ColumnPair> lanes,
                const RoundPlan& plan) {
  const std::vector<B256>& tables = plan.pending_tables;
  if (g.members.empty()) [[unlikely]]
    check_index(0, 0);
  // The helpers keep 64-entry stack arrays and read bits[m] for each member, so both limits have
  // to hold before any of them runs.
  if (g.members.size() > 64 || g.bits.size() < g.members.size()) [[unlikely]]
    check_index(std::max<size_t>(g.members.size(), 64), std::min<size_t>(64, g.bits.size()));
  const auto& sources = state.sources();
  for (uint64_t m : g.members) check_index(m, lanes.size());
  check_index(g.members[0], sources.size());
  const ColumnSource& first = sources[g.members[0]];
  auto width_fault = [&] {
    internal_fault("internal error: entered unreachable code: sc08: width=" + std::to_string(g.width_code));
  };
  const unsigned code = g.width_code > 3 ? 3 : g.width_code;
  // Turns the runtime width code into a template argument, so that the width is a constant inside
  // the cell loops.
  auto dispatch = [&](auto&& fn) {
    switch (code) {
      case 0:
        return fn(std::integral_constant<unsigned, 0>{});
      case 1:
        return fn(std::integral_constant<unsigned, 1>{});
      case 2:
        return fn(std::integral_constant<unsigned, 2>{});
      default:
        return fn(std::integral_constant<unsigned, 3>{});
    }
  };
  // 99 matches no width code, so a column that is not packed ends in the fault.
  auto width_of = [](const ColumnSlice& c) { return is_packed_type(c.type) ? packed_width_code(c.type) : 99u; };
  if (const auto* p = first.get_if<ColumnSource::PackedBit>()) {
    if (width_of(p->column) != code) width_fault();
    // Row 2s + 3 is the highest of the four, so this one check covers them all.
    check_index(2 * s + 3, p->column.len);
    const uint64_t rows[4] = {2 * s, 2 * s + 1, 2 * s + 2, 2 * s + 3};
    dispatch([&](auto c) { packed_group_rows<decltype(c)::value>(g, p->column, rows, lanes); });
    return;
  }
  if (const auto* p = first.get_if<ColumnSource::PackedBitNext>()) {
    if (width_of(p->column) != code) width_fault();
    if (p->column.len == 0) [[unlikely]]
      check_index(0, 0);
    // The mask makes the last row's successor row 0, which requires a power-of-two length. With
    // length 8 and s = 2 the rows are 5, 6, 7, 0.
    const uint64_t mask = p->column.len - 1;
    const uint64_t rows[4] = {(2 * s + 1) & mask, (2 * s + 2) & mask, (2 * s + 3) & mask, (2 * s + 4) & mask};
    dispatch([&](auto c) { packed_group_rows<decltype(c)::value>(g, p->column, rows, lanes); });
    return;
  }
  if (const auto* v = first.get_if<ColumnSource::PackedBitFolded>()) {
    if (width_of(v->column) != code) width_fault();
    const auto& e = state.pending_eq();
    // pending is tested against 64 before it is used as a shift. The second half makes sure that e
    // has an entry for every cell of a row.
    if (v->pending >= 64 || e.size() < (uint64_t{1} << v->pending)) [[unlikely]]
      check_index(v->pending >= 64 ? e.size() : (uint64_t{1} << v->pending) - 1, e.size());
    if (v->mask >= v->column.len) [[unlikely]]
      check_index(v->mask, v->column.len);
    const uint64_t width = uint64_t{1} << v->pending;
    // The tables were built from the whole pending eq table, so they fit only a view whose width
    // equals its length. Other widths go on to the direct fold.
    if (!tables.empty() && width == e.size()) {
      dispatch([&](auto c) { tabled_group_rows<decltype(c)::value>(g, *v, tables, width, s, lanes); });
      return;
    }
    if (!plan.pending_subsets.empty() && width == e.size() && width <= 4) {
      dispatch([&](auto c) { small_folded_group_rows<decltype(c)::value>(g, *v, plan.pending_subsets, width, s, lanes); });
      return;
    }
    dispatch([&](auto c) { folded_group_rows<decltype(c)::value>(g, *v, e, s, lanes); });
    return;
  }
  // Once folded into owned vectors the members have separate storage, so each is bounds-checked
  // and copied on its own.
  if (first.get_if<ColumnSource::ExtOwned>() != nullptr) {
    for (uint64_t m : g.members) {
      const auto* o = sources[m].get_if<ColumnSource::ExtOwned>();
      if (o == nullptr) continue;
      check_index(2 * s + 3, o->values.size());
      const B256* v = o->values.data() + 2 * s;
      lanes[m] = {{v[0], v[2]}, {v[1], v[3]}};
    }
    return;
  }
  width_fault();
}


// The subset sums of a pending table of at most four entries, padded to 16.
std::vector<B256> pending_subsets(std::span<const B256> e) {
  std::vector<B256> t(16, B256::zero());
  for (size_t i = 0; i < e.size() && i < 4; ++i) {
    const size_t half = size_t{1} << i;
    // Each new entry doubles the filled part. With two entries, t[3] is e[0] + e[1] and t[4 .. 15]
    // stay zero; two cells never form an index above 3.
    for (size_t v = 0; v < half; ++v) t[half + v] = t[v] + e[i];
  }
  return t;
}

// Rows 2s .. 2s + 2 count - 1 of the members of a kept group, from the pair
// lanes of the step at pair s (count pairs: one or two).
void keep_step_rows(const PackedBitGroup& g, const RoundPlan::KeptRun& run, uint64_t s, uint64_t count,
                    std::span<const ColumnPair> lanes) {
  // Members lie stride cells apart and rows are addressed by absolute pair index. Ranges that do
  // not overlap therefore write disjoint cells and need no lock.
  for (size_t m = 0; m < g.members.size(); ++m) {
    const ColumnPair& p = lanes[g.members[m]];
    B256* out = run.base + m * run.stride + 2 * s;
    out[0] = p.y0.first;
    out[1] = p.y1.first;
    // With a single pair, lane B merely repeats pair s; writing it would spill into rows that
    // belong to the next pair or past the run's end.
    if (count > 1) {
      out[2] = p.y0.second;
      out[3] = p.y1.second;
    }
  }
}

// What the blocked path reads: the used sources, the zerocheck's Eq source
// (unless its weight comes straight from its table) and, through the
// combinations, their members; groups as a whole.
void plan_blocks(const SumcheckState& s, RoundPlan& plan) {
  // Only kernels that work with scratch need the lane layout; the other modes run on columns.
  plan.blocked = plan.mode != KernelMode::Scratch;
  if (!plan.blocked) {
    // The kernel's pair path reads folded groups through the same tables.
    const uint64_t width = s.pending_eq().size();
    bool folded = false;
    for (size_t g = 0; g < s.packed_groups().size() && !folded; ++g) {
      // Groups not flagged as active are not read this round, so they must not trigger a table
      // build. A group past the end of the flags counts as active.
      if (g < plan.group_flags.size() && !(plan.group_flags[g] & 1)) continue;
      const auto& members = s.packed_groups()[g].members;
      folded = !members.empty() && s.sources()[members[0]].get_if<ColumnSource::PackedBitFolded>() != nullptr;
    }
    // Subset-sum tables need whole groups of eight entries and stop at 512; one to four entries
    // use the 16 subset sums below. A width outside both, such as 1024, leaves both vectors empty
    // and selects the direct fold.
    if (folded && width >= 8 && width <= 512 && width % 8 == 0) plan.pending_tables = packed_bit_tables(s.pending_eq());
    if (folded && width >= 1 && width <= 4) plan.pending_subsets = pending_subsets(s.pending_eq());
    return;
  }
  const size_t n = s.sources().size();
  const bool zerocheck = s.eq_source().has_value();
  const auto& used = zerocheck ? s.term_sources() : s.all_term_sources();
  // The position of a source in this list later fixes its columns in the work buffer, so the order
  // must not change after planning.
  plan.block_used.assign(used.begin(), used.end());
  std::vector<uint8_t> marks(n, 0);
  for (uint32_t u : used) marks[u] = 1;
  if (zerocheck) {
    const uint64_t e = *s.eq_source();
    const int32_t t = plan.eq_table_of[e];
    // The Eq rows are read only if the weight cannot come from the table. Marking them anyway
    // would give the same result at the price of one more slot and its fill.
    if (t >= 0 && plan.eq_tables[static_cast<size_t>(t)].weight_only) {
      plan.weight_table = t;
    } else {
      marks[e] = 1;
    }
  }
  // The marks are moved from and must not be used below this call.
  const ActiveSources active = select_active_sources(s.sources(), s.packed_groups(), s.singles(), std::move(marks));
  for (size_t g = 0; g < active.groups.size(); ++g)
    if (active.groups[g]) plan.block_groups.push_back(g);
  plan.block_fill = active.singles;
  // Slots number the row buffers densely, groups first and singles after them; -1 means the source
  // is not read in this round.
  plan.block_slot.assign(n, -1);
  int32_t next = 0;
  for (uint64_t g : plan.block_groups)
    for (uint64_t m : s.packed_groups()[g].members) plan.block_slot[m] = next++;
  for (uint64_t i : plan.block_fill) plan.block_slot[i] = next++;
  // Rows of a block for all read sources stay within about 256 KiB; a power
  // of two, so that a block never straddles two rows of an Eq table's high
  // factor.
  uint64_t pairs = 64;
  while (pairs > 4 && static_cast<uint64_t>(next) * 2 * pairs > 8192) pairs /= 2;
  // With 100 slots, 64 pairs would need 100 * 2 * 64 = 12800 cells, above 8192, so the loop
  // settles on 32 pairs with 6400 cells. It stops at 4 pairs even if the limit is still exceeded.
  plan.block_pairs = pairs;
  const uint64_t width = s.pending_eq().size();
  bool folded = false;
  for (uint64_t g : plan.block_groups)
    folded |= s.sources()[s.packed_groups()[g].members[0]].get_if<ColumnSource::PackedBitFolded>() != nullptr;
  if (folded && width >= 8 && width <= 512 && width % 8 == 0) plan.pending_tables = packed_bit_tables(s.pending_eq());
  if (folded && width >= 1 && width <= 4) plan.pending_subsets = pending_subsets(s.pending_eq());
}

}  // namespace

// Makes the round's decisions once, so that the chunks can share a read-only plan. The steps
// depend on each other: the first eq point influences the kernel mode, the mode selects the source
// lists, and the lists determine which Eq tables are built.
RoundPlan plan_round(const SumcheckState& s) {
  RoundPlan plan;
  plan.pairs = s.rows() / 2;
  const bool zerocheck = s.eq_source().has_value();
  B256 p0 = B256::zero();
  if (zerocheck) {
    const auto& eq = eq_of(s, *s.eq_source());
    // point[0] is read next and the Eq tables compute size() - 1, so an exhausted point has to
    // stop here.
    if (eq.point.empty()) [[unlikely]]
      internal_fault("internal error: entered unreachable code: sc04");
    p0 = eq.point[0];
  }
  // Round 0 leaves the eq part out at points 0 and 1, later rounds at point 0 alone. If point[0]
  // is one, the Eq factor at point zero, point[0] + 1, vanishes, and then no point is skipped.
  // Skipped entries stay zero in the result, so whoever reads it must know this index. A plain
  // sumcheck ignores the value.
  plan.first_eq_point = s.round() == 0 ? 2 : (zerocheck && p0 == B256::one()) ? 0 : 1;
  if (zerocheck && !s.kernels().empty()) {
    // Packed mode is all or nothing: a single kernel that does not support it sends all of them to
    // the scratch path. In packed mode the blocked path adds nothing for the kernels, so their
    // share is not part of the returned sums.
    bool packed = plan.first_eq_point != 0 && s.rows() >= 2;
    for (size_t i = 0; packed && i < s.kernels().size(); ++i)
      packed = s.kernels()[i]->supports_packed(s.round(), s.sources().data(), s.sources().size());
    plan.mode = packed ? KernelMode::Packed : KernelMode::Scratch;
  }
  switch (plan.mode) {
    case KernelMode::Packed:
      plan.list = s.active_singles();
      plan.group_flags = s.active_groups();
      break;
    case KernelMode::Scratch:
      plan.list = s.kernel_active_singles();
      plan.group_flags = s.kernel_active_groups();
      break;
    case KernelMode::Neither:
      // A zerocheck without kernels reads what its terms read (the same
      // values with fewer reads); a plain sumcheck reads every source.
      if (zerocheck) {
        plan.list = s.active_singles();
        plan.group_flags = s.active_groups();
      } else {
        // The flags stay empty here, which evaluate_pair_range takes, together with the mode and
        // the absent Eq source, to mean all groups.
        plan.list = s.singles();
      }
      break;
  }
  plan.eq_table_of.assign(s.sources().size(), -1);
  for (uint64_t i : plan.list) {
    check_index(i, s.sources().size());
    const auto* eq = s.sources()[i].get_if<ColumnSource::Eq>();
    // A source listed twice keeps its first table. Sources left at -1 are read through read_pair
    // instead.
    if (eq == nullptr || eq->point.empty() || plan.eq_table_of[i] >= 0) continue;
    plan.eq_table_of[i] = static_cast<int32_t>(plan.eq_tables.size());
    plan.eq_tables.push_back(eq_pair_table(s, i));
  }
  // A zerocheck returns two runs of point_count entries, eq then plain; a plain sumcheck has one
  // entry per point 0 .. degree.
  plan.result_len = zerocheck ? 2 * s.point_count() : s.degree() + 1;
  // Has to come last, since it reads the mode, the group flags and the Eq tables chosen above.
  plan_blocks(s, plan);
  return plan;
}

// Generic loader for the pairs left over after the two-pair steps. It goes through read_pair for
// every source, without lift buffers or tables, so it works at any position.
void load_pair_lanes(const SumcheckState& state, uint64_t first, uint64_t count, std::span<const uint64_t> list,
                     std::span<const uint8_t> group_flags, bool all_groups, std::span<ColumnPair> lanes) {
  // Without this return, count - 1 below would wrap around.
  if (count == 0) return;
  auto load = [&](uint64_t i) {
    check_index(i, state.sources().size());
    check_index(i, lanes.size());
    const B256Pair a = state.read_pair(i, 2 * first);
    // For a single pair the offset is zero and lane B repeats pair first. That keeps the read in
    // bounds, and the caller must then ignore lane B.
    const B256Pair b = state.read_pair(i, 2 * (first + std::min<uint64_t>(1, count - 1)));
    lanes[i] = pair_record(a, b);
  };
  const auto& groups = state.packed_groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!all_groups) {
      check_index(g, group_flags.size());
      if (!(group_flags[g] & 1)) continue;
    }
    for (uint64_t m : groups[g].members) load(m);
  }
  for (uint64_t i : list) load(i);
}

namespace {

// Zeroes the lanes load_pair_lanes and the step loop write.
void clear_pair_lanes(const SumcheckState& state, std::span<const uint64_t> list, std::span<const uint8_t> group_flags,
                      bool all_groups, std::span<ColumnPair> lanes) {
  // Walks the same groups and singles as load_pair_lanes; a source added to one walk but not the
  // other would leave old values behind.
  const auto& groups = state.packed_groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!all_groups) {
      check_index(g, group_flags.size());
      if (!(group_flags[g] & 1)) continue;
    }
    for (uint64_t m : groups[g].members) {
      check_index(m, lanes.size());
      lanes[m] = ColumnPair{};
    }
  }
  for (uint64_t i : list) {
    check_index(i, lanes.size());
    lanes[i] = ColumnPair{};
  }
}

}  // namespace

std::vector<B256> evaluate_pair_range(const SumcheckState& state, const RoundPlan& plan, uint64_t a, uint64_t b,
                                      RoundScratch& scratch) {
  // plan_round marks everything but scratch mode as blocked, so its plans reach the code below
  // only when kernels use scratch.
  if (plan.blocked) return evaluate_pair_blocks(state, plan, a, b, scratch);
  const auto& sources = state.sources();
  const size_t n_sources = sources.size();
  // Lanes rest at zero between ranges; only those this range loads are
  // zeroed again below.
  if (scratch.pair_lanes.size() != n_sources) scratch.pair_lanes.assign(n_sources, ColumnPair{});
  if (scratch.extensions.size() < n_sources) scratch.extensions.resize(n_sources);
  // Two rows per pair, 64 pairs per slot: three slots need 384 cells.
  const uint64_t lift_cells = state.lift_slot_count() * 2 * kLiftPairs;
  if (scratch.lifted.size() < lift_cells) scratch.lifted.resize(lift_cells);
  const bool use_scratch = plan.mode == KernelMode::Scratch;
  // Kernel scratch is rebuilt only when the number of kernels changes; otherwise it is reused by
  // later ranges on the same slot.
  if (use_scratch && scratch.kernel_scratch.size() != state.kernels().size()) {
    scratch.kernel_scratch.clear();
    for (const auto& k : state.kernels()) scratch.kernel_scratch.push_back(k->make_scratch());
  }
  const std::span<ColumnPair> lanes = scratch.pair_lanes;
  const bool all_groups = plan.group_flags.empty() && plan.mode == KernelMode::Neither && !state.eq_source();
  const auto& groups = state.packed_groups();
  const auto& lift_slots = state.lift_slots();
  const unsigned f = plan.first_eq_point;

  // The leftover pair gets its own accumulators because its lane B is a duplicate. Added to the
  // main ones, it could no longer be told apart from real lane B sums.
  B256Pair main_eq[kSlots] = {}, main_plain[kSlots] = {}, tail_eq[kSlots] = {}, tail_plain[kSlots] = {};
  std::vector<EqCursor> cursors(plan.eq_tables.size());

  uint64_t s = a, block_start = a, block_end = a;
  // Steps cover two pairs, so a range 0 .. 5 runs at s = 0 and 2 and leaves pair 4 for the tail.
  // The start must be even, since the Eq case below assumes that s and s + 1 share their high
  // bits.
  while (s + 2 <= b) {
    // Lift the narrow sources of a new block of 64 pairs.
    if (s >= block_end) {
      block_start = s;
      // The last block may be short or odd. For pairs 0 .. 101 the blocks are 0 .. 64 and 64 ..
      // 101; the last step is s = 98, and pair 100 is loaded separately below.
      block_end = std::min(b, s + kLiftPairs);
      if (state.lift_slot_count() != 0) {
        for (uint64_t i : plan.list) {
          check_index(i, lift_slots.size());
          const uint32_t slot = lift_slots[i];
          if (slot == kNoLiftSlot) continue;
          check_index(uint64_t{slot} * 2 * kLiftPairs, scratch.lifted.size());
          sources[i].lift_rows(2 * block_start,
                               std::span<B256>(scratch.lifted.data() + uint64_t{slot} * 2 * kLiftPairs,
                                               2 * (block_end - block_start)));
        }
      }
    }
    // Groups come before the single sources because a combination in the list may take its
    // members' lanes from them.
    for (size_t g = 0; g < groups.size(); ++g) {
      if (!all_groups) {
        check_index(g, plan.group_flags.size());
        if (!(plan.group_flags[g] & 1)) continue;
      }
      read_group(state, groups[g], s, lanes, plan);
      // Kept runs are optional: an empty list or a null base turns the copy off. The values are
      // taken from the lanes just loaded, so the cells are not read a second time.
      if (!plan.kept.empty() && plan.kept[g].base != nullptr) keep_step_rows(groups[g], plan.kept[g], s, 2, lanes);
    }
    // A combination reads the lanes of its members, so a member that is itself in this list must
    // stand before it.
    for (uint64_t i : plan.list) {
      check_index(i, n_sources);
      const ColumnSource& src = sources[i];
      ColumnPair& out = lanes[i];
      const uint32_t slot = lift_slots[i];
      if (slot != kNoLiftSlot) {
        // Slot 1 with block_start = 64 and s = 66 starts at 128 + 4 = 132, and the step reads
        // cells 132 .. 135.
        const uint64_t at = uint64_t{slot} * 2 * kLiftPairs + 2 * (s - block_start);
        check_index(at + 3, scratch.lifted.size());
        const B256* v = scratch.lifted.data() + at;
        out = {{v[0], v[2]}, {v[1], v[3]}};
        continue;
      }
      switch (src.kind()) {
        case ColumnSource::Kind::Combination: {
          const auto& c = *src.get_if<ColumnSource::Combination>();
          if (c.coefficient_pairs.size() < c.members.size()) [[unlikely]]
            check_index(c.coefficient_pairs.size(), c.coefficient_pairs.size());
          ColumnPair acc{};
          for (size_t k = 0; k < c.members.size(); ++k) {
            check_index(c.members[k], n_sources);
            const ColumnPair& m = lanes[c.members[k]];
            const B256Pair& cp = c.coefficient_pairs[k];
            // The combination is linear, so applying the coefficients to the even and odd values
            // separately gives its own line.
            acc.y0 = add2(acc.y0, mul2(cp, m.y0));
            acc.y1 = add2(acc.y1, mul2(cp, m.y1));
          }
          out = acc;
          break;
        }
        case ColumnSource::Kind::ExtOwned: {
          const auto& v = src.get_if<ColumnSource::ExtOwned>()->values;
          check_index(2 * s + 3, v.size());
          const B256* p = v.data() + 2 * s;
          out = {{p[0], p[2]}, {p[1], p[3]}};
          break;
        }
        case ColumnSource::Kind::Eq: {
          const int32_t t = plan.eq_table_of[i];
          if (t < 0) {
            out = pair_record(src.read_pair(sources, state.pending_eq(), 2 * s),
                              src.read_pair(sources, state.pending_eq(), 2 * s + 2));
            break;
          }
          const EqPairTable& table = plan.eq_tables[static_cast<size_t>(t)];
          const auto& eq = *src.get_if<ColumnSource::Eq>();
          EqCursor& cur = cursors[static_cast<size_t>(t)];
          // s is even, so s and s + 1 share their high bits.
          const uint64_t q = s >> table.bits;
          // With six low bits this is true once every 64 pairs; in between, a weight costs a
          // single multiplication.
          if (q != cur.q) {
            cur.q = q;
            cur.high = eq_high(eq, table.bits, q);
          }
          const uint64_t low_mask = (uint64_t{1} << table.bits) - 1;
          const B256 wa = table.low[s & low_mask] * cur.high;
          const B256 wb = table.low[(s + 1) & low_mask] * cur.high;
          if (table.weight_only) {
            // Placing the weight in y0 and zero in y1 keeps y0 + y1 equal to it, and that sum is
            // what accumulate_pair_lanes uses.
            out = {{wa, wb}, {B256::zero(), B256::zero()}};
          } else {
            // The odd row's value is w * point[0] and the even row's is w * (point[0] + 1),
            // computed as w plus the odd value to save a multiplication.
            const B256 oa = wa * eq.point[0], ob = wb * eq.point[0];
            out = {{wa + oa, wb + ob}, {oa, ob}};
          }
          break;
        }
        default:
          out = pair_record(src.read_pair(sources, state.pending_eq(), 2 * s),
                            src.read_pair(sources, state.pending_eq(), 2 * s + 2));
          break;
      }
    }
    state.accumulate_pair_lanes(lanes, scratch.extensions, scratch.kernel_scratch, use_scratch, f, main_eq, main_plain);
    s += 2;
  }

  // The step loop leaves at most one pair, and a range with b below a gives zero instead of
  // wrapping.
  const uint64_t count = b > s ? b - s : 0;
  if (count > 4) [[unlikely]]
    check_index(count, 5);
  if (count != 0) {
    load_pair_lanes(state, s, count, plan.list, plan.group_flags, all_groups, lanes);
    // The tail's rows have to be kept as well, or the runs would miss the last pair of an odd
    // range. keep_step_rows gets the real count and so leaves lane B alone.
    for (size_t g = 0; g < plan.kept.size(); ++g)
      if (plan.kept[g].base != nullptr) keep_step_rows(groups[g], plan.kept[g], s, count, lanes);
    state.accumulate_pair_lanes(lanes, scratch.extensions, scratch.kernel_scratch, use_scratch, f, tail_eq,
                                tail_plain);
  }

  // Restores the rule that lanes are zero between ranges, without touching the lanes this range
  // did not load.
  clear_pair_lanes(state, plan.list, plan.group_flags, all_groups, lanes);

  const bool zerocheck = state.eq_source().has_value();
  const uint64_t n = zerocheck ? state.point_count() : state.degree() + 1;
  std::vector<B256> out;
  out.reserve(zerocheck ? 2 * n : n);
  auto push = [&](const B256Pair* main, const B256Pair* tail) {
    for (uint64_t j = 0; j < n; ++j) {
      check_index(j, kSlots);
      // Both lanes of the main sums are real pairs and are added together. From the tail only lane
      // A counts, since lane B repeats the same pair.
      B256 v = main[j].first + main[j].second;
      if (count != 0) v += tail[j].first;
      out.push_back(v);
    }
  };
  // For a plain sumcheck the sums are in the eq accumulators, so a single push gives the whole
  // result.
  push(main_eq, tail_eq);
  if (zerocheck) push(main_plain, tail_plain);
  return out;
}


namespace {

// Rows [2 p0, 2 p0 + 2 count) of source i into out.
void fill_rows(const SumcheckState& state, const RoundPlan& plan, uint64_t i, uint64_t p0, uint64_t count,
               const WipingVector<B256>& rows, uint64_t pairs_per_block, std::span<B256> out) {
  // Picks the cheapest bulk read per kind: lifted rows, plain copies, the Eq table or the members'
  // finished rows. Kinds without one, and an Eq source without a table, leave the switch and are
  // read pair by pair at the end.
  const auto& sources = state.sources();
  const ColumnSource& src = sources[i];
  const uint64_t r0 = 2 * p0, nrows = 2 * count;
  switch (src.kind()) {
    case ColumnSource::Kind::BitSum:
    case ColumnSource::Kind::Gathered:
    case ColumnSource::Kind::Strided:
    case ColumnSource::Kind::Rotated:
    case ColumnSource::Kind::Column:
    case ColumnSource::Kind::ColumnNext:
      src.lift_rows(r0, out.first(nrows));
      return;
    case ColumnSource::Kind::ExtOwned: {
      const auto& v = src.get_if<ColumnSource::ExtOwned>()->values;
      // Checking the last row covers the whole copy. nrows is not zero here, because the block
      // loop never produces an empty block.
      check_index(r0 + nrows - 1, v.size());
      std::copy(v.begin() + static_cast<ptrdiff_t>(r0), v.begin() + static_cast<ptrdiff_t>(r0 + nrows), out.begin());
      return;
    }
    case ColumnSource::Kind::ExtSlice: {
      const auto& v = *src.get_if<ColumnSource::ExtSlice>();
      check_index(r0 + nrows - 1, v.len);
      std::copy(v.data + r0, v.data + r0 + nrows, out.begin());
      return;
    }
    case ColumnSource::Kind::Eq: {
      const int32_t t = plan.eq_table_of[i];
      const auto& eq = *src.get_if<ColumnSource::Eq>();
      if (t < 0) break;
      const EqPairTable& table = plan.eq_tables[static_cast<size_t>(t)];
      const uint64_t low_mask = (uint64_t{1} << table.bits) - 1;
      // No pair index shifts to all ones here, so the first pass always computes the high factor.
      uint64_t q = ~uint64_t{0};
      B256 high;
      for (uint64_t j = 0; j < count; ++j) {
        const uint64_t p = p0 + j;
        if ((p >> table.bits) != q) {
          q = p >> table.bits;
          high = eq_high(eq, table.bits, q);
        }
        const B256 w = table.low[p & low_mask] * high;
        const B256 odd = w * eq.point[0];
        // Even and odd row of the pair: w * (point[0] + 1) and w * point[0]. The full values are
        // needed because this source's rows are read like any other's.
        out[2 * j] = w + odd;
        out[2 * j + 1] = odd;
      }
      return;
    }
    case ColumnSource::Kind::Combination: {
      const auto& c = *src.get_if<ColumnSource::Combination>();
      if (c.coefficients.size() < c.members.size()) [[unlikely]]
        check_index(c.coefficients.size(), c.coefficients.size());
      std::fill(out.begin(), out.begin() + static_cast<ptrdiff_t>(nrows), B256::zero());
      // A fixed buffer of 128 cells is enough because longer runs are handled in slices of that
      // size; 64 pairs are exactly one slice.
      B256 scaled[128];
      for (size_t k = 0; k < c.members.size(); ++k) {
        check_index(c.members[k], sources.size());
        const int32_t slot = plan.block_slot[c.members[k]];
        if (slot < 0) [[unlikely]]
          internal_fault("blocked round: a combination member that is not read");
        // Reads rows that must already be filled for this same block, so members have to come
        // earlier, from a group or from the fill list. Slots are spaced by the full block size
        // even if the block is short.
        const B256* m = rows.data() + static_cast<uint64_t>(slot) * 2 * pairs_per_block;
        for (uint64_t r = 0; r < nrows; r += 128) {
          const size_t len = static_cast<size_t>(std::min<uint64_t>(128, nrows - r));
          scale_b256_batch(m + r, c.coefficients[k], scaled, len);
          for (size_t j = 0; j < len; ++j) out[r + j] += scaled[j];
        }
      }
      return;
    }
    default:
      break;
  }
  // Needs no table or preparation, as read_pair returns the even and odd value of the pair at row
  // r0 + 2j.
  for (uint64_t j = 0; j < count; ++j) {
    const B256Pair v = src.read_pair(sources, state.pending_eq(), r0 + 2 * j);
    out[2 * j] = v.first;
    out[2 * j + 1] = v.second;
  }
}

// Rows [r0, r0 + nrows) of every member of a group, one cell read for all.
template <unsigned Code>
void group_block(const SumcheckState& state, const PackedBitGroup& g, const RoundPlan& plan, uint64_t r0,
                 uint64_t nrows, B256* rows, uint64_t stride) {
  const auto& sources = state.sources();
  const ColumnSource& first = sources[g.members[0]];
  // Member m's row buffer for this block. Row r is stored at r - r0, since the buffer is reused
  // from block to block.
  auto slot_of = [&](size_t m) { return rows + static_cast<uint64_t>(plan.block_slot[g.members[m]]) * stride; };
  auto spread = [&](uint64_t r, uint64_t c) {
    // The word needs no group mask, because only the members' own bits are looked at.
    for (size_t m = 0; m < g.members.size(); ++m) slot_of(m)[r - r0] = one_if((c >> g.bits[m]) & 1);
  };
  if (const auto* p = first.get_if<ColumnSource::PackedBit>()) {
    check_index(r0 + nrows - 1, p->column.len);
    for (uint64_t r = r0; r < r0 + nrows; ++r) spread(r, coordinate_word<Code>(packed_cell(p->column, r)));
    return;
  }
  if (const auto* p = first.get_if<ColumnSource::PackedBitNext>()) {
    if (p->column.len == 0) [[unlikely]]
      check_index(0, 0);
    // Same wrap as in the lane path: the row after the last one is row 0, which requires a
    // power-of-two length.
    const uint64_t mask = p->column.len - 1;
    for (uint64_t r = r0; r < r0 + nrows; ++r)
      spread(r, coordinate_word<Code>(packed_cell(p->column, (r + 1) & mask)));
    return;
  }
  const auto& v = *first.get_if<ColumnSource::PackedBitFolded>();
  const auto& e = state.pending_eq();
  const uint64_t width = uint64_t{1} << v.pending;
  if (!plan.pending_tables.empty() && width == e.size()) {
    std::span<B256> outs[64];
    for (size_t m = 0; m < g.members.size(); ++m) outs[m] = std::span<B256>(slot_of(m), nrows);
    // The output length nrows sets how many rows are folded, and next is moved to the first cell
    // of row r0.
    const PackedBitJob job{Code, v.column, v.next + (r0 << v.pending), v.mask};
    materialise_packed_bits_with_tables(job, g.bits, plan.pending_tables, width,
                                        std::span<const std::span<B256>>(outs, g.members.size()));
    return;
  }
  if (!plan.pending_subsets.empty() && width == e.size() && width <= 4) {
    if (plan.pending_subsets.size() < 16) [[unlikely]]
      check_index(15, plan.pending_subsets.size());
    for (uint64_t r = r0; r < r0 + nrows; ++r)
      small_folded_row<Code>(g, v.column, (r << v.pending) + v.next, v.mask, width, plan.pending_subsets.data(),
                             [&](size_t m, const B256& x) { slot_of(m)[r - r0] = x; });
    return;
  }
  // The direct fold adds into the buffers, which still hold the previous block, so they are
  // cleared first. The two table paths above overwrite and do not need this.
  for (size_t m = 0; m < g.members.size(); ++m) std::fill(slot_of(m), slot_of(m) + nrows, B256::zero());
  for (uint64_t r = r0; r < r0 + nrows; ++r) {
    const uint64_t base = (r << v.pending) + v.next;
    for (uint64_t k = 0; k < width; ++k) {
      uint64_t c = coordinate_word<Code>(packed_cell(v.column, (base + k) & v.mask)) & g.mask;
      while (c != 0) {
        const uint8_t pos = g.position[static_cast<unsigned>(__builtin_ctzll(c))];
        check_index(pos, g.members.size());
        slot_of(pos)[r - r0] += e[k];
        c &= c - 1;
      }
    }
  }
}

// Block counterpart of read_group: it validates the group once, copies members that are already
// folded, and otherwise picks the width-specific group_block. Output goes to each member's slot,
// stride cells apart.
void fill_group(const SumcheckState& state, const PackedBitGroup& g, const RoundPlan& plan, uint64_t r0,
                uint64_t nrows, B256* rows, uint64_t stride) {
  if (g.members.empty()) [[unlikely]]
    check_index(0, 0);
  if (g.members.size() > 64 || g.bits.size() < g.members.size()) [[unlikely]]
    check_index(std::max<size_t>(g.members.size(), 64), std::min<size_t>(64, g.bits.size()));
  const auto& sources = state.sources();
  check_index(g.members[0], sources.size());
  const ColumnSource& first = sources[g.members[0]];
  if (first.get_if<ColumnSource::ExtOwned>() != nullptr) {
    for (uint64_t m : g.members) {
      const auto* o = sources[m].get_if<ColumnSource::ExtOwned>();
      if (o == nullptr) continue;
      check_index(r0 + nrows - 1, o->values.size());
      std::copy(o->values.begin() + static_cast<ptrdiff_t>(r0), o->values.begin() + static_cast<ptrdiff_t>(r0 + nrows),
                rows + static_cast<uint64_t>(plan.block_slot[m]) * stride);
    }
    return;
  }
  const ColumnSlice* col = nullptr;
  if (const auto* p = first.get_if<ColumnSource::PackedBit>()) col = &p->column;
  if (const auto* p = first.get_if<ColumnSource::PackedBitNext>()) col = &p->column;
  if (const auto* p = first.get_if<ColumnSource::PackedBitFolded>()) {
    col = &p->column;
    const auto& e = state.pending_eq();
    // These checks guard the shift by pending, the reads of e and the masked cell index, none of
    // which group_block checks again.
    if (p->pending >= 64 || e.size() < (uint64_t{1} << p->pending)) [[unlikely]]
      check_index(p->pending >= 64 ? e.size() : (uint64_t{1} << p->pending) - 1, e.size());
    if (p->mask >= p->column.len) [[unlikely]]
      check_index(p->mask, p->column.len);
  }
  const unsigned code = g.width_code > 3 ? 3 : g.width_code;
  if (col == nullptr || !is_packed_type(col->type) || packed_width_code(col->type) != code) [[unlikely]]
    internal_fault("internal error: entered unreachable code: sc08: width=" + std::to_string(g.width_code));
  switch (code) {
    case 0:
      return group_block<0>(state, g, plan, r0, nrows, rows, stride);
    case 1:
      return group_block<1>(state, g, plan, r0, nrows, rows, stride);
    case 2:
      return group_block<2>(state, g, plan, r0, nrows, rows, stride);
    default:
      return group_block<3>(state, g, plan, r0, nrows, rows, stride);
  }
}

inline void add_into(B256* acc, const B256* v, size_t n) {
  for (size_t j = 0; j < n; ++j) acc[j] += v[j];
}
inline B256 sum_of(const B256* v, size_t n) {
  B256 s = B256::zero();
  for (size_t j = 0; j < n; ++j) s += v[j];
  return s;
}

}  // namespace

// The blocked path: for a block of P pairs every read source's rows, then per
// point each used source's values as one column of P, terms as batch products
// of columns, and the eq part as one dot product with the Eq weights.
std::vector<B256> evaluate_pair_blocks(const SumcheckState& state, const RoundPlan& plan, uint64_t a, uint64_t b,
                                       RoundScratch& scratch) {
  const auto& sources = state.sources();
  const uint64_t P = plan.block_pairs;
  const uint64_t stride = 2 * P;
  size_t slots = 0;
  // The highest slot plus one; unread sources hold -1 and contribute zero.
  for (int32_t t : plan.block_slot) slots = std::max<size_t>(slots, static_cast<size_t>(t + 1));
  const size_t used = plan.block_used.size();
  // Buffers only grow and keep old contents, so every column has to be written before it is read
  // within a block.
  if (scratch.block_rows.size() < slots * stride) scratch.block_rows.resize(slots * stride);
  // Per used source: even values, sums (even + odd), values at the point;
  // then the product, term-sum, run-sum and weight columns.
  if (scratch.block_work.size() < (3 * used + 4) * P) scratch.block_work.resize((3 * used + 4) * P);
  B256* rows = scratch.block_rows.data();
  B256* work = scratch.block_work.data();
  // With 3 used sources and P = 64 the per-source columns take 576 cells; prod starts there, g at
  // 640, run at 704 and w at 768, for 832 in total.
  B256* prod = work + 3 * used * P;
  B256* g = prod + P;
  B256* run = g + P;
  B256* w = run + P;
  std::vector<int32_t> pos(sources.size(), -1);
  for (size_t u = 0; u < used; ++u) {
    const uint32_t i = plan.block_used[u];
    if (plan.block_slot[i] < 0) [[unlikely]]
      internal_fault("blocked round: a used source that is not read");
    // Maps a source index back to its place in block_used, so that a term's factor index finds its
    // column through at(). Each factor must be a used source, since at() does not check for -1.
    pos[i] = static_cast<int32_t>(u);
  }
  auto even = [&](size_t u) { return work + (3 * u) * P; };
  auto diff = [&](size_t u) { return work + (3 * u + 1) * P; };
  auto at = [&](uint64_t f) { return work + (3 * static_cast<size_t>(pos[f]) + 2) * P; };

  const bool zerocheck = state.eq_source().has_value();
  // The degree is capped at 15 to stay inside the 16 accumulators; a larger one faults when the
  // result is copied out.
  const uint64_t m = zerocheck ? state.point_count() : std::min<uint64_t>(state.degree(), 15) + 1;
  const uint64_t big_k = zerocheck ? state.eq_point_count() : 0;
  if (zerocheck && m > 16) [[unlikely]]
    check_index(16, 16);
  const unsigned f = plan.first_eq_point;
  const auto& points = state.points();
  B256 acc_eq[16] = {}, acc_plain[16] = {};

  // Term value at the current point, per pair, into dst (added when add).
  auto term_into = [&](const CompositionTerm& t, const CoefficientPair& c, B256* dst, size_t n) {
    // prod is working space here, so dst must be a different column. Only the first half of a
    // coefficient pair is used, which matches the lane path as long as both halves hold the same
    // value.
    const size_t k = t.factors.size();
    if (k == 0) {
      const B256 v = c ? c->first : B256::one();
      for (size_t j = 0; j < n; ++j) dst[j] += v;
      return;
    }
    if (k == 1 && !c) {
      add_into(dst, at(t.factors[0]), n);
      return;
    }
    if (k == 1) {
      scale_b256_batch(at(t.factors[0]), c->first, prod, n);
    } else {
      mul_b256_batch(at(t.factors[0]), at(t.factors[1]), prod, n);
      // Multiplies in place, so it depends on mul_b256_batch accepting its output as an input.
      for (size_t i = 2; i < k; ++i) mul_b256_batch(prod, at(t.factors[i]), prod, n);
      if (c) scale_b256_batch(prod, c->first, prod, n);
    }
    add_into(dst, prod, n);
  };

  for (uint64_t p0 = a; p0 < b;) {
    // Blocks end at multiples of P whatever a is. With P = 64 and pairs 100 .. 300 they are 100 ..
    // 128, 128 .. 192, 192 .. 256 and 256 .. 300.
    const uint64_t p1 = std::min(b, (p0 / P + 1) * P);
    const size_t n = static_cast<size_t>(p1 - p0);
    for (uint64_t gi : plan.block_groups) {
      const PackedBitGroup& group = state.packed_groups()[gi];
      fill_group(state, group, plan, 2 * p0, 2 * n, rows, stride);
      if (plan.kept.empty() || plan.kept[gi].base == nullptr) continue;
      const RoundPlan::KeptRun& run = plan.kept[gi];
      for (size_t m = 0; m < group.members.size(); ++m) {
        const B256* from = rows + static_cast<uint64_t>(plan.block_slot[group.members[m]]) * stride;
        // Kept rows use the absolute row 2 * p0, while the block buffer starts at zero.
        std::copy(from, from + 2 * n, run.base + m * run.stride + 2 * p0);
      }
    }
    // Runs after all groups of the block, and in list order, because a combination reads the slots
    // of its members.
    for (uint64_t i : plan.block_fill)
      fill_rows(state, plan, i, p0, n, scratch.block_rows, P,
                std::span<B256>(rows + static_cast<uint64_t>(plan.block_slot[i]) * stride, 2 * n));
    if (zerocheck) {
      if (plan.weight_table >= 0) {
        const EqPairTable& table = plan.eq_tables[static_cast<size_t>(plan.weight_table)];
        const auto& eq = *sources[table.source].get_if<ColumnSource::Eq>();
        const uint64_t low_mask = (uint64_t{1} << table.bits) - 1;
        for (uint64_t j = 0; j < n;) {
          // Runs of pairs that share the high factor and read the low table
          // contiguously.
          const uint64_t p = p0 + j;
          // With six low bits, p = 70 gives lo = 6, so at most 58 weights are scaled before the
          // high factor has to change.
          const uint64_t lo = p & low_mask;
          const uint64_t len = std::min<uint64_t>(n - j, low_mask + 1 - lo);
          scale_b256_batch(table.low.data() + lo, eq_high(eq, table.bits, p >> table.bits), w + j, len);
          j += len;
        }
      } else {
        const B256* e = rows + static_cast<uint64_t>(plan.block_slot[*state.eq_source()]) * stride;
        // Even plus odd cancels coordinate 0 and leaves the same weight that the table branch
        // produces.
        for (size_t j = 0; j < n; ++j) w[j] = e[2 * j] + e[2 * j + 1];
      }
    }
    for (size_t u = 0; u < used; ++u) {
      const B256* r = rows + static_cast<uint64_t>(plan.block_slot[plan.block_used[u]]) * stride;
      B256* ev = even(u);
      B256* dv = diff(u);
      for (size_t j = 0; j < n; ++j) {
        // Splits the interleaved rows into columns. The sum of both rows is the line's slope,
        // which each later point needs, so it is stored once.
        ev[j] = r[2 * j];
        dv[j] = r[2 * j] + r[2 * j + 1];
      }
    }
    for (uint64_t k = 0; k < m; ++k) {
      // Every used source moved from point k - 1 to point k.
      for (size_t u = 0; u < used; ++u) {
        // x holds the source's value at the current point and is updated in place from point 2 on.
        // Skipping a point, or changing their order, would shift all later ones.
        B256* x = work + (3 * u + 2) * P;
        if (k == 0) {
          std::copy(even(u), even(u) + n, x);
        } else if (k == 1) {
          for (size_t j = 0; j < n; ++j) x[j] = even(u)[j] + diff(u)[j];
        } else if (k % 2 == 1) {
          // An odd point and the one before it differ by one, so the step is the slope itself and
          // needs no multiplication.
          add_into(x, diff(u), n);
        } else {
          // prod is free at this moment, because terms are evaluated only after all sources have
          // moved.
          scale_b256_batch(diff(u), points[k] + points[k - 1], prod, n);
          add_into(x, prod, n);
        }
      }
      if (!zerocheck) {
        // Later rounds leave entry 0 at zero, as the lane path does. Skipping is harmless for the
        // walk, since point 1 is built afresh from the even values and slopes.
        if (k == 0 && state.round() != 0) continue;
        std::fill(g, g + n, B256::zero());
        for (size_t t = 0; t < state.terms().size(); ++t) {
          if (state.terms()[t].factors.empty()) [[unlikely]]
            check_index(0, 0);
          term_into(state.terms()[t], state.term_coeff_pairs()[t], g, n);
        }
        acc_eq[k] += sum_of(g, n);
        continue;
      }
      // Points below f are left out, as are those from big_k on, where only plain terms are still
      // summed.
      if (k >= f && k < big_k) {
        std::fill(g, g + n, B256::zero());
        for (const TermRun& r : state.eq_term_runs()) {
          if (r.end > state.eq_terms().size()) [[unlikely]]
            check_index(r.end - 1, state.eq_terms().size());
          // A scaled run is collected in its own column, so its factor is applied once to the sum
          // and not to terms of other runs already in g.
          B256* dst = r.scale ? run : g;
          if (r.scale) std::fill(run, run + n, B256::zero());
          for (uint64_t j = r.start; j < r.end; ++j)
            term_into(state.eq_terms()[j], state.eq_term_coeff_pairs()[j], dst, n);
          if (r.scale) {
            scale_b256_batch(run, r.scale->first, run, n);
            add_into(g, run, n);
          }
        }
        // The weight differs from pair to pair, so it has to be applied before the column is
        // summed.
        mul_b256_batch(g, w, g, n);
        acc_eq[k] += sum_of(g, n);
      }
      // Plain terms carry no Eq weight and are summed at every point, including 0 and 1. They can
      // reuse g because the eq sum has already been taken.
      if (!state.plain_terms().empty()) {
        std::fill(g, g + n, B256::zero());
        for (size_t t = 0; t < state.plain_terms().size(); ++t) {
          if (state.plain_terms()[t].factors.empty()) [[unlikely]]
            check_index(0, 0);
          term_into(state.plain_terms()[t], state.plain_term_coeff_pairs()[t], g, n);
        }
        acc_plain[k] += sum_of(g, n);
      }
    }
    p0 = p1;
  }

  // Same layout as the lane path, so callers need not know which path ran.
  std::vector<B256> out;
  if (zerocheck) {
    out.assign(acc_eq, acc_eq + m);
    out.insert(out.end(), acc_plain, acc_plain + m);
  } else {
    const uint64_t count = state.degree() + 1;
    for (uint64_t j = 0; j < count; ++j) {
      check_index(j, 16);
      out.push_back(acc_eq[j]);
    }
  }
  return out;
}

// There is at least one slot even for zero threads, so slot 0 always exists.
RoundSlots::RoundSlots(uint64_t threads) {
  for (uint64_t t = 0; t < std::max<uint64_t>(1, threads); ++t) slots.push_back(std::make_unique<WorkSlot>());
}

std::vector<B256> round_poly_chunk(const SumcheckState& state, const RoundPlan& plan, uint64_t chunk,
                                   std::span<std::unique_ptr<WorkSlot>> slots, uint64_t c) {
  // With a chunk of 1024 and 2500 pairs, c = 2 covers 2048 .. 2500. A chunk that starts past the
  // end does no work and returns zeros. The lane path needs an even start, so the chunk size
  // should be even.
  const uint64_t begin = c * chunk;
  const uint64_t end = std::min(plan.pairs, begin + chunk);
  // Must come before the modulo below, which would otherwise divide by zero.
  if (state.threads() == 0) [[unlikely]]
    internal_fault("round_poly_chunk: no threads");
  // A thread that is not a pool worker uses slot 0, which it may have to share with a worker; the
  // try_lock below settles that.
  const uint64_t slot = current_worker_index().value_or(0) % state.threads();
  check_index(slot, slots.size());
  if (auto guard = slots[slot]->try_lock()) {
    // A poisoned slot may hold half-written scratch, for instance lanes that are not zero, so it
    // is refused and not reused.
    if (guard->poisoned()) [[unlikely]]
      internal_fault("sc01");
    return evaluate_pair_range(state, plan, begin, end, **guard);
  }
  // The slot is busy, so the chunk works on fresh local scratch instead of waiting. The result is
  // the same, at the cost of allocating the buffers for this one call.
  RoundScratch own;
  return evaluate_pair_range(state, plan, begin, end, own);
}

}  // namespace morvat
