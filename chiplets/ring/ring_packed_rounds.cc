// The packed path of both ring kernels: sumcheck rounds 0 and 1 over blocks
// of 64 row pairs read straight from the packed B32 columns.
//
// Round 0: a bit cell of pair m is the line through its rows 2m and 2m + 1,
// a polynomial in z of degree one (CellForm). Round 1: the bit columns still
// hold the round-0 rows; a bit of pair m is e0 u(4m + g) + e1 u(4m + g + 1)
// on the two folded rows (g = 0, 2), with (e0, e1) = (1 + r, r) the pending
// eq table, carried as a polynomial in z, e0, e1 (RecordForm). The bit-level
// roots go into per-lane tables by bucket accumulation; per pair, the tables
// are read out at the point (and, in round 1, at the eq weights' monomials),
// the value-level roots are evaluated on whole values, and the pair's Eq
// weight multiplies the sum.
//
// Chunks are contiguous runs of blocks, at most one per worker, each with
// its own scratch; their results are added in chunk order on the calling
// thread.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <span>

#include "chiplets/ring/internal/value_forms.h"
#include "chiplets/ring/ring_kernels.h"
#include "field/lane_packing.h"
#include "field/subfield_embedding.h"
#include "platform/parallel.h"
#include "sumcheck/column_source.h"
#include "sumcheck/packed_bits.h"

namespace morvat::ring {
namespace {
#include "chiplets/ring/internal/kernel_body.inc"
}  // namespace
}  // namespace morvat::ring

namespace morvat {

namespace {

using ring::BitRecord;
using ring::CellForm;
using ring::CellPoly;
using ring::CellSink;
using ring::RecordForm;
using ring::RecordSink;
using ring::ScalarForm;
using ring::ScalarSink;
using ring::ValueList;

// A lane is one row pair and one bit position of a uint64_t word. A block of 64 pairs therefore
// spans 128 rows in round 0 and 256 unfolded rows in round 1.
constexpr uint64_t kLanes = 64;
constexpr uint32_t kNoSlot = ~uint32_t{0};

[[noreturn]] void unreachable(const char* tag) {
  internal_fault(std::string("internal error: entered unreachable code: ") + tag);
}

// A group of bit sources over one packed column: (packed slot, coordinate).
struct PackedGroup {
  ColumnType type = ColumnType::B32;
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  uint64_t mask = 0;
  std::vector<std::pair<uint32_t, uint32_t>> members;
};

// What every chunk of one call shares.
struct Shared {
  uint64_t pairs = 0;
  std::vector<PackedGroup> groups;
  std::vector<std::pair<uint32_t, uint64_t>> singles;  // round 0: (packed slot, claim slot)
  std::vector<uint32_t> packed_slot;                   // by claim slot
  uint32_t packed_count = 0;
  std::span<const ColumnSource> sources;
  B256 eq_scale;
  std::span<const B256> eq_point;
  std::span<const B256> points;
  size_t first_out = 0;
  size_t out_len = 0;
  B256 e0, e1;
  // Monomials of degree 0 to 3 in e0 and e1, in the order 1, e0, e1, e0^2, e0 e1, e1^2, e0^3, e0^2
  // e1, e0 e1^2, e1^3. The order must match the table index used in round1_chunk.
  std::array<B256, 10> mu{};
  bool has_selector = false;
};

// Eq weights of the 64 pairs m = 64 b + j: the Eq source's rows 2m and 2m + 1
// added, scale times p_k (bit k - 1 of m set) or 1 + p_k over k = 1 .. L - 1;
// zero for an empty point.
void block_weights(const B256& scale, std::span<const B256> p, uint64_t b, B256 (&w)[kLanes]) {
  if (p.empty()) {
    for (B256& x : w) x = B256::zero();
    return;
  }
  // Coordinates from p[7] up depend on b alone, since m = 64 b + j puts bit i - 7 of b at bit i -
  // 1 of m. Their product is shared by the whole block.
  B256 high = scale;
  for (size_t i = 7; i < p.size(); ++i) {
    // The test i - 7 < 64 comes first because shifting a uint64_t by 64 or more is undefined; such
    // high bits count as clear.
    const bool set = i - 7 < 64 && ((b >> (i - 7)) & 1);
    high *= set ? p[i] : B256::one() + p[i];
  }
  w[0] = high;
  size_t size = 1;
  // p[0] is skipped: adding the two rows of a pair turns its factors into (1 + p[0]) + p[0] = 1.
  // Each pass doubles the filled part of w. For p.size() = 3 the result has w[1] = scale p[1] (1 +
  // p[2]) and w[3] = scale p[1] p[2].
  for (size_t i = 1; i < p.size() && i <= 6; ++i) {
    for (size_t j = 0; j < size; ++j) {
      // The upper half is taken from w[j] before the next line scales it; swapping the two would
      // multiply both factors into the upper half.
      w[j + size] = w[j] * p[i];
      w[j] *= B256::one() + p[i];
    }
    size *= 2;
  }
  // A point with fewer than 7 coordinates fills less than 64 lanes, so the pattern repeats. size
  // is a power of two, which lets the mask stand in for a remainder.
  for (size_t j = size; j < kLanes; ++j) w[j] = w[j & (size - 1)];
}

// memcpy avoids any alignment demand on data. No bound is checked here, so callers check or mask
// the row first.
uint32_t b32_word(const uint8_t* data, uint64_t row) {
  uint32_t v;
  std::memcpy(&v, data + 4 * row, 4);
  return v;
}

// The row-pair reader of the value slots in round 0: a cell on rows 2m and
// 2m + 1 (a next-row view one row later, cyclically).
std::pair<B256, B256> read_row_pair(const ColumnSource& s, uint64_t m) {
  if (const auto* c = s.get_if<ColumnSource::Column>()) {
    const ColumnSlice& d = c->data;
    check_index(2 * m + 1, d.len);
    const uint8_t* bytes = static_cast<const uint8_t*>(d.data);
    if (d.type == ColumnType::Bit) return {bytes[2 * m] ? B256::one() : B256::zero(), bytes[2 * m + 1] ? B256::one() : B256::zero()};
    if (d.type == ColumnType::B32)
      return {B256::from_b128(embed_b32_cell(b32_word(bytes, 2 * m))),
              B256::from_b128(embed_b32_cell(b32_word(bytes, 2 * m + 1)))};
  }
  if (const auto* c = s.get_if<ColumnSource::ColumnNext>(); c && c->data.type == ColumnType::B32) {
    const ColumnSlice& d = c->data;
    // An empty column would make len - 1 wrap to all ones and leave the rows unmasked.
    if (d.len == 0) internal_fault("ring kernel: empty column");
    const uint8_t* bytes = static_cast<const uint8_t*>(d.data);
    // Wrapping by mask needs a power-of-two length. With len = 8 and m = 3 the rows are 7 and 8 &
    // 7 = 0.
    const uint64_t mask = d.len - 1;
    return {B256::from_b128(embed_b32_cell(b32_word(bytes, (2 * m + 1) & mask))),
            B256::from_b128(embed_b32_cell(b32_word(bytes, (2 * m + 2) & mask)))};
  }
  unreachable("kn04");
}

// Numbers the claim slots read in packed form and groups them by packed
// column (round 0: PackedBit of B32 words, anything else a single bit; round
// 1: PackedBitFolded views).
template <class K>
void number_slots(const K& k, uint64_t round, Shared& sh) {
  sh.packed_slot.assign(sh.sources.size(), kNoSlot);
  auto visit = [&](uint64_t slot) {
    check_index(slot, sh.sources.size());
    // A slot named by several lists is numbered once, so its words are gathered once per block and
    // shared.
    if (sh.packed_slot[slot] != kNoSlot) return;
    const uint32_t ps = sh.packed_count++;
    sh.packed_slot[slot] = ps;
    const ColumnSource& s = sh.sources[slot];
    const ColumnSlice* column = nullptr;
    uint32_t bit = 0;
    uint64_t mask = 0;
    if (round == 0) {
      const auto* p = s.get_if<ColumnSource::PackedBit>();
      if (p == nullptr || p->column.type != ColumnType::B32) {
        sh.singles.push_back({ps, slot});
        return;
      }
      column = &p->column;
      bit = p->bit;
      mask = p->column.len == 0 ? 0 : p->column.len - 1;
    } else {
      const auto* p = s.get_if<ColumnSource::PackedBitFolded>();
      if (p == nullptr) unreachable("kn05");
      column = &p->column;
      bit = p->bit;
      mask = p->mask;
    }
    // The coordinate indexes the 64 transposed words in gather_group, so 64 or more would read
    // outside the buffer.
    if (bit >= 64) internal_fault("ring kernel: coordinate out of range");
    const uint8_t* data = static_cast<const uint8_t*>(column->data);
    // Slots over the same column join one group, so its words are read and transposed once however
    // many coordinates are wanted.
    for (PackedGroup& g : sh.groups)
      if (g.data == data && g.len == column->len && g.type == column->type) {
        g.members.push_back({ps, bit});
        return;
      }
    sh.groups.push_back({column->type, data, column->len, mask, {{ps, bit}}});
  };
  for (const auto& list : k.slot_lists)
    for (uint64_t slot : list) visit(slot);
  // Round 0 hands the NTT selector to the bit-level pass as a bit cell, so it needs a packed slot
  // even when no list names it. In round 1 it is read as a whole value instead.
  if (std::is_same_v<K, NttKernel> && round == 0) visit(k.value_slots.at(NttKernel::kSelectorSlot));
}

// The chunk scratch of either round.
template <class V, size_t Tables>
struct ChunkScratch {
  // Tables is 4 in round 0, one per power of z, and 40 in round 1, one per power of z and monomial
  // of mu. The extra pack buffer after those of the pack groups holds the linear terms in round 1;
  // round 0 leaves it zero.
  ChunkScratch(const RingKernelBase& k, const Shared& sh)
      : slot_words(4 * size_t{sh.packed_count}, 0),
        tables(Tables * kLanes),
        packs((k.pack_groups.size() + 1) * 4 * kLanes),
        even(k.value_slots.size()),
        odd(k.value_slots.size()),
        point_values(k.value_slots.size()),
        pack_values(k.pack_groups.size()),
        acc(sh.out_len) {
    cells.reserve(k.slot_lists.size());
    for (const auto& l : k.slot_lists) cells.emplace_back(l.size());
    // The views hold raw pointers into the inner vectors of cells, so those must not be resized
    // once this has run.
    for (const auto& l : cells) views.push_back({l.data(), l.size()});
  }

  // Four words per packed slot, one per row of the pair, with bit l belonging to lane l. Round 0
  // fills two and zeroes the rest.
  std::vector<uint64_t> slot_words;
  std::vector<std::vector<V>> cells;
  std::vector<ValueList<V>> views;
  std::vector<B256> tables;
  std::vector<B256> packs;  // buffer H at 4 * 64 * H: four tables of 64 lanes
  std::vector<B256> even, odd, point_values, pack_values;
  std::vector<B256> acc;
};

// An unnumbered slot carries kNoSlot and fails the second check, instead of yielding a pointer far
// outside slot_words.
const uint64_t* words_of(const Shared& sh, const std::vector<uint64_t>& slot_words, uint64_t claim_slot) {
  check_index(claim_slot, sh.packed_slot.size());
  const uint32_t ps = sh.packed_slot[claim_slot];
  check_index(ps, sh.packed_count);
  return slot_words.data() + 4 * size_t{ps};
}

// Gathers the coordinates of one group over `rows` row positions per lane:
// buffer g, word l is the coordinate word of row row_of(l, g), then each
// buffer is transposed, so that word t holds coordinate t of the 64 lanes.
template <size_t Rows, class RowOf>
void gather_group(const PackedGroup& g, uint64_t lanes, RowOf&& row_of, std::vector<uint64_t>& slot_words) {
  uint64_t buf[Rows][kLanes];
  for (size_t r = 0; r < Rows; ++r) {
    // In a short last block the lanes past the final pair stay zero, so stale stack contents do
    // not enter the transposed words.
    std::fill(buf[r], buf[r] + kLanes, 0);
    for (uint64_t l = 0; l < lanes; ++l) {
      const uint64_t row = row_of(l, r);
      check_index(row, g.len);
      buf[r][l] = coordinate_word<2>(b32_word(g.data, row));
    }
    transpose_bit_matrix_64(std::span<uint64_t, 64>(buf[r], kLanes));
  }
  // Words are copied out per member: for packed slot 3 and coordinate 5, buf[r][5] goes to
  // slot_words[12 + r]. Coordinates that no member names are dropped.
  for (const auto& [ps, t] : g.members) {
    uint64_t* w = slot_words.data() + 4 * size_t{ps};
    for (size_t r = 0; r < 4; ++r) w[r] = r < Rows ? buf[r][t] : 0;
  }
}

template <class K>
std::vector<B256> round0_chunk(const K& k, const Shared& sh, uint64_t chunk, uint64_t chunk_size, uint64_t blocks) {
  ChunkScratch<CellPoly, 4> s(k, sh);
  const uint64_t first_block = chunk * chunk_size, end_block = std::min(blocks, (chunk + 1) * chunk_size);
  for (uint64_t b = first_block; b < end_block; ++b) {
    // The last block may be short: with 100 pairs, block 1 has 100 - 64 = 36 lanes.
    const uint64_t lanes = std::min<uint64_t>(kLanes, sh.pairs - kLanes * b);
    for (const PackedGroup& g : sh.groups)
      gather_group<2>(g, lanes, [&](uint64_t l, size_t r) { return 128 * b + 2 * l + r; }, s.slot_words);
    for (const auto& [ps, slot] : sh.singles) {
      const ColumnSource& single = sh.sources[slot];
      const auto* c = single.get_if<ColumnSource::Column>();
      if (c == nullptr || c->data.type != ColumnType::Bit) unreachable("kn03");
      const uint8_t* bytes = static_cast<const uint8_t*>(c->data.data);
      uint64_t w0 = 0, w1 = 0;
      for (uint64_t l = 0; l < lanes; ++l) {
        check_index(128 * b + 2 * l + 1, c->data.len);
        w0 |= uint64_t{bytes[128 * b + 2 * l] != 0} << l;
        w1 |= uint64_t{bytes[128 * b + 2 * l + 1] != 0} << l;
      }
      uint64_t* w = s.slot_words.data() + 4 * size_t{ps};
      w[0] = w0, w[1] = w1, w[2] = 0, w[3] = 0;
    }
    for (size_t i = 0; i < k.slot_lists.size() && i < s.cells.size(); ++i) {
      const auto& slots = k.slot_lists[i];
      for (size_t j = 0; j < slots.size(); ++j) {
        const uint64_t* w = words_of(sh, s.slot_words, slots[j]);
        // Coefficients in z of w[0] + z (w[0] + w[1]), with XOR as the field addition: z = 0 gives
        // the even row and z = 1 the odd one. An even bit 0 and odd bit 1 become the coefficients
        // 0 and 1.
        s.cells[i][j] = CellPoly{{w[0], w[0] ^ w[1], 0, 0}};
      }
    }

    // Tables add up over the roots of one block, so they must restart from zero for the next.
    std::fill(s.tables.begin(), s.tables.end(), B256::zero());
    CellSink sink;
    sink.alphas = k.alphas.data();
    sink.count = k.alphas.size();
    sink.tables = s.tables.data();
    CellPoly selector;
    const CellPoly* sel = nullptr;
    if (sh.has_selector) {
      const uint64_t* w = words_of(sh, s.slot_words, k.value_slots.at(NttKernel::kSelectorSlot));
      selector = CellPoly{{w[0], w[0] ^ w[1], 0, 0}};
      sel = &selector;
    }
    ring::bit_level<CellForm>(k, sink, s.views, sel);

    std::fill(s.packs.begin(), s.packs.end(), B256::zero());
    for (size_t h = 0; h < k.pack_groups.size(); ++h) {
      B256* p0 = s.packs.data() + 4 * kLanes * h;
      B256* p1 = p0 + kLanes;
      const auto& list = k.slot_lists.at(k.pack_groups[h]);
      for (size_t i = 0; i < std::min(k.bit_weights.size(), list.size()); ++i) {
        const uint64_t* w = words_of(sh, s.slot_words, list[i]);
        // p0 gathers the constant coefficient of the weighted bit sum and p1 the coefficient of z,
        // for all 64 lanes at once.
        ring::bucket_add(p0, w[0], k.bit_weights[i]);
        ring::bucket_add(p1, w[0] ^ w[1], k.bit_weights[i]);
      }
    }

    B256 weights[kLanes];
    block_weights(sh.eq_scale, sh.eq_point, b, weights);
    const B256* t = s.tables.data();
    for (uint64_t l = 0; l < lanes; ++l) {
      const uint64_t m = kLanes * b + l;
      for (size_t i = 0; i < k.value_slots.size(); ++i)
        std::tie(s.even[i], s.odd[i]) = read_row_pair(sh.sources[k.value_slots[i]], m);
      if (sh.points.empty()) continue;
      for (size_t pk = 0; pk < sh.points.size(); ++pk) {
        const B256& z = sh.points[pk];
        for (size_t i = 0; i < s.even.size(); ++i) s.point_values[i] = s.even[i] + z * (s.even[i] + s.odd[i]);
        for (size_t h = 0; h < k.pack_groups.size(); ++h) {
          const B256* p0 = s.packs.data() + 4 * kLanes * h;
          s.pack_values[h] = p0[l] + z * p0[kLanes + l];
        }
        ScalarSink r;
        r.alphas = k.alphas.data();
        r.count = k.alphas.size();
        ring::value_roots<ScalarForm>(k, r, s.pack_values, s.point_values);
        const B256 bits = t[l] + z * (t[kLanes + l] + z * (t[2 * kLanes + l] + z * t[3 * kLanes + l]));
        check_index(sh.first_out + pk, s.acc.size());
        s.acc[sh.first_out + pk] += weights[l] * (bits + r.acc);
      }
    }
  }
  // s.acc is a member, which a plain return would copy; the explicit move avoids that.
  return std::move(s.acc);
}

template <class K>
std::vector<B256> round1_chunk(const K& k, const Shared& sh, uint64_t chunk, uint64_t chunk_size, uint64_t blocks) {
  ChunkScratch<BitRecord, 40> s(k, sh);
  const uint64_t first_block = chunk * chunk_size, end_block = std::min(blocks, (chunk + 1) * chunk_size);
  const size_t gated = k.pack_groups.size();
  for (uint64_t b = first_block; b < end_block; ++b) {
    const uint64_t lanes = std::min<uint64_t>(kLanes, sh.pairs - kLanes * b);
    for (const PackedGroup& g : sh.groups) {
      if (g.type != ColumnType::B32) unreachable("kn06");
      // Pair m covers unfolded rows 4m to 4m + 3, and 4m = 256 b + 4 l. The mask wraps the row
      // before gather_group checks it against the length.
      gather_group<4>(g, lanes, [&](uint64_t l, size_t r) { return (256 * b + 4 * l + r) & g.mask; }, s.slot_words);
    }
    for (size_t i = 0; i < k.slot_lists.size() && i < s.cells.size(); ++i) {
      const auto& slots = k.slot_lists[i];
      for (size_t j = 0; j < slots.size(); ++j) {
        const uint64_t* w = words_of(sh, s.slot_words, slots[j]);
        BitRecord& r = s.cells[i][j];
        r = BitRecord{};
        // Entry 10 i + e holds the coefficient of z^i times mu[e], the same layout as the 40
        // tables. So the cell is e0 w[0] + e1 w[1] + z (e0 (w[0] + w[2]) + e1 (w[1] + w[3])), the
        // line through the two folded rows. For entry 12, i = 1 and e = 2 give z e1.
        r.w[1] = w[0];
        r.w[2] = w[1];
        r.w[11] = w[0] ^ w[2];
        r.w[12] = w[1] ^ w[3];
      }
    }

    std::fill(s.tables.begin(), s.tables.end(), B256::zero());
    RecordSink sink;
    sink.alphas = k.alphas.data();
    sink.count = k.alphas.size();
    sink.tables = s.tables.data();
    // The selector is read as a whole value in round 1, so null is passed here and the gate is
    // multiplied in per point below.
    ring::bit_level<RecordForm>(k, sink, s.views, nullptr);

    std::fill(s.packs.begin(), s.packs.end(), B256::zero());
    for (size_t h = 0; h < k.pack_groups.size(); ++h) {
      B256* p = s.packs.data() + 4 * kLanes * h;
      const auto& list = k.slot_lists.at(k.pack_groups[h]);
      for (size_t j = 0; j < std::min(k.bit_weights.size(), list.size()); ++j) {
        const uint64_t* w = words_of(sh, s.slot_words, list[j]);
        // The four rows are summed apart; e0 and e1 enter later in fold, once per lane rather than
        // once per bit.
        for (size_t g = 0; g < 4; ++g) ring::bucket_add(p + kLanes * g, w[g], k.bit_weights[j]);
      }
    }
    {
      B256* p = s.packs.data() + 4 * kLanes * gated;
      for (const LinearTerm& term : k.linear_terms) {
        const uint64_t* w = words_of(sh, s.slot_words, term.slot);
        for (size_t g = 0; g < 4; ++g) ring::bucket_add(p + kLanes * g, w[g], term.coefficient);
      }
    }

    B256 weights[kLanes];
    block_weights(sh.eq_scale, sh.eq_point, b, weights);
    const B256* t = s.tables.data();
    auto fold = [&](size_t buffer, uint64_t l) {
      const B256* x = s.packs.data() + 4 * kLanes * buffer;
      return std::pair<B256, B256>{sh.e0 * x[l] + sh.e1 * x[kLanes + l],
                                   sh.e0 * x[2 * kLanes + l] + sh.e1 * x[3 * kLanes + l]};
    };
    std::vector<std::pair<B256, B256>> pack_pairs(k.pack_groups.size());
    for (uint64_t l = 0; l < lanes; ++l) {
      const uint64_t m = kLanes * b + l;
      B256 v[4];
      // Sums out the ten monomials, leaving v[z] as the coefficient of the z-th power. The result
      // does not depend on the evaluation point, so it is computed once per pair.
      for (size_t z = 0; z < 4; ++z) {
        B256 sum = B256::zero();
        for (size_t e = 0; e < 10; ++e) sum += t[kLanes * (10 * z + e) + l] * sh.mu[e];
        v[z] = sum;
      }
      for (size_t i = 0; i < k.value_slots.size(); ++i) {
        // Whole values must already be folded and owned at this stage, with rows 2m and 2m + 1 as
        // the pair; no other source kind is accepted.
        const ColumnSource& value = sh.sources[k.value_slots[i]];
        const auto* own = value.get_if<ColumnSource::ExtOwned>();
        if (own == nullptr) unreachable("kn07");
        check_index(2 * m + 1, own->values.size());
        s.even[i] = own->values[2 * m];
        s.odd[i] = own->values[2 * m + 1];
      }
      for (size_t h = 0; h < pack_pairs.size(); ++h) pack_pairs[h] = fold(h, l);
      const auto [ga, gb] = fold(gated, l);
      for (size_t pk = 0; pk < sh.points.size(); ++pk) {
        const B256& z = sh.points[pk];
        for (size_t i = 0; i < s.even.size(); ++i) s.point_values[i] = s.even[i] + z * (s.even[i] + s.odd[i]);
        for (size_t h = 0; h < pack_pairs.size(); ++h)
          s.pack_values[h] = pack_pairs[h].first + z * (pack_pairs[h].first + pack_pairs[h].second);
        ScalarSink r;
        r.alphas = k.alphas.data();
        r.count = k.alphas.size();
        ring::value_roots<ScalarForm>(k, r, s.pack_values, s.point_values);
        B256 gate = B256::zero();
        // Selector at z times the line through the folded linear sums ga and gb. This product
        // belongs to the NTT kernel alone; otherwise the gate stays zero.
        if (sh.has_selector) gate = s.point_values.at(NttKernel::kSelectorSlot) * (ga + z * (ga + gb));
        const B256 total = v[0] + z * (v[1] + z * (v[2] + z * v[3])) + r.acc + gate;
        check_index(sh.first_out + pk, s.acc.size());
        s.acc[sh.first_out + pk] += total * weights[l];
      }
    }
  }
  return std::move(s.acc);
}

template <class K>
void evaluate_packed_impl(const K& k, const PackedRoundArgs& a) {
  if (a.bound > 1) return;
  Shared sh;
  sh.pairs = a.pair_count;
  sh.sources = {a.sources, a.source_count};
  sh.eq_scale = a.eq_scale;
  sh.eq_point = a.eq_point;
  sh.points = a.points;
  sh.out_len = a.output.size();
  if (a.points.size() > a.output.size()) internal_fault("ring kernel: more points than outputs");
  // Points fill the tail of the output: with 5 outputs and 4 points first_out is 1, and output[0]
  // gets only zero added. The check above must come first, or the subtraction could wrap.
  sh.first_out = a.output.size() - a.points.size();
  sh.has_selector = std::is_same_v<K, NttKernel>;
  if (a.bound == 1) {
    if (a.pending_eq.size() < 2) internal_fault("ring kernel: round 1 without a pending eq table");
    sh.e0 = a.pending_eq[0];
    sh.e1 = a.pending_eq[1];
    const B256 e00 = sh.e0 * sh.e0, e01 = sh.e0 * sh.e1, e11 = sh.e1 * sh.e1;
    sh.mu = {B256::one(), sh.e0, sh.e1, e00, e01, e11, e00 * sh.e0, e00 * sh.e1, e01 * sh.e1, e11 * sh.e1};
  }
  number_slots(k, a.bound, sh);
  for (const PackedGroup& g : sh.groups)
    if (g.len == 0) unreachable(a.bound == 0 ? "kn02" : "kn06");

  const uint64_t blocks = sh.pairs / kLanes + (sh.pairs % kLanes != 0);
  const uint64_t n = a.threads == 0 ? 1 : std::min<uint64_t>(a.threads, std::max<uint64_t>(1, blocks));
  // Rounding up can leave trailing chunks empty: 5 blocks on 4 threads give a size of 2, so chunk
  // 3 starts at block 6, its loop does not run, and it returns zeros.
  const uint64_t chunk_size = std::max<uint64_t>(1, blocks / n + (blocks % n != 0));
  auto chunk = [&](uint64_t c) {
    return a.bound == 0 ? round0_chunk(k, sh, c, chunk_size, blocks) : round1_chunk(k, sh, c, chunk_size, blocks);
  };
  std::vector<std::vector<B256>> parts;
  if (n <= 1) {
    parts.push_back(chunk(0));
  } else {
    parts = par::collect(n, [&](size_t c) { return chunk(c); });
    if (parts.size() != n) internal_fault("ring kernel: chunk results missing");
  }
  // Results are added to what output already holds, so the caller must set its starting value.
  for (const auto& part : parts)
    for (size_t i = 0; i < std::min(part.size(), a.output.size()); ++i) a.output[i] += part[i];
}

}  // namespace

void PolyArithKernel::evaluate_packed(const PackedRoundArgs& args) const { evaluate_packed_impl(*this, args); }
void NttKernel::evaluate_packed(const PackedRoundArgs& args) const { evaluate_packed_impl(*this, args); }

}  // namespace morvat
