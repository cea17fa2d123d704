/*
 * Serialises a Proof from the leaves up: vectors and child tables are finished first and their
 * offsets are then stored in the parent table, because FlatBuffers does not let one object be
 * started inside another that is still open. The main and the chiplet parts go through the same
 * helpers, so their layouts agree. The builder draws its storage from ProofBufferAllocator, which
 * keeps the buffer flush with the end of one block. The order of the write calls decides where
 * objects land, so reordering them changes the output bytes even when the decoded values stay
 * equal.
 */
#include "wire/proof_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/internal_fault.h"

namespace morvat::wire {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;

// The doubling sequence reaches this limit exactly: 524,288 is 2^19, and twelve doublings give
// 2^31.
constexpr size_t kMaxBlockBytes = size_t{1} << 31;
// The format's offsets are signed 32-bit values and the builder refuses a
// buffer of 2^31 - 1 bytes, so the largest buffer it may ask for is one byte
// below that.
constexpr size_t kMaxRequestBytes = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

[[noreturn]] void too_large() { internal_fault("cannot grow buffer beyond 2 gigabytes"); }

// The smallest block of the doubling sequence, and at least `at_least`,
// that holds `size` bytes.
size_t block_for(size_t size, size_t at_least) {
  // Tested before the loop, so the doubling ends at 2^31 at the latest and cannot overflow.
  if (size > kMaxRequestBytes) too_large();
  // For a size of 600,000 and at_least 0, the block starts at 524,288 and doubles once to
  // 1,048,576.
  size_t block = std::max(at_least, kProofBuilderInitialBytes);
  while (block < size) block *= 2;
  if (block > kMaxBlockBytes) too_large();
  return block;
}

using ElementVector = Offset<Vector<const fb::WireProofField*>>;
using ByteVector = Offset<Vector<uint8_t>>;

// write_elements hands B256 objects to the builder as wire structs, so both types need the same
// size and B256 must be copyable as plain bytes.
static_assert(sizeof(B256) == sizeof(fb::WireProofField) && std::is_trivially_copyable_v<B256>);

fb::WireProofField write_element_bytes(const B256& element) {
  const std::array<uint8_t, 32> bytes = element.bytes();
  return fb::WireProofField(flatbuffers::span<const uint8_t, 32>(bytes.data(), 32));
}

// The builder copies the 32 bytes of each element straight from the list.
ElementVector write_elements(FlatBufferBuilder& b, const std::vector<B256>& elements) {
  // An empty list still produces a vector of length zero, which a reader can tell from an absent
  // field.
  return b.CreateVectorOfStructs(reinterpret_cast<const fb::WireProofField*>(elements.data()), elements.size());
}

ByteVector write_bytes(FlatBufferBuilder& b, const std::vector<uint8_t>& bytes) { return b.CreateVector(bytes); }
ByteVector write_bytes(FlatBufferBuilder& b, const MerkleRoot& root) { return b.CreateVector(root.data(), root.size()); }

Offset<fb::WireSumcheckProof> encode_proof_part(FlatBufferBuilder& b, const RoundProof& p) {
  std::vector<Offset<fb::WireRoundPoly>> rounds;
  rounds.reserve(p.round_polys.size());
  for (const std::vector<B256>& values : p.round_polys) {
    // The values must be written before the round's table is opened on the next line.
    const ElementVector v = write_elements(b, values);
    fb::WireRoundPolyBuilder rb(b);
    rb.add_values(v);
    rounds.push_back(rb.Finish());
  }
  const auto round_vec = b.CreateVector(rounds);
  const ElementVector skip = write_elements(b, p.skip_poly);
  const fb::WireProofField final_value = write_element_bytes(p.final_val);
  fb::WireSumcheckProofBuilder sb(b);
  sb.add_skip_values(skip);
  // The struct is copied inline into the table, not referenced by an offset, so a local variable
  // is enough.
  sb.add_final_value(&final_value);
  sb.add_rounds(round_vec);
  return sb.Finish();
}

// WireLogUpValues and WireEvalClaims share one layout: two element lists in
// slots 4 and 6.
constexpr flatbuffers::voffset_t kPairFirst = 4;
constexpr flatbuffers::voffset_t kPairSecond = 6;
// encode_element_pair writes by slot number instead of through generated setters, so these checks
// stop the build if a schema change moves a field. Slots are byte positions in the vtable, whose
// first 4 bytes hold two sizes; the first field is therefore slot 4 and the second slot 6.
static_assert(fb::WireLogUpValues::VT_H_EVALS == kPairFirst && fb::WireLogUpValues::VT_CLAIM_SUMS == kPairSecond);
static_assert(fb::WireEvalClaims::VT_POINT == kPairFirst && fb::WireEvalClaims::VT_VALUES == kPairSecond);

// Table only types the returned offset; the bytes written for a given pair do not depend on it.
template <class Table>
Offset<Table> encode_element_pair(FlatBufferBuilder& b, const ValuePair& pair) {
  const ElementVector first = write_elements(b, pair.first);
  const ElementVector second = write_elements(b, pair.second);
  const flatbuffers::uoffset_t start = b.StartTable();
  b.AddOffset(kPairSecond, second);
  b.AddOffset(kPairFirst, first);
  return Offset<Table>(b.EndTable(start));
}

Offset<fb::WireMerklePath> encode_byte_pair(FlatBufferBuilder& b, const std::vector<uint8_t>& path_a,
                                            const std::vector<uint8_t>& path_b) {
  const ByteVector a = write_bytes(b, path_a);
  const ByteVector c = write_bytes(b, path_b);
  fb::WireMerklePathBuilder pb(b);
  pb.add_path_b(c);
  pb.add_path_a(a);
  return pb.Finish();
}

// Writes one fold opening, with the siblings going to path_a and the cap to path_b of the nested
// path table.
Offset<fb::WireFoldOpening> encode_byte_pair_list(FlatBufferBuilder& b, const MerkleOpening& opening) {
  const ByteVector opened = write_bytes(b, opening.values);
  const auto path = encode_byte_pair(b, opening.siblings, opening.cap);
  fb::WireFoldOpeningBuilder ob(b);
  ob.add_path(path);
  ob.add_opened(opened);
  return ob.Finish();
}

// Like a fold opening, but with the indices added and the values written as field elements instead
// of raw bytes.
Offset<fb::WireRowOpening> encode_opening(FlatBufferBuilder& b, const OuterOpening& opening) {
  const auto indices = b.CreateVector(opening.indices);
  const ElementVector values = write_elements(b, opening.values);
  const auto path = encode_byte_pair(b, opening.siblings, opening.cap);
  fb::WireRowOpeningBuilder ob(b);
  ob.add_path(path);
  ob.add_values(values);
  ob.add_indices(indices);
  return ob.Finish();
}

Offset<fb::WirePcsProof> encode_pcs(FlatBufferBuilder& b, const EvalFoldProof& e) {
  const auto eval_sumcheck = encode_proof_part(b, e.eval_round_proof);
  const ElementVector masters = write_elements(b, e.eval_masters);
  const ElementVector masks = write_elements(b, e.eval_masks);
  // fold_elements_a and fold_elements_b have the same type but feed different fields, so swapping
  // them would compile and yield a wrong proof.
  const ElementVector round_values = write_elements(b, e.fold_elements_a);
  const ByteVector round_roots = write_bytes(b, e.fold_bytes);
  const ElementVector final_layer = write_elements(b, e.fold_elements_b);
  std::vector<Offset<fb::WireFoldOpening>> openings;
  openings.reserve(e.fold_openings.size());
  for (const MerkleOpening& o : e.fold_openings) openings.push_back(encode_byte_pair_list(b, o));
  const auto opening_vec = b.CreateVector(openings);
  fb::WirePcsProofBuilder pb(b);
  pb.add_fold_openings(opening_vec);
  pb.add_fold_final_layer(final_layer);
  pb.add_fold_round_roots(round_roots);
  pb.add_fold_round_values(round_values);
  pb.add_eval_masks(masks);
  pb.add_eval_masters(masters);
  pb.add_eval_sumcheck(eval_sumcheck);
  return pb.Finish();
}

Offset<fb::WireOuterProof> encode_outer(FlatBufferBuilder& b, const OuterProof& o) {
  const ByteVector aux_root = write_bytes(b, MerkleRoot(o.aux_root));
  const ElementVector w = write_elements(b, o.w_coeffs);
  const ElementVector q = write_elements(b, o.q_coeffs);
  const ElementVector p0 = write_elements(b, o.p0_coeffs);
  const auto pad_opening = encode_opening(b, o.pad_opening);
  const auto aux_opening = encode_opening(b, o.aux_opening);
  fb::WireOuterProofBuilder ob(b);
  ob.add_aux_opening(aux_opening);
  ob.add_pad_opening(pad_opening);
  ob.add_outer_p0(p0);
  ob.add_outer_q(q);
  ob.add_outer_w(w);
  ob.add_aux_root(aux_root);
  return ob.Finish();
}

// Table appears only in the result, so callers must name it. The item tables are all written
// before the vector of their offsets, which keeps the order of items.
template <class Table, class T, class Encode>
Offset<Vector<Offset<Table>>> encode_list(FlatBufferBuilder& b, const std::vector<T>& items, Encode&& encode) {
  std::vector<Offset<Table>> offsets;
  offsets.reserve(items.size());
  for (const T& item : items) offsets.push_back(encode(b, item));
  return b.CreateVector(offsets);
}

}  // namespace

ProofBufferAllocator::~ProofBufferAllocator() { release_block(); }

// Does nothing harmful when no block is held. The sized delete needs the size that was allocated,
// so block_bytes_ is cleared after it.
void ProofBufferAllocator::release_block() {
  if (block_ != nullptr) ::operator delete(block_, block_bytes_);
  block_ = nullptr;
  block_bytes_ = 0;
}

uint8_t* ProofBufferAllocator::allocate(size_t size) {
  if (block_ != nullptr) internal_fault("proof buffer allocator already holds a buffer");
  const size_t bytes = block_for(size, 0);
  block_ = static_cast<uint8_t*>(::operator new(bytes));
  block_bytes_ = bytes;
  // The buffer sits at the top of the block: a request for 1,000 bytes in a block of 524,288
  // returns block_ + 523,288 and leaves the space below for growth.
  return block_ + bytes - size;
}

void ProofBufferAllocator::deallocate(uint8_t* p, size_t size) {
  // The end address identifies the buffer, because its start moves with each growth while its end
  // stays at the end of the block.
  if (block_ == nullptr || p + size != block_ + block_bytes_)
    internal_fault("proof buffer allocator asked to free a buffer it does not hold");
  release_block();
}

// Finished data occupies the last in_use_back bytes of the buffer and scratch data the first
// in_use_front bytes; the gap between them is what grows.
uint8_t* ProofBufferAllocator::reallocate_downward(uint8_t* old_p, size_t old_size, size_t new_size,
                                                   size_t in_use_back, size_t in_use_front) {
  if (block_ == nullptr || old_p + old_size != block_ + block_bytes_)
    internal_fault("proof buffer allocator asked to grow a buffer it does not hold");
  if (new_size > kMaxRequestBytes) too_large();
  if (new_size <= block_bytes_) {
    // The buffer ends at the block's end either way: only the scratch part
    // at its start moves down.
    uint8_t* p = block_ + block_bytes_ - new_size;
    // The old and new scratch ranges overlap when the buffer grows by less than in_use_front, so
    // memcpy would not do.
    std::memmove(p, old_p, in_use_front);
    return p;
  }
  // Asking for twice the old block keeps repeated growth cheap: outgrowing 524,288 bytes with a
  // request for 600,000 gives 1,048,576.
  const size_t bytes = block_for(new_size, 2 * block_bytes_);
  uint8_t* block = static_cast<uint8_t*>(::operator new(bytes));
  uint8_t* p = block + bytes - new_size;
  // Finished data keeps its distance from the end, which is how the builder's offsets are
  // measured, so they stay valid.
  std::memcpy(p + new_size - in_use_back, old_p + old_size - in_use_back, in_use_back);
  std::memcpy(p, old_p, in_use_front);
  // The old block goes only after both copies have read from it. If operator new throws above, the
  // allocator still holds that block unchanged.
  release_block();
  block_ = block;
  block_bytes_ = bytes;
  return p;
}

flatbuffers::Offset<fb::WireProof> encode_proof(flatbuffers::FlatBufferBuilder& b, const Proof& proof) {
  const ByteVector trace_root = write_bytes(b, proof.trace_root);
  // Stays a null offset when there is no root; the field is then left out of the root table below.
  ByteVector logup_h_root;
  if (proof.logup_h_root) logup_h_root = write_bytes(b, *proof.logup_h_root);

  const auto main_sumcheck = encode_proof_part(b, proof.main_round_proof);
  const auto main_logup = encode_element_pair<fb::WireLogUpValues>(b, proof.main_logup_values);
  const auto main_claims = encode_element_pair<fb::WireEvalClaims>(b, proof.main_claims);

  const auto pcs = encode_pcs(b, proof.eval_fold);

  // The chiplet lists are written even when empty, unlike the optional roots and the outer proof.
  const auto chiplet_num_rows = b.CreateVector(proof.chiplet_row_counts);
  const auto chiplet_sumchecks = encode_list<fb::WireSumcheckProof>(b, proof.chiplet_round_proofs, encode_proof_part);
  const auto chiplet_logups =
      encode_list<fb::WireLogUpValues>(b, proof.chiplet_logup_values, encode_element_pair<fb::WireLogUpValues>);
  const auto chiplet_claims =
      encode_list<fb::WireEvalClaims>(b, proof.chiplet_claims, encode_element_pair<fb::WireEvalClaims>);

  ByteVector pad_root;
  if (proof.outer_rows_root) pad_root = write_bytes(b, *proof.outer_rows_root);
  Offset<fb::WireOuterProof> outer;
  if (proof.outer_proof) outer = encode_outer(b, *proof.outer_proof);

  // The root table is open from here on, so no further vector or child table may be created until
  // Finish.
  fb::WireProofBuilder rb(b);
  if (proof.outer_proof) rb.add_outer(outer);
  if (proof.outer_rows_root) rb.add_pad_root(pad_root);
  rb.add_chiplet_claims(chiplet_claims);
  rb.add_chiplet_logups(chiplet_logups);
  rb.add_chiplet_sumchecks(chiplet_sumchecks);
  rb.add_chiplet_num_rows(chiplet_num_rows);
  rb.add_pcs(pcs);
  rb.add_main_claims(main_claims);
  rb.add_main_logup(main_logup);
  rb.add_main_sumcheck(main_sumcheck);
  if (proof.logup_h_root) rb.add_logup_h_root(logup_h_root);
  rb.add_trace_root(trace_root);
  // The version comes from the constant, as Proof has no member for it.
  rb.add_version(kProofVersion);
  return rb.Finish();
}

// The builder keeps a raw, non-owning pointer to the allocator. Holding the allocator on the heap
// keeps that address valid when a ProofBuffer is moved, and declaring it first means the builder
// is destroyed first and can still return its buffer.
ProofBuffer::ProofBuffer()
    : allocator_(std::make_unique<ProofBufferAllocator>()),
      builder_(std::make_unique<flatbuffers::FlatBufferBuilder>(kProofBuilderInitialBytes, allocator_.get())) {}

ProofBuffer encode_proof_buffer(const Proof& proof) {
  ProofBuffer out;
  // Finish stores the root table's offset at the front of the buffer; bytes() may be called only
  // after that.
  out.builder_->Finish(encode_proof(*out.builder_, proof));
  return out;
}

}  // namespace morvat::wire
