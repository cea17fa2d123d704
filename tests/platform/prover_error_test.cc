/*
 * Pins the text, kind, equality and memory properties of the prover's error values. A table pairs
 * each sample error with its outer kind and exact message, and one loop checks that message() and
 * stream output agree with it. The remaining tests cover what the table cannot show: appending to
 * an existing string, sub-errors used on their own, numeric kind values, number and hex
 * formatting, and recognising cancellation. Changing any wording in the error type means changing
 * the matching row here.
 */
#include "platform/prover_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace morvat {
namespace {

// One row of the message table. The kind is that of the outer ProverError, so a sub-error's row
// checks both where it is wrapped and what it prints.
struct DisplayCase {
  ProverError error;
  ProverError::Kind kind;
  const char* expected;
};

// Sub-errors convert implicitly to ProverError as they initialise the first field, so building the
// table exercises those conversions too. Many rows use two different numbers to expose swapped
// arguments: security_too_low with 41 and 100 must print 41 as the estimate and 100 as the
// requirement. Derived bounds are printed unevaluated, as in early_stop(2, 4), which shows "4 - 1"
// and not 3.
std::vector<DisplayCase> display_cases() {
  using K = ProverError::Kind;
  return {
      {ParamError::security_too_low("fold queries", 41, 100), K::Params,
       "Security too low (fold queries): estimated 41 bits, but 100 required"},
      {ParamError::no_mask_scalars(), K::Params, "outer statement masks no scalars"},
      {ParamError::zero_outer_queries(), K::Params, "outer_queries cannot be zero"},
      {ParamError::outer_domain(1048577, 24), K::Params, "outer code length 1048577 needs a domain above the 2^24 cap"},
      {ParamError::code_rate(3), K::Params, "code rate 1/2^3 is not one of 1/2, 1/4"},
      {ParamError::fold_arity(7), K::Params, "fold_arity_log (7) must lie in 1..=4"},
      {ParamError::early_stop(2, 4), K::Params, "early_stop_vars (2) must be at least fold_arity_log - 1 (4 - 1)"},
      {ParamError::too_few_variables(0, 2), K::Params, "largest polynomial has 0 variables, below one fold round of 2"},
      {ParamError::codeword_index(60, 5), K::Params,
       "largest polynomial has 60 variables at rate 2^-5, past the 64-bit codeword index"},
      {ParamError::noise_cells(3, 2, 405), K::Params,
       "polynomial 3: uniform blocks of 2^2 rows cannot hold its 405 noise cells"},
      {TraceError::invalid_parameters("num_vars above 32"), K::Trace, "Trace invalid parameters: num_vars above 32"},
      {TraceError::column_length_mismatch(8, 7), K::Trace, "Trace column length mismatch: expected 8, got 7"},
      {TraceError::column_index_out_of_bounds(5, 5), K::Trace,
       "Trace column index out of bounds: col_idx=5, num_cols=5"},
      {TraceError::row_index_out_of_bounds(16, 16), K::Trace,
       "Trace row index out of bounds: row_idx=16, num_rows=16"},
      {TraceError::point_dimension_mismatch(4, 3), K::Trace,
       "Trace evaluation point dimension mismatch: expected 4, got 3"},
      {TraceError::column_type_mismatch(2, "B32", "B8"), K::Trace,
       "Trace column type mismatch at col_idx=2: expected B32, got B8"},
      {MerkleError::leaf_index_out_of_bounds(9, 8), K::Merkle,
       "Merkle leaf index out of bounds: leaf_index=9, num_leaves=8"},
      {MerkleError::no_level_below(3), K::Merkle,
       "Merkle tree stores no level below 3: open it with prove_batch_with"},
      {MerkleError::subtree_root_mismatch(1), K::Merkle, "Merkle subtree 1 rebuilt to a root the tree does not hold"},
      {MerkleError::subtree_tiling(3, 16, 2), K::Merkle, "3 Merkle subtree roots do not tile 16 leaves at level 2"},
      {MerkleError::subtree_not_power_of_two(6), K::Merkle, "Merkle subtree over 6 leaves, not a power of two"},
      {TranscriptError::entropy_too_small(64, 32), K::Transcript,
       "field too large for transcript entropy: field_bytes=64, max_entropy_bytes=32"},
      {TranscriptError::empty_range(), K::Transcript, "index challenge over an empty range"},
      {VirtualPolyError::domain_too_large(65), K::VirtualPoly, "Virtual polynomial domain too large: num_vars=65"},
      {VirtualPolyError::domain_size_mismatch(16, 8), K::VirtualPoly,
       "Virtual polynomial domain size mismatch: expected 16, got 8"},
      {VirtualPolyError::point_dimension_mismatch(4, 5), K::VirtualPoly,
       "Virtual polynomial point dimension mismatch: expected 4, got 5"},
      {VirtualPolyError::cannot_fold_lazily("Eq"), K::VirtualPoly,
       "Virtual polynomial cannot be folded lazily for kind: Eq"},
      {ProverError::protocol("air", "AST cell outside the virtual columns"), K::Protocol,
       "Protocol error (air): AST cell outside the virtual columns"},
      {ProverError::program_id_mismatch({}), K::ProgramIdMismatch,
       "program_id mismatch: this build computes 0000000000000000000000000000000000000000000000000000000000000000"},
      {ProverError::invariant("sc01"), K::Invariant, "Invariant violation: sc01"},
      {ProverError::invariant("dual basis element does not deserialize"), K::Invariant,
       "Invariant violation: dual basis element does not deserialize"},
  };
}

TEST(ProverError, EveryVariantDisplaysItsText) {
  for (const DisplayCase& c : display_cases()) {
    // Every row runs through the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.expected);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.expected);
  }
}

TEST(ProverError, FmtAppendsToTheSink) {
  // The sink starts non-empty, so a fmt that assigned instead of appending would lose the "status
  // 9: " in front.
  std::string sink = "status 9: ";
  ProverError::invariant("fo01").fmt(sink);
  EXPECT_EQ(sink, "status 9: Invariant violation: fo01");
}

TEST(ProverError, SubErrorsDisplayWithoutPrefix) {
  ParamError p = ParamError::fold_arity(0);
  EXPECT_EQ(p.message(), "fold_arity_log (0) must lie in 1..=4");
  // Wrapping must add no text of its own. Only the first sub-error is compared with a literal
  // here; the others are compared with their wrapped form, and the table holds their wording.
  EXPECT_EQ(ProverError(p).message(), p.message());
  TraceError t = TraceError::column_length_mismatch(1, 2);
  EXPECT_EQ(ProverError(t).message(), t.message());
  MerkleError m = MerkleError::no_level_below(0);
  EXPECT_EQ(ProverError(m).message(), m.message());
  TranscriptError x = TranscriptError::empty_range();
  EXPECT_EQ(ProverError(x).message(), x.message());
  VirtualPolyError v = VirtualPolyError::domain_too_large(1);
  EXPECT_EQ(ProverError(v).message(), v.message());
}

// Fixes the numeric value of selected kinds, counted from 0. The table above lists its rows in the
// same order: noise_cells is the tenth parameter error and so has value 9. Inserting or reordering
// a kind ahead of one of these shifts its number and fails here.
TEST(ProverError, SubErrorKindsFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(ParamError::noise_cells(0, 0, 0).kind()), 9);
  EXPECT_EQ(static_cast<int>(ParamError::security_too_low("outer", 0, 1).kind()), 0);
  EXPECT_EQ(static_cast<int>(TraceError::column_type_mismatch(0, "", "").kind()), 5);
  EXPECT_EQ(static_cast<int>(MerkleError::subtree_not_power_of_two(3).kind()), 4);
  EXPECT_EQ(static_cast<int>(VirtualPolyError::cannot_fold_lazily("x").kind()), 3);
  EXPECT_EQ(static_cast<int>(ProverError::invariant("x").kind()), 7);
}

TEST(ProverError, ProgramIdIsLowerCaseHexByteZeroFirst) {
  std::array<uint8_t, 32> id{};
  // Every byte differs, so a reversed or shuffled order shows, and the values below 16 need their
  // leading zero: byte 10 prints as "0a", not "a".
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(ProverError::program_id_mismatch(id).message(),
            "program_id mismatch: this build computes "
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Bytes above 0x7f would print wrongly if they were sign-extended. The different last byte marks
  // the end of the id: 31 times "ab" and then "f0" make 64 digits.
  id.fill(0xab);
  id[31] = 0xf0;
  std::string want = "program_id mismatch: this build computes ";
  for (int i = 0; i < 31; ++i) want += "ab";
  want += "f0";
  EXPECT_EQ(ProverError::program_id_mismatch(id).message(), want);
}

TEST(ProverError, LargeNumbersDisplayInDecimal) {
  // The largest 64-bit value has to print as unsigned; read as signed it would come out as -1.
  EXPECT_EQ(ParamError::noise_cells(UINT64_MAX, 63, UINT64_MAX).message(),
            "polynomial 18446744073709551615: uniform blocks of 2^63 rows cannot hold its 18446744073709551615 noise "
            "cells");
}

TEST(ProverError, CancellationComparesTextsByContent) {
  EXPECT_TRUE(ProverError::cancelled().is_cancellation());
  // Same content from another buffer still counts: the marker is judged by its text.
  auto copy = std::make_unique<char[]>(std::strlen(kCancelMarker) + 1);
  // The extra byte allocated above holds the terminator that strcpy writes. The copy has the
  // marker's text at a different address, so comparing pointers would not recognise it.
  std::strcpy(copy.get(), kCancelMarker);
  EXPECT_TRUE(ProverError::protocol(copy.get(), copy.get()).is_cancellation());
  // Both the component and the message must equal the marker; either one alone is an ordinary
  // protocol error. An invariant error carrying the marker text does not count either, since the
  // kind matters too.
  EXPECT_FALSE(ProverError::protocol(kCancelMarker, "other").is_cancellation());
  EXPECT_FALSE(ProverError::protocol("prover", kCancelMarker).is_cancellation());
  EXPECT_FALSE(ProverError::invariant(kCancelMarker).is_cancellation());
  EXPECT_EQ(ProverError::cancelled().message(),
            "Protocol error (ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z): ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z");
}

TEST(ProverError, EqualityByContent) {
  // The string's buffer is not the literal's, so the first comparison holds only if texts are
  // compared by content.
  std::string a = "air";
  EXPECT_EQ(ProverError::protocol(a.c_str(), "m"), ProverError::protocol("air", "m"));
  EXPECT_NE(ProverError::protocol("air", "m"), ProverError::protocol("air", "n"));
  EXPECT_NE(ProverError(ParamError::fold_arity(1)), ProverError(ParamError::fold_arity(2)));
  EXPECT_EQ(ProverError(ParamError::fold_arity(1)), ProverError(ParamError::fold_arity(1)));
  // The same text under a different kind is a different error.
  EXPECT_NE(ProverError::invariant("sc01"), ProverError::protocol("sc01", "sc01"));
}

TEST(ProverError, CarriesNoOwnedMemory) {
  // Trivial copying and destruction mean that an error has nothing to free and a copy is just its
  // bytes. Adding a std::string member to an error would break these assertions at compile time.
  static_assert(std::is_trivially_copyable_v<ParamError>);
  static_assert(std::is_trivially_copyable_v<ProverError>);
  static_assert(std::is_trivially_destructible_v<ProverError>);
  static_assert(std::is_nothrow_move_constructible_v<ProverError>);
  const ProverError* p = nullptr;
  ProverError e = ProverError::protocol("wire", "x");
  p = &e;
  // The string_view on one side makes this a comparison of characters, not of addresses.
  EXPECT_EQ(p->get_if<ProverError::Protocol>()->component, std::string_view("wire"));
}

}  // namespace
}  // namespace morvat
