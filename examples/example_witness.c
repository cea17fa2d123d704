/*
 * Builds the four columns of the a * b = c example from a seed and reads bundle files into memory.
 * The build draws a and b at random, derives c with the field product, and points the column
 * descriptors at the same heap arrays. Those descriptors own nothing, so the witness must stay
 * alive until its last reader is done.
 */
#include "example_witness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

uint32_t example_b32_mul(uint32_t a, uint32_t b) {
  uint64_t p = 0;
  int i;
  for (i = 0; i < 32; ++i)
    if ((b >> i) & 1u) p ^= (uint64_t)a << i;
  /* Fold bits 32..62 down with x^32 = x^7 + x^3 + x^2 + 1, twice. */
  for (i = 0; i < 2; ++i) {
    /* The first fold can reach bit 37 (30 + 7), so a second is needed; that one ends at bit 12 or
       lower. For a = 0x80000000, b = 2, p = 2^32 folds to 0x8D. */
    const uint64_t hi = p >> 32;
    p = (p & 0xffffffffu) ^ hi ^ (hi << 2) ^ (hi << 3) ^ (hi << 7);
  }
  return (uint32_t)p;
}

static uint64_t next_random(uint64_t* state) {
  /* splitmix64 */
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

int example_witness_build(example_witness* w, unsigned log_rows, uint64_t seed) {
  const uint64_t n = (uint64_t)1 << log_rows;
  uint64_t state = seed;
  uint64_t r;
  /* Zeroing first lets the failure path below free a partly allocated witness. */
  memset(w, 0, sizeof *w);
  w->num_rows = n;
  w->a = (uint32_t*)malloc(n * sizeof(uint32_t));
  w->b = (uint32_t*)malloc(n * sizeof(uint32_t));
  w->c = (uint32_t*)malloc(n * sizeof(uint32_t));
  w->s = (uint8_t*)malloc(n);
  if (!w->a || !w->b || !w->c || !w->s) {
    example_witness_free(w);
    return -1;
  }
  for (r = 0; r < n; ++r) {
    const uint64_t x = next_random(&state);
    w->a[r] = (uint32_t)x;
    w->b[r] = (uint32_t)(x >> 32);
    w->c[r] = example_b32_mul(w->a[r], w->b[r]);
    w->s[r] = (uint8_t)(next_random(&state) & 1u);
  }
  /* Must follow the loop, which fills s[0] with a random bit. */
  w->s[0] = 1;
  w->columns[0].col_type = MORVAT_COL_B32;
  w->columns[0].data = (const uint8_t*)w->a;
  w->columns[1].col_type = MORVAT_COL_B32;
  w->columns[1].data = (const uint8_t*)w->b;
  w->columns[2].col_type = MORVAT_COL_B32;
  w->columns[2].data = (const uint8_t*)w->c;
  w->columns[3].col_type = MORVAT_COL_BIT;
  w->columns[3].data = w->s;
  for (r = 0; r < EXAMPLE_COLUMNS; ++r) w->columns[r].num_rows = n;
  return 0;
}

void example_witness_free(example_witness* w) {
  free(w->a);
  free(w->b);
  free(w->c);
  free(w->s);
  memset(w, 0, sizeof *w);
}

uint8_t* example_read_file(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  uint8_t* buf = NULL;
  long size;
  if (!f) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    /* An empty file still gets a one-byte buffer, so null keeps meaning failure. */
    buf = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
    if (buf && fread(buf, 1, (size_t)size, f) != (size_t)size) {
      free(buf);
      buf = NULL;
    }
    *len = (size_t)size;
  }
  fclose(f);
  return buf;
}
