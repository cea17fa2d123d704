#pragma once

// The built-in chiplets and the choice of their hand-written kernels.
//
// A table (the main table or a chiplet table) may be, or may contain, a copy
// of a built-in chiplet circuit. The catalogue maps the chiplet fingerprint
// of each built-in definition to two factories: the DefFactory that builds
// that definition (the key stands for it; the prover never calls it) and the
// KernelFactory that builds the chiplet's InlineKernel for a table. A kernel
// is used only when a fingerprint matches and, for a chiplet inlined into a
// parent, when the parent's roots hash node for node like the chiplet's: the
// library never relies on a bundle's claim that a table "is" a chiplet.
//
// Registration. ChipletCatalog::builtin() builds the process's catalogue once,
// on first use, from the list in prover/builtin_chiplets.cc: the one file above
// the chiplets, which names each built-in chiplet family's registration
// function (in catalogue order). A family registers each of its entries with
// one line beside the chiplet, under the entry's fingerprint fixed in the
// family's source, so that building the catalogue runs no factory:
//
//   // chiplets/hash/hash_entries.cc
//   void add_sha256_entries(ChipletCatalog& catalog) {
//     size_t i = 0;
//     for (uint64_t r : {1, 2, 4, 8, 16})
//       catalog.add(kSha256Keys[i++], {[r] { return sha256_def_factory(r); },
//                    [r](const ColumnHashMap& cells, std::span<const B256> alphas,
//                        std::span<const uint64_t> bounds) { return sha256_kernel_factory(r, cells, alphas, bounds); }});
//   }
//
// The catalogue test recomputes every fixed key from its entry's factory;
// add() without a key runs the DefFactory once and fingerprints the result.
// Nothing runs at load time, and the list is reached from the pipeline by
// name, so a static link keeps every registered chiplet.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "field/binary_field.h"
#include "platform/blake3_hasher.h"
#include "platform/result.h"
#include "program/chiplet_def.h"
#include "program/inline_kernel.h"
#include "program/program.h"
#include "program/sumcheck_input.h"

namespace morvat {

// Builds the built-in definition from what it captured; runs the
// chiplet-definition checks.
using DefFactory = std::function<Result<ChipletDef>()>;

// (cell-source map of the placement, the alphas of its roots, the root
// boundaries from its first root: one more entry than roots) -> the kernel,
// or null when it cannot be built here (for example, a cell it reads has no
// column source). The map is keyed by the chiplet's own virtual columns.
using KernelFactory = std::function<std::unique_ptr<InlineKernel>(
    const ColumnHashMap& cells, std::span<const B256> alphas, std::span<const uint64_t> root_bounds)>;

struct CatalogEntry {
  DefFactory def_factory;
  KernelFactory kernel_factory;
};

class ChipletCatalog {
 public:
  // Keys the entry by the fingerprint of the definition its DefFactory
  // builds. A built-in factory that fails, or a second entry under one key,
  // is an internal fault: the library's own chiplets are broken.
  void add(CatalogEntry entry);
  // Under a key fixed beforehand (a second entry under it is an internal
  // fault).
  void add(const Digest& key, CatalogEntry entry);

  const CatalogEntry* find(const Digest& fingerprint) const;
  size_t size() const { return entries_.size(); }

  // The process's built-in catalogue, built on the first call (from any
  // thread, once) and read-only afterwards. Defined with the list of built-in
  // chiplets in prover/builtin_chiplets.cc.
  static const ChipletCatalog& builtin();

 private:
  struct DigestHash {
    // Fingerprints are BLAKE3 outputs of the library's own definitions.
    size_t operator()(const Digest& d) const noexcept {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  std::unordered_map<Digest, CatalogEntry, DigestHash> entries_;
};

// The inputs of a table's kernel selection, from its lowering: the cell-source
// map (leaf_cache), one alpha per root (root_scalars), and the root
// boundaries (root_bounds: root i owns terms [bounds[i], bounds[i + 1]), with
// the term count last).
struct KernelSelectionInput {
  const ConstraintAst& table_ast;
  const ColumnHashMap& cells;
  std::span<const B256> alphas;
  uint64_t root_count;
  std::span<const uint64_t> root_bounds;
};

// The kernels for one table, in acceptance order: the table's own (when its
// fingerprint is in the catalogue), then its inline chiplets, depth first in
// hint order, each nested placement taken when it qualifies (try_inline_kernel)
// and its root range overlaps no kernel accepted before it. Never fails: a
// candidate that does not qualify leaves its roots to the generic evaluator.
std::vector<std::unique_ptr<InlineKernel>> select_inline_kernels(const ChipletCatalog& catalog, const ChipletDef& table,
                                                                 const KernelSelectionInput& input);
std::vector<std::unique_ptr<InlineKernel>> select_inline_kernels(const ChipletCatalog& catalog, const Program& table,
                                                                 const KernelSelectionInput& input);

// One inline chiplet placed in a table: its definition, its index among its
// parent's inline chiplets, and the absolute root and column bases.
struct InlineCandidate {
  const ChipletDef* def = nullptr;
  uint64_t index = 0;
  uint64_t root_base = 0;
  uint64_t column_base = 0;
};

// The kernel of one candidate with n roots: its roots must lie inside the
// table's, the table's roots root_base .. root_base + n - 1 read with columns
// shifted down by column_base must hash like the chiplet's, its fingerprint
// must be in the catalogue, and the factory (given the table's cells at or
// above column_base, re-based, and the alphas and boundaries from root_base)
// must build a kernel that covers a whole root window. Null otherwise.
std::unique_ptr<InlineKernel> try_inline_kernel(const ChipletCatalog& catalog, const InlineCandidate& candidate,
                                                const KernelSelectionInput& input);

// The kernel, when its root range covers the whole term window of at least
// one of `count` roots; null otherwise (and always for count 0). Boundaries
// shorter than count + 1 entries are an internal fault.
std::unique_ptr<InlineKernel> keep_if_covers_window(std::unique_ptr<InlineKernel> kernel, uint64_t count,
                                                    std::span<const uint64_t> root_bounds);

}  // namespace morvat
