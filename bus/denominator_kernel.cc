#include "bus/denominator_kernel.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bus/column_value.h"
#include "field/mul_batch.h"
#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

// Table b maps byte b of the word: table[x] = XOR of basis[8b + m] over the set
// bits m of x.
std::vector<B256> byte_tables(std::span<const B256> basis, unsigned bytes) {
  std::vector<B256> t(256 * size_t{bytes});
  for (unsigned b = 0; b < bytes; ++b) {
    B256* tb = t.data() + 256 * size_t{b};
    tb[0] = B256::zero();
    for (unsigned x = 1; x < 256; ++x) tb[x] = tb[x & (x - 1)] + basis[8 * b + std::countr_zero(x)];
  }
  return t;
}

template <size_t N>
std::vector<B256> scaled_basis(const std::array<B128, N>& images, const B256& c) {
  std::vector<B256> basis(64);
  for (size_t k = 0; k < N; ++k) basis[k] = mul_by_b128(c, images[k]);
  return basis;
}

}  // namespace

void DenominatorPlan::add_column(const PolyVariant& source, const B256& coefficient) {
  using K = PolyVariant::Kind;
  using R = ScaledSlot::Read;
  if (source.kind() == K::ExtSlice) {
    const auto& s = *source.get_if<PolyVariant::ExtSlice>();
    scaled.push_back({R::Ext, s.cells, s.len, nullptr, coefficient});
    return;
  }
  if (source.kind() == K::Column) {
    const ColumnSlice& c = source.get_if<PolyVariant::Column>()->column;
    std::vector<B256> basis(64);
    switch (c.type) {
      case ColumnType::B128:
        scaled.push_back({R::B128Cells, c.data, c.len, nullptr, coefficient});
        return;

      case ColumnType::Bit: {
        // Not linear in the byte: a non-zero byte is one.
        std::vector<B256> table(256, coefficient);
        table[0] = B256::zero();
        words.push_back({c, {}, 1, std::move(table)});
        return;
      }
      case ColumnType::B8:
        basis = scaled_basis(B8_EMBEDDING, coefficient);
        break;
      case ColumnType::B16:
        basis = scaled_basis(B16_EMBEDDING, coefficient);
        break;
      case ColumnType::B32:
        basis = scaled_basis(B32_EMBEDDING, coefficient);
        break;
      case ColumnType::B64:
        // Eight table lookups still beat embedding the cell and a product.
        basis = scaled_basis(B64_EMBEDDING, coefficient);
        break;
    }
    const unsigned bytes = static_cast<unsigned>(cell_bytes(c.type));
    words.push_back({c, {}, bytes, byte_tables(basis, bytes)});
    return;
  }
  if (source.kind() == K::PackedBit) {
    const auto& p = *source.get_if<PolyVariant::PackedBit>();
    const unsigned width = static_cast<unsigned>(packed_bits(p.column.type));
    std::vector<B256> basis(64);
    for (unsigned k = 0; k < width; ++k)
      if (packed_bit_of(p.column.type, uint64_t{1} << k, p.bit)) basis[k] = coefficient;
    const unsigned bytes = width / 8;
    words.push_back({p.column, {}, bytes, byte_tables(basis, bytes)});
    return;
  }
  scaled.push_back({R::General, nullptr, 0, &source, coefficient});
}

void DenominatorPlan::add_row_clock(RowClockBits bits, const B256& coefficient, uint64_t rows) {
  // Rows below 2^n show no bit at or above n - shift.
  const unsigned n = rows <= 1 ? 0 : 64 - std::countl_zero(rows - 1);
  const unsigned visible = n > bits.shift ? n - bits.shift : 0;
  const unsigned width = std::min<unsigned>(visible, 64 - std::countl_zero(bits.mask));
  if (width == 0) return;  // zero on every row
  std::vector<B256> basis(64);
  for (unsigned k = 0; k < width; ++k) basis[k] = mul_by_b128(coefficient, TOWER_TO_POLY[k]);
  // The kernel reads 1, 2, 4 or 8 bytes; the tables of the bytes above the
  // clock's width map everything to zero.
  const unsigned bytes = std::bit_ceil((width + 7) / 8);
  words.push_back({ColumnSlice{ColumnType::B64, nullptr, 0}, bits, bytes, byte_tables(basis, bytes)});
}

namespace {

// Rows a block keeps in L1 together with the tables of one slot.
constexpr size_t kBlock = 256;

template <class W>
W load_word(const uint8_t* p) {
  W w;
  std::memcpy(&w, p, sizeof(W));
  return w;
}

template <unsigned Bytes>
inline B256 lookup(const B256* t, uint64_t w) {
  B256 acc = t[w & 0xff];
  for (unsigned b = 1; b < Bytes; ++b) acc += t[256 * b + ((w >> (8 * b)) & 0xff)];
  return acc;
}

template <class W, unsigned Bytes>
void add_cells(const DenominatorPlan::WordSlot& s, uint64_t r0, B256* out, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(s.column.data) + r0 * sizeof(W);
  const B256* t = s.tables.data();
  for (size_t i = 0; i < n; ++i) out[i] += lookup<Bytes>(t, load_word<W>(p + i * sizeof(W)));
}

// The value of a clock's word through all its tables.
B256 lookup_word(const DenominatorPlan::WordSlot& s, uint64_t w) {
  switch (s.bytes) {
    case 1:
      return lookup<1>(s.tables.data(), w);
    case 2:
      return lookup<2>(s.tables.data(), w);
    case 4:
      return lookup<4>(s.tables.data(), w);
    default:
      return lookup<8>(s.tables.data(), w);
  }
}

void add_word_slot(const DenominatorPlan::WordSlot& s, uint64_t r0, B256* out, size_t n) {
  if (s.column.data == nullptr) {
    // A clock reads bytes of the row index (its shift is a multiple of 8). In
    // a run of up to 256 rows from a multiple of 256 only the row's low byte
    // changes: bytes 1 and up read as at the run's first row, and byte 0, when
    // the clock reads it, is the row's offset in the run.
    if (r0 % 256 == 0 && n <= 256) {
      const uint64_t w0 = s.bits.of(r0);
      const B256 base = lookup_word(s, w0);
      if (s.bits.shift != 0) {
        for (size_t i = 0; i < n; ++i) out[i] += base;
        return;
      }
      const B256* t0 = s.tables.data();
      const B256 base_hi = base + t0[w0 & 0xff];
      const uint64_t low = s.bits.mask & 0xff;
      for (size_t i = 0; i < n; ++i) out[i] += base_hi + t0[i & low];
      return;
    }
    for (size_t i = 0; i < n; ++i) out[i] += lookup_word(s, s.bits.of(r0 + i));
    return;
  }
  switch (s.column.type) {
    case ColumnType::Bit:
    case ColumnType::B8:
      return add_cells<uint8_t, 1>(s, r0, out, n);
    case ColumnType::B16:
      return add_cells<uint16_t, 2>(s, r0, out, n);
    case ColumnType::B32:
      return add_cells<uint32_t, 4>(s, r0, out, n);
    case ColumnType::B64:
      return add_cells<uint64_t, 8>(s, r0, out, n);
    case ColumnType::B128:
      break;
  }
  internal_fault("denominator word slot over B128 cells");
}

// out[i] += coefficient x value of row rb + i, through a block of lifted values.
void add_scaled_slot(const DenominatorPlan::ScaledSlot& s, uint64_t rb, B256* out, size_t n, B256* lifted,
                     B256* tmp) {
  using R = DenominatorPlan::ScaledSlot::Read;
  const B256* values = lifted;
  switch (s.read) {
    case R::B128Cells:
      embed_b128_into_b256({static_cast<const B128*>(s.data) + rb, n}, {lifted, n});
      break;
    case R::Ext:
      values = static_cast<const B256*>(s.data) + rb;
      break;
    case R::General:
      for (size_t i = 0; i < n; ++i) lifted[i] = poly_value_at(*s.source, rb + i);
      break;
  }
  scale_b256_batch(values, s.coefficient, tmp, n);
  for (size_t i = 0; i < n; ++i) out[i] += tmp[i];
}

void require_rows(uint64_t len, uint64_t end) {
  if (len < end) internal_fault("LogUp key column shorter than its table");
}

}  // namespace

void fill_denominator_chunk(const DenominatorPlan& plan, uint64_t r0, std::span<B256> out) {
  const uint64_t end = r0 + out.size();
  for (const auto& s : plan.words)
    if (s.column.data != nullptr) require_rows(s.column.len, end);
  for (const auto& s : plan.scaled)
    if (s.read != DenominatorPlan::ScaledSlot::Read::General) require_rows(s.len, end);

  alignas(64) B256 lifted[kBlock], tmp[kBlock];
  for (size_t b0 = 0; b0 < out.size(); b0 += kBlock) {
    const size_t n = std::min(kBlock, out.size() - b0);
    const uint64_t rb = r0 + b0;
    B256* o = out.data() + b0;
    std::fill(o, o + n, plan.constant);
    for (const auto& s : plan.words) add_word_slot(s, rb, o, n);
    for (const auto& s : plan.scaled) add_scaled_slot(s, rb, o, n, lifted, tmp);
  }
  for (const auto& s : plan.ranks) add_rank_clock_rows(*s.clock, r0, out, s.coefficient);
}

}  // namespace morvat
