/*
 * Feeds random proof parts to assemble_proof and checks where each one ends up: the last table
 * supplies the main proof and the tables before it become the chiplets, in order. The second test
 * carries the assembled proof on through the wire encoder and reads the bytes back. Both tests
 * draw from one generator with a fixed seed, so the values a test sees depend on what was drawn
 * before it.
 */
#include "prover/proof_assembly.h"

#include <gtest/gtest.h>

#include <random>

#include "field/tower_basis.h"
#include "wire/proof_encoder.h"

namespace morvat {
namespace {

std::mt19937_64 rng(5);

// Braced initialisers are evaluated left to right, so the four draws land in the same words on
// every run.
B256 random_element() { return {{rng(), rng()}, {rng(), rng()}}; }
std::vector<B256> random_list(size_t n) {
  std::vector<B256> v(n);
  for (B256& x : v) x = random_element();
  return v;
}

TableProofPart random_part(size_t rounds) {
  TableProofPart p;
  p.round_proof.final_val = random_element();
  // Odd round counts get a skip polynomial of one element and even counts an empty one, so tables
  // of 4, 5 and 6 rounds cover both.
  p.round_proof.skip_poly = random_list(rounds % 2);
  for (size_t r = 0; r < rounds; ++r) p.round_proof.round_polys.push_back(random_list(3));
  p.logup_values = {random_list(2), random_list(1)};
  p.point = random_list(rounds);
  // Two longer than the point, so that exchanging the two lists shows as a length mismatch.
  p.claimed_values = random_list(rounds + 2);
  return p;
}

// The main claims are expected in the tower basis, while the parts carry polynomial-basis
// elements; order is kept.
std::vector<B256> towers(const std::vector<B256>& v) {
  std::vector<B256> out;
  for (const B256& x : v) out.push_back(poly_to_tower(x));
  return out;
}

TEST(ProofAssembly, MainFromTheLastTableChipletsInOrder) {
  ProofParts parts;
  for (size_t t = 0; t < 3; ++t) parts.tables.push_back(random_part(4 + t));
  // Copied before assembly, so the table expectations do not depend on what assemble_proof leaves
  // in parts.
  const std::vector<TableProofPart> copy = parts.tables;
  parts.trace_root[0] = 7;
  parts.chiplet_row_counts = {1024, 16384};
  parts.fold.round_values = random_list(4);
  parts.fold.layer_roots = {1, 2, 3};
  parts.fold.final_layer = random_list(2);
  parts.eval_masters = random_list(5);
  const Proof p = assemble_proof(parts);
  EXPECT_EQ(p.main_round_proof, copy[2].round_proof);
  EXPECT_EQ(p.main_logup_values, copy[2].logup_values);
  EXPECT_EQ(p.main_claims.first, towers(copy[2].point));
  EXPECT_EQ(p.main_claims.second, towers(copy[2].claimed_values));
  ASSERT_EQ(p.chiplet_claims.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(p.chiplet_round_proofs[i], copy[i].round_proof);
    EXPECT_EQ(p.chiplet_logup_values[i], copy[i].logup_values);
    EXPECT_EQ(p.chiplet_claims[i], table_proof_lists(copy[i].point, copy[i].claimed_values));
  }
  EXPECT_EQ(p.chiplet_row_counts, (std::vector<uint64_t>{1024, 16384}));
  EXPECT_EQ(p.eval_fold.fold_elements_a, parts.fold.round_values);
  EXPECT_EQ(p.eval_fold.fold_bytes, parts.fold.layer_roots);
  EXPECT_EQ(p.eval_fold.fold_elements_b, parts.fold.final_layer);
  EXPECT_EQ(p.eval_fold.eval_masters, parts.eval_masters);
  EXPECT_EQ(p.trace_root, parts.trace_root);
}

// Without chiplets, zero knowledge or a helper tree: empty lists and absent
// optional fields, in the encoded proof too.
TEST(ProofAssembly, AbsentAndEmptyFields) {
  ProofParts parts;
  parts.tables.push_back(random_part(3));
  const Proof p = assemble_proof(parts);
  EXPECT_TRUE(p.chiplet_round_proofs.empty());
  EXPECT_TRUE(p.chiplet_claims.empty());
  EXPECT_FALSE(p.logup_h_root.has_value());
  EXPECT_FALSE(p.outer_rows_root.has_value());
  EXPECT_FALSE(p.outer_proof.has_value());
  const wire::ProofBuffer buffer = wire::encode_proof_buffer(p);
  const auto* root = flatbuffers::GetRoot<wire::fb::WireProof>(buffer.bytes().data());
  EXPECT_EQ(root->version(), 9u);
  EXPECT_EQ(root->logup_h_root(), nullptr);
  EXPECT_EQ(root->pad_root(), nullptr);
  EXPECT_EQ(root->outer(), nullptr);
  // An empty vector is still written and reads as non-null with size 0, unlike the absent fields
  // above.
  ASSERT_NE(root->chiplet_num_rows(), nullptr);
  EXPECT_EQ(root->chiplet_num_rows()->size(), 0u);
}

}  // namespace
}  // namespace morvat
