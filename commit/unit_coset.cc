#include "commit/unit_coset.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

template <class F>
Result<CantorBasis<F>, CantorError> cantor_basis_of(uint64_t dim) {
  if constexpr (std::is_same_v<F, B32>)
    return cantor_basis_b32(dim);
  else if constexpr (std::is_same_v<F, B64>)
    return cantor_basis_b64(dim);
  else
    return cantor_basis_b128(dim);
}

template <class F>
Status fill_cells(const MaskStream& stream, std::span<F> cells) {
  if constexpr (std::is_same_v<F, B32>)
    return stream.fill_b32({reinterpret_cast<uint32_t*>(cells.data()), cells.size()});
  else if constexpr (std::is_same_v<F, B64>)
    return stream.fill_b64({reinterpret_cast<uint64_t*>(cells.data()), cells.size()});
  else
    return stream.fill_b128(cells);
}

template <class F>
Status read_cells(const MaskStream& stream, uint64_t column, uint64_t row, F* out, size_t n) {
  if constexpr (std::is_same_v<F, B32>)
    return stream.read_column_b32(column, row, {reinterpret_cast<uint32_t*>(out), n});
  else if constexpr (std::is_same_v<F, B64>)
    return stream.read_column_b64(column, row, {reinterpret_cast<uint64_t*>(out), n});
  else
    return stream.read_column_b128(column, row, {out, n});
}

template <class F>
constexpr uint8_t field_code() {
  return std::is_same_v<F, B32> ? kFieldB32 : std::is_same_v<F, B64> ? kFieldB64 : kFieldB128;
}

// The errors of a fill, found before anything is written: each one belongs
// to a column, so one cell of every column shows it, in column order as the
// fill reports it.
template <class F>
Status check_fill(const MaskStream& stream, size_t cells) {
  if (stream.field() != field_code<F>() || cells != stream.num_cells()) return ProverError::invariant("ms02");
  for (uint64_t c = 0; c < stream.columns().size(); ++c) {
    F cell{};
    Status s = read_cells(stream, c, 0, &cell, 1);
    secure_wipe(&cell, sizeof cell);
    if (!s.ok()) return s;
  }
  return {};
}

// Cells [first, first + n) of the unit, column piece by column piece.
template <class F>
void read_stream_cells(const void* ctx, uint64_t first, F* out, size_t n) {
  const MaskStream& stream = *static_cast<const MaskStream*>(ctx);
  const uint64_t rows = uint64_t{1} << stream.log_rows();
  while (n > 0) {
    const uint64_t row = first & (rows - 1);
    const size_t len = static_cast<size_t>(std::min<uint64_t>(n, rows - row));
    if (!read_cells(stream, first >> stream.log_rows(), row, out, len).ok())
      internal_fault("encode_unit_coset: a cell read failed after its columns were checked");
    first += len;
    out += len;
    n -= len;
  }
}

// The largest block whose lower groups of layers finish() runs.
constexpr size_t kDeferredGroupBytes = size_t{1} << 20;

// Transforms of at least this many cells (one MiB) run on the pool.
template <class F>
constexpr uint64_t kParallelCells = (uint64_t{1} << 20) / sizeof(F);

}  // namespace

template <class F>
Result<UnitCosetEncoding> UnitCosetEncoding::start(const MaskStream& stream, uint64_t a, uint64_t b,
                                                   std::span<F> cells, uint64_t low) {
  const uint64_t s = stream.num_vars();
  if (low > s || low > 4) internal_fault("UnitCosetEncoding: more layers left out than the transform has");
  constexpr uint64_t kMaxS = F::kBits == 32 ? 32 : 63;
  // The codeword domain, and the coset inside it.
  Result<CantorBasis<F>, CantorError> domain = cantor_basis_of<F>(s + a);
  if (!domain.ok()) return ProverError::invariant("fo16");
  if (s + a < 64 && (b >> a) != 0) return ProverError::invariant("fo16");  // b << S at or past the domain
  if (Status st = check_fill<F>(stream, cells.size()); !st.ok()) return std::move(st).error();
  UnitCosetEncoding out;
  const bool parallel = cells.size() >= kParallelCells<F>;
  if (s == 0 || !parallel) {
    if (Status st = fill_cells(stream, cells); !st.ok()) return std::move(st).error();
  }
  if (s == 0) return out;  // one cell: the constant codeword
  if (s > kMaxS) return ProverError::invariant("fo01");
  Transform<F> t{lane_twiddle_table(domain.value(), s), domain.value(), {}, cells};
  t.offsets = lane_layer_offsets(lane_basis_sum(t.basis, b, s), s);
  const LaneNttDomain<F> ntt{t.table.data(), t.table.size(), t.basis};
  if (!parallel) {
    for (uint64_t i = s; i-- > low;) ntt_layer(ntt, cells, 0, t.offsets[i], uint64_t{1} << i);
    return out;
  }
  const LaneSource<F> source{&read_stream_cells<F>, &stream};
  const uint64_t d = lane_chunk_log<F>(s), below = lane_first_group_bottom<F>(s);
  // The groups under the first are left to finish() while their blocks are
  // small enough to stay in cache with the chunks under them: one sweep over
  // memory less.
  const bool defer = below > d && (sizeof(F) << below) <= kDeferredGroupBytes;
  ntt_group_layers(cells, 0, ntt, std::span<const F>(t.offsets), s, s, defer ? below : d, &source);
  out.chunk_log_ = d;
  out.range_log_ = defer ? below : d;
  out.pending_ = true;
  out.low_ = low;
  out.transform_ = std::move(t);
  return out;
}

Result<UnitCosetEncoding> UnitCosetEncoding::begin(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset,
                                                   UnitBuffer& buffer, uint64_t low) {
  switch (buffer.type()) {
    case ColumnType::B32:
      return start<B32>(stream, log_inv_rate, coset, buffer.cells<B32>(), low);
    case ColumnType::B64:
      return start<B64>(stream, log_inv_rate, coset, buffer.cells<B64>(), low);
    case ColumnType::B128:
      return start<B128>(stream, log_inv_rate, coset, buffer.cells<B128>(), low);
    default:
      return ProverError::invariant("fo15");
  }
}

void UnitCosetEncoding::finish(uint64_t first, uint64_t count) const {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (!std::is_same_v<T, std::monostate>) {
          const uint64_t range = uint64_t{1} << range_log_;
          if (first % range != 0 || count % range != 0 || first > t.cells.size() || count > t.cells.size() - first)
            internal_fault("UnitCosetEncoding::finish: not whole ranges of the unit");
          using F = typename decltype(t.cells)::value_type;
          const LaneNttDomain<F> ntt{t.table.data(), t.table.size(), t.basis};
          const std::span<F> piece = t.cells.subspan(first, count);
          const std::span<const F> offsets(t.offsets);
          const uint64_t s = static_cast<uint64_t>(std::countr_zero(t.cells.size()));
          par::on_pool([&] {
            if (range_log_ > chunk_log_)
              ntt_group_layers<F>(piece, first, ntt, offsets, s, range_log_, chunk_log_, nullptr);
            // The chunks' layers down to the lowest left out, chunk by chunk.
            const size_t chunk = size_t{1} << chunk_log_;
            par::for_each_index(piece.size() >> chunk_log_, [&](size_t c) {
              const std::span<F> part = piece.subspan(c * chunk, chunk);
              const uint64_t at = (first >> chunk_log_) + c;
              for (uint64_t i = chunk_log_; i-- > low_;)
                ntt_layer(ntt, part, at << (chunk_log_ - 1 - i), offsets[i], uint64_t{1} << i);
            });
          });
        }
      },
      transform_);
}

Status encode_unit_coset(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset, UnitBuffer& buffer) {
  Result<UnitCosetEncoding> e = UnitCosetEncoding::begin(stream, log_inv_rate, coset, buffer);
  if (!e.ok()) return std::move(e).error();
  if (e->pending()) e->finish(0, buffer.size());
  return {};
}

}  // namespace morvat
