/* A valid witness of the example program: four columns of 2^log_rows rows,
 * a, b, c (B32) with c = a * b, and s (Bit) with s[0] = 1, the public input. */
#ifndef MORVAT_EXAMPLE_WITNESS_H
#define MORVAT_EXAMPLE_WITNESS_H

#include <stdint.h>

#include "morvat_prover.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXAMPLE_COLUMNS 4

typedef struct example_witness {
  uint32_t* a;
  uint32_t* b;
  uint32_t* c;
  uint8_t* s;
  uint64_t num_rows;
  morvat_column columns[EXAMPLE_COLUMNS];
} example_witness;

/* B32 in the library's polynomial basis: GF(2)[x] / (x^32 + x^7 + x^3 + x^2 + 1). */
uint32_t example_b32_mul(uint32_t a, uint32_t b);

/* Fills w for 2^log_rows rows from the seed; 0 on success, -1 when out of memory. */
int example_witness_build(example_witness* w, unsigned log_rows, uint64_t seed);
void example_witness_free(example_witness* w);

/* Reads a whole file into a fresh buffer; null when it cannot. */
uint8_t* example_read_file(const char* path, size_t* len);

#ifdef __cplusplus
}
#endif

#endif
