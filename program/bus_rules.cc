/*
 * Tests bus endpoints against static rules and turns the first breach into a fixed error text. The
 * clock and source-column checks look at one spec or source by itself, the selector check matches
 * column numbers against a table's fixed columns, and the id check compares endpoints with one
 * another. The public checks do not call each other, apart from the two overloads of
 * check_bus_ids, so the caller's order decides which error is seen when several rules are broken.
 */
#include "program/bus_rules.h"

#include <map>
#include <string_view>
#include <vector>

namespace morvat {

namespace {

constexpr const char* kLogupBus = "logup_bus";

// Gives a message the component shared by the rules here, except the column range check, which
// reports under "circuit".
ProverError logup_bus(const char* message) { return ProverError::protocol(kLogupBus, message); }

constexpr const char* kClockTooWide =
    "row-index clock wider than 8 bytes; the row-index MLE folds at most 8 and truncates the rest silently";
constexpr const char* kNoClock =
    "permutation bus lacks per-row clock stitching; give the Service an EmitRank slot, give a raw spec a "
    "RowIndexLeBytes or RowIndexByte source, or add a clock_waiver citing the AIR constraint that forces per-row "
    "uniqueness";
constexpr const char* kClockAndWaiver =
    "permutation bus carries both a clock source and a clock_waiver; pick one shape";
constexpr const char* kLookupWaiver =
    "lookup bus carries a clock_waiver; waivers only apply to Permutation kind, drop the .with_clock_waiver(...) "
    "call";
constexpr const char* kEmptyWaiver =
    "permutation bus has an empty clock_waiver; provide a non-empty reason citing the load-bearing AIR constraint";
constexpr const char* kShortWaiver =
    "permutation bus has an under-specified clock_waiver; the reason must be at least 32 chars and cite a "
    "file/line of the load-bearing AIR constraint";
constexpr const char* kUncitedWaiver =
    "permutation bus clock_waiver lacks a 'see <path>' citation; waiver text must start with 'see ' followed by "
    "the file path of the load-bearing AIR constraint";

constexpr const char* kRecvWithoutSend = "paired bus has recv_selector without send selector";
constexpr const char* kSelectorWitness =
    "bus selector or clock phase reads a witness column; every selector, recv_selector and PhaseColumn must be "
    "None or a member of the table's fixed_columns";
constexpr const char* kSelectorSubstituted =
    "bus selector or clock phase is pinned to a substituted shape; FirstRow/LastRow/Custom replace the committed "
    "column with a virtual poly the bus cannot read; pin with Cadence, Segments, Periodic, Sparse or Dense";

constexpr const char* kNonGraphicId =
    "bus_id has a non-graphic byte; bus ids must be graphic ASCII (0x21..=0x7E). A space, zero-width, or homoglyph "
    "byte forges a visually identical second bus that balances on its own";
constexpr const char* kMixedKinds =
    "bus_id has mixed BusKind across endpoints; all endpoints must agree on Permutation or Lookup";

// The shortest waiver that can cite a file and line.
constexpr size_t kMinWaiverBytes = 32;

// The first entry for the column settles the answer and later ones are not consulted. With column
// 3 listed as Dense and then LastRow, a selector on 3 passes; with the two swapped it fails as
// substituted.
Status check_named_column(uint64_t column, std::span<const FixedColumn> fixed_columns) {
  for (const FixedColumn& f : fixed_columns) {
    if (f.col_idx != column) continue;
    switch (f.shape.code()) {
      // These are the shapes whose source apply_fixed_columns replaces. The default case accepts
      // everything else, so a new shape that is replaced there has to be added here as well.
      case FixedShapeKind::Code::FirstRow:
      case FixedShapeKind::Code::LastRow:
      case FixedShapeKind::Code::Custom:
        return logup_bus(kSelectorSubstituted);
      default:
        return {};
    }
  }
  // No entry names the column, so nothing pins its values and it counts as a witness column.
  return logup_bus(kSelectorWitness);
}

}  // namespace

Status check_clock_waiver(const PermutationCheckSpec& sends) {
  for (const BusSource& s : sends.sources) {
    // The width tests run before the waiver is looked at, so they bind Lookup specs and waived
    // specs too. A width of 0 is refused with the same text as a width of 9.
    if (const auto* le = s.kind.get_if<SourceKind::RowIndexLeBytes>(); le && (le->bytes < 1 || le->bytes > 8))
      return logup_bus(kClockTooWide);
    if (const auto* b = s.kind.get_if<SourceKind::RowIndexByte>(); b && b->byte > 7) return logup_bus(kClockTooWide);
  }
  const bool clock = sends.has_clock_source();
  const bool lookup = sends.kind == BusKind::Lookup;
  // Without a waiver only one combination fails, a Permutation spec with no clock source; a Lookup
  // spec passes with or without a clock.
  if (!sends.clock_waiver_reason) {
    if (clock || lookup) return {};
    return logup_bus(kNoClock);
  }
  // A Lookup spec hears about its waiver, not about the clock beside it.
  if (lookup) return logup_bus(kLookupWaiver);
  // From here on the spec is a Permutation with a waiver present.
  if (clock) return logup_bus(kClockAndWaiver);
  const std::string& reason = *sends.clock_waiver_reason;
  // A waiver that is present but empty differs from an absent one, which was settled above.
  // Testing for it ahead of the length gives it its own message, since an empty text is also under
  // 32 bytes.
  if (reason.empty()) return logup_bus(kEmptyWaiver);
  if (reason.size() < kMinWaiverBytes) return logup_bus(kShortWaiver);
  // An exact match on four bytes, so "See " fails. The length test above means that all four are
  // there to compare.
  if (reason.compare(0, 4, "see ") != 0) return logup_bus(kUncitedWaiver);
  return {};
}

Status check_bus_source_columns(const BusSource& source, uint64_t width) {
  // Starts true so that sources without a column, and a Columns source with an empty list, pass.
  // For width 4 the columns 0 to 3 are in range.
  bool in_range = true;
  if (const auto* c = source.kind.get_if<SourceKind::Column>()) in_range = c->column < width;
  if (const auto* c = source.kind.get_if<SourceKind::PhaseColumn>()) in_range = c->column < width;
  if (const auto* cs = source.kind.get_if<SourceKind::Columns>())
    for (uint64_t c : cs->columns) in_range = in_range && c < width;
  if (!in_range) return ProverError::protocol("circuit", "bus source column out of range");
  return {};
}

Status check_bus_selectors(std::span<const PermutationCheck> endpoints, std::span<const FixedColumn> fixed_columns) {
  for (const PermutationCheck& e : endpoints) {
    const PermutationCheckSpec& sends = e.spec;
    // Comes before the column lookups, so a lone recv_selector gets this error even when its
    // column is not a fixed one.
    if (sends.recv_selector && !sends.selector) return logup_bus(kRecvWithoutSend);
    // Tests presence and not the number: a selector of 0 names column 0 and is looked up like the
    // others.
    if (sends.selector)
      if (Status s = check_named_column(*sends.selector, fixed_columns); !s.ok()) return s;
    if (sends.recv_selector)
      if (Status s = check_named_column(*sends.recv_selector, fixed_columns); !s.ok()) return s;
    for (const BusSource& src : sends.sources) {
      const auto* phase = src.kind.get_if<SourceKind::PhaseColumn>();
      // Only PhaseColumn sources must be pinned; Column and Columns sources may read witness
      // columns and are left alone here.
      if (phase == nullptr) continue;
      if (Status s = check_named_column(phase->column, fixed_columns); !s.ok()) return s;
    }
  }
  return {};
}

Status check_bus_ids(std::span<const PermutationCheck* const> endpoints) {
  // Per id: whether a Permutation and whether a Lookup endpoint was seen.
  // std::string_view orders byte-wise as unsigned bytes, a prefix first.
  std::map<std::string_view, std::pair<bool, bool>> kinds;
  for (const PermutationCheck* e : endpoints) {
    for (char c : e->bus_id) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x21 || byte > 0x7E) return logup_bus(kNonGraphicId);
    }
    // The first sight of an id creates a pair of false flags, and a repeat with the same kind sets
    // the same flag again. An id seen as Permutation and later as Lookup ends as {true, true}.
    auto& seen = kinds[e->bus_id];
    (e->spec.kind == BusKind::Permutation ? seen.first : seen.second) = true;
  }
  // Runs after all endpoints are read, so a bad byte in the last id is reported ahead of a kind
  // clash between earlier ones.
  for (const auto& [id, seen] : kinds)
    if (seen.first && seen.second) return logup_bus(kMixedKinds);
  return {};
}

// Adapts a contiguous array to the pointer form; the pointers refer into the caller's span and are
// used only during the call.
Status check_bus_ids(std::span<const PermutationCheck> endpoints) {
  std::vector<const PermutationCheck*> all;
  all.reserve(endpoints.size());
  for (const PermutationCheck& e : endpoints) all.push_back(&e);
  return check_bus_ids(all);
}

}  // namespace morvat
