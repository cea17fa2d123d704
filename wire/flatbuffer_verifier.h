#pragma once

// A FlatBuffers verifier with the four limits the bundle needs: table nesting
// depth, table count, apparent size (the bytes visited, counted again on every
// visit through a shared offset) and NUL-terminated, UTF-8 strings. The stock
// verifier has neither the apparent-size limit nor the UTF-8 check, and its
// vectors of 8-byte scalars are not checked for element alignment.
//
// Positions are byte offsets from the start of the buffer, and alignment is
// relative to that start, as the format defines it. All reads go through
// memcpy, so an unaligned caller buffer is never read through a wide pointer
// here. Every check fails closed: once one fails the verifier stays failed.

#include <cstdint>
#include <span>

namespace morvat::wire {

struct VerifierOptions {
  uint64_t max_depth;
  uint64_t max_tables;
  uint64_t max_apparent_size;
  bool ignore_missing_null_terminator;
  friend bool operator==(const VerifierOptions&, const VerifierOptions&) = default;
};

// The limits for a buffer of n bytes: depth 64, 1,000,000 tables, apparent
// size min(max(16 n, 1 MiB), 2 GiB) with 16 n saturating, terminators required.
VerifierOptions verifier_options(uint64_t n);

class FlatBufferVerifier {
 public:
  // A table being verified: its position, its vtable and the vtable's length.
  struct Table {
    uint64_t pos = 0;
    uint64_t vtable = 0;
    uint64_t vtable_len = 0;
  };

  FlatBufferVerifier(std::span<const uint8_t> buffer, const VerifierOptions& options)
      : buf_(buffer), options_(options) {}

  bool failed() const { return failed_; }
  uint64_t apparent_size() const { return apparent_; }
  uint64_t tables() const { return tables_; }

  static constexpr uint64_t kMinBufferSize = 12;

  // The root table's position from the buffer's first word; false for a
  // buffer shorter than kMinBufferSize bytes or a root offset outside it.
  bool root(uint64_t& pos);

  // Counts the table against the depth and table limits and checks its
  // vtable. Every successful enter_table is balanced by leave_table.
  bool enter_table(uint64_t pos, Table& table);
  void leave_table() { --depth_; }

  // The field's offset inside the table, 0 when the slot is absent.
  uint16_t field_offset(const Table& table, uint16_t slot);

  // An inline scalar or struct field of `size` bytes at `align`.
  bool inline_field(const Table& table, uint16_t slot, uint64_t size, uint64_t align);
  // An offset field: target is 0 when absent, else the referenced position.
  bool offset_field(const Table& table, uint16_t slot, uint64_t& target);

  // A vector at pos of elements of `elem_size` bytes aligned to `elem_align`;
  // sets its length and the position of its first element.
  bool vector(uint64_t pos, uint64_t elem_size, uint64_t elem_align, uint64_t& count, uint64_t& body);
  // Element i of a vector of offsets (its body at `body`): the target position.
  bool vector_offset(uint64_t body, uint64_t i, uint64_t& target);
  // A string: length, bytes, NUL terminator, valid UTF-8.
  bool string(uint64_t pos);

 private:
  // The range [pos, pos + len) lies in the buffer and is aligned; its length
  // counts against the apparent size.
  bool range(uint64_t pos, uint64_t len, uint64_t align);
  bool fail() {
    failed_ = true;
    return false;
  }
  // Follows the offset word at pos (checked by the caller) to its target.
  bool follow(uint64_t pos, uint64_t& target);
  uint16_t read_u16(uint64_t pos) const;
  uint32_t read_u32(uint64_t pos) const;

  std::span<const uint8_t> buf_;
  VerifierOptions options_;
  uint64_t depth_ = 0;
  uint64_t tables_ = 0;
  uint64_t apparent_ = 0;
  bool failed_ = false;
};

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace morvat::wire
