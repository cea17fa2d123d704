#include "chiplets/arith/modexp_layout.h"

namespace morvat {

ModexpColumnTypes modexp_column_layout() {
  ModexpColumnTypes t;
  t.types.reserve(3446);
  // One push a column: g++ 12 at -O3 misreads the bounds of a sized insert here.
  auto append = [&](uint64_t count, ColumnType type) {
    for (uint64_t i = 0; i < count; ++i) t.types.push_back(column_type_code(type));
  };
  append(2, ColumnType::B64);        // words
  append(6 * 64, ColumnType::B32);   // base, acc, mul, modulus, out, gap
  append(6, ColumnType::B32);        // sel_limbs
  append(4, ColumnType::B32);        // digits
  append(8, ColumnType::B64);        // carry_lo
  append(1, ColumnType::B64);        // carry_hi
  append(7 + 32, ColumnType::Bit);   // the single Bit columns, phase
  append(3002, ColumnType::B128);    // the exponent-form groups

  size_t g = 0;
  auto start = [&](uint64_t s) { t.group_starts[g++] = s; };
  for (uint64_t s : {0, 1, 2, 66, 130, 194, 258, 322, 386, 392, 396, 404, 405, 406, 407, 408, 409, 410, 411, 412, 444,
                     476, 508, 539, 570, 1594, 2618, 2682, 2746, 2810})
    start(s);
  for (uint64_t s = 2874; s < 2886; ++s) start(s);  // the twelve carry singles
  for (uint64_t s = 2886; s < 2950; s += 16) start(s);  // digit_exp
  for (uint64_t s = 2950; s < 3222; s += 34) start(s);  // carry_exp
  for (uint64_t s = 3222; s < 3350; s += 16) start(s);  // carry_shift
  for (uint64_t s = 3350; s < 3446; s += 16) start(s);  // sel_exp
  return t;
}

}  // namespace morvat
