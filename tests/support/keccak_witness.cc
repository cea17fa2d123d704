/*
 * Computes Keccak states on integers and lays them out as trace columns. keccak_f1600 and
 * keccak_witness share keccak_round, so the recorded rows follow the same rounds as the sponge's
 * digests. The inputs that keccak_sponge collects can be fed to keccak_witness, which keeps the
 * integer states next to their encoded cells.
 */
#include "tests/support/keccak_witness.h"

#include <stdexcept>

#include "field/tower_basis.h"

namespace morvat::test {

namespace {

uint64_t rotl(uint64_t v, unsigned n) { return n % 64 == 0 ? v : (v << (n % 64)) | (v >> (64 - n % 64)); }

// rho offsets by the walk (x, y) -> (y, 2x + 3y) from (1, 0), offset
// (t + 1)(t + 2)/2 at step t.
std::array<unsigned, 25> rho_offsets() {
  // Lane 0 is not on the walk and keeps offset 0. Step 0 gives lane 1 offset 1; the walk then goes
  // to (0, 2), so lane 10 gets offset 3.
  std::array<unsigned, 25> r{};
  unsigned x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

// rc(t): the output of the LFSR x^8 + x^6 + x^5 + x^4 + 1.
bool rc_bit(unsigned t) {
  if (t % 255 == 0) return true;
  unsigned r = 1;  // bits R[0..7], R[0] the first
  for (unsigned i = 1; i <= t % 255; ++i) {
    r <<= 1;  // R = 0 || R
    const unsigned r8 = (r >> 8) & 1;
    // The bit shifted out to position 8 feeds back into bits 0, 4, 5 and 6 before the mask drops
    // it.
    r ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
    r &= 0xff;
  }
  return r & 1;
}

uint64_t round_constant(unsigned round) {
  uint64_t rc = 0;
  // The seven bits land at positions 2^j - 1, that is 0, 1, 3, 7, 15, 31 and 63. For round 0 just
  // rc(0) is one, giving the constant 1.
  for (unsigned j = 0; j <= 6; ++j)
    if (rc_bit(j + 7 * round)) rc |= uint64_t{1} << ((1u << j) - 1);
  return rc;
}

}  // namespace

void keccak_round(KeccakState& a, unsigned round) {
  static const std::array<unsigned, 25> rho = rho_offsets();
  uint64_t c[5], d[5];
  for (unsigned x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  for (unsigned x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
  KeccakState b{};
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y) {
      // pi: lane (x, y) moves to (y, 2x + 3y).
      b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y] ^ d[x], rho[x + 5 * y]);
    }
  // Chi reads its neighbours from b, so writing a in place cannot disturb lanes still to be
  // computed.
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y)
      a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
  a[0] ^= round_constant(round);
}

void keccak_f1600(KeccakState& a) {
  for (unsigned r = 0; r < 24; ++r) keccak_round(a, r);
}

SpongeRun keccak_sponge(std::span<const uint8_t> message, size_t rate, uint8_t pad, size_t out_len) {
  if (rate == 0 || rate % 8 != 0 || rate >= 200) throw std::invalid_argument("rate");
  std::vector<uint8_t> m(message.begin(), message.end());
  m.push_back(pad);
  while (m.size() % rate != 0) m.push_back(0);
  // With one byte of room the pad and the final bit share it, 0x06 becoming 0x86; a message that
  // fills its last block gets a whole further block.
  m.back() |= 0x80;
  SpongeRun run;
  KeccakState s{};
  auto permute = [&] {
    run.inputs.push_back(s);
    keccak_f1600(s);
  };
  for (size_t off = 0; off < m.size(); off += rate) {
    for (size_t i = 0; i < rate; ++i) s[i / 8] ^= uint64_t{m[off + i]} << (8 * (i % 8));
    permute();
  }
  while (true) {
    for (size_t i = 0; i < rate && run.digest.size() < out_len; ++i)
      run.digest.push_back(static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8))));
    // Stopping before permute() keeps inputs free of a permutation whose output is not read;
    // longer outputs do record their squeezing permutations.
    if (run.digest.size() >= out_len) break;
    permute();
  }
  return run;
}

uint64_t keccak_lane_cell(uint64_t v) { return tower_to_b64(v); }
uint64_t keccak_cell_lane(uint64_t cell) { return b64_to_tower(cell); }

KeccakWitness keccak_witness(std::span<const KeccakState> inputs, uint64_t num_rows) {
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0 || 25 * inputs.size() > num_rows)
    throw std::invalid_argument("keccak_witness: rows");
  KeccakWitness w;
  w.num_rows = num_rows;
  w.blocks = inputs.size();
  w.states.assign(num_rows, KeccakState{});
  w.round_flags.assign(num_rows, 0);
  w.round_active.assign(num_rows, 0);
  w.link_select.assign(num_rows, 0);
  for (size_t b = 0; b < inputs.size(); ++b) {
    KeccakState s = inputs[b];
    // Row r holds the state before round r and row 24 the output, so block 1 takes rows 25 to 49
    // and its last row has no round flag.
    for (unsigned r = 0; r <= 24; ++r) {
      const size_t row = 25 * b + r;
      w.states[row] = s;
      if (r < 24) {
        w.round_flags[row] = tower_to_b32(uint32_t{1} << r);
        w.round_active[row] = 1;
        keccak_round(s, r);
      }
      w.link_select[row] = r == 0 || r == 24;
    }
  }
  for (unsigned i = 0; i < 25; ++i) {
    w.lanes[i].resize(num_rows);
    for (uint64_t row = 0; row < num_rows; ++row) w.lanes[i][row] = keccak_lane_cell(w.states[row][i]);
  }
  return w;
}

std::vector<TraceColumn> KeccakWitness::columns() const {
  std::vector<TraceColumn> out;
  for (unsigned i = 0; i < 25; ++i) out.push_back(TraceColumn::borrowed(ColumnType::B64, lanes[i].data(), num_rows));
  out.push_back(TraceColumn::borrowed(ColumnType::B32, round_flags.data(), num_rows));
  out.push_back(TraceColumn::borrowed(ColumnType::Bit, round_active.data(), num_rows));
  out.push_back(TraceColumn::borrowed(ColumnType::Bit, link_select.data(), num_rows));
  return out;
}

}  // namespace morvat::test
