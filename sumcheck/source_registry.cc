/*
 * Keeps a sumcheck's source list free of repeats while terms are added. Each factor of a new term
 * is looked up among the registered sources by kind and identifying fields, and the term stores
 * list positions instead of the factors themselves. Sources are only appended here, so positions
 * held by earlier terms stay valid.
 */
#include "sumcheck/source_registry.h"

namespace morvat {

namespace {

// Compares the address, not the contents: equal data in two buffers counts as two sources, which
// costs a repeated entry but changes no value.
bool same_slice(const ColumnSlice& a, const ColumnSlice& b) { return a.data == b.data && a.len == b.len; }

}  // namespace

bool same_registry_entry(const PolyVariant& a, const PolyVariant& b) {
  using P = PolyVariant;
  // Once the kinds agree, each get_if below can be dereferenced for both sides. A column and its
  // next-row form over one slice stop here, since their kinds differ.
  if (a.tag() != b.tag() || a.kind() == P::Kind::LinearCombination) return false;
  switch (a.kind()) {
    case P::Kind::ExtSlice: {
      const auto &x = *a.get_if<P::ExtSlice>(), &y = *b.get_if<P::ExtSlice>();
      return x.cells == y.cells && x.len == y.len;
    }
    case P::Kind::ExtSliceNext: {
      const auto &x = *a.get_if<P::ExtSliceNext>(), &y = *b.get_if<P::ExtSliceNext>();
      return x.cells == y.cells && x.len == y.len;
    }
    case P::Kind::Eq: {
      const auto &x = *a.get_if<P::Eq>(), &y = *b.get_if<P::Eq>();
      return x.scale == y.scale && x.point == y.point;
    }
    case P::Kind::PackedBit: {
      const auto &x = *a.get_if<P::PackedBit>(), &y = *b.get_if<P::PackedBit>();
      return same_slice(x.column, y.column) && x.bit == y.bit;
    }
    case P::Kind::PackedBitNext: {
      const auto &x = *a.get_if<P::PackedBitNext>(), &y = *b.get_if<P::PackedBitNext>();
      return same_slice(x.column, y.column) && x.bit == y.bit;
    }
    // Columns are matched position by position, so the same columns listed in another order make a
    // different entry.
    case P::Kind::BitSum: {
      const auto &x = a.get_if<P::BitSum>()->columns, &y = b.get_if<P::BitSum>()->columns;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_slice(x[i], y[i])) return false;
      return true;
    }
    case P::Kind::LastRowAffine: {
      const auto &x = *a.get_if<P::LastRowAffine>(), &y = *b.get_if<P::LastRowAffine>();
      return x.num_vars == y.num_vars && x.v == y.v;
    }
    case P::Kind::Gathered: {
      const auto &x = *a.get_if<P::Gathered>(), &y = *b.get_if<P::Gathered>();
      return x.data.data == y.data.data && x.index == y.index;
    }
    // One buffer can back many strided sources; offset, stride and row count together decide which
    // rows are read, so all three must agree.
    case P::Kind::Strided: {
      const auto &x = *a.get_if<P::Strided>(), &y = *b.get_if<P::Strided>();
      return x.data.data == y.data.data && x.offset == y.offset && x.stride == y.stride && x.rows == y.rows;
    }
    case P::Kind::Rotated: {
      const auto &x = *a.get_if<P::Rotated>(), &y = *b.get_if<P::Rotated>();
      return x.data.data == y.data.data && x.offset == y.offset;
    }
    case P::Kind::Column:
      return same_slice(a.get_if<P::Column>()->column, b.get_if<P::Column>()->column);
    case P::Kind::ColumnNext:
      return same_slice(a.get_if<P::ColumnNext>()->column, b.get_if<P::ColumnNext>()->column);
    case P::Kind::LinearCombination:
      return false;
  }
  return false;
}

// Factor order and repeats are kept, because SumcheckState::create compares only a term's last
// factor with the Eq source. If A equals source 1 of three and B is new, the variants A, B, A give
// positions 1, 3, 1.
void intern(SumcheckInput& registry, const B256& coefficient, std::vector<PolyVariant> variants) {
  std::vector<uint64_t> positions;
  positions.reserve(variants.size());
  for (PolyVariant& v : variants) {
    // The list size means "not found" and is also the position the variant takes when it is
    // appended.
    size_t found = registry.sources.size();
    for (size_t k = 0; k < registry.sources.size(); ++k)
      if (same_registry_entry(registry.sources[k], v)) {
        found = k;
        break;
      }
    if (found == registry.sources.size()) registry.sources.push_back(std::move(v));
    positions.push_back(found);
  }
  // An empty variant list still adds a term, with no factors.
  registry.terms.push_back({coefficient, std::move(positions)});
}

}  // namespace morvat
