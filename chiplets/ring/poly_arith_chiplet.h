#pragma once

// The PolyArith chiplet: multiply-accumulate products of FIPS 203 ring
// polynomials (q = 3329) in the NTT domain,
//
//   out[o] = seed[o] + sum_j m[o][j] (x) t[j]
//
// with (x) the base-case product: pair p of a polynomial is (a0 + a1 X) and
// multiplies modulo X^2 - gamma_p. Operands and results enter and leave over
// the coefficient bus as (label, position, value) tuples.
//
// Rows are pair-major: row p T K + j K + o handles pair p, term j, output o
// and computes c0 = a0 b0 + (a1 b1) gamma_p, c1 = a0 b1 + a1 b0 (each product
// reduced before the next step) and acc_out = acc_in + c. The term pair is
// received on the row with o = 0 and held through the K rows of (p, j);
// acc_in is the seed (rows of term 0 of a seeded product), zero (term 0
// otherwise) or register o; acc_out goes to register o and, on the last term,
// leaves the table. Rows from T K 128 on are idle and all zero.
//
// The catalogue registers eight entries (K outputs, copy flag): (2, 0),
// (2, 1), (3, 0), (3, 1), (4, 0), (4, 1), (5, 0), (5, 1), each with one term.
// The definition is part of the proof format (the catalogue keys it by its
// fingerprint), so its column, root and fixed-column order never changes.

#include <cstdint>
#include <optional>
#include <vector>

#include "chiplets/ring/poly_arith_layout.h"
#include "platform/result.h"
#include "program/chiplet_circuit.h"
#include "program/chiplet_def.h"
#include "program/fixed_column.h"

namespace morvat {

struct PolyProduct {
  std::vector<std::vector<uint16_t>> m;  // m[o][j]
  std::vector<uint16_t> terms;
  std::vector<uint16_t> outputs;
  std::optional<std::vector<uint16_t>> seeds;   // one per output
  std::optional<std::vector<uint16_t>> copies;  // one per term: re-emitted under this label
  friend bool operator==(const PolyProduct&, const PolyProduct&) = default;
};

// Errors (component "poly_arith_chiplet"): "product needs at least one output
// and one term", then "product needs m[output][term] and one seed per output".
Result<PolyProduct> poly_arith_product(std::vector<std::vector<uint16_t>> m, std::vector<uint16_t> terms,
                                       std::optional<std::vector<uint16_t>> seeds, std::vector<uint16_t> outputs);
// Replaces the copies; "product copies each of its terms once" when their
// number is not the number of terms.
Result<PolyProduct> poly_arith_product_copies(PolyProduct product, std::vector<uint16_t> copies);

// m row by row, then the terms, then the seeds.
std::vector<uint16_t> product_reads(const PolyProduct& product);
// The outputs, then the copies.
std::vector<uint16_t> product_writes(const PolyProduct& product);

struct PolyArithChiplet {
  PolyArithLayout layout;
  ChipletCircuit circuit;
  std::vector<PolyProduct> products;
  uint64_t num_rows = 0;

  // The chiplet for K outputs (labels m[o][0] = o + 1, term K + 1, outputs
  // K + 2 .. 2K + 1, copy 2K + 2), or none when any step fails: K = 0, the
  // label rules, the circuit checks.
  static std::optional<PolyArithChiplet> create(uint64_t outputs, bool copy);

  // The pins of every label, position, gamma and selector column, products
  // laid out one after another from row 0: col_gamma, label_a, label_b,
  // label_seed, label_out, pos_even, pos_odd, sel_active, sel_b, sel_seed,
  // sel_out, sel_hold_b, sel_step, then reg_write[o], reg_read[o] per output,
  // then copy_label, copy_sel with the copy flag. An empty column is Sparse
  // without rows, any other a Segments column.
  static std::vector<FixedColumn> fixed_columns(const std::vector<PolyProduct>& products, const PolyArithLayout& layout,
                                                const std::vector<uint32_t>& gamma);
};

// The DefFactory of the catalogue entries.
std::optional<ChipletDef> poly_arith_def_factory(uint64_t outputs, bool copy);

}  // namespace morvat
