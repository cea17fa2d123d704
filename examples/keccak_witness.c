/*
 * Computes Keccak-f[1600] and turns its states into field cells for two tables that must agree.
 * The round constants and the tower basis are derived at run time, and the self-check compares
 * results built from them with fixed values and equations. The witness build runs each permutation
 * round by round, writes every intermediate state to the chiplet table as cells, then copies the
 * first and last rows of each block to the main table. Lanes become cells through byte tables that
 * are built once per witness.
 */
#include "keccak_witness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Keccak-f[1600], its constants by their defining walks ---- */

typedef struct keccak_constants {
  unsigned rho[KECCAK_LANES]; /* rotation of lane x + 5y */
  uint64_t rc[24];            /* round constants */
} keccak_constants;

/* Rotations follow the walk (x, y) -> (y, 2x + 3y) from (1, 0), which visits each lane but lane 0
   once: lane 1 gets 1, lane 10 gets 3. Each round takes seven LFSR bits, and bit j lands at
   position 2^j - 1. Round 1 has bits 1, 3 and 4 set, so positions 1, 7 and 15 give 0x8082. */
static void keccak_constants_init(keccak_constants* k) {
  unsigned x = 1, y = 0, t, round, j;
  unsigned r = 1; /* the LFSR x^8 + x^6 + x^5 + x^4 + 1, bit 0 its output */
  uint8_t rc_bits[7 * 24];
  k->rho[0] = 0;
  for (t = 0; t < 24; ++t) {
    const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    k->rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    x = nx;
    y = ny;
  }
  for (t = 0; t < 7 * 24; ++t) {
    rc_bits[t] = (uint8_t)(r & 1u);
    r <<= 1;
    if (r & 0x100u) r ^= 0x171u; /* drop bit 8 into bits 0, 4, 5, 6 */
  }
  for (round = 0; round < 24; ++round) {
    k->rc[round] = 0;
    for (j = 0; j <= 6; ++j)
      if (rc_bits[j + 7 * round]) k->rc[round] |= (uint64_t)1 << ((1u << j) - 1);
  }
}

/* A multiple of 64 returns early because a shift by 64 is undefined in C; lane 0, with rotation 0,
   takes this path. */
static uint64_t rotl64(uint64_t v, unsigned n) { return n % 64 == 0 ? v : (v << (n % 64)) | (v >> (64 - n % 64)); }

static void keccak_round(const keccak_constants* k, uint64_t a[KECCAK_LANES], unsigned round) {
  uint64_t c[5], d[5], b[KECCAK_LANES];
  unsigned x, y;
  for (x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  for (x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
  /* theta and rho, then pi: lane (x, y) moves to (y, 2x + 3y) */
  for (x = 0; x < 5; ++x)
    for (y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl64(a[x + 5 * y] ^ d[x], k->rho[x + 5 * y]);
  /* Chi reads from b, not a, since each output lane needs its two right-hand neighbours as they
     were before this step. */
  for (x = 0; x < 5; ++x)
    for (y = 0; y < 5; ++y) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
  a[0] ^= k->rc[round];
}

void keccak_f1600(uint64_t state[KECCAK_LANES]) {
  keccak_constants k;
  unsigned r;
  keccak_constants_init(&k);
  for (r = 0; r < 24; ++r) keccak_round(&k, state, r);
}

/* ---- The tower basis in B32 and B64 polynomial form ---- */

/* Carry-less products reduced by x^32 + x^7 + x^3 + x^2 + 1 and
 * x^64 + x^4 + x^3 + x + 1, Horner over b's bits. */
static uint32_t b32_mul(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  int i;
  for (i = 31; i >= 0; --i) {
    /* The bit shifted out at the top stands for x^32 and comes back as x^7 + x^3 + x^2 + 1 = 0x8D.
       The test reads r before the assignment changes it. */
    r = (r << 1) ^ ((r >> 31) ? 0x8Du : 0u);
    if ((b >> i) & 1u) r ^= a;
  }
  return r;
}

static uint64_t b64_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  int i;
  for (i = 63; i >= 0; --i) {
    r = (r << 1) ^ ((r >> 63) ? 0x1Bu : 0u);
    if ((b >> i) & 1u) r ^= a;
  }
  return r;
}

/* The tower generators X_j: X_0 a root of x^8 + x^4 + x^3 + x + 1, X_1 = X_0^2,
 * X_2 = X_0^4 and X_k^2 + X_k = X_0^5 X_3 ... X_(k-1) for k >= 3. */
static const uint32_t kB32Gen[5] = {0x40a46afau, 0, 0, 0x9c34a3a5u, 0x3a2996e2u};
static const uint64_t kB64Gen[6] = {0x0da5664f2db6075dull, 0, 0, 0xb049a462e02d58aaull, 0x536ab5fca8b53582ull,
                                    0xff4fb7b1cc448074ull};

/* T_b for b < 32 and b < 64: the product of X_j over the set bits j of b. */
static void tower_basis_b32(uint32_t t[32]) {
  uint32_t gen[5];
  unsigned b, j;
  memcpy(gen, kB32Gen, sizeof gen);
  /* Slots 1 and 2 of the constant table are zero placeholders; these squarings fill them in order,
     X_2 needing X_1, before any product uses them. */
  gen[1] = b32_mul(gen[0], gen[0]);
  gen[2] = b32_mul(gen[1], gen[1]);
  for (b = 0; b < 32; ++b) {
    t[b] = 1;
    for (j = 0; j < 5; ++j)
      if ((b >> j) & 1u) t[b] = b32_mul(t[b], gen[j]);
  }
}

/* Entry 0 is the empty product 1, entry 2^k is X_k itself, and entry 5 is X_0 X_2. The self-check
   relies on this to read generators straight from the table. */
static void tower_basis_b64(uint64_t t[64]) {
  uint64_t gen[6];
  unsigned b, j;
  memcpy(gen, kB64Gen, sizeof gen);
  gen[1] = b64_mul(gen[0], gen[0]);
  gen[2] = b64_mul(gen[1], gen[1]);
  for (b = 0; b < 64; ++b) {
    t[b] = 1;
    for (j = 0; j < 6; ++j)
      if ((b >> j) & 1u) t[b] = b64_mul(t[b], gen[j]);
  }
}

/* The lane cell of v, by bytes: row k of a byte table sums T_(8k + i) over
 * the set bits i. */
typedef struct lane_tables {
  uint64_t byte[8][256];
} lane_tables;

static void lane_tables_init(lane_tables* lt) {
  uint64_t t[64];
  unsigned k, v, i;
  tower_basis_b64(t);
  for (k = 0; k < 8; ++k)
    for (v = 0; v < 256; ++v) {
      uint64_t cell = 0;
      for (i = 0; i < 8; ++i)
        if ((v >> i) & 1u) cell ^= t[8 * k + i];
      lt->byte[k][v] = cell;
    }
}

/* The map from lane bits to cells is linear over XOR, so eight lookups replace up to 64 additions.
   For v = 0x0101 the result is T_0 ^ T_8. */
static uint64_t lane_cell(const lane_tables* lt, uint64_t v) {
  uint64_t cell = 0;
  unsigned k;
  for (k = 0; k < 8; ++k) cell ^= lt->byte[k][(v >> (8 * k)) & 0xffu];
  return cell;
}

/* Returns 0 or -1, so the caller can OR the results together and still report every mismatch
   instead of stopping at the first. */
static int check_u64(const char* what, uint64_t got, uint64_t want) {
  if (got == want) return 0;
  fprintf(stderr, "keccak self-check: %s is 0x%016llx, expected 0x%016llx\n", what, (unsigned long long)got,
          (unsigned long long)want);
  return -1;
}

int keccak_self_check(void) {
  uint64_t s[KECCAK_LANES];
  uint64_t t64[64], x64, c64;
  uint32_t t32[32], x32, c32;
  int bad = 0;
  unsigned k;
  memset(s, 0, sizeof s);
  keccak_f1600(s);
  bad |= check_u64("lane 0 of f(0)", s[0], 0xF1258F7940E1DDE7ull);
  bad |= check_u64("lane 1 of f(0)", s[1], 0x84D5CCF933C0478Aull);

  tower_basis_b64(t64);
  tower_basis_b32(t32);
  x64 = t64[1];
  /* Since t64[4] is X_0^4, its square gives X_0^8, and t64[2] times X_0 gives X_0^3. The sum must
     vanish. */
  bad |= check_u64("B64 X_0^8 + X_0^4 + X_0^3 + X_0 + 1",
                   b64_mul(t64[4], t64[4]) ^ t64[4] ^ b64_mul(t64[2], x64) ^ x64 ^ 1u, 0);
  c64 = b64_mul(t64[4], x64); /* X_0^5 */
  for (k = 3; k < 6; ++k) {
    const uint64_t xk = t64[1u << k];
    bad |= check_u64("B64 X_k^2 + X_k", b64_mul(xk, xk) ^ xk, c64);
    /* Extends the expected right-hand side only after the comparison: k = 3 is held against X_0^5,
       k = 4 against X_0^5 X_3. */
    c64 = b64_mul(c64, xk);
  }
  /* The equations alone do not fix the basis: X_k + 1 solves the same one as X_k, and X_0 has
     conjugate roots. T_2 = X_0^2 settles X_0, as squaring is one-to-one here. */
  bad |= check_u64("B64 T_2", t64[2], 0x033ce8beddc8a656ull);
  x32 = t32[1];
  bad |= check_u64("B32 X_0^8 + X_0^4 + X_0^3 + X_0 + 1",
                   b32_mul(t32[4], t32[4]) ^ t32[4] ^ b32_mul(t32[2], x32) ^ x32 ^ 1u, 0);
  c32 = b32_mul(t32[4], x32);
  for (k = 3; k < 5; ++k) {
    const uint32_t xk = t32[1u << k];
    bad |= check_u64("B32 X_k^2 + X_k", b32_mul(xk, xk) ^ xk, c32);
    c32 = b32_mul(c32, xk);
  }
  bad |= check_u64("B32 T_2", t32[2], 0xc4652dfcu);
  /* T_31 is the product of all five generators, so it also covers the choice of X_3 and X_4. */
  bad |= check_u64("B32 T_31", t32[31], 0xc7c7a58au);
  return bad ? -1 : 0;
}

/* ---- The witness ---- */

static uint64_t next_random(uint64_t* state) {
  /* splitmix64 */
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

/* The floor must be a nonzero power of two, as doubling starts from it. Three permutations need 75
   chiplet rows, so 32 doubles to 128. */
static uint64_t pow2_at_least(uint64_t n, uint64_t floor) {
  uint64_t p = floor;
  while (p < n) p *= 2;
  return p;
}

uint64_t keccak_main_rows(uint64_t perms) { return pow2_at_least(2 * perms, 8); }
uint64_t keccak_table_rows(uint64_t perms) { return pow2_at_least(25 * perms, 32); }

int keccak_witness_build(keccak_witness* w, uint64_t perms, uint64_t seed) {
  keccak_constants k;
  lane_tables* lt;
  uint32_t t32[32];
  uint64_t state = seed, j, main_rows, table_rows;
  unsigned i, r;
  int ok = 1;
  memset(w, 0, sizeof *w);
  /* The cap keeps 25 * perms below 2^37, so the height computations cannot wrap. On this return w
     is already zeroed and owns nothing. */
  if (perms == 0 || perms > ((uint64_t)1 << 32)) return -1;
  main_rows = keccak_main_rows(perms);
  table_rows = keccak_table_rows(perms);
  w->perms = perms;
  w->main_rows = main_rows;
  w->table_rows = table_rows;
  for (i = 0; i < KECCAK_LANES; ++i) {
    /* The zeros from calloc are part of the witness: they are the padding past the last block, and
       the round flags and round_active of each block's row 24. */
    w->main_lanes[i] = (uint64_t*)calloc(main_rows, sizeof(uint64_t));
    w->lanes[i] = (uint64_t*)calloc(table_rows, sizeof(uint64_t));
    ok = ok && w->main_lanes[i] && w->lanes[i];
  }
  w->sel = (uint8_t*)calloc(main_rows, 1);
  w->round_flags = (uint32_t*)calloc(table_rows, sizeof(uint32_t));
  w->round_active = (uint8_t*)calloc(table_rows, 1);
  w->link_select = (uint8_t*)calloc(table_rows, 1);
  lt = (lane_tables*)malloc(sizeof *lt);
  if (!ok || !w->sel || !w->round_flags || !w->round_active || !w->link_select || !lt) {
    free(lt);
    keccak_witness_free(w);
    return -1;
  }
  keccak_constants_init(&k);
  lane_tables_init(lt);
  tower_basis_b32(t32);

  for (j = 0; j < perms; ++j) {
    uint64_t s[KECCAK_LANES];
    for (i = 0; i < KECCAK_LANES; ++i) s[i] = next_random(&state);
    /* Runs 25 times for 24 rounds. Each pass records the state before applying round r, so pass 24
       only records the output. Permutation 1 fills rows 25 to 49. */
    for (r = 0; r <= 24; ++r) {
      const uint64_t row = 25 * j + r;
      for (i = 0; i < KECCAK_LANES; ++i) w->lanes[i][row] = lane_cell(lt, s[i]);
      w->link_select[row] = (uint8_t)(r == 0 || r == 24);
      if (r < 24) {
        w->round_flags[row] = t32[r];
        w->round_active[row] = 1;
        keccak_round(&k, s, r);
      }
    }
    for (i = 0; i < KECCAK_LANES; ++i) {
      /* Copying finished cells, not converting the states again, keeps the main table identical to
         the chiplet rows that have link_select set. */
      w->main_lanes[i][2 * j] = w->lanes[i][25 * j];
      w->main_lanes[i][2 * j + 1] = w->lanes[i][25 * j + 24];
    }
    w->sel[2 * j] = 1;
    w->sel[2 * j + 1] = 1;
  }
  free(lt);

  for (i = 0; i < KECCAK_LANES; ++i) {
    w->main_columns[i].col_type = MORVAT_COL_B64;
    w->main_columns[i].num_rows = main_rows;
    w->main_columns[i].data = (const uint8_t*)w->main_lanes[i];
    w->chiplet_columns[i].col_type = MORVAT_COL_B64;
    w->chiplet_columns[i].num_rows = table_rows;
    w->chiplet_columns[i].data = (const uint8_t*)w->lanes[i];
  }
  w->main_columns[25].col_type = MORVAT_COL_BIT;
  w->main_columns[25].num_rows = main_rows;
  w->main_columns[25].data = w->sel;
  w->chiplet_columns[25].col_type = MORVAT_COL_B32;
  w->chiplet_columns[25].data = (const uint8_t*)w->round_flags;
  w->chiplet_columns[26].col_type = MORVAT_COL_BIT;
  w->chiplet_columns[26].data = w->round_active;
  w->chiplet_columns[27].col_type = MORVAT_COL_BIT;
  w->chiplet_columns[27].data = w->link_select;
  /* The lane columns got their heights in the loop above; this covers the last three. */
  for (i = 25; i < KECCAK_CHIPLET_COLUMNS; ++i) w->chiplet_columns[i].num_rows = table_rows;
  /* This points into w itself, so a struct copy of w would still refer to the original's
     descriptors. */
  w->chiplet.columns = w->chiplet_columns;
  w->chiplet.n_columns = KECCAK_CHIPLET_COLUMNS;
  w->chiplet.num_rows = table_rows;
  return 0;
}

/* Also works on a partly built witness, because the build zeroes w before allocating and free
   ignores null. The final memset makes a second call harmless. */
void keccak_witness_free(keccak_witness* w) {
  unsigned i;
  for (i = 0; i < KECCAK_LANES; ++i) {
    free(w->main_lanes[i]);
    free(w->lanes[i]);
  }
  free(w->sel);
  free(w->round_flags);
  free(w->round_active);
  free(w->link_select);
  memset(w, 0, sizeof *w);
}
