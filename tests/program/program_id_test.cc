/*
 * Pins down the byte encoding behind a program's id and the hashing of it. The encoding tests
 * build a Program, spell out the expected bytes by hand in LeBytes and compare them with
 * encode_program; the id must then equal the BLAKE3 hash of those bytes. Further tests change
 * parts of a program to see whether the id moves, and feed ProgramIdHasher in uneven pieces, whose
 * result must not depend on the cuts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "program/internal/program_id_encoding.h"
#include "program/program_id.h"
#include "tests/support/b3sum.h"
#include "tests/support/le_bytes.h"

namespace morvat {
namespace {

using program_id_internal::encode_program;
using program_id_internal::ProgramIdHasher;

// The expected bytes, spelled out from the encoding's tables.
using Bytes = test::LeBytes;

// The chiplet lists are separate arguments, so this helper passes the program's own.
Digest id(const Program& p) { return compute_program_id(p, p.chiplet_defs, p.inline_chiplets); }

TEST(ProgramId, MinimalProgramIs117Bytes) {
  Program p;
  p.num_columns = 3;
  p.num_public_inputs = 2;
  const std::vector<uint8_t> got = encode_program(p, p.chiplet_defs, p.inline_chiplets);
  Bytes want;
  // A 20-byte prefix, twelve u64 and one u8 make 20 + 96 + 1 = 117. Empty lists still write a zero
  // count, the single u8 marks the absent expander, and 3 and 2 are the column and public input
  // counts.
  want.raw("morvat-program-id-v2").u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u8(0).u64(0).u64(3).u64(2).u64(0).u64(0);
  EXPECT_EQ(got.size(), 117u);
  EXPECT_EQ(got, want.v);
  EXPECT_EQ(id(p), Blake3Hasher::hash(got));
  // An independent check of the hash that runs only where b3sum is available.
  if (test::have_b3sum()) {
    EXPECT_EQ(test::hex(id(p)), test::b3sum_hex(got));
  }
}

// The fixed 1 beside lo helps expose a wrong word order: el(5) holds 5, 1, 0, 0, so swapping the
// first two words would change the bytes.
B256 el(uint64_t lo, uint64_t hi = 0) { return B256{{lo, 1}, {hi, 0}}; }

// num_columns and the root label have no counterpart in the expected bytes of EveryTagAndPayload,
// so writing either into the encoding would break that test.
ChipletDef chiplet(const std::string& name) {
  ChipletDef d;
  d.name = name;
  d.num_columns = 9;  // not encoded
  d.column_layout = {ColumnType::B16, ColumnType::Bit};
  const uint32_t c = d.constraint_ast.intern_cell(1, false);
  d.constraint_ast.add_root(c, "ignored");
  d.boundary_constraints.push_back({{BoundaryTarget::Constant{el(5)}}, 1, 2});
  d.fixed_columns.push_back({{FixedShapeKind::FirstRow{}}, 0});
  d.virtual_expander = *VirtualExpander{}.pass_through(1, ColumnType::B16).control_bits(1).finish();
  return d;
}

TEST(ProgramId, EveryTagAndPayload) {
  Program p;
  p.name = "main";
  p.column_layout = {ColumnType::B32, ColumnType::B128};
  ConstraintAst& a = p.constraint_ast;
  // The nodes get indices 0 to 5 in the order they are added, and the expected operands below use
  // them: scale is node 4 over node 3, and the roots are 5 and 3.
  const uint32_t c0 = a.intern_cell((uint64_t{1} << 32) + 5, true);  // encodes column 5
  const uint32_t k = a.push(AstNode::constant(el(7)));
  const uint32_t add = a.push(AstNode::add(c0, k));
  const uint32_t mul = a.push(AstNode::mul(add, c0));
  const uint32_t sc = a.push(AstNode::scale(mul, el(9, 3)));
  const uint32_t sum = a.push(AstNode::sum({sc, k, c0}));
  a.add_root(sum);
  a.add_root(mul);
  p.boundary_constraints = {{{BoundaryTarget::PublicInput{4}}, 1, 6}, {{BoundaryTarget::Constant{el(8)}}, 0, 0}};
  PermutationCheck e{"bus", {}};
  e.spec.kind = BusKind::Lookup;
  e.spec.sources = {{{SourceKind::Column{3}}, "a"},
                    {{SourceKind::Columns{{1, 2}}}, ""},
                    {{SourceKind::RowIndexLeBytes{4}}, "b"},
                    {{SourceKind::Constant{(u128{0x1122} << 64) | 0x3344}}, ""},
                    {{SourceKind::RowIndexByte{2}}, ""},
                    {{SourceKind::PhaseColumn{6}}, ""},
                    {{SourceKind::EmitRank{EmitSide::Service}}, "r"}};
  e.spec.selector = 7;
  e.spec.clock_waiver_reason = "why";
  PermutationCheck plain{"p", {}};
  plain.spec.recv_selector = 2;
  p.permutation_checks = {e, plain};
  p.chiplet_defs = {chiplet("one")};
  p.virtual_expander = *VirtualExpander{}
                            .expand_bits(1, ColumnType::B32)
                            .pass_through(1, ColumnType::B128)
                            .control_bits(2)
                            .reuse_pass_through(0, 1)
                            .reuse_expand_bits(0, 1)
                            .finish();
  p.fixed_columns = {
      {{FixedShapeKind::LastRow{}}, 1},
      {{FixedShapeKind::Custom{{1, 0}}}, 2},
      {{FixedShapeKind::Periodic{{el(1), el(2)}, 2}}, 3},
      {{FixedShapeKind::Sparse{{{4, el(3)}}}}, 4},
      {{FixedShapeKind::Dense{{el(5)}}}, 5},
      {{FixedShapeKind::Cadence{{el(6)}, 1, 2, 3}}, 6},
      {{FixedShapeKind::Segments{{{{el(7)}, 1, 4, 5}, {{}, 0, 6, 7}}}}, 7},
  };
  // The encoder writes these counts as they are; 40 does not match the two-column layout and is
  // still encoded.
  p.num_columns = 40;
  p.num_public_inputs = 5;
  p.inline_chiplets = {chiplet("two")};
  p.inline_chiplet_kernels = {{0, 1, 2}};

  Bytes chip;
  // Appends to the shared chip buffer, not to w, so that a chiplet's bytes can be spliced in after
  // the list count. The buffer has to be cleared before the next chiplet.
  auto chiplet_bytes = [&](const std::string& name) {
    chip.text(name).u64(2).u8(2).u8(0);                              // name, physical layout
    chip.u64(1).u8(0x00).u32(1).u8(0).u64(1).u32(0);                 // AST: one cell, one root
    chip.u64(1).u64(1).u64(2).u8(0x01).element(el(5));               // boundary
    chip.u64(0);                                                     // endpoints
    chip.u64(1).u64(0).u8(0x01);                                     // fixed columns
    chip.u8(0x01).u64(2).u8(0x01).u64(1).u8(2).u8(0x02).u64(1);      // expander
  };
  Bytes w;
  w.raw("morvat-program-id-v2").text("main").u64(2).u8(3).u8(5);
  w.u64(6);
  w.u8(0x00).u32(5).u8(1);
  w.u8(0x01).element(el(7));
  w.u8(0x02).u32(0).u32(1);
  w.u8(0x03).u32(2).u32(0);
  w.u8(0x04).element(el(9, 3)).u32(3);
  w.u8(0x05).u64(3).u32(4).u32(1).u32(0);
  w.u64(2).u32(5).u32(3);
  // The target comes first in the struct but last in the bytes: two numbers, then tag and payload.
  // The constraint with public input 4 becomes 1, 6, tag 0, 4.
  w.u64(2).u64(1).u64(6).u8(0x00).u64(4).u64(0).u64(0).u8(0x01).element(el(8));
  w.u64(2).text("bus").u8(1).u64(7);
  w.u8(0x00).u64(3).text("a");
  w.u8(0x01).u64(2).u64(1).u64(2).text("");
  w.u8(0x02).u64(4).text("b");
  // The 128-bit constant is written low half first.
  w.u8(0x03).u64(0x3344).u64(0x1122).text("");
  w.u8(0x04).u64(2).text("");
  w.u8(0x05).u64(6).text("");
  w.u8(0x06).u8(1).text("r");
  // Optional fields take a presence byte, followed by the value only when that byte is 1: selector
  // 7 is there, recv_selector is not, the waiver reason is. The plain endpoint on the next line
  // has the opposite pattern.
  w.u8(0x01).u64(7).u8(0x00).u8(0x01).text("why");
  w.text("p").u8(0).u64(0).u8(0x00).u8(0x01).u64(2).u8(0x00);
  chiplet_bytes("one");
  w.u64(1);
  w.v.insert(w.v.end(), chip.v.begin(), chip.v.end());
  w.u8(0x01).u64(5);
  w.u8(0x00).u64(1).u8(3);
  w.u8(0x01).u64(1).u8(5);
  w.u8(0x02).u64(2);
  // Both reuse entries carry type 3, the B32 storage of column 0, though the builder calls passed
  // only a start and a count.
  w.u8(0x03).u64(0).u64(1).u8(3);
  w.u8(0x04).u64(0).u64(1).u8(3);
  w.u64(7);
  w.u64(1).u8(0x00);
  w.u64(2).u8(0x02).u64(2).u8(1).u8(0);
  w.u64(3).u8(0x03).u64(2).u64(2).element(el(1)).element(el(2));
  w.u64(4).u8(0x04).u64(1).u64(4).element(el(3));
  w.u64(5).u8(0x05).u64(1).element(el(5));
  // The scalars come ahead of the value list: Cadence gives 1, 2, 3, then the length 1, then the
  // element. Segments repeats this for each segment, and an empty value list is just a zero
  // length.
  w.u64(6).u8(0x06).u64(1).u64(2).u64(3).u64(1).element(el(6));
  w.u64(7).u8(0x07).u64(2).u64(1).u64(4).u64(5).u64(1).element(el(7)).u64(0).u64(6).u64(7).u64(0);
  w.u64(40).u64(5);
  chip.v.clear();
  chiplet_bytes("two");
  w.u64(1);
  w.v.insert(w.v.end(), chip.v.begin(), chip.v.end());
  w.u64(1).u64(0).u64(1).u64(2);

  const std::vector<uint8_t> got = encode_program(p, p.chiplet_defs, p.inline_chiplets);
  // The sizes are asserted first, so the loop cannot index past w. It stops at the first
  // difference and reports the offset, which helps to find the wrong field.
  ASSERT_EQ(got.size(), w.v.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], w.v[i]) << "byte " << i;
  EXPECT_EQ(id(p), Blake3Hasher::hash(got));
}

TEST(ProgramId, WhatChangesTheIdAndWhatDoesNot) {
  Program p;
  p.chiplet_defs = {chiplet("one"), chiplet("two")};
  p.constraint_ast.add_root(p.constraint_ast.intern_cell(5, false), "x");
  p.virtual_column_layout = {ColumnType::Bit};
  const Digest base = id(p);

  // Only the low 32 bits of a cell's column are encoded, so column 2^32 + 5 gives the same id as
  // column 5.
  Program wide = p;
  wide.constraint_ast.nodes[0] = AstNode::cell((uint64_t{1} << 32) + 5, false);
  EXPECT_EQ(id(wide), base);
  Program relabelled = p;
  relabelled.constraint_ast.labels[0] = "y";
  relabelled.virtual_column_layout = {ColumnType::B64};
  relabelled.chiplet_defs[0].num_columns = 1;
  relabelled.chiplet_defs[0].virtual_column_layout = {ColumnType::B8};
  EXPECT_EQ(id(relabelled), base);

  // The two chiplets differ only in name, so the swap shows that list order is part of the id.
  Program swapped = p;
  std::swap(swapped.chiplet_defs[0], swapped.chiplet_defs[1]);
  EXPECT_NE(id(swapped), base);
  Program renamed = p;
  renamed.chiplet_defs[1].name = "three";
  EXPECT_NE(id(renamed), base);
  // A kernel entry made of zeros still raises the list count from 0 to 1.
  Program hinted = p;
  hinted.inline_chiplet_kernels.push_back({0, 0, 0});
  EXPECT_NE(id(hinted), base);
  // The chiplet lists come from the caller.
  EXPECT_NE(compute_program_id(p, {}, p.inline_chiplets), base);
}

TEST(ProgramIdHasher, AnyCutHashesLikeOneShot) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(300000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Small writes up to just short of the flush point, then writes that
  // straddle it, writes as large as the buffer and larger, and a tail.
  const std::vector<std::vector<size_t>> cuts = {
      {8, 65520, 100, 3, 65536, 1, 70000, 65599, 65600, 64, 8},
      {65535, 2, 65534, 64, 65, 1000, 65536},
      {1, 1, 1, 200000},
  };
  for (const auto& plan : cuts) {
    ProgramIdHasher h;
    size_t off = 0;
    for (size_t n : plan) {
      // Sizes are clipped to the data left. In the first plan 266767 bytes are already written
      // when the 65600 step comes, so it shrinks to 33233 and the last two writes are empty.
      n = std::min(n, data.size() - off);
      h.write(data.data() + off, n);
      off += n;
      // The difference is what the hasher still holds in its buffer.
      EXPECT_LE(off - h.fed(), ProgramIdHasher::kFlushAt) << "a full buffer is fed";
    }
    EXPECT_EQ(h.finish(), Blake3Hasher::hash(std::span(data).first(off)));
  }
}

TEST(ProgramId, LongEncodingsHashLikeTheirBytes) {
  Program p;
  p.name = std::string(70000, 'n');
  // The sizes add up past three times 65536: 70000 for the name, 5000 cells of 6 bytes with roots
  // of 4, and two endpoints of at least 66600 give over 253000 bytes.
  for (uint32_t i = 0; i < 5000; ++i) p.constraint_ast.add_root(p.constraint_ast.intern_cell(i, i % 2 == 0));
  PermutationCheck e{std::string(65600, 'b'), {}};
  e.spec.clock_waiver_reason = std::string(1000, 'w');
  p.permutation_checks = {e, e};
  const std::vector<uint8_t> bytes = encode_program(p, p.chiplet_defs, p.inline_chiplets);
  EXPECT_GT(bytes.size(), 3 * 65536u);
  EXPECT_EQ(id(p), Blake3Hasher::hash(bytes));
  if (test::have_b3sum()) {
    EXPECT_EQ(test::hex(id(p)), test::b3sum_hex(bytes));
  }
}

}  // namespace
}  // namespace morvat
