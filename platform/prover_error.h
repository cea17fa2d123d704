/*
 * Defines the error values that internal code returns: five specialised families and an outer
 * type, ProverError, that holds one of them or a failure of its own. Each family pairs a Cases
 * struct, with the payload types and their Kind numbers, with a class that derives from it and
 * from ErrorFamily over the same payloads. An error is built by a static factory, converts
 * implicitly to ProverError where a function returns one, and is rendered by message() through the
 * family's fmt. Texts are held as bare pointers without ownership, so they must stay valid as long
 * as any copy of the error.
 */
#pragma once

// The one error value of the library's internals. Every payload text is a
// static string, so constructing, copying or moving an error never allocates;
// only rendering the display text does. The display texts reach the caller
// through the C interface and are fixed byte for byte.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/tagged_variant.h"

namespace morvat {

namespace detail {
// Null and empty text compare equal. Payloads holding a const char* call this in their operator==,
// since a defaulted one would compare addresses.
bool static_text_equal(const char* a, const char* b);
}  // namespace detail

// The shape every family shares: the alternatives of a TaggedVariant, and the
// display text that the family's fmt appends.
template <class Self, class Kind, class... Alternatives>
class ErrorFamily : public TaggedVariant<Kind, Alternatives...> {
 public:
  using TaggedVariant<Kind, Alternatives...>::TaggedVariant;

  // Reaches the derived fmt by a static cast, with no virtual call, so Self must be the class that
  // really derives from this base and must offer an accessible const fmt. The body is instantiated
  // only on use, when Self is already complete. Each call renders afresh.
  std::string message() const {
    std::string s;
    static_cast<const Self&>(*this).fmt(s);
    return s;
  }
};

// Commitment and soundness parameter failures.
struct ParamErrorCases {
  struct SecurityTooLow {
    const char* label;
    // Both figures are in bits: 90 and 100 render as "estimated 90 bits, but 100 required".
    uint64_t estimated;
    uint64_t required;
    friend bool operator==(const SecurityTooLow& a, const SecurityTooLow& b) {
      return detail::static_text_equal(a.label, b.label) && a.estimated == b.estimated && a.required == b.required;
    }
  };
  // Carries no data, so any two values are equal.
  struct NoMaskScalars {
    friend bool operator==(const NoMaskScalars&, const NoMaskScalars&) = default;
  };
  struct ZeroOuterQueries {
    friend bool operator==(const ZeroOuterQueries&, const ZeroOuterQueries&) = default;
  };
  struct OuterDomain {
    uint64_t length;
    // An exponent of two, unlike length: 24 stands for 2^24 = 16777216.
    uint32_t cap;
    friend bool operator==(const OuterDomain&, const OuterDomain&) = default;
  };
  struct CodeRate {
    // Log of the inverse rate: 1 means 1/2, 2 means 1/4, and 3 is shown as 1/2^3.
    uint32_t log_inv_rate;
    friend bool operator==(const CodeRate&, const CodeRate&) = default;
  };
  struct FoldArity {
    uint64_t value;
    friend bool operator==(const FoldArity&, const FoldArity&) = default;
  };
  struct EarlyStop {
    uint64_t early_stop_vars;
    uint64_t fold_arity_log;
    friend bool operator==(const EarlyStop&, const EarlyStop&) = default;
  };
  struct TooFewVariables {
    uint64_t vars;
    uint64_t fold_arity_log;
    friend bool operator==(const TooFewVariables&, const TooFewVariables&) = default;
  };
  struct CodewordIndex {
    uint64_t vars;
    uint64_t log_inv_rate;
    friend bool operator==(const CodewordIndex&, const CodewordIndex&) = default;
  };
  struct NoiseCells {
    uint64_t polynomial;
    // Exponent of the block's row count, so 5 prints as blocks of 2^5 rows, which is 32; cells is
    // a plain count.
    uint64_t log_block;
    uint64_t cells;
    friend bool operator==(const NoiseCells&, const NoiseCells&) = default;
  };

  // Declaration order; the numbers are part of the model.
  enum class Kind : uint8_t {
    // Listed in the same order as the payloads passed to ErrorFamily below: OuterDomain comes at
    // position 3 in both. A new case goes into both lists at the same place, and anywhere but at
    // the end it renumbers the cases after it.
    SecurityTooLow = 0,
    NoMaskScalars,
    ZeroOuterQueries,
    OuterDomain,
    CodeRate,
    FoldArity,
    EarlyStop,
    TooFewVariables,
    CodewordIndex,
    NoiseCells,
  };

  // Fixed numbers that the texts print.
  static constexpr uint64_t kMaxFoldArityLog = 4;
  // Only printed here, not compared with anything: 62 variables and a rate log of 3 read "62
  // variables at rate 2^-3, past the 64-bit codeword index".
  static constexpr uint64_t kCodewordIndexBits = 64;
  // Default exponent for outer_domain. It is copied into the payload, so it also takes part in
  // equality.
  static constexpr uint32_t kOuterDomainCapLog = 24;
};

// The payloads live in a base struct because the base clause names them as template arguments, and
// a class's own nested types cannot be named before its body. Deriving from that struct also
// brings the names into scope, so ParamError::CodeRate works for callers.
class ParamError
    : public ParamErrorCases,
      public ErrorFamily<ParamError, ParamErrorCases::Kind, ParamErrorCases::SecurityTooLow,
                         ParamErrorCases::NoMaskScalars, ParamErrorCases::ZeroOuterQueries,
                         ParamErrorCases::OuterDomain, ParamErrorCases::CodeRate, ParamErrorCases::FoldArity,
                         ParamErrorCases::EarlyStop, ParamErrorCases::TooFewVariables, ParamErrorCases::CodewordIndex,
                         ParamErrorCases::NoiseCells> {
 public:
  using ErrorFamily::ErrorFamily;

  // Stores the pointer and not a copy, so the label must be a literal or other static text. The
  // payload becomes a ParamError through the inherited constructors. The two figures share a type,
  // so swapped arguments compile and give a misleading text.
  static ParamError security_too_low(const char* label, uint64_t estimated, uint64_t required) {
    return SecurityTooLow{label, estimated, required};
  }
  static ParamError no_mask_scalars() { return NoMaskScalars{}; }
  static ParamError zero_outer_queries() { return ZeroOuterQueries{}; }
  // A caller that enforces another limit must pass its exponent, or the text will name 2^24.
  static ParamError outer_domain(uint64_t length, uint32_t cap = kOuterDomainCapLog) {
    return OuterDomain{length, cap};
  }
  // Records the rejected rate and tests nothing. It builds an error even for 1 or 2, so the check
  // belongs to the caller.
  static ParamError code_rate(uint32_t log_inv_rate) { return CodeRate{log_inv_rate}; }
  static ParamError fold_arity(uint64_t value) { return FoldArity{value}; }
  // Takes fold_arity_log itself, not the bound derived from it; fmt adds the "- 1".
  static ParamError early_stop(uint64_t early_stop_vars, uint64_t fold_arity_log) {
    return EarlyStop{early_stop_vars, fold_arity_log};
  }
  static ParamError too_few_variables(uint64_t vars, uint64_t fold_arity_log) {
    return TooFewVariables{vars, fold_arity_log};
  }
  static ParamError codeword_index(uint64_t vars, uint64_t log_inv_rate) { return CodewordIndex{vars, log_inv_rate}; }
  static ParamError noise_cells(uint64_t polynomial, uint64_t log_block, uint64_t cells) {
    return NoiseCells{polynomial, log_block, cells};
  }

  // Appends and keeps what the sink already holds, which lets ProverError::fmt pass its own string
  // along. It must stay public because both ErrorFamily and ProverError call it.
  void fmt(std::string& sink) const;
};

// Trace shape failures.
struct TraceErrorCases {
  struct InvalidParameters {
    // The whole variable part of the text; with null only the prefix "Trace invalid parameters: "
    // is shown.
    const char* what;
    friend bool operator==(const InvalidParameters& a, const InvalidParameters& b) {
      return detail::static_text_equal(a.what, b.what);
    }
  };
  struct ColumnLengthMismatch {
    uint64_t expected;
    uint64_t got;
    friend bool operator==(const ColumnLengthMismatch&, const ColumnLengthMismatch&) = default;
  };
  struct ColumnIndexOutOfBounds {
    uint64_t col_idx;
    uint64_t num_cols;
    friend bool operator==(const ColumnIndexOutOfBounds&, const ColumnIndexOutOfBounds&) = default;
  };
  struct RowIndexOutOfBounds {
    uint64_t row_idx;
    uint64_t num_rows;
    friend bool operator==(const RowIndexOutOfBounds&, const RowIndexOutOfBounds&) = default;
  };
  struct PointDimensionMismatch {
    uint64_t expected;
    uint64_t got;
    friend bool operator==(const PointDimensionMismatch&, const PointDimensionMismatch&) = default;
  };
  struct ColumnTypeMismatch {
    uint64_t col_idx;
    // Type names as static text, not codes, compared by content along with the column.
    const char* expected;
    const char* got;
    friend bool operator==(const ColumnTypeMismatch& a, const ColumnTypeMismatch& b) {
      return a.col_idx == b.col_idx && detail::static_text_equal(a.expected, b.expected) &&
             detail::static_text_equal(a.got, b.got);
    }
  };

  // Numbers start at 0 in each family, so a value means something only together with its family: 1
  // is ColumnLengthMismatch here and NoMaskScalars in ParamErrorCases.
  enum class Kind : uint8_t {
    InvalidParameters = 0,
    ColumnLengthMismatch,
    ColumnIndexOutOfBounds,
    RowIndexOutOfBounds,
    PointDimensionMismatch,
    ColumnTypeMismatch,
  };
};

class TraceError : public TraceErrorCases,
                   public ErrorFamily<TraceError, TraceErrorCases::Kind, TraceErrorCases::InvalidParameters,
                                      TraceErrorCases::ColumnLengthMismatch, TraceErrorCases::ColumnIndexOutOfBounds,
                                      TraceErrorCases::RowIndexOutOfBounds, TraceErrorCases::PointDimensionMismatch,
                                      TraceErrorCases::ColumnTypeMismatch> {
 public:
  using ErrorFamily::ErrorFamily;

  static TraceError invalid_parameters(const char* what) { return InvalidParameters{what}; }
  // Wherever a factory in this header takes both, expected comes before got. Here both are plain
  // integers, so the compiler does not catch a swap.
  static TraceError column_length_mismatch(uint64_t expected, uint64_t got) {
    return ColumnLengthMismatch{expected, got};
  }
  // The offending index comes first, then the count it was measured against.
  static TraceError column_index_out_of_bounds(uint64_t col_idx, uint64_t num_cols) {
    return ColumnIndexOutOfBounds{col_idx, num_cols};
  }
  static TraceError row_index_out_of_bounds(uint64_t row_idx, uint64_t num_rows) {
    return RowIndexOutOfBounds{row_idx, num_rows};
  }
  static TraceError point_dimension_mismatch(uint64_t expected, uint64_t got) {
    return PointDimensionMismatch{expected, got};
  }
  static TraceError column_type_mismatch(uint64_t col_idx, const char* expected, const char* got) {
    return ColumnTypeMismatch{col_idx, expected, got};
  }

  void fmt(std::string& sink) const;
};

// Raised by the Merkle trees of the commitment.
struct MerkleErrorCases {
  struct LeafIndexOutOfBounds {
    uint64_t leaf_index;
    uint64_t num_leaves;
    friend bool operator==(const LeafIndexOutOfBounds&, const LeafIndexOutOfBounds&) = default;
  };
  struct NoLevelBelow {
    // The text for this case also names prove_batch_with as the remedy, so that name is part of
    // the fixed wording.
    uint64_t level;
    friend bool operator==(const NoLevelBelow&, const NoLevelBelow&) = default;
  };
  struct SubtreeRootMismatch {
    // Only the subtree's number is kept, not the two roots that disagree.
    uint64_t subtree;
    friend bool operator==(const SubtreeRootMismatch&, const SubtreeRootMismatch&) = default;
  };
  struct SubtreeTiling {
    // A count of roots, not a hash: 3, 16 and 2 render as "3 Merkle subtree roots do not tile 16
    // leaves at level 2".
    uint64_t roots;
    uint64_t leaves;
    uint64_t level;
    friend bool operator==(const SubtreeTiling&, const SubtreeTiling&) = default;
  };
  struct SubtreeNotPowerOfTwo {
    uint64_t leaves;
    friend bool operator==(const SubtreeNotPowerOfTwo&, const SubtreeNotPowerOfTwo&) = default;
  };

  enum class Kind : uint8_t {
    LeafIndexOutOfBounds = 0,
    NoLevelBelow,
    SubtreeRootMismatch,
    SubtreeTiling,
    SubtreeNotPowerOfTwo,
  };
};

class MerkleError : public MerkleErrorCases,
                    public ErrorFamily<MerkleError, MerkleErrorCases::Kind, MerkleErrorCases::LeafIndexOutOfBounds,
                                       MerkleErrorCases::NoLevelBelow, MerkleErrorCases::SubtreeRootMismatch,
                                       MerkleErrorCases::SubtreeTiling, MerkleErrorCases::SubtreeNotPowerOfTwo> {
 public:
  using ErrorFamily::ErrorFamily;

  static MerkleError leaf_index_out_of_bounds(uint64_t leaf_index, uint64_t num_leaves) {
    return LeafIndexOutOfBounds{leaf_index, num_leaves};
  }
  static MerkleError no_level_below(uint64_t level) { return NoLevelBelow{level}; }
  static MerkleError subtree_root_mismatch(uint64_t subtree) { return SubtreeRootMismatch{subtree}; }
  static MerkleError subtree_tiling(uint64_t roots, uint64_t leaves, uint64_t level) {
    return SubtreeTiling{roots, leaves, level};
  }
  // Meant for counts such as 12, which lies between 8 and 16; the factory does not verify that
  // itself.
  static MerkleError subtree_not_power_of_two(uint64_t leaves) { return SubtreeNotPowerOfTwo{leaves}; }

  void fmt(std::string& sink) const;
};

// Raised by the transcript.
struct TranscriptErrorCases {
  struct EntropyTooSmall {
    uint64_t field_bytes;
    uint64_t max_entropy_bytes;
    friend bool operator==(const EntropyTooSmall&, const EntropyTooSmall&) = default;
  };
  struct EmptyRange {
    friend bool operator==(const EmptyRange&, const EmptyRange&) = default;
  };

  enum class Kind : uint8_t { EntropyTooSmall = 0, EmptyRange };
};

class TranscriptError : public TranscriptErrorCases,
                        public ErrorFamily<TranscriptError, TranscriptErrorCases::Kind,
                                           TranscriptErrorCases::EntropyTooSmall, TranscriptErrorCases::EmptyRange> {
 public:
  using ErrorFamily::ErrorFamily;

  // The name speaks of the entropy and the text of the field: 64 and 32 give "field too large for
  // transcript entropy: field_bytes=64, max_entropy_bytes=32".
  static TranscriptError entropy_too_small(uint64_t field_bytes, uint64_t max_entropy_bytes) {
    return EntropyTooSmall{field_bytes, max_entropy_bytes};
  }
  static TranscriptError empty_range() { return EmptyRange{}; }

  void fmt(std::string& sink) const;
};

// Failures over the domains, points and lazy folding of virtual polynomials.
// PointDimensionMismatch repeats a name from TraceErrorCases, but the nested types are distinct
// and render different texts.
struct VirtualPolyErrorCases {
  struct DomainTooLarge {
    uint64_t num_vars;
    friend bool operator==(const DomainTooLarge&, const DomainTooLarge&) = default;
  };
  struct DomainSizeMismatch {
    uint64_t expected;
    uint64_t got;
    friend bool operator==(const DomainSizeMismatch&, const DomainSizeMismatch&) = default;
  };
  struct PointDimensionMismatch {
    uint64_t expected;
    uint64_t got;
    friend bool operator==(const PointDimensionMismatch&, const PointDimensionMismatch&) = default;
  };
  struct CannotFoldLazily {
    // Static text that ends the message, unrelated to the Kind enum below.
    const char* kind;
    friend bool operator==(const CannotFoldLazily& a, const CannotFoldLazily& b) {
      return detail::static_text_equal(a.kind, b.kind);
    }
  };

  enum class Kind : uint8_t { DomainTooLarge = 0, DomainSizeMismatch, PointDimensionMismatch, CannotFoldLazily };
};

class VirtualPolyError
    : public VirtualPolyErrorCases,
      public ErrorFamily<VirtualPolyError, VirtualPolyErrorCases::Kind, VirtualPolyErrorCases::DomainTooLarge,
                         VirtualPolyErrorCases::DomainSizeMismatch, VirtualPolyErrorCases::PointDimensionMismatch,
                         VirtualPolyErrorCases::CannotFoldLazily> {
 public:
  using ErrorFamily::ErrorFamily;

  static VirtualPolyError domain_too_large(uint64_t num_vars) { return DomainTooLarge{num_vars}; }
  static VirtualPolyError domain_size_mismatch(uint64_t expected, uint64_t got) {
    return DomainSizeMismatch{expected, got};
  }
  static VirtualPolyError point_dimension_mismatch(uint64_t expected, uint64_t got) {
    return PointDimensionMismatch{expected, got};
  }
  static VirtualPolyError cannot_fold_lazily(const char* kind) { return CannotFoldLazily{kind}; }

  void fmt(std::string& sink) const;
};

// Component and message of a cancellation; the C interface recognises a
// cancelled proof by this text.
inline constexpr const char* kCancelMarker = "ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z";

// Every model, input and validation failure, and the families above.
struct ProverErrorCases {
  // An area name and a fixed sentence.
  struct Protocol {
    // Shown in parentheses ahead of the message. A cancellation carries the marker in both fields.
    const char* component;
    const char* message;
    friend bool operator==(const Protocol& a, const Protocol& b) {
      return detail::static_text_equal(a.component, b.component) &&
             detail::static_text_equal(a.message, b.message);
    }
  };
  // For a caller comparing a stored program id with this build's; the library
  // itself never raises it.
  struct ProgramIdMismatch {
    // The id this build computes, as the text says, not the stored one it was compared with. It is
    // held by value, so this payload depends on no outside storage.
    std::array<uint8_t, 32> id;
    friend bool operator==(const ProgramIdMismatch&, const ProgramIdMismatch&) = default;
  };
  // A four-character site tag, or at a few sites a fixed sentence.
  struct Invariant {
    // Compared by content; a null tag equals an empty one and renders as the bare prefix.
    const char* tag;
    friend bool operator==(const Invariant& a, const Invariant& b) { return detail::static_text_equal(a.tag, b.tag); }
  };

  // The first five values only say which family is nested, and that family's own Kind tells the
  // failure. The order matches the alternatives and the constructor indices below: Protocol is 5
  // in all three.
  enum class Kind : uint8_t {
    Params = 0,
    Trace,
    Merkle,
    Transcript,
    VirtualPoly,
    Protocol,
    ProgramIdMismatch,
    Invariant,
  };
};

class ProverError
    : public ProverErrorCases,
      public ErrorFamily<ProverError, ProverErrorCases::Kind, ParamError, TraceError, MerkleError, TranscriptError,
                         VirtualPolyError, ProverErrorCases::Protocol, ProverErrorCases::ProgramIdMismatch,
                         ProverErrorCases::Invariant> {
 public:
  // One constructor per alternative and no converting one: a text must not
  // turn into an error by accident.
  ProverError(ParamError e) : ErrorFamily(std::in_place_index<0>, e) {}
  // The index picks the alternative by position and so has to follow the base's list, where
  // TraceError is second and takes 1. These constructors are deliberately usable as implicit
  // conversions: the factories below and Result's converting constructor depend on a family
  // turning into a ProverError on return.
  ProverError(TraceError e) : ErrorFamily(std::in_place_index<1>, e) {}
  ProverError(MerkleError e) : ErrorFamily(std::in_place_index<2>, e) {}
  ProverError(TranscriptError e) : ErrorFamily(std::in_place_index<3>, e) {}
  ProverError(VirtualPolyError e) : ErrorFamily(std::in_place_index<4>, e) {}
  ProverError(Protocol e) : ErrorFamily(std::in_place_index<5>, e) {}
  ProverError(ProgramIdMismatch e) : ErrorFamily(std::in_place_index<6>, e) {}
  ProverError(Invariant e) : ErrorFamily(std::in_place_index<7>, e) {}

  // Goes through the constructor above, so params(e) and returning e directly give the same value.
  static ProverError params(ParamError e) { return e; }
  static ProverError trace(TraceError e) { return e; }
  static ProverError merkle(MerkleError e) { return e; }
  static ProverError transcript(TranscriptError e) { return e; }
  static ProverError virtual_poly(VirtualPolyError e) { return e; }
  // Area name first, sentence second. Both pointers are kept as they are and need static text.
  static ProverError protocol(const char* component, const char* message) { return Protocol{component, message}; }
  static ProverError program_id_mismatch(const std::array<uint8_t, 32>& id) { return ProgramIdMismatch{id}; }
  static ProverError invariant(const char* tag) { return Invariant{tag}; }
  // Has no Kind of its own: code that switches on Kind sees Protocol and must ask
  // is_cancellation() to tell a cancelled proof from a failed one.
  static ProverError cancelled() { return Protocol{kCancelMarker, kCancelMarker}; }

  // A Protocol error whose component and message both read as the cancel marker.
  bool is_cancellation() const;

  // Appends the display text to the sink.
  void fmt(std::string& sink) const;
};

// <iosfwd> only declares std::ostream, so a source file that streams an error includes <ostream>
// itself.
std::ostream& operator<<(std::ostream& os, const ParamError& e);
std::ostream& operator<<(std::ostream& os, const TraceError& e);
std::ostream& operator<<(std::ostream& os, const MerkleError& e);
std::ostream& operator<<(std::ostream& os, const TranscriptError& e);
std::ostream& operator<<(std::ostream& os, const VirtualPolyError& e);
std::ostream& operator<<(std::ostream& os, const ProverError& e);

}  // namespace morvat
