// The transform row lists and the pinned columns of the ring chiplets run as
// programs over integer polynomials: the row lists as butterflies, the pins
// row by row as the chiplets' datapaths (labels name polynomials, positions
// coefficients), checked against direct negacyclic products.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "chiplets/ring/pqc/census.h"

namespace morvat {
namespace {

using Poly = std::vector<uint64_t>;

const NttParams kKem = kMlKemRing;
const NttParams kDsa = kNttCatalogParams[1];

// Coefficients lie in 0 .. q - 1, which the unsigned a + q - b forms below rely on. Each test
// seeds its own generator, so a failure repeats with the same polynomials.
Poly random_poly(std::mt19937_64& g, uint64_t q) {
  Poly p(256);
  for (auto& x : p) x = g() % q;
  return p;
}

// a b mod (X^256 + 1, q), schoolbook.
Poly negacyclic(const Poly& a, const Poly& b, uint64_t q) {
  Poly c(256, 0);
  for (size_t i = 0; i < 256; ++i)
    for (size_t j = 0; j < 256; ++j) {
      const uint64_t p = a[i] * b[j] % q;
      const size_t k = (i + j) % 256;
      // X^256 = -1, so a product past the top wraps with its sign flipped: i = 200, j = 100 lands
      // on k = 44 and is subtracted. Adding q first keeps the unsigned difference from going below
      // zero.
      c[k] = i + j < 256 ? (c[k] + p) % q : (c[k] + q - p) % q;
    }
  return c;
}

// Runs transform rows in place: forward rows (a + c b, a - c b), inverse rows
// (a + b, c (a - b)), scale rows (pos_a = pos_b) u + c b with u = 0 (no A).
void run_rows(Poly& f, const std::vector<NttRowPins>& rows, uint64_t q) {
  // Rows run in list order, since later layers read what earlier ones wrote. Both inputs are
  // copied out first, because the write to pos_a would otherwise change what pos_b receives.
  for (const NttRowPins& r : rows) {
    const uint64_t a = f[r.pos_a], b = f[r.pos_b];
    if (r.pos_a == r.pos_b) {
      // Equal positions are accepted on a scale row only. The assertion returns from this function
      // alone, so after a failure f stays partly transformed and the caller goes on.
      ASSERT_TRUE(r.scale);
      // The outer % q turns q - 0 back into 0, so the result stays below q.
      f[r.pos_a] = r.diff ? (q - r.twiddle * b % q) % q : r.twiddle * b % q;
    } else if (r.inverse) {
      f[r.pos_a] = (a + b) % q;
      f[r.pos_b] = r.twiddle * ((a + q - b) % q) % q;
    } else {
      const uint64_t t = r.twiddle * b % q;
      f[r.pos_a] = (a + t) % q;
      f[r.pos_b] = (a + q - t) % q;
    }
  }
}

// The fields are, in order, the optional A label, the input label, the output label, inverse and
// subtract. run_rows works on one polynomial and does not look at labels, so 1 and 2 have no
// effect there.
const NttTransform kForward{std::nullopt, 1, 2, 0, 0};
const NttTransform kInverse{std::nullopt, 1, 2, 1, 0};

TEST(RingSchedule, InverseAfterForwardIsTheIdentity) {
  std::mt19937_64 g(1);
  for (const NttParams& p : {kKem, kDsa}) {
    const Poly f = random_poly(g, p.q());
    Poly x = f;
    run_rows(x, ntt_transform_rows(p, kForward), p.q());
    // An empty row list would pass the round trip too, so the forward result must first differ
    // from f.
    EXPECT_NE(x, f);
    run_rows(x, ntt_transform_rows(p, kInverse), p.q());
    EXPECT_EQ(x, f) << p.q();
  }
}

TEST(RingSchedule, NttDomainProductsAreNegacyclicProducts) {
  std::mt19937_64 g(2);
  {
    const uint64_t q = kDsa.q();
    const Poly a = random_poly(g, q), b = random_poly(g, q);
    Poly x = a, y = b;
    run_rows(x, ntt_transform_rows(kDsa, kForward), q);
    run_rows(y, ntt_transform_rows(kDsa, kForward), q);
    // The eight layers for this prime split down to single coefficients, so the product is one
    // multiplication per position.
    for (size_t i = 0; i < 256; ++i) x[i] = x[i] * y[i] % q;
    run_rows(x, ntt_transform_rows(kDsa, kInverse), q);
    EXPECT_EQ(x, negacyclic(a, b, q));
  }
  {
    // FIPS 203: base-case products of the coefficient pairs modulo X^2 - gamma_i.
    const uint64_t q = kKem.q();
    const std::vector<uint32_t> gamma = base_mul_gamma_table(kKem);
    const Poly a = random_poly(g, q), b = random_poly(g, q);
    Poly x = a, y = b, z(256);
    run_rows(x, ntt_transform_rows(kKem, kForward), q);
    run_rows(y, ntt_transform_rows(kKem, kForward), q);
    // Seven layers leave 128 linear polynomials, so coefficients are multiplied in pairs: a1 b1
    // X^2 folds into the constant term as a1 b1 gamma_i. Reducing a1 b1 before the multiplication
    // by gamma keeps the sum below 2 q^2.
    for (size_t i = 0; i < 128; ++i) {
      const uint64_t a0 = x[2 * i], a1 = x[2 * i + 1], b0 = y[2 * i], b1 = y[2 * i + 1];
      z[2 * i] = (a0 * b0 + a1 * b1 % q * gamma[i]) % q;
      z[2 * i + 1] = (a0 * b1 + a1 * b0) % q;
    }
    run_rows(z, ntt_transform_rows(kKem, kInverse), q);
    EXPECT_EQ(z, negacyclic(a, b, q));
  }
}

TEST(RingSchedule, RowListEdges) {
  const std::vector<uint32_t> td = ntt_twiddle_table(kDsa), tk = ntt_twiddle_table(kKem);
  const std::vector<NttButterfly> f = ntt_forward_rows(kDsa);
  // Eight layers of 128 butterflies each, with no scale rows in the forward direction.
  ASSERT_EQ(f.size(), 1024u);
  for (uint64_t j = 0; j < 128; ++j) EXPECT_EQ(f[j], (NttButterfly{j, j + 128, td[1]}));
  // The last layer starts after 7 * 128 = 896 rows. Its partners are neighbours and each pair has
  // a twiddle of its own.
  for (uint64_t m = 0; m < 128; ++m) EXPECT_EQ(f[896 + m], (NttButterfly{2 * m, 2 * m + 1, td[128 + m]}));
  const std::vector<NttRowPins> inv = ntt_transform_rows(kKem, kInverse);
  ASSERT_EQ(inv.size(), 1152u);
  // The inverse starts with partners 2 apart and walks the twiddles backwards. As zeta^128 = -1,
  // 3329 - tk[127 - b] is the inverse of tk[64 + b], the forward twiddle of the same block: for b
  // = 0, -zeta^127 = zeta^-1 while tk[64] = zeta.
  for (uint64_t b = 0; b < 64; ++b)
    for (uint64_t j = 0; j < 2; ++j) {
      const NttRowPins& r = inv[2 * b + j];
      EXPECT_EQ(r.pos_a, 4 * b + j);
      EXPECT_EQ(r.pos_b, 4 * b + j + 2);
      EXPECT_EQ(r.twiddle, 3329 - tk[127 - b]);
      EXPECT_EQ(r.inverse, 1);
    }
  // Six layers, 768 rows, come before the last one, which joins the two halves with 3329 - 1729 =
  // 1600, the inverse of tk[1].
  for (uint64_t j = 0; j < 128; ++j) {
    EXPECT_EQ(inv[768 + j].pos_a, j);
    EXPECT_EQ(inv[768 + j].pos_b, j + 128);
    EXPECT_EQ(inv[768 + j].twiddle, 3329 - tk[1]);
  }
  // Each of the seven inverse layers doubles the values, so the 256 scale rows multiply by 128^-1
  // = 3303: 128 * 3303 = 422784 = 127 * 3329 + 1.
  for (uint64_t i = 0; i < 256; ++i)
    EXPECT_EQ(inv[896 + i], (NttRowPins{i, i, 3303, 0, 1, 0, 0, 1, 1, 0}));
  // With A and subtract the scale rows read A and take the difference.
  const NttTransform with_a{7, 1, 2, 1, 1};
  EXPECT_EQ(ntt_transform_rows(kKem, with_a)[896 + 5], (NttRowPins{5, 5, 3303, 0, 0, 1, 1, 1, 1, 0}));
}

// Expands a fixed column to one value per row. It borrows def, which must outlive it. A column
// without a pin fails the test but still yields a vector of full length, so callers can go on
// indexing it.
struct PinnedTable {
  const ChipletDef* def;
  uint64_t rows;
  std::vector<B256> column(uint64_t col) const {
    for (const FixedColumn& f : def->fixed_columns)
      if (f.col_idx == col) return pinned_rows(f, rows);
    ADD_FAILURE() << "column " << col << " not pinned";
    return std::vector<B256>(rows);
  }
};

// The pins read here hold small integers in the lowest 64 bits; higher bits are dropped without a
// check.
std::vector<uint64_t> ints(const std::vector<B256>& v) {
  std::vector<uint64_t> out;
  for (const B256& x : v) out.push_back(x.c0.lo);
  return out;
}

// The NTT chiplet's datapath driven by its pins; polys holds the labelled
// polynomials, written ones are added.
void run_ntt_pins(const NttChiplet& chip, std::map<uint64_t, Poly>& polys) {
  const ChipletDef def = chip.circuit.into_chiplet_def().value();
  const PinnedTable t{&def, chip.num_rows};
  const NttLayout& l = chip.layout;
  const uint64_t q = chip.schedule.params.q();
  const auto la = ints(t.column(l.label_a)), lb = ints(t.column(l.label_b)), lo = ints(t.column(l.label_out));
  const auto pa = ints(t.column(l.pos_a)), pb = ints(t.column(l.pos_b)), c = ints(t.column(l.col_twiddle));
  const auto inv = ints(t.column(l.sel_inverse)), mac = ints(t.column(l.sel_mac)), diff = ints(t.column(l.sel_diff));
  const auto ea = ints(t.column(l.sel_emit_a)), eb = ints(t.column(l.sel_emit_b));
  const auto e1 = ints(t.column(l.sel_emit_out1)), e2 = ints(t.column(l.sel_emit_out2));
  const auto step = ints(t.column(l.sel_step));
  std::vector<std::vector<uint64_t>> rw, rr;
  for (uint64_t o = 0; o < l.outputs; ++o) {
    rw.push_back(ints(t.column(l.reg_write[o])));
    rr.push_back(ints(t.column(l.reg_read[o])));
  }
  // One accumulator per Mac output, so outputs can be interleaved row by row while each sum
  // carries over to its next term.
  std::vector<uint64_t> regs(l.outputs, 0);
  std::map<uint64_t, Poly> written;
  uint64_t b_held = 0;
  // Label 0 reads as zero. Written polynomials are looked up first, so a step sees the output of
  // an earlier one. Positions not yet written read as zero, so a step has to come after the steps
  // that feed it.
  auto read = [&](uint64_t label, uint64_t pos) -> uint64_t {
    if (label == 0) return 0;
    if (written.count(label)) return written[label][pos];
    EXPECT_TRUE(polys.count(label)) << "label " << label;
    return polys[label][pos];
  };
  for (uint64_t r = 0; r < chip.num_rows; ++r) {
    const uint64_t a = ea[r] ? read(la[r], pa[r]) : 0;
    // A Mac row without sel_emit_b reuses the b of the row before, so one coefficient of b can
    // serve several outputs.
    const uint64_t b = eb[r] ? read(lb[r], pb[r]) : mac[r] ? b_held : read(lb[r], pb[r]);
    b_held = b;
    uint64_t out1, out2;
    if (inv[r]) {
      out1 = diff[r] ? (a + q - b) % q : (a + b) % q;
      out2 = c[r] * ((a + q - b) % q) % q;
    } else {
      // With no reg_read pin set the sum starts from zero, as the first term of a Mac needs.
      uint64_t acc = 0;
      for (uint64_t o = 0; o < l.outputs; ++o)
        if (rr[o][r]) acc = regs[o];
      // One multiplication serves both kinds of row: a Mac forms acc + a b, a transform row a + c
      // b. sel_diff turns the plus into a minus in out1, while out2 is the difference either way.
      const uint64_t u = mac[r] ? acc : a, x = mac[r] ? a : c[r];
      const uint64_t t2 = x * b % q;
      out1 = diff[r] ? (u + q - t2) % q : (u + t2) % q;
      out2 = (u + q - t2) % q;
    }
    // out1 goes to pos_a and out2 to pos_b under the same output label. The zero polynomial is
    // made on the first write only, and later rows fill in the same one.
    if (e1[r]) {
      Poly& p = written.try_emplace(lo[r], Poly(256, 0)).first->second;
      p[pa[r]] = out1;
    }
    if (e2[r]) {
      Poly& p = written.try_emplace(lo[r], Poly(256, 0)).first->second;
      p[pb[r]] = out2;
    }
    // Registers change after the outputs are formed, so a row adds to the sum of an earlier row
    // and not to its own.
    if (step[r])
      for (uint64_t o = 0; o < l.outputs; ++o)
        if (rw[o][r]) regs[o] = out1;
  }
  for (auto& [label, p] : written) polys[label] = p;
}

TEST(RingSchedule, NttPinsComputeAProductThroughTransformsAndAMac) {
  std::mt19937_64 g(3);
  const uint64_t q = kDsa.q();
  // f, g -> F, G; a Mac into 5 = c20 F - c21 G and 6 = c22 F - c23 G (the
  // second term subtracted); 8 = NTT^-1(5), 9 = p7 - NTT^-1(6); 10 = 8 + 9.
  std::map<uint64_t, Poly> polys;
  polys[1] = random_poly(g, q);
  polys[2] = random_poly(g, q);
  polys[7] = random_poly(g, q);
  // A Mac lists its a labels as [output][term], then the b labels, one sign per term (1 subtracts)
  // and the output labels. Order matters: 5 and 6 must be written before the inverse transforms
  // read them, and 8 and 9 before the addition.
  std::vector<NttStep> steps = {
      NttTransform{std::nullopt, 1, 3, 0, 0}, NttTransform{std::nullopt, 2, 4, 0, 0},
      NttMac{{{20, 21}, {22, 23}}, {3, 4}, {0, 1}, {5, 6}},
      NttTransform{std::nullopt, 5, 8, 1, 0}, NttTransform{7, 6, 9, 1, 1}, NttAdd{8, 9, 10}};
  // These are drawn directly as NTT-domain values, so no forward transform is applied to them.
  for (uint64_t l : {20, 21, 22, 23}) polys[l] = random_poly(g, q);
  LabelCounter counter(100);
  const NttChiplet chip = *NttChiplet::build(kDsa, steps, counter);
  run_ntt_pins(chip, polys);

  // Expected values take the row-list path, which the tests above tie to negacyclic products. The
  // argument is a copy because run_rows works in place.
  auto ntt = [&](Poly p) {
    run_rows(p, ntt_transform_rows(kDsa, kForward), q);
    return p;
  };
  auto intt = [&](Poly p) {
    run_rows(p, ntt_transform_rows(kDsa, kInverse), q);
    return p;
  };
  const Poly F = ntt(polys[1]), G = ntt(polys[2]);
  EXPECT_EQ(polys[3], F);
  EXPECT_EQ(polys[4], G);
  Poly m5(256), m6(256);
  for (size_t k = 0; k < 256; ++k) {
    m5[k] = (polys[20][k] * F[k] % q + q - polys[21][k] * G[k] % q) % q;
    m6[k] = (polys[22][k] * F[k] % q + q - polys[23][k] * G[k] % q) % q;
  }
  EXPECT_EQ(polys[5], m5);
  EXPECT_EQ(polys[6], m6);
  const Poly back5 = intt(m5), back6 = intt(m6);
  EXPECT_EQ(polys[8], back5);
  Poly nine(256);
  for (size_t k = 0; k < 256; ++k) nine[k] = (polys[7][k] + q - back6[k]) % q;
  EXPECT_EQ(polys[9], nine);
  Poly ten(256);
  for (size_t k = 0; k < 256; ++k) ten[k] = (back5[k] + nine[k]) % q;
  EXPECT_EQ(polys[10], ten);
  // The product in coefficient form: NTT^-1(F c20 - ...) is a combination of
  // negacyclic products.
  const Poly c20 = intt(polys[20]);
  // The transform is linear, so NTT^-1(c20 F - c21 G) is f times NTT^-1(c20) minus g times
  // NTT^-1(c21). Polynomials 20 and 21 must go back to coefficient form before the schoolbook
  // product.
  const Poly fc = negacyclic(polys[1], c20, q);
  const Poly gc = negacyclic(polys[2], intt(polys[21]), q);
  for (size_t k = 0; k < 256; ++k) EXPECT_EQ(back5[k], (fc[k] + q - gc[k]) % q) << k;
}

TEST(RingSchedule, NttPinEdges) {
  // Mac with K = 4 (the second catalogue entry).
  const NttChiplet mac = *NttChiplet::create(kDsa, 4);
  const ChipletDef def = mac.circuit.into_chiplet_def().value();
  const PinnedTable t{&def, mac.num_rows};
  const auto pos = ints(t.column(mac.layout.pos_a)), eb = ints(t.column(mac.layout.sel_emit_b));
  const auto hold = ints(t.column(mac.layout.sel_hold_b)), step = ints(t.column(mac.layout.sel_step));
  // Each position takes four rows, one per output. b is read on the first and held for the other
  // three: row 5 has position 1, no read and hold set, while row 7 drops the hold because row 8
  // reads anew. Row 1023 ends the Mac, so it does not step.
  for (uint64_t r = 0; r < 1024; ++r) {
    EXPECT_EQ(pos[r], r / 4);
    EXPECT_EQ(eb[r], r % 4 == 0);
    EXPECT_EQ(hold[r], r % 4 != 3);
    EXPECT_EQ(step[r], r != 1023);
  }

  // Two equal inverses share one block repeated twice; a forward between two
  // inverses splits them into three groups.
  auto twiddle_segments = [](std::vector<NttStep> steps) {
    LabelCounter counter(100);
    const NttChiplet c = *NttChiplet::build(kKem, std::move(steps), counter);
    const ChipletDef d = c.circuit.into_chiplet_def().value();
    for (const FixedColumn& f : d.fixed_columns)
      if (f.col_idx == c.layout.col_twiddle) return f.shape.get_if<FixedShapeKind::Segments>()->segments;
    return std::vector<FixedSegment>{};
  };
  const auto shared = twiddle_segments({NttTransform{std::nullopt, 1, 2, 1, 0}, NttTransform{std::nullopt, 3, 4, 1, 0}});
  ASSERT_EQ(shared.size(), 1u);
  // count is the number of repeats and stride the length of one inverse, 7 * 128 + 256 = 1152
  // rows.
  EXPECT_EQ(shared[0].count, 2u);
  EXPECT_EQ(shared[0].stride, 1152u);
  const auto split = twiddle_segments({NttTransform{std::nullopt, 1, 2, 1, 0}, NttTransform{std::nullopt, 3, 4, 0, 0},
                                       NttTransform{std::nullopt, 5, 6, 1, 0}});
  ASSERT_EQ(split.size(), 3u);
  // The forward block follows the 1152 rows of the first inverse. Having no scale rows it takes
  // 896, so the third block starts at 2048.
  EXPECT_EQ(split[1].origin, 1152u);
  EXPECT_EQ(split[2].origin, 1152u + 896);
  // An inverse without A pins sel_scale on its scale rows.
  LabelCounter counter(100);
  const NttChiplet c = *NttChiplet::build(kKem, {NttTransform{std::nullopt, 1, 2, 1, 0}}, counter);
  const ChipletDef d = c.circuit.into_chiplet_def().value();
  const auto scale = ints(PinnedTable{&d, c.num_rows}.column(c.layout.sel_scale));
  for (uint64_t r = 0; r < c.num_rows; ++r) EXPECT_EQ(scale[r], r >= 896 && r < 1152) << r;
}

TEST(RingSchedule, PolyArithPinsComputeBaseCaseProducts) {
  // Two products laid out one after the other, the second seeded and copying
  // its term, run through the PolyArith datapath driven by the pins.
  Result<CircuitBuilder> b = CircuitBuilder::create("PolyArithChiplet", 1024);
  const PolyArithLayout l = poly_arith_columns(*b, kKem.q(), 12, 2, true);
  std::vector<PolyProduct> products;
  // Outputs are 4 = 1 * 3 and 5 = 2 * 3; 128 pairs with two outputs take 256 rows. The second
  // product, 11 = 10 + 6 * 8 + 7 * 9, has one output and two terms, again 256 rows, and copies 8
  // to 12 and 9 to 13.
  products.push_back(poly_arith_product({{1}, {2}}, {3}, std::nullopt, {4, 5}).value());
  products.push_back(
      poly_arith_product_copies(poly_arith_product({{6, 7}}, {8, 9}, std::vector<uint16_t>{10}, {11}).value(), {12, 13})
          .value());
  const std::vector<uint32_t> gamma = base_mul_gamma_table(kKem);
  const std::vector<FixedColumn> fixed = PolyArithChiplet::fixed_columns(products, l, gamma);
  // Two outputs need two write and two read register pins, hence the 4; the copy label and its
  // selector are the last 2.
  ASSERT_EQ(fixed.size(), 13u + 4 + 2);
  auto pin = [&](uint64_t col) {
    for (const FixedColumn& f : fixed)
      if (f.col_idx == col) return ints(pinned_rows(f, 1024));
    ADD_FAILURE();
    return std::vector<uint64_t>{};
  };
  const uint64_t q = kKem.q();
  std::mt19937_64 g(5);
  std::map<uint64_t, Poly> polys;
  for (uint64_t label : {1, 2, 3, 6, 7, 8, 9, 10}) polys[label] = random_poly(g, q);
  const auto la = pin(l.label_a), lb = pin(l.label_b), ls = pin(l.label_seed), lo = pin(l.label_out);
  const auto pe = pin(l.pos_even), po = pin(l.pos_odd), gm = pin(l.col_gamma);
  const auto active = pin(l.sel_active), sb = pin(l.sel_b), ss = pin(l.sel_seed), so = pin(l.sel_out);
  const auto step = pin(l.sel_step), cl = pin(l.copy->first), cs = pin(l.copy->second);
  std::vector<std::vector<uint64_t>> rw, rr;
  for (uint64_t o = 0; o < 2; ++o) {
    rw.push_back(pin(l.reg_write[o]));
    rr.push_back(pin(l.reg_read[o]));
  }
  std::vector<std::array<uint64_t, 2>> regs(2, {0, 0});
  std::map<uint64_t, Poly> written;
  for (uint64_t r = 0; r < 1024; ++r) {
    // Rows from 512 on are idle. Skipping them keeps the lookups below to labels that polys holds.
    if (!active[r]) continue;
    const uint64_t a0 = polys[la[r]][pe[r]], a1 = polys[la[r]][po[r]];
    const uint64_t b0 = polys[lb[r]][pe[r]], b1 = polys[lb[r]][po[r]];
    // Pair i sits at positions 2i and 2i + 1, so pos_even / 2 is its gamma index.
    EXPECT_EQ(gm[r], gamma[pe[r] / 2]);
    uint64_t acc0 = 0, acc1 = 0;
    // The seed starts the sum on the first term, and a register read replaces it on a later one.
    // With neither, the sum starts from zero.
    if (ss[r]) {
      acc0 = polys[ls[r]][pe[r]];
      acc1 = polys[ls[r]][po[r]];
    }
    for (uint64_t o = 0; o < 2; ++o)
      if (rr[o][r]) acc0 = regs[o][0], acc1 = regs[o][1];
    const uint64_t out0 = (acc0 + a0 * b0 + a1 * b1 % q * gm[r]) % q, out1 = (acc1 + a0 * b1 + a1 * b0) % q;
    if (so[r]) {
      Poly& p = written.try_emplace(lo[r], Poly(256, 0)).first->second;
      p[pe[r]] = out0;
      p[po[r]] = out1;
    }
    // The copy takes the b operand as it was read, untouched by the product.
    if (cs[r]) {
      Poly& p = written.try_emplace(cl[r], Poly(256, 0)).first->second;
      p[pe[r]] = b0;
      p[po[r]] = b1;
    }
    // The first product shares each b pair between two outputs, so sel_b is set on rows 0, 2, 4
    // and so on. The second has one output and two terms, so each row needs another b pair.
    EXPECT_TRUE(sb[r] == (lb[r] != 0 && (r < 256 ? r % 2 == 0 : true)));
    if (step[r])
      for (uint64_t o = 0; o < 2; ++o)
        if (rw[o][r]) regs[o] = {out0, out1};
  }
  auto base_mul = [&](const Poly& a, const Poly& b) {
    Poly c(256);
    for (size_t i = 0; i < 128; ++i) {
      c[2 * i] = (a[2 * i] * b[2 * i] + a[2 * i + 1] * b[2 * i + 1] % q * gamma[i]) % q;
      c[2 * i + 1] = (a[2 * i] * b[2 * i + 1] + a[2 * i + 1] * b[2 * i]) % q;
    }
    return c;
  };
  EXPECT_EQ(written[4], base_mul(polys[1], polys[3]));
  EXPECT_EQ(written[5], base_mul(polys[2], polys[3]));
  Poly expect11 = base_mul(polys[6], polys[8]);
  const Poly second = base_mul(polys[7], polys[9]);
  // The seed enters once, although two terms are summed.
  for (size_t i = 0; i < 256; ++i) expect11[i] = (expect11[i] + second[i] + polys[10][i]) % q;
  EXPECT_EQ(written[11], expect11);
  EXPECT_EQ(written[12], polys[8]);
  EXPECT_EQ(written[13], polys[9]);

  // Segment edges: pos_even starts at row N, sel_active merges across the
  // products, sel_step does not.
  for (const FixedColumn& f : fixed) {
    const auto* s = f.shape.get_if<FixedShapeKind::Segments>();
    if (f.col_idx == l.pos_even) {
      // Pair 0 has pos_even 0 on its two rows, one per output, so the first non-zero value is on
      // row 2.
      EXPECT_EQ(s->segments[0].origin, 2u);
    }
    if (f.col_idx == l.sel_active) {
      ASSERT_EQ(s->segments.size(), 1u);
      // The products are adjacent, so a single run of 512 ones covers both.
      EXPECT_EQ(s->segments[0].count, 256u + 256);
    }
    if (f.col_idx == l.sel_step) {
      ASSERT_EQ(s->segments.size(), 2u);
      // The last row of a product does not step, so no sum runs on into the next product: the ones
      // cover rows 0 .. 254 and 256 .. 510.
      EXPECT_EQ(s->segments[0].count, 255u);
      EXPECT_EQ(s->segments[1].origin, 256u);
      EXPECT_EQ(s->segments[1].count, 255u);
    }
  }
}

TEST(RingSchedule, PolyArithCatalogueShapes) {
  const PolyArithChiplet c = *PolyArithChiplet::create(3, false);
  const ChipletDef d = c.circuit.into_chiplet_def().value();
  for (const FixedColumn& f : d.fixed_columns) {
    // With no seed and a single term nothing is read back into a sum, so these pins have no
    // non-zero row.
    const bool empty_pin = f.col_idx == c.layout.label_seed || f.col_idx == c.layout.sel_seed ||
                           f.col_idx == c.layout.reg_read[0] || f.col_idx == c.layout.reg_read[2];
    if (empty_pin) {
      const auto* s = f.shape.get_if<FixedShapeKind::Sparse>();
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(s->entries.empty());
    }
    // Rows 384 .. 511 are idle: zero in every pin.
    const std::vector<B256> rows = pinned_rows(f, 512);
    // Three outputs over 128 pairs fill 3 * 128 = 384 of the 512 rows.
    for (uint64_t r = 384; r < 512; ++r) EXPECT_TRUE(rows[r].is_zero()) << f.col_idx << " " << r;
    if (f.col_idx == c.layout.sel_active) {
      const auto* s = f.shape.get_if<FixedShapeKind::Segments>();
      ASSERT_EQ(s->segments.size(), 1u);
      EXPECT_EQ(s->segments[0].count, 384u);
    }
  }
  // The label rules refuse a label both read and written; seeds must match
  // the outputs.
  EXPECT_EQ(poly_arith_product({{1}, {2}}, {3}, std::vector<uint16_t>{4}, {5, 6}).error(),
            ProverError::protocol("poly_arith_chiplet", "product needs m[output][term] and one seed per output"));
  EXPECT_EQ(poly_arith_product({}, {3}, std::nullopt, {}).error(),
            ProverError::protocol("poly_arith_chiplet", "product needs at least one output and one term"));
  // The product has one term, while two copy labels are given.
  EXPECT_EQ(poly_arith_product_copies(poly_arith_product({{1}}, {3}, std::nullopt, {5}).value(), {1, 2}).error(),
            ProverError::protocol("poly_arith_chiplet", "product copies each of its terms once"));
  // Three rows of a meet two outputs here; the next case gives two signs for one term, and the
  // last has no term at all.
  EXPECT_EQ(ntt_mac_step({{1}, {2}, {3}}, {4}, {0}, {5, 6}).error(),
            ProverError::protocol("ntt_chiplet", "MAC needs a[output][term], one sign per term and one output per row of a"));
  EXPECT_EQ(ntt_mac_step({{1}}, {4}, {0, 0}, {5}).error(),
            ProverError::protocol("ntt_chiplet", "MAC needs a[output][term], one sign per term and one output per row of a"));
  EXPECT_EQ(ntt_mac_step({{1}}, {}, {}, {5}).error(),
            ProverError::protocol("ntt_chiplet", "MAC needs at least one output and one term"));
}

}  // namespace
}  // namespace morvat
