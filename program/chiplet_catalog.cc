/*
 * Finds the kernels for a table by fingerprint and refuses a kernel whose placement it cannot
 * confirm. Selection tries the table's own catalogue entry first, then walks the nested inline
 * chiplets with an explicit stack, passing each candidate through try_inline_kernel. Both routes
 * end in keep_if_covers_window. A candidate that does not fit yields null and is skipped, while
 * inconsistent input lengths or a broken catalogue raise an internal fault.
 */
#include "program/chiplet_catalog.h"

#include <algorithm>
#include <string>

#include "platform/internal_fault.h"
#include "program/chiplet_fingerprint.h"

namespace morvat {

void ChipletCatalog::add(CatalogEntry entry) {
  Result<ChipletDef> def = entry.def_factory();
  if (!def.ok()) internal_fault("built-in chiplet definition does not build: " + def.error().message());
  add(chiplet_fingerprint(*def), std::move(entry));
}

void ChipletCatalog::add(const Digest& key, CatalogEntry entry) {
  if (!entries_.emplace(key, std::move(entry)).second) internal_fault("two built-in chiplets share one fingerprint");
}

// The pointer survives later add calls, because an unordered_map does not move its elements when
// it grows.
const CatalogEntry* ChipletCatalog::find(const Digest& fingerprint) const {
  const auto it = entries_.find(fingerprint);
  return it == entries_.end() ? nullptr : &it->second;
}

std::unique_ptr<InlineKernel> keep_if_covers_window(std::unique_ptr<InlineKernel> kernel, uint64_t count,
                                                    std::span<const uint64_t> root_bounds) {
  if (!kernel || count == 0) return nullptr;
  // The empty test must come first, since size() - 1 would wrap. Subtracting here rather than
  // adding 1 to count keeps a huge count from wrapping too.
  if (root_bounds.empty() || root_bounds.size() - 1 < count)
    internal_fault("keep_if_covers_window: " + std::to_string(root_bounds.size()) + " root boundaries for " +
                   std::to_string(count) + " roots");
  const auto [start, end] = kernel->root_range();
  // With boundaries {0, 3, 7}, a kernel over [2, 7) misses part of root 0 but covers root 1's
  // window [3, 7), so it is kept; one over [1, 6) covers neither and is dropped.
  for (uint64_t i = 0; i < count; ++i)
    if (start <= root_bounds[i] && root_bounds[i + 1] <= end) return kernel;
  return nullptr;
}

std::unique_ptr<InlineKernel> try_inline_kernel(const ChipletCatalog& catalog, const InlineCandidate& candidate,
                                                const KernelSelectionInput& input) {
  const ChipletDef& def = *candidate.def;
  const uint64_t n = def.constraint_ast.roots.size();
  const uint64_t first = candidate.root_base;
  uint64_t end = 0;
  // The boundary at index end is read below, so it must exist: first = 5 and n = 3 give end = 8
  // and need at least 9 boundaries.
  if (__builtin_add_overflow(first, n, &end) || end > input.root_count || end >= input.root_bounds.size())
    return nullptr;

  const std::optional<Digest> placed = root_range_digest(input.table_ast, first, n, candidate.column_base);
  const std::optional<Digest> own = root_range_digest(def.constraint_ast, 0, n, 0);
  // A missing digest is refused explicitly, because two empty optionals would compare equal.
  if (!placed || !own || *placed != *own) return nullptr;

  const CatalogEntry* entry = catalog.find(chiplet_fingerprint(def));
  if (entry == nullptr) return nullptr;

  ColumnHashMap cells;
  // Columns below the base are left out because the unsigned subtraction would wrap. With base
  // 100, column 103 becomes 3 and column 99 is skipped; next_row is unchanged.
  for (const auto& [key, source] : input.cells)
    if (key.column >= candidate.column_base) cells.insert({key.column - candidate.column_base, key.next_row}, source);
  if (input.alphas.size() < end)
    internal_fault("inline kernel selection: " + std::to_string(input.alphas.size()) + " alphas for " +
                   std::to_string(end) + " roots");
  // Only the array is cut; its values remain term positions of the whole table. The kernel's
  // root_range is compared with them directly, and select compares ranges of different placements
  // with each other.
  const std::span<const uint64_t> bounds = input.root_bounds.subspan(first, n + 1);
  std::unique_ptr<InlineKernel> kernel = entry->kernel_factory(cells, input.alphas.subspan(first, n), bounds);
  return keep_if_covers_window(std::move(kernel), n, bounds);
}

namespace {

std::vector<std::unique_ptr<InlineKernel>> select(const ChipletCatalog& catalog, const Digest& fingerprint,
                                                  std::span<const ChipletDef> inline_chiplets,
                                                  std::span<const InlineKernelHint> hints,
                                                  const KernelSelectionInput& input) {
  std::vector<std::unique_ptr<InlineKernel>> accepted;
  if (const CatalogEntry* entry = catalog.find(fingerprint)) {
    std::unique_ptr<InlineKernel> own = keep_if_covers_window(
        entry->kernel_factory(input.cells, input.alphas, input.root_bounds), input.root_count, input.root_bounds);
    // Accepted before the walk starts, so an inline kernel overlapping it loses.
    if (own) accepted.push_back(std::move(own));
  }

  // Depth first in hint order: hints are pushed last first, so the first is
  // on top, and a chiplet's own hints go on top of the ones after it.
  std::vector<InlineCandidate> stack;
  auto push_hints = [&](std::span<const ChipletDef> chiplets, std::span<const InlineKernelHint> list,
                        uint64_t root_base, uint64_t column_base) {
    for (size_t i = list.size(); i-- > 0;) {
      const InlineKernelHint& h = list[i];
      uint64_t roots = 0, columns = 0;
      // A hint with a bad index or an overflowing base is dropped together with everything nested
      // under it.
      if (h.chiplet_idx >= chiplets.size() || __builtin_add_overflow(root_base, h.root_offset, &roots) ||
          __builtin_add_overflow(column_base, h.column_offset, &columns))
        continue;
      stack.push_back({&chiplets[static_cast<size_t>(h.chiplet_idx)], h.chiplet_idx, roots, columns});
    }
  };
  push_hints(inline_chiplets, hints, 0, 0);
  while (!stack.empty()) {
    // Copied, not referenced: pop_back ends the element's life and push_hints may reallocate the
    // stack.
    const InlineCandidate candidate = stack.back();
    stack.pop_back();
    // Pushed whether or not this candidate gets a kernel, so chiplets nested in a parent without
    // one are still tried.
    push_hints(candidate.def->inline_chiplets, candidate.def->inline_chiplet_kernels, candidate.root_base,
               candidate.column_base);
    std::unique_ptr<InlineKernel> kernel = try_inline_kernel(catalog, candidate, input);
    if (!kernel) continue;
    const auto range = kernel->root_range();
    // Ranges are half open: [4, 9) after an accepted [0, 4) only touches it and is taken, while
    // [3, 9) shares term 3 and is dropped.
    const bool overlaps = std::any_of(accepted.begin(), accepted.end(), [&](const auto& k) {
      const auto [s0, e0] = k->root_range();
      return range.first < e0 && s0 < range.second;
    });
    if (!overlaps) accepted.push_back(std::move(kernel));
  }
  return accepted;
}

}  // namespace

std::vector<std::unique_ptr<InlineKernel>> select_inline_kernels(const ChipletCatalog& catalog, const ChipletDef& table,
                                                                 const KernelSelectionInput& input) {
  return select(catalog, chiplet_fingerprint(table), table.inline_chiplets, table.inline_chiplet_kernels, input);
}

std::vector<std::unique_ptr<InlineKernel>> select_inline_kernels(const ChipletCatalog& catalog, const Program& table,
                                                                 const KernelSelectionInput& input) {
  return select(catalog, chiplet_fingerprint(table), table.inline_chiplets, table.inline_chiplet_kernels, input);
}

}  // namespace morvat
