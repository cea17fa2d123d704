/*
 * Exercises the path from column sources to skip-extension values: reading single cells and runs
 * of cells, converting between lane fields and B256, planning a round with skip_round, and running
 * the resulting kernel block by block. The round tests build a RoundTable, turn lists of source
 * indices into lane groups, and inspect the kernel that skip_round returns. The kernel tests then
 * make scratch from that kernel and add block values into a caller's buffer. The source list is
 * passed again at each evaluation, so several tests plan with one list and evaluate with an
 * altered one. The last test covers removing the eq factor from a composition term.
 */
#include "skip/skip_column_kernel.h"

#include <gtest/gtest.h>

#include <random>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "skip/column_cells.h"
#include "skip/skip_row_kernel.h"
#include "skip/skip_round.h"
#include "skip/skip_zerocheck.h"
#include "skip_reference.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/random_sources.h"

namespace morvat {
namespace {

using C = SkipSourceClass;

std::string message_of(const ProverError& e) { return e.message(); }

// Packed-bit sources expose a cell in tower coordinates, while skip_source_cell returns an element
// of the requested lane field. One small set of B8 cells is read both ways, so a mix-up of the two
// representations shows up as a wrong constant.
TEST(SkipCells, TowerCoordinatesAndSubfieldMaps) {
  // Only four rows exist, so row 3 is the last one and index 4 is the first out of range.
  const uint8_t cells[4] = {0x02, 0x00, 0x7f, 0x81};
  const PolyVariant packed = PolyVariant::packed_bit(ColumnType::B8, 0, cells, 4);
  const PolyVariant next = PolyVariant::packed_bit_next(ColumnType::B8, 0, cells, 4);
  EXPECT_EQ(column_cell_at(packed, 0), std::optional<uint64_t>(0x1b));  // not the plain bits of 0x02
  EXPECT_EQ(column_cell_at(next, 3), std::optional<uint64_t>(0x1b));    // the last row reads row 0
  EXPECT_EQ(column_cell_at(packed, 4), std::nullopt);
  // A whole-column source is refused even at a valid row: column_cell_at returns a cell only for
  // the packed-bit forms here, and the caller must handle nullopt.
  EXPECT_EQ(column_cell_at(PolyVariant::column(ColumnType::B8, cells, 4), 0), std::nullopt);
  // 0x1b is binary 00011011, so bits 0, 1, 3 and 4 of row 0 must read as one and bits 2, 5, 6 and
  // 7 as zero. Taking bits straight from 0x02 would set bit 1 alone.
  for (uint32_t bit = 0; bit < 8; ++bit) {
    const PolyVariant pb = PolyVariant::packed_bit(ColumnType::B8, bit, cells, 4);
    EXPECT_EQ(skip_source_cell<B16>(pb, 0), ((0x1b >> bit) & 1) ? B16::one() : B16{}) << bit;
  }
  // The B8 cell 0x02 in each lane field: x's image.
  const PolyVariant col8 = PolyVariant::column(ColumnType::B8, cells, 4);
  // Widening a B8 cell is a field embedding, not zero extension. The byte 0x02 therefore has a
  // different bit pattern in each lane field, and products of lifted cells stay consistent with
  // products taken in B8.
  EXPECT_EQ(skip_source_cell<B16>(col8, 0), B16{0xce53});
  EXPECT_EQ(skip_source_cell<B32>(col8, 0), B32{0xa2e260ca});
  EXPECT_EQ(skip_source_cell<B64>(col8, 0), B64{0xba4f3cd82801769cull});
  EXPECT_EQ(skip_source_cell<B128>(col8, 0), B8_EMBEDDING[1]);
  const uint16_t images[8] = {0x0001, 0xce53, 0x6881, 0x409a, 0x5697, 0xa17c, 0xf112, 0xd8c3};
  // The images of the eight single-bit bytes fix a linear map completely; entry 1 is the same
  // 0xce53 that the column read gave for 0x02.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lift_b8_into_b16(static_cast<uint8_t>(1 << i)), B16{images[i]}) << i;
  // The maps agree with the B128 embeddings.
  for (unsigned v = 0; v < 256; ++v) {
    // Going through B16 and then up to B256 must land on the same element as the direct B8
    // embedding. Otherwise values read by different lane widths could not be added together.
    EXPECT_EQ(lane_to_b256(lift_b8_into_b16(static_cast<uint8_t>(v))), B256::from_b128(embed_b8_cell(static_cast<uint8_t>(v))));
  }
  // T_b of B16, b < 16.
  const uint16_t tower16[16] = {0x0001, 0xe02c, 0xd908, 0x7e8d, 0x50f3, 0xd8c3, 0x7fdb, 0x2887,
                                0x2dd8, 0x8f3a, 0xe43a, 0x4254, 0x6bb8, 0xb969, 0xd8c8, 0x5e35};
  // Single-bit inputs give the columns of the tower-to-B16 map, so an error in one column is
  // reported by its own index.
  for (int b = 0; b < 16; ++b) EXPECT_EQ(tower_to_b16(static_cast<uint16_t>(1u << b)), tower16[b]) << b;

  // Cells a member cannot read.
  const uint32_t wide[2] = {5, 6};
  // The refusal follows the column's type, not its contents: the stored number 5 would fit in 16
  // bits, yet a B32 cell is not readable as B16.
  EXPECT_EQ(skip_source_cell<B16>(PolyVariant::column(ColumnType::B32, wide, 2), 0), std::nullopt);
  EXPECT_TRUE(skip_source_cell<B32>(PolyVariant::column(ColumnType::B32, wide, 2), 1).has_value());
  // An eq polynomial and a last-row affine function have no stored cells in the lane field, so the
  // reader answers nullopt and leaves it to the caller to treat them separately.
  EXPECT_EQ(skip_source_cell<B16>(PolyVariant::eq(B256::one(), {B256::one()}), 0), std::nullopt);
  EXPECT_EQ(skip_source_cell<B16>(PolyVariant::last_row_affine(1, B256::one()), 0), std::nullopt);
  // The element read is offset plus index times stride: 1 + 1 * 2 = 3 here, and 2 + 1 * 2 = 4 for
  // the source below, one past the four cells.
  const PolyVariant strided = PolyVariant::Strided{1, 2, 2, {ColumnType::B8, cells, 4}};
  EXPECT_TRUE(skip_source_cell<B16>(strided, 1).has_value());  // element 3
  const PolyVariant short_strided = PolyVariant::Strided{2, 2, 2, {ColumnType::B8, cells, 4}};
  EXPECT_EQ(skip_source_cell<B16>(short_strided, 1), std::nullopt);  // element 4: past, no zero fill
  // Rows are summed in characteristic 2. Row 0 is 1 + 1 = 0, row 1 is 0 + 1 = 1, and in row 2 the
  // byte 2 counts as one before the sum.
  const uint8_t bits[2][3] = {{1, 0, 2}, {1, 1, 0}};
  const PolyVariant sum = PolyVariant::BitSum{{{ColumnType::Bit, bits[0], 3}, {ColumnType::Bit, bits[1], 3}}};
  EXPECT_EQ(skip_source_cell<B16>(sum, 0), B16{});
  EXPECT_EQ(skip_source_cell<B16>(sum, 1), B16::one());
  EXPECT_EQ(skip_source_cell<B16>(sum, 2), B16::one());  // a non-zero byte is one
}

// Runs of B32 cells, whole sixteens and their tails, as the one-cell reader
// and the bit-by-bit tower map give them; the next-row form wraps once.
TEST(SkipCells, RunsOfB32CellsMatchTheCellReader) {
  constexpr uint64_t kRows = 64;
  uint32_t cells[kRows];
  std::mt19937_64 g(3);
  for (uint32_t& c : cells) c = static_cast<uint32_t>(g());
  // All-ones brings in the tower image of each of the 32 bits at once, and zero must map to zero;
  // the random cells are unlikely to hit either extreme.
  cells[0] = 0xffffffffu;
  cells[1] = 0;
  for (const bool next : {false, true}) {
    const PolyVariant src = next ? PolyVariant::packed_bit_next(ColumnType::B32, 0, cells, kRows)
                                 : PolyVariant::packed_bit(ColumnType::B32, 0, cells, kRows);
    // The starts mix multiples of sixteen with unaligned rows, and the counts run from zero to the
    // end of the column, so empty runs, short tails and several whole sixteens are all covered.
    for (uint64_t first : {0u, 1u, 5u, 16u, 30u}) {
      for (uint64_t count = 0; first + count <= kRows; ++count) {
        // One extra slot holds a marker, so a run that writes past its count is caught even when
        // its own cells are right.
        std::vector<uint64_t> got(count + 1, 0xdead);
        ASSERT_TRUE(column_cells_at(src, first, count, got.data()));
        for (uint64_t i = 0; i < count; ++i) {
          // The next-row form shifts the index by one. Only row 63 wraps, since (63 + 1) % 64 = 0,
          // and it is reached when first + count is 64.
          const uint32_t raw = cells[(first + i + (next ? 1 : 0)) % kRows];
          uint64_t tower = 0;
          // The expected value is the XOR of the tower images of the set bits. This relies on the
          // map being linear and is independent of any batching in the run reader.
          for (unsigned b = 0; b < 32; ++b)
            if ((raw >> b) & 1) tower ^= b32_to_tower(1u << b);
          ASSERT_EQ(got[i], tower) << next << " " << first << " " << count << " " << i;
          ASSERT_EQ(column_cell_at(src, first + i), std::optional<uint64_t>(tower));
        }
        EXPECT_EQ(got[count], 0xdeadu);
      }
    }
  }
}

// Splits random B256 values into coordinates over L and rebuilds them as the sum of coordinate
// times basis element. It also checks that embedding a lane value and projecting it back loses
// nothing.
template <class L>
void check_coordinates() {
  // Seeding with the bit width gives each lane field its own repeatable stream.
  testing::RandomElements rng(L::kBits);
  const auto basis = lane_coordinate_basis<L>();
  for (int i = 0; i < 20; ++i) {
    const B256 v = rng.b256();
    const LaneCoordinates<L> c = b256_lane_coordinates<L>(v);
    B256 back;
    // Coordinates are packed lane by lane into words: with four lanes to a word, coordinate 5 is
    // lane 1 of word 1. The order must agree with that of the basis, or the sum rebuilds another
    // element.
    for (uint64_t j = 0; j < LaneFieldTraits<L>::kCoordinates; ++j)
      back += lane_to_b256(c[j / LaneFieldTraits<L>::kLanes].lane[j % LaneFieldTraits<L>::kLanes]) * basis[j];
    EXPECT_EQ(back, v);
    const L x = rng.lane<L>();
    EXPECT_EQ(b256_to_lane<L>(lane_to_b256(x)), x);
  }
  // t lies outside B128 and so outside each lane field tested here. Projection has to report that
  // rather than drop the part that does not fit.
  EXPECT_EQ(b256_to_lane<L>(B256::t()), std::nullopt);
  if constexpr (LaneFieldTraits<L>::kLanes == 4 && L::kBits == 128) {
    // Lanes 2 and 3 of the one coordinate word stay zero.
    const LaneCoordinates<L> c = b256_lane_coordinates<L>(rng.b256());
    EXPECT_EQ(c[0].lane[2], L{});
    EXPECT_EQ(c[0].lane[3], L{});
  }
}

TEST(SkipCells, LaneCoordinatesRecombine) {
  check_coordinates<B16>();
  check_coordinates<B32>();
  check_coordinates<B64>();
  check_coordinates<B128>();
}

// A table of B16 columns for the skip round's bookkeeping.
struct RoundTable {
  // The arena supplies the memory the sources point into, so the table must outlive any kernel
  // evaluation that uses its sources.
  test::SourceArena arena{17};
  std::vector<PolyVariant> sources;
  std::vector<SkipSourceClass> classes;
  // With the 16-row blocks most tests use, 512 rows make 32 blocks, numbered 0 to 31.
  uint64_t rows = 512;
  // Sources and classes are parallel lists: entry i of one describes entry i of the other. Adding
  // through this method keeps them in step, and the returned index is what group terms refer to.
  uint64_t add(PolyVariant v, SkipSourceClass c) {
    sources.push_back(std::move(v));
    classes.push_back(c);
    return sources.size() - 1;
  }
  uint64_t b16() {
    const ColumnSlice c = arena.column(ColumnType::B16, rows);
    return add(PolyVariant::column(ColumnType::B16, c.data, rows), {C::kColumn, 0, 16});
  }
};

// Builds a group with coefficient one whose terms are products of the listed source indices.
// Leaving the degree empty makes the group use the plan's own d, which the coset counts below
// depend on.
SkipLaneGroup group_of(std::vector<std::vector<uint64_t>> terms, std::optional<uint64_t> degree = std::nullopt) {
  SkipLaneGroup g{B256::one(), 16, {}, degree};
  for (auto& f : terms) g.terms.push_back({std::nullopt, 0, std::move(f)});
  return g;
}

// Each case changes one thing in a request that is otherwise acceptable. The block-size cases
// follow the lane width: 4 rows of B16 and 2 rows of B32 hold 64 bits and are refused, while 2
// rows of B64 hold 128 and are accepted.
TEST(SkipRound, ErrorsAndAcceptedBlockSizes) {
  RoundTable t;
  const uint64_t a = t.b16();
  const SkipLaneGroup groups[] = {group_of({{a, a}})};
  EXPECT_EQ(message_of(skip_round<B16>(t.sources, {2, 2, SkipLane::B8}, t.classes, groups).error()),
            "Protocol error (skip): sn02");
  EXPECT_EQ(message_of(skip_round<B16>(t.sources, {17, 2, SkipLane::B16}, t.classes, groups).error()),
            "Protocol error (skip): ss06");
  EXPECT_TRUE(skip_round<B64>(t.sources, {1, 2, SkipLane::B8}, t.classes, groups).ok());
  EXPECT_EQ(message_of(skip_round<B32>(t.sources, {1, 2, SkipLane::B8}, t.classes, groups).error()),
            "Protocol error (skip): sn02");
  // d = 1: no coset to extend to.
  EXPECT_EQ(message_of(skip_round<B16>(t.sources, {4, 1, SkipLane::B8}, t.classes, groups).error()),
            "Protocol error (skip): ss06");
  // A needed source the lanes cannot read, a coefficient outside the lane.
  const uint64_t ext = t.add(PolyVariant::ext_slice(t.arena.ext(t.rows), t.rows), {});
  // The second factor has an empty class record, so the product cannot be formed in the lanes even
  // though its first factor can.
  const SkipLaneGroup general[] = {group_of({{a, ext}})};
  EXPECT_EQ(message_of(skip_round<B16>(t.sources, {4, 2, SkipLane::B8}, t.classes, general).error()),
            "Protocol error (skip): sn02");
  SkipLaneGroup wide = group_of({{a}});
  // t has no B16 form, as the coordinate tests show, so a term coefficient outside the lane field
  // is rejected when the round is planned.
  wide.terms[0].coef = B256::t();
  const SkipLaneGroup wide_groups[] = {wide};
  EXPECT_EQ(message_of(skip_round<B16>(t.sources, {4, 2, SkipLane::B8}, t.classes, wide_groups).error()),
            "Protocol error (skip): sn02");
  // The domain's own errors pass through.
  EXPECT_EQ(message_of(skip_round<B16>(t.sources, {6, 5, SkipLane::B8}, t.classes, groups).error()),
            "Protocol error (skip): lane field has no Cantor basis of the skip's dimension");
}

// Checks how skip_round arranges its work: which sources share a run, how many cosets each run is
// extended to, and which extensions and point ranges are shared rather than built twice.
TEST(SkipRound, RunsSelectorsAndRanges) {
  RoundTable t;
  std::vector<uint64_t> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(t.b16());
  // Blocks have 2^4 = 16 rows, and d = 3 gives d - 1 = 2 cosets beyond the block itself.
  const SkipPlan plan{4, 3, SkipLane::B8};
  {
    std::vector<std::vector<uint64_t>> terms;
    for (uint64_t s : nine) terms.push_back({s});
    const SkipLaneGroup groups[] = {group_of(terms)};
    auto k = skip_round<B16>(t.sources, plan, t.classes, groups).value();
    // Runs hold up to eight lane columns, so nine columns split into eight and one.
    ASSERT_EQ(k->lane_groups.size(), 2u);
    EXPECT_EQ(k->lane_groups[0].end - k->lane_groups[0].first, 8u);
    EXPECT_EQ(k->lane_groups[1].end - k->lane_groups[1].first, 1u);
    // The length is 16 points times 2 cosets times 16 lanes, that is 512 cells; the lanes are two
    // runs of eight, although only nine are occupied.
    EXPECT_EQ(k->ext_len, 16u * 2 * 16);  // the second run still reserves 8 lanes
    EXPECT_TRUE(k->matches(t.sources, plan));
    // A kernel belongs to one plan. Changing the lane, the block size or the degree alone is
    // enough for a mismatch.
    EXPECT_FALSE(k->matches(t.sources, {4, 3, SkipLane::B16}));
    EXPECT_FALSE(k->matches(t.sources, {5, 3, SkipLane::B8}));
    EXPECT_FALSE(k->matches(t.sources, {4, 2, SkipLane::B8}));
  }
  // A source read by groups of degrees 2 and d needs d - 1 cosets.
  {
    const SkipLaneGroup groups[] = {group_of({{nine[0], nine[1]}}, 2), group_of({{nine[0], nine[2]}})};
    auto k = skip_round<B16>(t.sources, plan, t.classes, groups).value();
    ASSERT_EQ(k->lane_groups.size(), 2u);
    // A source takes the largest coset count among the groups that read it: nine[0] also appears
    // in the degree-2 group, but the group of degree 3 needs two cosets. Sources with different
    // counts cannot share a run.
    EXPECT_EQ(k->lane_groups[0].cosets, 2u);  // nine[0], nine[2]
    EXPECT_EQ(k->lane_groups[1].cosets, 1u);  // nine[1]
    EXPECT_EQ(k->point_ranges.size(), 2u);
  }
  // Packed bits 0 .. 7 of one column: one raw run; bit 3 also in a
  // combination read by rows stays among the bits the unpack step extracts;
  // a sum with coefficient one of bits already transformed is read as the
  // sum of their extensions, with no lane column of its own.
  {
    RoundTable p;
    const ColumnSlice c8 = p.arena.column(ColumnType::B8, p.rows);
    std::vector<uint64_t> bits;
    for (uint32_t b = 0; b < 8; ++b)
      bits.push_back(p.add(PolyVariant::packed_bit(ColumnType::B8, b, c8.data, p.rows), {C::kPackedBit, 0, 1}));
    // This coefficient is neither zero nor one, so the combination cannot be replaced by a plain
    // sum of bit extensions and needs a lane column of its own.
    const B256 two = tower_to_poly(B256{B128{2, 0}, B128{}});
    const uint64_t lc = p.add(PolyVariant::linear_combination({bits[3]}, {two}), {C::kCombination, 0, 8});
    const uint64_t sum =
        p.add(PolyVariant::linear_combination({bits[3], bits[5]}, {B256::one(), B256::one()}), {C::kCombination, 0, 1});
    std::vector<std::vector<uint64_t>> terms;
    for (uint64_t s : bits) terms.push_back({s});
    const SkipLaneGroup raw[] = {group_of(terms)};
    auto k = skip_round<B16>(p.sources, plan, p.classes, raw).value();
    ASSERT_EQ(k->lane_groups.size(), 1u);
    // The eight bits sit in order in one byte, so the run reads the packed cells directly: nothing
    // is gathered, the shift is zero and no single bit has to be unpacked.
    EXPECT_FALSE(k->lane_groups[0].gathered);
    EXPECT_EQ(k->lane_groups[0].shift, 0u);
    ASSERT_EQ(k->unpack_sources.size(), 1u);
    EXPECT_TRUE(k->unpack_sources[0].targets.empty());
    // group_of takes its list by value, so the same terms list can go on growing from one kernel
    // to the next without touching the groups already built.
    terms.push_back({lc});
    const SkipLaneGroup with_lc[] = {group_of(terms, 2)};
    auto k2 = skip_round<B16>(p.sources, plan, p.classes, with_lc).value();
    ASSERT_EQ(k2->unpack_sources.size(), 1u);
    ASSERT_EQ(k2->unpack_sources[0].targets.size(), 1u);
    // The second member of the target is the bit number: the combination reads bit 3 row by row,
    // so that bit alone is extracted.
    EXPECT_EQ(k2->unpack_sources[0].targets[0].second, 3u);
    terms.push_back({sum, bits[0]});
    const SkipLaneGroup with_sum[] = {group_of(terms)};
    auto k3 = skip_round<B16>(p.sources, plan, p.classes, with_sum).value();
    EXPECT_EQ(k3->lane_columns.size(), k2->lane_columns.size());
    const auto& last = k3->constraints[0].terms.back();
    // The factor for bits 3 and 5 moves into sums as one entry with two parts, which leaves
    // bits[0] as the only ordinary factor of the term.
    ASSERT_EQ(last.sums.size(), 1u);
    EXPECT_EQ(last.sums[0].size(), 2u);
    EXPECT_EQ(last.factors.size(), 1u);
  }
  // Row indicators at one position of two blocks share one extension; two
  // groups of one degree share one point range.
  {
    // These sources carry no data; the class record alone gives the row. Row 16 * 2 + 5 = 37 is
    // position 5 of block 2, and 16 * 7 + 5 = 117 is position 5 of block 7.
    const uint64_t r1 = t.add(PolyVariant::ext_slice(nullptr, 0), {C::kRowIndicator, 16 * 2 + 5, 1});
    const uint64_t r2 = t.add(PolyVariant::ext_slice(nullptr, 0), {C::kRowIndicator, 16 * 7 + 5, 1});
    const uint64_t nr = t.add(PolyVariant::ext_slice(nullptr, 0), {C::kLastRow, 16 * 7 + 5, 1});
    const SkipLaneGroup groups[] = {group_of({{r1, nine[0]}, {r2, nine[1]}}), group_of({{nr, nine[2]}})};
    auto k = skip_round<B16>(t.sources, plan, t.classes, groups).value();
    EXPECT_EQ(k->selector_extensions.size(), 2u);  // one-hot at 5, and its complement
    EXPECT_EQ(k->point_ranges.size(), 1u);
    EXPECT_EQ(k->constraints[0].terms[0].selectors[0].block, 2u);
    EXPECT_EQ(k->constraints[0].terms[1].selectors[0].block, 7u);
    // The extension depends only on the position within a block, so both terms use the same one
    // and differ in the block at which they apply.
    EXPECT_EQ(k->constraints[0].terms[0].selectors[0].extension, k->constraints[0].terms[1].selectors[0].extension);
  }
  // A combination with more coefficients than parts uses as many as it has parts.
  {
    RoundTable c;
    const uint64_t x = c.b16();
    // The surplus coefficient is t, which no B16 lane can hold. Planning still succeeds, so the
    // surplus entry must be ignored before coefficients are checked.
    const uint64_t lc = c.add(PolyVariant::linear_combination({x}, {B256::one(), B256::t()}), {C::kCombination, 0, 16});
    const SkipLaneGroup groups[] = {group_of({{lc}})};
    auto k = skip_round<B16>(c.sources, plan, c.classes, groups).value();
    // Column 0 is x itself and column 1 the combination, which keeps one term for its one part.
    ASSERT_EQ(k->lane_columns.size(), 2u);
    EXPECT_EQ(k->lane_columns[1].terms.size(), 1u);
  }
}

// evaluate adds into the caller's buffer, so a failed call must not leave a partial sum behind.
// The tests compare the buffer before and after calls with the wrong scratch, mismatched sources
// and a missing source.
TEST(SkipColumnKernel, ErrorsLeaveTheOutputUnchanged) {
  RoundTable t;
  const uint64_t a = t.b16();
  const SkipPlan plan{4, 3, SkipLane::B8};
  const SkipLaneGroup groups[] = {group_of({{a, a}})};
  auto k16 = skip_round<B16>(t.sources, plan, t.classes, groups).value();
  auto k32 = skip_round<B32>(t.sources, plan, t.classes, groups).value();
  auto s16 = k16->make_scratch(plan).value();
  auto s32 = k32->make_scratch(plan).value();
  std::vector<B256> out(skip_extension_total(plan));
  testing::RandomElements rng(2);
  // A random start tells adding from overwriting; with a zero buffer the two would look alike.
  for (B256& v : out) v = rng.b256();
  const std::vector<B256> before = out;
  // Scratch is tied to the lane field of the kernel that made it, so the B16 kernel must reject
  // scratch from the B32 one.
  EXPECT_EQ(message_of(k16->evaluate(t.sources, 0, *s32, out).error()), "Invariant violation: sn01");
  EXPECT_EQ(out, before);
  // Evaluating a block twice adds its values twice: zero.
  ASSERT_TRUE(k16->evaluate(t.sources, 3, *s16, out).ok());
  EXPECT_NE(out, before);
  ASSERT_TRUE(k16->evaluate(t.sources, 3, *s16, out).ok());
  EXPECT_EQ(out, before);
  // A source one row short fails the last block.
  std::vector<PolyVariant> short_sources = t.sources;
  const auto& col = std::get<PolyVariant::Column>(t.sources[a].payload()).column;
  // With 511 rows, block 30 covers rows 480 to 495 and is complete, while block 31 covers 496 to
  // 511 and lacks its last row.
  short_sources[a] = PolyVariant::column(ColumnType::B16, col.data, t.rows - 1);
  EXPECT_TRUE(k16->evaluate(short_sources, 30, *s16, out).ok());
  EXPECT_EQ(message_of(k16->evaluate(short_sources, 31, *s16, out).error()), "Protocol error (skip): sn02");
  // A B32 column read by the B16 member.
  const uint32_t wide[512] = {};
  std::vector<PolyVariant> wide_sources = t.sources;
  wide_sources[a] = PolyVariant::column(ColumnType::B32, wide, 512);
  // The successful call on block 30 has changed the buffer, so a new snapshot is needed for the
  // failures that follow.
  const std::vector<B256> mid = out;
  EXPECT_EQ(message_of(k16->evaluate(wide_sources, 0, *s16, out).error()), "Protocol error (skip): sn02");
  EXPECT_EQ(out, mid);
  // A source index past the list.
  const std::vector<PolyVariant> none;
  EXPECT_EQ(message_of(k16->evaluate(none, 0, *s16, out).error()), "Protocol error (skip): sn02");
  EXPECT_EQ(out, mid);
}

// Two blocks at once give what each gives alone, at every kernel level:
// blocks with and without their row-indicator terms, two segments, weights
// with every coordinate in use.
TEST(SkipColumnKernel, BatchesOfBlocksMatchSingleBlocks) {
  RoundTable t;
  std::vector<uint64_t> cols;
  for (int i = 0; i < 4; ++i) cols.push_back(t.b16());
  // The row indicator concerns block 2 and the last-row source block 7, which gives the block
  // pairs below cases with and without special terms.
  const uint64_t r1 = t.add(PolyVariant::ext_slice(nullptr, 0), {C::kRowIndicator, 16 * 2 + 5, 1});
  const uint64_t nr = t.add(PolyVariant::ext_slice(nullptr, 0), {C::kLastRow, 16 * 7 + 5, 1});
  testing::RandomElements rng(5);
  SkipLaneGroup full = group_of({{cols[0], cols[1]}, {r1, cols[2]}, {nr, cols[3]}});
  // Random B256 group coefficients spread over the lane coordinates, so an error in any one
  // coordinate's weights changes the result.
  full.coef = rng.b256();
  SkipLaneGroup low = group_of({{cols[1]}, {r1, cols[3]}}, 2);
  low.coef = rng.b256();
  SkipLaneGroup more = group_of({{cols[2], cols[3]}, {cols[0]}});
  more.coef = rng.b256();
  const SkipLaneGroup groups[] = {full, low, more};
  const SkipPlan plan{4, 3, SkipLane::B8};
  const uint64_t total = skip_extension_total(plan);
  auto k = skip_round<B16>(t.sources, plan, t.classes, groups).value();
  // Small tables: one block at a time unless asked; tables of
  // kBatchTableBytes or more: the largest batch.
  EXPECT_EQ(k->block_batch(), 1u);
  {
    // Works on a copy because the resized tables hold no meaningful weights; they serve only to
    // test the batch choice and are not evaluated.
    SkipColumnKernel<B16> big = *k;
    const size_t tables = SkipColumnKernel<B16>::kBatchTableBytes / sizeof(SplitMulTable16);
    big.weight_tables.resize(tables - 1);
    EXPECT_EQ(big.block_batch(), 1u);
    big.weight_tables.resize(tables);
    EXPECT_EQ(big.block_batch(), SkipColumnKernel<B16>::kMaxBlockBatch);
    // An explicit blocks_at_once overrides the choice by table size, even at the size that would
    // otherwise select the largest batch.
    big.blocks_at_once = 1;
    EXPECT_EQ(big.block_batch(), 1u);
  }
  k->blocks_at_once = 2;
  EXPECT_EQ(k->block_batch(), 2u);
  EXPECT_FALSE(k->weight_tables.empty());
  testing::for_each_kernel_level([&] {
    auto s = k->make_scratch(plan).value();
    // Starts 1 and 2 place block 2 second and then first in the pair, starts 6 and 7 do the same
    // for block 7, and start 30 ends on the last block, 31.
    for (uint64_t first : {0u, 1u, 2u, 6u, 7u, 30u}) {
      std::vector<B256> one(2 * total);
      for (B256& v : one) v = rng.b256();
      std::vector<B256> two = one;
      const std::span<B256> o(one);
      ASSERT_TRUE(k->evaluate(t.sources, first, *s, o.first(total)).ok());
      ASSERT_TRUE(k->evaluate(t.sources, first + 1, *s, o.subspan(total)).ok());
      // The last argument is the distance between the outputs: block first + i adds into the part
      // of the buffer starting at i * total, matching the two separate calls above.
      ASSERT_TRUE(k->evaluate_blocks(t.sources, first, 2, *s, two, total).ok());
      EXPECT_EQ(two, one) << "blocks " << first << ", " << first + 1 << " level " << kernel_level_name(kernel_level());
    }
    // A batch whose second block fails leaves both outputs as they were.
    std::vector<PolyVariant> short_sources = t.sources;
    const auto& col = std::get<PolyVariant::Column>(t.sources[cols[0]].payload()).column;
    short_sources[cols[0]] = PolyVariant::column(ColumnType::B16, col.data, t.rows - 1);
    std::vector<B256> out(2 * total, B256::one());
    // Block 30 would succeed alone, and block 31 lacks row 511. Neither output may change, so the
    // first block's values must not be added before the second is known to be readable.
    EXPECT_EQ(message_of(k->evaluate_blocks(short_sources, 30, 2, *s, out, total).error()),
              "Protocol error (skip): sn02");
    EXPECT_EQ(out, std::vector<B256>(2 * total, B256::one()));
  });
}

// Next-row columns are read whole, the last block wrapping to row 0: every
// block gives what the same cells read one by one as a rotation by one row
// give, for the lane field's own cells and for Bit cells.
TEST(SkipColumnKernel, NextRowColumnsMatchTheRotation) {
  // Covers a B16 column, a wider B32 column and Bit cells, since the cell type decides which lane
  // kernels can read the column.
  for (ColumnType type : {ColumnType::B16, ColumnType::B32, ColumnType::Bit}) {
    RoundTable next, rotated;
    const ColumnSlice c = next.arena.column(type, next.rows);
    const ColumnSlice d = next.arena.column(ColumnType::B16, next.rows);
    const uint64_t bits = type == ColumnType::Bit ? 1 : field_bits(type);
    const uint64_t a = next.add(PolyVariant::column_next(type, c.data, c.len), {C::kColumn, 0, bits});
    const uint64_t b = next.add(PolyVariant::column(ColumnType::B16, d.data, d.len), {C::kColumn, 0, 16});
    // The rotated table points into the memory of next.arena and adds its sources in the same
    // order. The kernels are planned from the next table only, so equal indices must mean equal
    // columns.
    rotated.add(PolyVariant::Rotated{1, c}, {C::kColumn, 0, bits});
    rotated.add(PolyVariant::column(ColumnType::B16, d.data, d.len), {C::kColumn, 0, 16});
    testing::RandomElements rng(11);
    SkipLaneGroup g = group_of({{a, b}, {a}});
    g.coef = rng.b256();
    const SkipLaneGroup groups[] = {g};
    const SkipPlan plan{4, 3, SkipLane::B8};
    // Takes a callable that builds the kernel, because the lane field is a template argument and
    // each kernel type needs its own instance of the check.
    auto check = [&](auto kernel_of) {
      auto k = kernel_of(next.sources);
      auto s = k->make_scratch(plan).value();
      // Block 31 covers rows 496 to 511, so its last cell comes from row 0; blocks 0 and 5 read
      // ahead without wrapping.
      for (uint64_t block : {0u, 5u, 31u}) {
        std::vector<B256> want(skip_extension_total(plan)), got = want;
        ASSERT_TRUE(k->evaluate(rotated.sources, block, *s, want).ok());
        ASSERT_TRUE(k->evaluate(next.sources, block, *s, got).ok());
        EXPECT_EQ(got, want) << "type " << static_cast<int>(type) << " block " << block;
        // Two all-zero results would also compare equal, so the output must be shown to hold
        // something.
        EXPECT_NE(got, std::vector<B256>(got.size()));
      }
    };
    check([&](std::span<const PolyVariant> src) { return skip_round<B32>(src, plan, next.classes, groups).value(); });
    // B32 cells do not fit B16 lanes, so that type is checked with the B32 kernel alone.
    if (type != ColumnType::B32)
      check([&](std::span<const PolyVariant> src) { return skip_round<B16>(src, plan, next.classes, groups).value(); });
  }
}

// term_without_eq drops one occurrence of the eq source from a term and returns the remaining
// factors with the widest lane width among them, or nothing when the term cannot be handled in
// lanes.
TEST(SkipTerms, TermWithoutEq) {
  const std::vector<CompositionTerm> terms = {
      {B256::one(), {1, 0, 2, 0}}, {B256::one(), {1, 2}}, {B256::one(), {}}, {B256::one(), {0}}, {B256::one(), {3, 0}}};
  // The eq source given a lane record, so that a second occurrence can stay.
  const std::vector<SkipSourceClass> lanes = {{C::kRowIndicator, 0, 1}, {C::kColumn, 0, 8}, {C::kColumn, 0, 32}, {}};
  const std::vector<std::pair<uint64_t, uint64_t>> excluded = {{1, 2}};
  const SkipTermContext ctx{excluded, terms, 0, lanes};
  auto r0 = term_without_eq(ctx, 0);
  ASSERT_TRUE(r0.has_value());
  // Factors {1, 0, 2, 0} lose only the first 0 and keep their order. The widths left are 8, 32 and
  // 1, so the reported width is 32.
  EXPECT_EQ(r0->first, (std::vector<uint64_t>{1, 2, 0}));  // the second eq stays
  EXPECT_EQ(r0->second, 32u);
  EXPECT_FALSE(term_without_eq(ctx, 1).has_value());  // excluded
  EXPECT_FALSE(term_without_eq(ctx, 2).has_value());  // no factors
  auto r3 = term_without_eq(ctx, 3);
  ASSERT_TRUE(r3.has_value());
  // A term that is eq alone is still valid: its remaining product is empty and its width is the
  // minimum of one bit.
  EXPECT_TRUE(r3->first.empty());
  EXPECT_EQ(r3->second, 1u);
  EXPECT_FALSE(term_without_eq(ctx, 4).has_value());  // a general factor
  EXPECT_FALSE(term_without_eq(ctx, 5).has_value());  // past the list
  // Source 9 occurs in no term, so there is no eq factor to remove and the term is refused even
  // with nothing excluded.
  const SkipTermContext no_eq{{}, terms, 9, lanes};
  EXPECT_FALSE(term_without_eq(no_eq, 1).has_value());
  // Here the eq source has no lane record. Term 0 contains it twice, and the occurrence left after
  // removal makes the whole term unreadable in lanes.
  const std::vector<SkipSourceClass> general_eq = {{}, {C::kColumn, 0, 8}, {C::kColumn, 0, 32}};
  EXPECT_FALSE(term_without_eq({excluded, terms, 0, general_eq}, 0).has_value());
}

}  // namespace
}  // namespace morvat
