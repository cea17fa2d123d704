/*
 * Compares bus tags with the output of the b3sum tool and checks how tags and key sources turn
 * into field terms. The hashed bytes are rebuilt by hand in framed(), so the encoding is tested
 * independently of bus_tag. The digest is then followed into a field element, and from there into
 * the last weighted term of a Permutation key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "field/tower_basis.h"
#include "program/bus_tag.h"
#include "tests/support/b3sum.h"

namespace morvat {
namespace {

// The 17-byte label comes first, then the id length as 8 little-endian bytes, then the id. For
// "coef" the length bytes are 4 and seven zeros, and the total is 17 + 8 + 4 = 29.
std::vector<uint8_t> framed(const std::string& id) {
  const std::string label = "morvat-bus-tag-v1";
  std::vector<uint8_t> bytes(label.begin(), label.end());
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(uint64_t{id.size()} >> (8 * i)));
  bytes.insert(bytes.end(), id.begin(), id.end());
  return bytes;
}

TEST(BusTag, MatchesB3sumOverTheFramedBytes) {
  if (!test::have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  // The 300-byte id needs a second length byte, as 300 is 0x012c, so it also tests the byte order
  // of the length.
  for (const std::string& id : std::vector<std::string>{"", "coef", "int_arith_link", "bignum_modexp", std::string(300, 'q')}) {
    const std::vector<uint8_t> bytes = framed(id);
    EXPECT_EQ(bytes.size(), 25 + id.size());
    EXPECT_EQ(test::hex(bus_tag(id)), test::b3sum_hex(bytes)) << id;
  }
}

TEST(BusTag, FieldElementIsTheTowerFormOfTheDigest) {
  const Digest tag = bus_tag("coef");
  B128 lo, hi;
  // The first half of the digest becomes c0 and the second half c1; swapping them would give
  // another element.
  std::memcpy(&lo, tag.data(), 16);
  std::memcpy(&hi, tag.data() + 16, 16);
  const B256 e = bus_tag_element("coef");
  EXPECT_EQ(e.c0, tower_to_poly(lo));
  EXPECT_EQ(e.c1, tower_to_poly(hi));
  EXPECT_EQ(poly_to_tower(e).bytes(), tag);
}

PermutationCheck endpoint(std::string id, BusKind kind, std::vector<SourceKind::Value> sources = {}) {
  PermutationCheck e{std::move(id), {}};
  e.spec.kind = kind;
  for (auto& s : sources) e.spec.sources.push_back({{std::move(s)}, "label"});
  return e;
}

TEST(CheckBusTags, DistinctPermutationIdsPass) {
  const std::vector<PermutationCheck> endpoints = {
      endpoint("a", BusKind::Permutation), endpoint("a", BusKind::Permutation),  // one id, counted once
      endpoint("b", BusKind::Permutation), endpoint("a", BusKind::Lookup), endpoint("", BusKind::Permutation)};
  EXPECT_TRUE(check_bus_tags(endpoints).ok());
  // The pointers refer to the elements of endpoints, so that vector must stay alive and unchanged
  // while they are used.
  std::vector<const PermutationCheck*> ptrs;
  for (const auto& e : endpoints) ptrs.push_back(&e);
  EXPECT_TRUE(check_bus_tags(ptrs).ok());
  EXPECT_TRUE(check_bus_tags(std::span<const PermutationCheck>{}).ok());
}

TEST(BusKeyTerms, SlotsCoefficientsAndTagTerm) {
  const B256 beta{{0x1234567, 0x89}, {0xabc, 0xdef}};
  const B256 beta2 = beta * beta, beta3 = beta2 * beta, beta4 = beta3 * beta;
  // Bits are set in both 64-bit halves, so losing either one would change the slot.
  const u128 constant = (u128{5} << 70) | 3;

  const PermutationCheck perm =
      endpoint("bus", BusKind::Permutation,
               {SourceKind::Column{3}, SourceKind::Columns{{5, 6}}, SourceKind::Constant{constant}});
  const BusKeyTerms t = bus_key_terms(perm, beta);
  // Columns{{5, 6}} spreads over two slots, so three sources fill four slots with weights beta^0
  // to beta^3. The tag takes the next power, beta^4.
  const std::vector<WeightedKeySlot> expected = {{{KeySlot::Column{3}}, B256::one()},
                                                 {{KeySlot::Column{5}}, beta},
                                                 {{KeySlot::Column{6}}, beta2},
                                                 {{KeySlot::Constant{constant}}, beta3}};
  EXPECT_EQ(t.slots, expected);
  EXPECT_EQ(t.tag_term, beta4 * bus_tag_element("bus"));

  PermutationCheck lookup = perm;
  // A Lookup keeps the same slots and weights and differs only in its tag term, which is zero.
  lookup.spec.kind = BusKind::Lookup;
  EXPECT_EQ(bus_key_terms(lookup, beta).slots, expected);
  EXPECT_TRUE(bus_key_terms(lookup, beta).tag_term.is_zero());

  // Empty Columns give no slot; the tag then takes slot 0.
  const PermutationCheck empty = endpoint("e", BusKind::Permutation, {SourceKind::Columns{{}}, SourceKind::Columns{{}}});
  EXPECT_TRUE(bus_key_terms(empty, beta).slots.empty());
  EXPECT_EQ(bus_key_terms(empty, beta).tag_term, bus_tag_element("e"));

  // Every kind, in order; a PhaseColumn reads like a Column.
  const PermutationCheck all = endpoint(
      "all", BusKind::Permutation,
      {SourceKind::PhaseColumn{3}, SourceKind::RowIndexLeBytes{2}, SourceKind::RowIndexByte{1},
       SourceKind::EmitRank{EmitSide::Service}});
  const BusKeyTerms a = bus_key_terms(all, beta);
  ASSERT_EQ(a.slots.size(), 4u);
  EXPECT_EQ(a.slots[0].slot, KeySlot{KeySlot::Column{3}});
  EXPECT_EQ(a.slots[1].slot, KeySlot{KeySlot::RowIndexLeBytes{2}});
  EXPECT_EQ(a.slots[2].slot, KeySlot{KeySlot::RowIndexByte{1}});
  EXPECT_EQ(a.slots[3].slot, KeySlot{KeySlot::EmitRank{}});
  EXPECT_EQ(a.slots[3].coefficient, beta3);
}

}  // namespace
}  // namespace morvat
