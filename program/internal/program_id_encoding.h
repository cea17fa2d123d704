#pragma once

// The byte-level machinery behind compute_program_id, for the program's own
// code and its tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/blake3_hasher.h"
#include "program/chiplet_def.h"
#include "program/program.h"

namespace morvat::program_id_internal {

// A BLAKE3 hasher behind a staging buffer, so that the encoder's many small
// writes reach the hasher as a few large updates. A write that does not fit
// flushes the buffer first, and a write of a whole buffer or more goes to the
// hasher directly; the buffer is fed once it holds kFlushAt bytes. The
// digest is the hash of all bytes written, however they were cut.
class ProgramIdHasher {
 public:
  static constexpr size_t kCapacity = 65600;
  static constexpr size_t kFlushAt = 65536;

  ProgramIdHasher() : buffer_(new uint8_t[kCapacity]) {}

  void write(const void* data, size_t len);
  Digest finish();

  // Bytes fed to the hasher so far (not those still staged).
  uint64_t fed() const { return fed_; }

 private:
  void flush();

  Blake3Hasher hasher_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t staged_ = 0;
  uint64_t fed_ = 0;
};

// The whole encoded byte string compute_program_id hashes.
std::vector<uint8_t> encode_program(const Program& program, std::span<const ChipletDef> chiplet_defs,
                                    std::span<const ChipletDef> inline_chiplets);

}  // namespace morvat::program_id_internal
