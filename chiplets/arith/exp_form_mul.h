#pragma once

// The exponent-form multiplication check of the Modexp circuit: the
// exponent chain gadget and the families of roots that prove, block by
// block, acc * mul = q * modulus + out digit by digit and out < modulus.
// Each function appends its nodes and roots to the builder's arena in the
// circuit's fixed order (the order is part of the chiplet definition).

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "chiplets/arith/modexp_layout.h"
#include "field/binary_field.h"
#include "program/circuit_builder.h"

namespace morvat {

// The nodes every family shares, built once by the circuit, and the
// exponent-form constants P_i = g^(2^i) in the tower basis (zero high half).
struct ModexpShared {
  Expr one;
  Expr t32;
  Expr gen1;    // g + 1
  Expr p32one;  // P_32 + 1
  Expr block_end;
  Expr not_end;  // one + block_end
  Expr block_link;
  Expr init_row;
  Expr mul_switch;
  std::vector<Expr> phase;
  std::array<B256, 128> powers;
};

// n roots making accs[n-1] = g^E, E = sum_i bits_i 2^i over 2n bits: root k
// is a_k + a_(k-1) (1 + e_2k (P_2k + 1)) (1 + e_(2k+1) (P_(2k+1) + 1)) with a
// fresh Const(1) in place of a_(-1). Needs |bits| = 2 |accs| = |powers|
// ("exp chain: {} bits for {} columns", "exp chain: {} bits against {}
// powers" are internal faults).
void exp_chain_layout(AstCell& ast, std::span<const Expr> bits, std::span<const Expr> accs,
                      std::span<const B256> powers);

// The 1,428 roots of side k (0: acc_word * mul, 1: quot_word * modulus + out):
// word chain, word squarings, product chains, column sums, carry singles,
// carries and position equations. The bits of both words are interned
// before side 0 by the caller.
void exp_form_side(AstCell& ast, const ModexpLayout& l, const ModexpShared& s, size_t k);

// After both sides: the 64 digit-chain roots, the 96 selected-limb-chain
// roots and the 3 gap-addition roots.
void exp_form_digit_chains(AstCell& ast, const ModexpLayout& l, const ModexpShared& s);
void exp_form_selected_chains(AstCell& ast, const ModexpLayout& l, const ModexpShared& s);
void exp_form_gap_addition(AstCell& ast, const ModexpLayout& l, const ModexpShared& s);

}  // namespace morvat
