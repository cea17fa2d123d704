/* A valid witness of the Keccak example program (keccak_program.json): a
 * main table that requests, over the "keccak_link" bus, the input and output
 * of every Keccak-f[1600] permutation that one table of the built-in Keccak
 * chiplet computes.
 *
 *   main (main_rows rows)   25 B64 lanes, then sel (Bit): row 2j holds the
 *                           input of permutation j, row 2j + 1 its output;
 *                           sel is one on those rows, zero past them
 *   chiplet (table_rows)    per permutation j a block of 25 rows from row
 *                           25j: row 25j + r the state before round r
 *                           (r < 24), row 25j + 24 the state after round 23;
 *                           then the round flags (B32, tower coordinate r on
 *                           round row r), round_active (Bit, r < 24) and
 *                           link_select (Bit, r = 0 and 24); rows past the
 *                           blocks are zero
 *
 * Cells are in the polynomial basis of their field, as the C interface reads
 * them; the chiplet puts bit z of a lane at tower coordinate z, so a lane's
 * cell is the sum of the tower basis elements T_z of its set bits. */
#ifndef MORVAT_KECCAK_WITNESS_H
#define MORVAT_KECCAK_WITNESS_H

#include <stdint.h>

#include "morvat_prover.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KECCAK_LANES 25
#define KECCAK_MAIN_COLUMNS 26
#define KECCAK_CHIPLET_COLUMNS 28

/* Keccak-f[1600] on lanes x + 5y. */
void keccak_f1600(uint64_t state[KECCAK_LANES]);

/* 0 when this file's Keccak-f and tower basis match their published values
 * (f of the zero state, the basis' defining equations); otherwise -1 with
 * the failure on stderr. */
int keccak_self_check(void);

typedef struct keccak_witness {
  uint64_t perms;
  uint64_t main_rows;
  uint64_t table_rows;
  uint64_t* main_lanes[KECCAK_LANES];
  uint8_t* sel;
  uint64_t* lanes[KECCAK_LANES];
  uint32_t* round_flags;
  uint8_t* round_active;
  uint8_t* link_select;
  morvat_column main_columns[KECCAK_MAIN_COLUMNS];
  morvat_column chiplet_columns[KECCAK_CHIPLET_COLUMNS];
  morvat_chiplet_witness chiplet;
} keccak_witness;

/* The main table's height for perms permutations: 2 perms rows, at least 8,
 * rounded up to a power of two; the chiplet table's: 25 perms rows, at least
 * 32, rounded up likewise. The bundle of the same count has these heights. */
uint64_t keccak_main_rows(uint64_t perms);
uint64_t keccak_table_rows(uint64_t perms);

/* Fills w for perms permutations of random states drawn from the seed; 0 on
 * success, -1 when out of memory. */
int keccak_witness_build(keccak_witness* w, uint64_t perms, uint64_t seed);
void keccak_witness_free(keccak_witness* w);

#ifdef __cplusplus
}
#endif

#endif
