#pragma once

// Bus tags and bus keys. Every row an endpoint sends is compressed into one
// key: sum over its key slots of beta^k times the slot's value, plus, for a
// Permutation bus, beta^n times the bus's tag. The tag keeps the keys of two
// Permutation buses from cancelling each other and a bus from passing for
// one with a slot fewer. Its derivation is shared with whoever checks a proof.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "field/binary_field.h"
#include "platform/blake3_hasher.h"
#include "platform/result.h"
#include "program/permutation_check.h"

namespace morvat {

// BLAKE3 (plain) of "morvat-bus-tag-v1", the id's length as u64 little-endian
// and the id bytes.
Digest bus_tag(std::string_view bus_id);

// The tag as a field element: its 32 bytes read as the tower form of a B256
// (first 16 bytes the low half), converted to the arithmetic form.
B256 bus_tag_element(std::string_view bus_id);

// Over every Permutation endpoint of a circuit (Lookup endpoints take no
// part), one tag per distinct id: a zero tag, or two ids with one tag, fail
// (component "logup_bus"). The zero tag is reported first, in id order.
Status check_bus_tags(std::span<const PermutationCheck* const> endpoints);
Status check_bus_tags(std::span<const PermutationCheck> endpoints);

// One key slot, in the order bus_key_terms lists them.
struct KeySlot {
  struct Column {
    uint64_t column;
    friend bool operator==(const Column&, const Column&) = default;
  };
  // The B128 element whose tower bytes are the value's 16 little-endian bytes.
  struct Constant {
    u128 value;
    friend bool operator==(const Constant&, const Constant&) = default;
  };
  struct RowIndexLeBytes {
    uint64_t bytes;
    friend bool operator==(const RowIndexLeBytes&, const RowIndexLeBytes&) = default;
  };
  struct RowIndexByte {
    uint64_t byte;
    friend bool operator==(const RowIndexByte&, const RowIndexByte&) = default;
  };
  // The endpoint's rank clock; its side lives with the rank clock record.
  struct EmitRank {
    friend bool operator==(const EmitRank&, const EmitRank&) = default;
  };

  std::variant<Column, Constant, RowIndexLeBytes, RowIndexByte, EmitRank> value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const KeySlot&, const KeySlot&) = default;
};

struct WeightedKeySlot {
  KeySlot slot;
  B256 coefficient;  // beta^k for slot k
  friend bool operator==(const WeightedKeySlot&, const WeightedKeySlot&) = default;
};

struct BusKeyTerms {
  std::vector<WeightedKeySlot> slots;
  // Zero for a Lookup endpoint; beta^n times the tag for a Permutation one.
  B256 tag_term;
  friend bool operator==(const BusKeyTerms&, const BusKeyTerms&) = default;
};

// The endpoint's key slots with their coefficients: a Column or PhaseColumn
// gives one Column slot, Columns one per listed column, every other kind one
// slot of its own. beta is in arithmetic form, and so are the results. The
// sources' labels play no part.
BusKeyTerms bus_key_terms(const PermutationCheck& endpoint, const B256& beta);

}  // namespace morvat
