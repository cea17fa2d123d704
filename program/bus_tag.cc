/*
 * Derives a tag from each bus id by hashing, and lays out an endpoint's key as slots weighted by
 * powers of beta, with the tag as the closing term of a Permutation key. check_bus_tags covers the
 * ids of a whole set of endpoints and refuses tags that are zero or shared, while bus_key_terms
 * works on one endpoint and repeats none of those checks.
 */
#include "program/bus_tag.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "field/tower_basis.h"

namespace morvat {

namespace {

// Hashed ahead of each id, so changing one byte of it changes the tags and with them the
// Permutation keys.
constexpr std::string_view kBusTagLabel = "morvat-bus-tag-v1";

Status tags_distinct(std::vector<std::string_view> ids) {
  // Endpoints of one bus repeat its id, and equal ids give equal tags, so repeats must go or they
  // would be reported as a collision. std::unique drops only neighbours, hence the sort.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Digest> tags;
  tags.reserve(ids.size());
  for (std::string_view id : ids) {
    const Digest tag = bus_tag(id);
    if (std::all_of(tag.begin(), tag.end(), [](uint8_t b) { return b == 0; }))
      return ProverError::protocol(
          "logup_bus", "Permutation bus_id derives the zero tag; its keys would match those of a bus one slot shorter");
    tags.push_back(tag);
  }
  // Sorted again because the tags do not follow the order of their ids, and adjacent_find compares
  // neighbours only.
  std::sort(tags.begin(), tags.end());
  if (std::adjacent_find(tags.begin(), tags.end()) != tags.end())
    return ProverError::protocol("logup_bus",
                                 "two Permutation bus ids derive one tag; their keys would cancel across the two buses");
  return {};
}

}  // namespace

Digest bus_tag(std::string_view bus_id) {
  uint8_t len[8];
  const uint64_t n = bus_id.size();
  // Least significant byte first whatever the host's byte order: an id of 3 bytes gives 3 followed
  // by seven zeros.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
  Blake3Hasher h;
  h.update(kBusTagLabel.data(), kBusTagLabel.size());
  h.update(len, sizeof len);
  h.update(bus_id.data(), bus_id.size());
  return h.finalize();
}

B256 bus_tag_element(std::string_view bus_id) {
  const Digest tag = bus_tag(bus_id);
  B256 tower;
  // The digest bytes are taken as a tower-form element and converted, since the key arithmetic
  // uses polynomial form.
  std::memcpy(&tower, tag.data(), sizeof tower);
  return tower_to_poly(tower);
}

Status check_bus_tags(std::span<const PermutationCheck* const> endpoints) {
  std::vector<std::string_view> ids;
  // Lookup ids are left out because bus_key_terms gives their keys no tag.
  for (const PermutationCheck* e : endpoints)
    if (e->spec.kind == BusKind::Permutation) ids.push_back(e->bus_id);
  return tags_distinct(std::move(ids));
}

Status check_bus_tags(std::span<const PermutationCheck> endpoints) {
  std::vector<std::string_view> ids;
  for (const PermutationCheck& e : endpoints)
    if (e.spec.kind == BusKind::Permutation) ids.push_back(e.bus_id);
  return tags_distinct(std::move(ids));
}

BusKeyTerms bus_key_terms(const PermutationCheck& endpoint, const B256& beta) {
  BusKeyTerms out;
  B256 c = B256::one();
  auto push = [&](KeySlot slot) {
    out.slots.push_back({std::move(slot), c});
    c = c * beta;
  };
  // Sources take powers in list order: Columns {4, 7} and then EmitRank get 1, beta and beta^2,
  // which leaves beta^3 for a Permutation tag. That makes 4 slots, as bus_key_slot_count counts
  // them. A new source kind needs a branch here, because that function counts one slot for it
  // regardless.
  for (const BusSource& s : endpoint.spec.sources) {
    const SourceKind& k = s.kind;
    if (const auto* v = k.get_if<SourceKind::Column>()) push({KeySlot::Column{v->column}});
    if (const auto* v = k.get_if<SourceKind::PhaseColumn>()) push({KeySlot::Column{v->column}});
    if (const auto* v = k.get_if<SourceKind::Columns>())
      for (uint64_t col : v->columns) push({KeySlot::Column{col}});
    if (const auto* v = k.get_if<SourceKind::RowIndexLeBytes>()) push({KeySlot::RowIndexLeBytes{v->bytes}});
    if (const auto* v = k.get_if<SourceKind::Constant>()) push({KeySlot::Constant{v->value}});
    if (const auto* v = k.get_if<SourceKind::RowIndexByte>()) push({KeySlot::RowIndexByte{v->byte}});
    if (k.get_if<SourceKind::EmitRank>()) push({KeySlot::EmitRank{}});
  }
  // The tag sits in the slot after the last source slot: c is beta^n now.
  out.tag_term = endpoint.spec.kind == BusKind::Permutation ? c * bus_tag_element(endpoint.bus_id) : B256::zero();
  return out;
}

}  // namespace morvat
