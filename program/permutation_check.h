#pragma once

// The bus endpoint model: one PermutationCheck per endpoint of a table. The
// endpoint records belong to the program model, whose validation applies the
// static bus rules to them; this header holds the records and the pure
// classifications the rules and the model share.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/tagged_variant.h"

namespace morvat {

using u128 = unsigned __int128;

enum class BusKind : uint8_t {
  Permutation = 0,
  Lookup = 1,
};

enum class EmitSide : uint8_t {
  Request = 0,
  Service = 1,
};

// A key slot's source. The alternatives are in the model's order, which is
// not the bundle's wire order (see wire_code).
struct SourceKindCases {
  struct Column {
    uint64_t column;
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Columns {
    std::vector<uint64_t> columns;
    friend bool operator==(const Columns&, const Columns&) = default;
  };
  struct RowIndexLeBytes {
    uint64_t bytes;
    friend bool operator==(const RowIndexLeBytes&, const RowIndexLeBytes&) = default;
  };
  // A constant of the B128 subfield.
  struct Constant {
    u128 value;
    friend bool operator==(const Constant&, const Constant&) = default;
  };
  struct RowIndexByte {
    uint64_t byte;
    friend bool operator==(const RowIndexByte&, const RowIndexByte&) = default;
  };
  // Must name a fixed column (a clock phase).
  struct PhaseColumn {
    uint64_t column;
    friend bool operator==(const PhaseColumn&, const PhaseColumn&) = default;
  };
  struct EmitRank {
    EmitSide side;
    friend bool operator==(const EmitRank&, const EmitRank&) = default;
  };

  enum class Tag : uint8_t {
    Column = 0,
    Columns = 1,
    RowIndexLeBytes = 2,
    Constant = 3,
    RowIndexByte = 4,
    PhaseColumn = 5,
    EmitRank = 6,
  };
};

struct SourceKind
    : SourceKindCases,
      TaggedVariant<SourceKindCases::Tag, SourceKindCases::Column, SourceKindCases::Columns,
                    SourceKindCases::RowIndexLeBytes, SourceKindCases::Constant, SourceKindCases::RowIndexByte,
                    SourceKindCases::PhaseColumn, SourceKindCases::EmitRank> {
  using TaggedVariant::TaggedVariant;
  using Value = Payload;

  Tag tag() const { return kind(); }

  // RowIndexLeBytes, RowIndexByte and EmitRank make the rows distinct.
  bool is_clock() const {
    Tag t = tag();
    return t == Tag::RowIndexLeBytes || t == Tag::RowIndexByte || t == Tag::EmitRank;
  }
  // Column, Columns and PhaseColumn read trace columns; Constant reads nothing.
  bool reads_columns() const {
    Tag t = tag();
    return t == Tag::Column || t == Tag::Columns || t == Tag::PhaseColumn;
  }

  // The bundle's code of this kind: Constant is 4 on the wire, RowIndexByte 3.
  uint8_t wire_code() const {
    static constexpr uint8_t kWire[] = {0, 1, 2, 4, 3, 5, 6};
    return kWire[payload().index()];
  }

};

struct BusSource {
  SourceKind kind;
  // Names the slot; the key does not read it. Empty when the bundle gives none.
  std::string challenge_label;

  friend bool operator==(const BusSource&, const BusSource&) = default;
};

struct PermutationCheckSpec {
  BusKind kind = BusKind::Permutation;
  std::vector<BusSource> sources;
  // Weights the endpoint's key per row; absent means weight one on every row.
  std::optional<uint64_t> selector;
  // Why a Permutation endpoint needs no clock source (at most 1024 bytes).
  std::optional<std::string> clock_waiver_reason;
  // Second weight of a paired endpoint; only with a selector.
  std::optional<uint64_t> recv_selector;

  bool has_clock_source() const {
    for (const BusSource& s : sources)
      if (s.kind.is_clock()) return true;
    return false;
  }

  friend bool operator==(const PermutationCheckSpec&, const PermutationCheckSpec&) = default;
};

// One endpoint of one table; equal bus_id bytes join endpoints into one bus.
struct PermutationCheck {
  std::string bus_id;
  PermutationCheckSpec spec;

  friend bool operator==(const PermutationCheck&, const PermutationCheck&) = default;
};

}  // namespace morvat
