/*
 * Builds a program with one main table and two chiplets, together with matching traces, from a
 * single seed. Random polynomials are drawn first and their products computed with plain integer
 * arithmetic; inputs and products then fill the main table as (label, position, value) rows. The
 * same inputs go to the witness generators, which work out the products again on their own. The
 * two sides of the bus therefore agree only if both computations do, and if labels, shapes and
 * table order match throughout.
 */
#include "tests/support/ring_composite.h"

#include <random>
#include <stdexcept>

#include "chiplets/ring/coef_wiring.h"
#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "tests/support/ring_witness.h"
#include "tests/support/test_program.h"

namespace morvat::test {
namespace {

using Poly = std::vector<uint32_t>;

constexpr uint64_t kKemQ = 3329, kDsaQ = 8380417;
constexpr uint64_t kMainVars = 12;

// The generator is shared, so the order of the calls decides which polynomial a seed gives.
Poly random_poly(std::mt19937_64& g, uint64_t q) {
  Poly p(256);
  for (auto& x : p) x = static_cast<uint32_t>(g() % q);
  return p;
}

uint64_t power(uint64_t b, uint64_t e, uint64_t q) {
  uint64_t r = 1;
  // Square and multiply; q must stay below 2^32 for the products to fit 64 bits.
  for (b %= q; e != 0; e >>= 1, b = b * b % q)
    if (e & 1) r = r * b % q;
  return r;
}

// Reverses the low seven bits: 1 becomes 64, 3 becomes 96.
uint64_t bitrev7(uint64_t i) {
  uint64_t r = 0;
  for (int k = 0; k < 7; ++k) r |= ((i >> k) & 1) << (6 - k);
  return r;
}

// FIPS 203 base-case multiplication: pair p modulo X^2 - 17^(2 bitrev(p) + 1).
Poly base_case_product(const Poly& a, const Poly& b) {
  Poly c(256);
  for (uint64_t p = 0; p < 128; ++p) {
    // Pair 0 gets 17^1 = 17; pair 1 gets 17^129, which is -17 or 3312, as 17^128 is -1 modulo
    // 3329.
    const uint64_t gamma = power(17, 2 * bitrev7(p) + 1, kKemQ);
    const uint64_t a0 = a[2 * p], a1 = a[2 * p + 1], b0 = b[2 * p], b1 = b[2 * p + 1];
    c[2 * p] = static_cast<uint32_t>((a0 * b0 + (a1 * b1 % kKemQ) * gamma) % kKemQ);
    c[2 * p + 1] = static_cast<uint32_t>((a0 * b1 + a1 * b0) % kKemQ);
  }
  return c;
}

Poly pointwise_product(const Poly& a, const Poly& b) {
  Poly c(256);
  // Widened before multiplying, since two coefficients below q can give a 46-bit product.
  for (size_t i = 0; i < 256; ++i) c[i] = static_cast<uint32_t>(uint64_t{a[i]} * b[i] % kDsaQ);
  return c;
}

}  // namespace

RingComposite build_ring_composite(uint64_t seed) {
  std::mt19937_64 g(seed);
  const NttParams& dsa = kNttCatalogParams[1];

  const std::vector<Poly> m = {random_poly(g, kKemQ), random_poly(g, kKemQ)};
  const Poly term = random_poly(g, kKemQ);
  std::vector<Poly> a;
  // The count must equal dsa.mac_outputs, or ntt_mac_witness throws.
  for (int o = 0; o < 4; ++o) a.push_back(random_poly(g, kDsaQ));
  const Poly dsa_term = random_poly(g, kDsaQ);

  // The main table's tuples in label order per chiplet: PolyArith m[0], m[1]
  // (1, 2), the term (3), the outputs (4, 5); NTT a[0 .. 3] (1 .. 4), the
  // term (5), the outputs (6 .. 9).
  std::vector<std::pair<uint16_t, const Poly*>> polys;
  // polys keeps pointers into this vector, so they are taken only after the last push; later
  // growth would leave them dangling.
  std::vector<Poly> results;
  results.reserve(6);
  for (const Poly& x : m) results.push_back(base_case_product(x, term));
  for (const Poly& x : a) results.push_back(pointwise_product(x, dsa_term));
  polys = {{1, &m[0]}, {2, &m[1]}, {3, &term}, {4, &results[0]}, {5, &results[1]}};
  for (uint16_t o = 0; o < 4; ++o) polys.push_back({static_cast<uint16_t>(1 + o), &a[o]});
  polys.push_back({5, &dsa_term});
  for (uint16_t o = 0; o < 4; ++o) polys.push_back({static_cast<uint16_t>(6 + o), &results[2 + o]});

  RingTrace main;
  // 14 polynomials of 256 coefficients fill 3,584 rows; 4,096 rows have room for 16.
  main.rows = uint64_t{1} << kMainVars;
  main.types = {ColumnType::B16, ColumnType::B16, ColumnType::B32, ColumnType::Bit};
  main.values.assign(4, std::vector<uint64_t>(main.rows, 0));
  uint64_t row = 0;
  for (const auto& lp : polys)
    for (uint64_t pos = 0; pos < 256; ++pos, ++row) {
      main.values[0][row] = lp.first;
      main.values[1][row] = pos;
      main.values[2][row] = (*lp.second)[pos];
      main.values[3][row] = 1;
    }

  Program p;
  p.name = "ring_composite";
  p.column_layout = main.types;
  p.virtual_column_layout = main.types;
  p.num_columns = main.types.size();
  {
    ConstraintAst& ast = p.constraint_ast;
    const uint32_t sel = ast.intern_cell(3, false);
    // In characteristic 2, sel sel + sel vanishes only for 0 and 1.
    ast.add_root(ast.push(AstNode::add(ast.push(AstNode::mul(sel, sel)), sel)), "sel is a bit");
  }
  PermutationCheck coef;
  coef.bus_id = "coef";
  coef.spec = coef_bus_endpoint(0, 1, 2, 3);
  p.permutation_checks = {coef};

  // The shape (2, false) must be the one given to poly_arith_witness below.
  std::optional<ChipletDef> poly_arith = poly_arith_def_factory(2, false);
  std::optional<ChipletDef> ntt = ntt_def_factory(dsa);
  if (!poly_arith || !ntt) throw std::runtime_error("ring composite: a catalogue chiplet does not build");
  p.chiplet_defs = {std::move(*poly_arith), std::move(*ntt)};

  auto trace_of = [](const RingTrace& t) {
    uint64_t vars = 0;
    while ((uint64_t{1} << vars) < t.rows) ++vars;
    return owned_trace(vars, t.types, ring_cells(t).buffers);
  };
  RingComposite out{std::move(p), trace_of(main), {}};
  // Pushed in the order of chiplet_defs.
  out.chiplet_traces.push_back(trace_of(poly_arith_witness(2, false, m, term)));
  out.chiplet_traces.push_back(trace_of(ntt_mac_witness(dsa, a, dsa_term)));
  return out;
}

}  // namespace morvat::test
