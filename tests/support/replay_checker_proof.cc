/*
 * Decodes the bytes of a serialized proof into a DecodedProof that the replay phases read.
 * decode_proof copies the input, runs the FlatBuffers verifier over the copy, then walks the root
 * table and hands each part to a small reader that returns false when a required part is absent.
 * The first failure ends the decoding with a message and no proof. Every vector is copied out, so
 * the result does not depend on the input or on the temporary buffer. Only structure is judged
 * here: lengths and counts are compared later, for example by replay_fold and replay_outer.
 */
#include "tests/support/replay_checker_proof.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

#include "wire/proof_generated.h"

namespace morvat::testing {
namespace {

namespace fb = morvat::wire::fb;

using ElementVector = flatbuffers::Vector<const fb::WireProofField*>;

// The verifier checks a vector's length field, not the 8-byte alignment of
// its elements: a changed offset can leave them misaligned, so read bytes.
std::vector<B256> elements(const ElementVector* v) {
  // Element i is the 32 bytes from offset 32 i, so element 2 is bytes 64 to 95. The values stay in
  // the form the proof holds; the replay converts them where it computes.
  std::vector<B256> out;
  if (v == nullptr) return out;
  out.reserve(v->size());
  const uint8_t* at = reinterpret_cast<const uint8_t*>(v->Data());
  for (size_t i = 0; i < v->size(); ++i) out.push_back(*B256::from_bytes({at + 32 * i, 32}));
  return out;
}

// Null and empty both come back empty, so a caller that must tell them apart tests the pointer
// first.
std::vector<uint8_t> bytes(const flatbuffers::Vector<uint8_t>* v) {
  if (v == nullptr) return {};
  return {v->begin(), v->end()};
}

// Reads one table's sumcheck; false when a required part is absent.
bool sumcheck(const fb::WireSumcheckProof* s, ProofSumcheck& out) {
  // The tests run left to right, so s is known to be non-null before its fields are read. An empty
  // list of rounds passes; only its absence fails.
  if (s == nullptr || s->rounds() == nullptr || s->final_value() == nullptr || s->skip_values() == nullptr) return false;
  for (const fb::WireRoundPoly* r : *s->rounds()) {
    if (r == nullptr || r->values() == nullptr) return false;
    out.rounds.push_back(elements(r->values()));
  }
  out.final_value = *B256::from_bytes({s->final_value()->bytes()->data(), 32});
  out.skip_values = elements(s->skip_values());
  return true;
}

// The pair's order is fixed here: helper evaluations first, claim sums second.
bool logup(const fb::WireLogUpValues* v, ProofPair& out) {
  if (v == nullptr || v->h_evals() == nullptr || v->claim_sums() == nullptr) return false;
  out = {elements(v->h_evals()), elements(v->claim_sums())};
  return true;
}

bool claims(const fb::WireEvalClaims* v, ProofPair& out) {
  if (v == nullptr || v->point() == nullptr || v->values() == nullptr) return false;
  out = {elements(v->point()), elements(v->values())};
  return true;
}

bool path(const fb::WireMerklePath* p, std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
  if (p == nullptr || p->path_a() == nullptr || p->path_b() == nullptr) return false;
  a = bytes(p->path_a());
  b = bytes(p->path_b());
  return true;
}

// The values lie flat, one opened column after another: with 3 rows a column, values[7] is row 1
// of the third column, as 7 = 2 * 3 + 1. replay_outer checks the size against the sampled
// positions before it indexes them.
bool row_opening(const fb::WireRowOpening* o, ProofRowOpening& out) {
  if (o == nullptr || o->indices() == nullptr || o->values() == nullptr) return false;
  out.indices.assign(o->indices()->begin(), o->indices()->end());
  out.values = elements(o->values());
  return path(o->path(), out.path_a, out.path_b);
}

}  // namespace

DecodeResult decode_proof(std::span<const uint8_t> in) {
  // The verifier checks alignment against the buffer's start, so read from
  // an 8-byte aligned copy.
  std::vector<uint64_t> aligned((in.size() + 7) / 8);
  // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!in.empty()) std::memcpy(aligned.data(), in.data(), in.size());
  const uint8_t* data = reinterpret_cast<const uint8_t*>(aligned.data());
  // The verifier gets the input's true size, not the rounded one: 13 bytes take two words, and the
  // last 3 bytes are padding outside the proof.
  flatbuffers::Verifier verifier(data, in.size());
  if (!fb::VerifyWireProofBuffer(verifier)) return {std::nullopt, "the proof is not a valid WireProof FlatBuffer"};
  const fb::WireProof* root = fb::GetWireProof(data);

  DecodedProof p;
  p.version = root->version();
  if (root->trace_root() == nullptr) return {std::nullopt, "the proof has no trace root"};
  p.trace_root = bytes(root->trace_root());
  if (root->logup_h_root() != nullptr) p.logup_h_root = bytes(root->logup_h_root());
  if (!sumcheck(root->main_sumcheck(), p.main_sumcheck)) return {std::nullopt, "the main sumcheck is incomplete"};
  if (!logup(root->main_logup(), p.main_logup)) return {std::nullopt, "the main LogUp values are incomplete"};
  if (!claims(root->main_claims(), p.main_claims)) return {std::nullopt, "the main claims are incomplete"};

  const fb::WirePcsProof* pcs = root->pcs();
  if (pcs == nullptr || !sumcheck(pcs->eval_sumcheck(), p.eval_sumcheck) || pcs->eval_masters() == nullptr ||
      pcs->eval_masks() == nullptr || pcs->fold_round_values() == nullptr || pcs->fold_round_roots() == nullptr ||
      pcs->fold_final_layer() == nullptr || pcs->fold_openings() == nullptr)
    return {std::nullopt, "the evaluation and fold proof is incomplete"};
  p.eval_masters = elements(pcs->eval_masters());
  p.eval_masks = elements(pcs->eval_masks());
  p.fold_round_values = elements(pcs->fold_round_values());
  // The layer roots are one run of 32-byte roots: a fold of three rounds has two, 64 bytes in all.
  p.fold_round_roots = bytes(pcs->fold_round_roots());
  p.fold_final_layer = elements(pcs->fold_final_layer());
  // The order is kept, because replay_fold matches opening i to fold group i.
  for (const fb::WireFoldOpening* o : *pcs->fold_openings()) {
    ProofOpening op;
    if (o == nullptr || o->opened() == nullptr || !path(o->path(), op.path_a, op.path_b))
      return {std::nullopt, "a fold opening is incomplete"};
    op.opened = bytes(o->opened());
    p.fold_openings.push_back(std::move(op));
  }

  if (root->chiplet_num_rows() == nullptr || root->chiplet_sumchecks() == nullptr ||
      root->chiplet_logups() == nullptr || root->chiplet_claims() == nullptr)
    return {std::nullopt, "the chiplet lists are absent"};
  // Misaligned as above, so copy bytes.
  const flatbuffers::Vector<uint64_t>* rows = root->chiplet_num_rows();
  p.chiplet_num_rows.resize(rows->size());
  if (rows->size() != 0) std::memcpy(p.chiplet_num_rows.data(), rows->Data(), 8 * rows->size());
  for (const fb::WireSumcheckProof* s : *root->chiplet_sumchecks()) {
    ProofSumcheck one;
    if (!sumcheck(s, one)) return {std::nullopt, "a chiplet sumcheck is incomplete"};
    p.chiplet_sumchecks.push_back(std::move(one));
  }
  for (const fb::WireLogUpValues* v : *root->chiplet_logups()) {
    ProofPair one;
    if (!logup(v, one)) return {std::nullopt, "a chiplet's LogUp values are incomplete"};
    p.chiplet_logups.push_back(std::move(one));
  }
  for (const fb::WireEvalClaims* v : *root->chiplet_claims()) {
    ProofPair one;
    if (!claims(v, one)) return {std::nullopt, "a chiplet's claims are incomplete"};
    p.chiplet_claims.push_back(std::move(one));
  }

  if (root->pad_root() != nullptr) p.pad_root = bytes(root->pad_root());
  // The outer proof is optional: without it p.outer is not assigned and decoding still succeeds,
  // but one that is present must be complete.
  if (const fb::WireOuterProof* o = root->outer()) {
    ProofOuter outer;
    if (o->aux_root() == nullptr || o->outer_w() == nullptr || o->outer_q() == nullptr || o->outer_p0() == nullptr ||
        !row_opening(o->pad_opening(), outer.pad_opening) || !row_opening(o->aux_opening(), outer.aux_opening))
      return {std::nullopt, "the outer proof is incomplete"};
    outer.aux_root = bytes(o->aux_root());
    outer.w = elements(o->outer_w());
    outer.q = elements(o->outer_q());
    outer.p0 = elements(o->outer_p0());
    p.outer = std::move(outer);
  }
  return {std::move(p), {}};
}

}  // namespace morvat::testing
