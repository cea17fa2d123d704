#include "wire/flatbuffer_verifier.h"

#include <algorithm>
#include <cstring>

namespace morvat::wire {

namespace {

constexpr uint64_t kMaxDepth = 64;
constexpr uint64_t kMaxTables = 1'000'000;
constexpr uint64_t kMinApparentSize = uint64_t{1} << 20;
constexpr uint64_t kMaxApparentSize = uint64_t{1} << 31;
// Offsets are signed 32-bit quantities in the format; anything at or above
// 2^31 cannot come from a valid builder.
constexpr uint64_t kMaxOffset = uint64_t{1} << 31;

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

VerifierOptions verifier_options(uint64_t n) {
  const uint64_t scaled = n > UINT64_MAX / 16 ? UINT64_MAX : 16 * n;
  return VerifierOptions{
      .max_depth = kMaxDepth,
      .max_tables = kMaxTables,
      .max_apparent_size = std::min(std::max(scaled, kMinApparentSize), kMaxApparentSize),
      .ignore_missing_null_terminator = false,
  };
}

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs dominate labels and names: eight bytes a step.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 would only start overlong two-byte forms.
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (n - i < 2 || !continuation(p[i + 1])) return false;
      i += 2;
      continue;
    }
    if (c < 0xF0) {
      if (n - i < 3) return false;
      const uint8_t b1 = p[i + 1];
      // E0 needs A0.. (no overlong), ED stops at 9F (no surrogates).
      const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
      const uint8_t hi = c == 0xED ? 0x9F : 0xBF;
      if (b1 < lo || b1 > hi || !continuation(p[i + 2])) return false;
      i += 3;
      continue;
    }
    if (c < 0xF5) {
      if (n - i < 4) return false;
      const uint8_t b1 = p[i + 1];
      // F0 needs 90.. (no overlong), F4 stops at 8F (nothing past U+10FFFF).
      const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
      const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
      if (b1 < lo || b1 > hi || !continuation(p[i + 2]) || !continuation(p[i + 3])) return false;
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

uint16_t FlatBufferVerifier::read_u16(uint64_t pos) const {
  uint16_t v;
  std::memcpy(&v, buf_.data() + pos, 2);
  return v;
}

uint32_t FlatBufferVerifier::read_u32(uint64_t pos) const {
  uint32_t v;
  std::memcpy(&v, buf_.data() + pos, 4);
  return v;
}

bool FlatBufferVerifier::range(uint64_t pos, uint64_t len, uint64_t align) {
  if (failed_) return false;
  if (align > 1 && pos % align != 0) return fail();
  const uint64_t size = buf_.size();
  if (pos > size || len > size - pos) return fail();
  // Both terms stay below 2^33, so the sum cannot wrap.
  apparent_ += len;
  if (apparent_ > options_.max_apparent_size) return fail();
  return true;
}

bool FlatBufferVerifier::follow(uint64_t pos, uint64_t& target) {
  const uint64_t o = read_u32(pos);
  if (o == 0 || o >= kMaxOffset) return fail();
  const uint64_t t = pos + o;
  if (t >= buf_.size()) return fail();
  target = t;
  return true;
}

bool FlatBufferVerifier::root(uint64_t& pos) {
  // The smallest buffer the format has: root offset, the root's vtable
  // offset, and a vtable's two sizes.
  if (buf_.size() < kMinBufferSize) return fail();
  return range(0, 4, 4) && follow(0, pos);
}

bool FlatBufferVerifier::enter_table(uint64_t pos, Table& table) {
  if (failed_) return false;
  if (++tables_ > options_.max_tables) return fail();
  if (depth_ + 1 > options_.max_depth) return fail();
  ++depth_;
  if (!range(pos, 4, 4)) return false;
  int32_t soffset;
  std::memcpy(&soffset, buf_.data() + pos, 4);
  const int64_t vtable = static_cast<int64_t>(pos) - soffset;
  if (vtable < 0 || static_cast<uint64_t>(vtable) >= buf_.size()) return fail();
  const uint64_t vt = static_cast<uint64_t>(vtable);
  if (!range(vt, 2, 2)) return false;
  const uint64_t vlen = read_u16(vt);
  // The vtable holds at least its own length and the table's inline size.
  if (vlen < 4 || vlen % 2 != 0) return fail();
  if (!range(vt + 2, vlen - 2, 1)) return false;
  table = Table{pos, vt, vlen};
  return true;
}

uint16_t FlatBufferVerifier::field_offset(const Table& table, uint16_t slot) {
  if (uint64_t{slot} + 2 > table.vtable_len) return 0;
  return read_u16(table.vtable + slot);
}

bool FlatBufferVerifier::inline_field(const Table& table, uint16_t slot, uint64_t size, uint64_t align) {
  if (failed_) return false;
  const uint16_t fo = field_offset(table, slot);
  if (fo == 0) return true;
  return range(table.pos + fo, size, align);
}

bool FlatBufferVerifier::offset_field(const Table& table, uint16_t slot, uint64_t& target) {
  target = 0;
  if (failed_) return false;
  const uint16_t fo = field_offset(table, slot);
  if (fo == 0) return true;
  const uint64_t at = table.pos + fo;
  return range(at, 4, 4) && follow(at, target);
}

bool FlatBufferVerifier::vector(uint64_t pos, uint64_t elem_size, uint64_t elem_align, uint64_t& count,
                                uint64_t& body) {
  if (!range(pos, 4, 4)) return false;
  count = read_u32(pos);
  body = pos + 4;
  // count < 2^32 and elem_size is a small constant: no wrap. An empty vector
  // has no element to align, and the stock builder aligns only its length.
  return range(body, count * elem_size, count == 0 ? 1 : elem_align);
}

bool FlatBufferVerifier::vector_offset(uint64_t body, uint64_t i, uint64_t& target) {
  if (failed_) return false;
  return follow(body + 4 * i, target);
}

bool FlatBufferVerifier::string(uint64_t pos) {
  uint64_t len = 0, body = 0;
  if (!vector(pos, 1, 1, len, body)) return false;
  if (!options_.ignore_missing_null_terminator) {
    if (!range(body + len, 1, 1)) return false;
    if (buf_[body + len] != 0) return fail();
  }
  if (!is_valid_utf8(buf_.subspan(body, len))) return fail();
  return true;
}

}  // namespace morvat::wire
