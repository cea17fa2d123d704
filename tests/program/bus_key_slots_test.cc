/*
 * Pins how many key slots bus_key_slot_count gives a spec: one per column read or constant, and
 * one more when the bus is a Permutation.
 */
#include "program/bus_key_slots.h"

#include <gtest/gtest.h>

namespace morvat {
namespace {

TEST(BusKeySlots, ColumnsTakeOneSlotEachAndPermutationsOneMore) {
  const BusSource column{SourceKind{SourceKind::Column{0}}, ""};
  const BusSource three{SourceKind{SourceKind::Columns{{1, 2, 3}}}, ""};
  const BusSource none{SourceKind{SourceKind::Columns{{}}}, ""};
  const BusSource constant{SourceKind{SourceKind::Constant{7}}, ""};
  PermutationCheckSpec sends;
  sends.sources = {column, three, constant};
  sends.kind = BusKind::Lookup;
  // The single column, the three entries of Columns and the constant add up to 1 + 3 + 1.
  EXPECT_EQ(bus_key_slot_count(sends), 5u);
  sends.kind = BusKind::Permutation;
  EXPECT_EQ(bus_key_slot_count(sends), 6u);
  sends.sources.clear();
  EXPECT_EQ(bus_key_slot_count(sends), 1u);
  sends.sources = {none};
  EXPECT_EQ(bus_key_slot_count(sends), 1u);
}

}  // namespace
}  // namespace morvat
