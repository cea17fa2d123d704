#pragma once

// Encoding of the Proof as one WireProof FlatBuffer.
//
// The builder starts at 524,288 bytes and its storage doubles as it grows; a
// proof that would need more than the format can address (2 GiB) is an
// internal fault, "cannot grow buffer beyond 2 gigabytes", raised before the
// FlatBuffers builder reaches its own limit.

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wire/proof.h"
#include "wire/proof_generated.h"

namespace morvat::wire {

inline constexpr uint32_t kProofVersion = 9;
inline constexpr size_t kProofBuilderInitialBytes = 524'288;

// Storage of the proof builder: blocks of 524,288 bytes times a power of two,
// the builder's downward-growing buffer kept at the top of the block, so that
// a growth that still fits moves only the scratch part. Blocks above 2 GiB,
// and requests the format could not address, are internal faults.
class ProofBufferAllocator final : public flatbuffers::Allocator {
 public:
  ProofBufferAllocator() = default;
  ProofBufferAllocator(const ProofBufferAllocator&) = delete;
  ProofBufferAllocator& operator=(const ProofBufferAllocator&) = delete;
  ~ProofBufferAllocator() override;

  uint8_t* allocate(size_t size) override;
  void deallocate(uint8_t* p, size_t size) override;
  uint8_t* reallocate_downward(uint8_t* old_p, size_t old_size, size_t new_size, size_t in_use_back,
                               size_t in_use_front) override;

  // Bytes of the live block (0 when none).
  size_t block_bytes() const { return block_bytes_; }

 private:
  void release_block();

  uint8_t* block_ = nullptr;
  size_t block_bytes_ = 0;
};

// Writes every object of the proof, children before the tables that point to
// them and every table's fields from its highest slot down, and returns the
// root table. Fails only through the builder's size limit (an internal fault).
flatbuffers::Offset<fb::WireProof> encode_proof(flatbuffers::FlatBufferBuilder& builder, const Proof& proof);

// The finished proof bytes, valid while the buffer lives.
class ProofBuffer {
 public:
  std::span<const uint8_t> bytes() const { return {builder_->GetBufferPointer(), builder_->GetSize()}; }

 private:
  friend ProofBuffer encode_proof_buffer(const Proof& proof);
  ProofBuffer();

  std::unique_ptr<ProofBufferAllocator> allocator_;
  std::unique_ptr<flatbuffers::FlatBufferBuilder> builder_;
};

// A builder of 524,288 bytes, encode_proof, and the finished buffer.
ProofBuffer encode_proof_buffer(const Proof& proof);

}  // namespace morvat::wire
