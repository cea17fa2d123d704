// The process's built-in catalogue holds every chiplet family: 21 entries,
// each keyed by the fingerprint of its own factory's definition (fixed in the
// families' sources, recomputed here).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chiplets/arith/arith_entries.h"
#include "chiplets/arith/arithmetic_chiplet.h"
#include "chiplets/arith/modexp_chiplet.h"
#include "chiplets/hash/hash_entries.h"
#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/sha256_chiplet.h"
#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "chiplets/ring/ring_entries.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_fingerprint.h"
#include "program/lowering.h"

namespace morvat {
namespace {

template <class D>
std::optional<ChipletDef> built(D&& d) {
  if (!d) return std::nullopt;
  return std::move(*d);
}

// What every factory of the catalogue builds, by name.
std::vector<std::pair<std::string, std::optional<ChipletDef>>> builtin_defs() {
  std::vector<std::pair<std::string, std::optional<ChipletDef>>> defs;
  defs.push_back({"keccak", built(keccak_def_factory())});
  for (uint64_t w : {32, 64}) defs.push_back({"int_arith " + std::to_string(w), built(int_arith_def_factory(w))});
  defs.push_back({"modexp", built(modexp_def_factory())});
  for (const NttParams& p : kNttCatalogParams) defs.push_back({"ntt", built(ntt_def_factory(p))});
  for (uint64_t k : {2, 3, 4, 5})
    for (bool copy : {false, true})
      defs.push_back({"poly_arith " + std::to_string(k), built(poly_arith_def_factory(k, copy))});
  for (uint64_t r : {1, 2, 4, 8, 16}) defs.push_back({"sha256 " + std::to_string(r), built(sha256_def_factory(r))});
  return defs;
}

TEST(BuiltinCatalog, HoldsTheTwentyOneEntriesOfEveryFamily) {
  const ChipletCatalog& builtin = ChipletCatalog::builtin();
  EXPECT_EQ(builtin.size(), 21u);

  // Each family's registration adds its own count, and nothing collides
  // across families (add() faults on a shared key).
  struct Family {
    const char* name;
    void (*add)(ChipletCatalog&);
    size_t entries;
  };
  const Family families[] = {{"keccak", add_keccak_entries, 1},   {"int_arith", add_int_arith_entries, 2},
                             {"modexp", add_modexp_entries, 1},   {"ntt", add_ntt_entries, 4},
                             {"poly_arith", add_poly_arith_entries, 8}, {"sha256", add_sha256_entries, 5}};
  ChipletCatalog fresh;
  size_t total = 0;
  for (const Family& f : families) {
    f.add(fresh);
    total += f.entries;
    EXPECT_EQ(fresh.size(), total) << f.name;
  }

  // Every definition a factory builds is found in the process's catalogue.
  const auto defs = builtin_defs();
  ASSERT_EQ(defs.size(), 21u);
  for (const auto& [name, def] : defs) {
    ASSERT_TRUE(def.has_value()) << name;
    const CatalogEntry* e = builtin.find(chiplet_fingerprint(*def));
    ASSERT_NE(e, nullptr) << name;
    ASSERT_TRUE(e->def_factory && e->kernel_factory) << name;
    // The families key their entries by fixed fingerprints: the entry found
    // must be the one whose own factory builds this definition.
    Result<ChipletDef> own = e->def_factory();
    ASSERT_TRUE(own.ok()) << name;
    EXPECT_EQ(chiplet_fingerprint(*own), chiplet_fingerprint(*def)) << name;
  }
}

// The lowering refuses an arena that expands past its term budget; every
// built-in chiplet must lower well inside it, with room for a parent's own
// roots beside an inlined copy.
TEST(BuiltinCatalog, EveryChipletLowersInsideTheTermBudget) {
  uint64_t largest = 0;
  for (const auto& [name, def] : builtin_defs()) {
    ASSERT_TRUE(def.has_value()) << name;
    const uint64_t terms = lowered_term_count(def->constraint_ast);
    EXPECT_LE(terms, kMaxLoweredTerms / 4) << name;
    largest = std::max(largest, terms);
  }
  RecordProperty("largest_term_count", std::to_string(largest));
}

}  // namespace
}  // namespace morvat
