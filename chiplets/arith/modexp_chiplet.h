#pragma once

// The Modexp chiplet: proves out = base^65537 mod modulus for one 2048-bit
// base and modulus per 1,024-row trace, and offers (modulus, base, out) as
// the responder of the Permutation bus "bignum_modexp" on row 543.
//
// Row schedule: block b (rows 32b .. 32b + 31) computes out = acc * mul mod
// modulus with acc, mul, out and gap = modulus - out - 1 constant over the
// block. Block 0 starts from acc = mul = base; every later block takes
// acc = out and mul = out of the block before, except block 16, which takes
// mul = base. So block k <= 15 computes base^(2^(k+1)) and block 16
// base^65537; blocks 17 .. 31 go on squaring, constrained but never offered.
//
// Each block's product is checked in exponent form (exp_form.h): both sides,
// acc * mul and q * modulus + out, are reduced position by position to the
// same 32-bit digits with carries below 2^70, and out + gap + 1 = modulus
// makes out < modulus.

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "chiplets/arith/modexp_layout.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/chiplet_circuit.h"
#include "program/chiplet_def.h"
#include "program/circuit_builder.h"
#include "program/service_schema.h"

namespace morvat {

struct ModexpCircuit {
  ChipletCircuit circuit;
  ModexpLayout layout;
};

struct ModexpChiplet {
  // The validated circuit named "ModexpChiplet".
  ChipletCircuit chiplet_circuit;
  std::array<B128, 128> powers;  // g^(2^k), polynomial basis
  B128 generator;                // g, tower basis
  ModexpColumnTypes column_types;
  ModexpLayout layout;

  // The generator search, the powers, the circuit, and the check that the
  // circuit declared exactly the expected physical columns ("modexp_chiplet",
  // "physical layout diverged from the circuit declaration").
  static Result<ModexpChiplet> create();

  // The circuit for the exponent form (powers in the polynomial basis, g in
  // the tower basis): columns, 37 pins, the responder endpoint and the 3,684
  // roots in their fixed order, through CircuitBuilder::finish.
  static Result<ModexpCircuit> circuit(const std::array<B128, 128>& powers, B128 generator);
};

// The declared physical column types against the expected ones, entry for
// entry ("modexp_chiplet", "physical layout diverged from the circuit
// declaration").
Status check_modexp_layout(std::span<const ColumnType> declared, const ModexpColumnTypes& expected);

// "bignum_modexp", Permutation: 64 Value slots "zorna_modexp_n", 64
// "zorna_modexp_base", 64 "zorna_modexp_result", then the EmitRank slot.
ServiceSchema modexp_service_schema();

// The root v * v + v, labelled "boolean".
void constrain_boolean(AstCell& ast, Expr v);

// The DefFactory of the catalogue entry: a fresh chiplet's definition after
// ChipletDef::validate, or none (the error is dropped).
std::optional<ChipletDef> modexp_def_factory();

}  // namespace morvat
