#include "commit/unit_coset.h"

#include <vector>

#include "field/cantor_basis.h"
#include "field/lane_ntt.h"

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

// Transforms of at least this many cells (one MiB) run on the pool.
template <class F>
constexpr uint64_t kParallelCells = (uint64_t{1} << 20) / sizeof(F);

template <class F>
Status encode(const MaskStream& stream, uint64_t a, uint64_t b, std::span<F> cells) {
  const uint64_t s = stream.num_vars();
  constexpr uint64_t kMaxS = F::kBits == 32 ? 32 : 63;
  // The codeword domain, and the coset inside it.
  Result<CantorBasis<F>, CantorError> domain = cantor_basis_of<F>(s + a);
  if (!domain.ok()) return ProverError::invariant("fo16");
  if (s + a < 64 && (b >> a) != 0) return ProverError::invariant("fo16");  // b << S at or past the domain
  const CantorBasis<F>& beta = domain.value();
  const F sigma = lane_basis_sum(beta, b, s);
  if (Status st = fill_cells(stream, cells); !st.ok()) return st;
  if (s == 0) return {};  // one cell: the constant codeword
  if (s > kMaxS) return ProverError::invariant("fo01");
  const std::vector<F> table = lane_twiddle_table(beta, s);
  const LaneNttDomain<F> ntt{table.data(), table.size(), beta};
  const LaneOffsets<F> offsets = lane_layer_offsets(sigma, s);
  if (cells.size() >= kParallelCells<F>)
    ntt_schedule(cells, ntt, std::span<const F>(offsets), s);
  else
    ntt_layers_sequential(cells, ntt, std::span<const F>(offsets), s);
  return {};
}

}  // namespace

Status encode_unit_coset(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset, UnitBuffer& buffer) {
  switch (buffer.type()) {
    case ColumnType::B32:
      return encode<B32>(stream, log_inv_rate, coset, buffer.cells<B32>());
    case ColumnType::B64:
      return encode<B64>(stream, log_inv_rate, coset, buffer.cells<B64>());
    case ColumnType::B128:
      return encode<B128>(stream, log_inv_rate, coset, buffer.cells<B128>());
    default:
      return ProverError::invariant("fo15");
  }
}

}  // namespace morvat
