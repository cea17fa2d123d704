/*
 * libmorvat_prover: a zero-knowledge prover over binary fields.
 *
 * The C interface. A host hands morvat_prove a bundle (one FlatBuffer), the
 * witness columns of its main table and of each chiplet table, a transcript
 * label and a 32-byte seed, and receives the proof bytes or a status with an
 * error object. Everything the host passes in is only read, and only during
 * the call; everything the library hands out goes back through its own free
 * function.
 *
 * Compiles as C99 and as C++.
 */
#ifndef MORVAT_PROVER_H
#define MORVAT_PROVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a call; also stored in its error object. 10 is not used. */
enum morvat_status {
  MORVAT_OK = 0,
  /* An argument is null or over its limit, the seed pointer is null, the
   * transcript label is too long or the label table is full, a chiplet witness
   * has a null column list, or a witness has a bad row count or a null column
   * data pointer. */
  MORVAT_ERR_ARGUMENT = 1,
  /* A column's data is not aligned to its cell size. */
  MORVAT_ERR_ALIGNMENT = 2,
  /* A column's num_rows differs from its table's row count. */
  MORVAT_ERR_ROW_COUNT = 3,
  /* A column's col_type is above 5. */
  MORVAT_ERR_COLUMN_TYPE = 4,
  /* morvat_prove was entered on a thread that is already inside it. */
  MORVAT_ERR_REENTRANT = 5,
  /* The cancel flag was seen set. */
  MORVAT_ERR_CANCELLED = 6,
  /* An internal fault stopped the prover. */
  MORVAT_ERR_PANIC = 7,
  /* The bundle failed verification or decoding. */
  MORVAT_ERR_BUNDLE = 8,
  /* Any other failure reported by the prover. */
  MORVAT_ERR_PROVER = 9,
  /* The operating system's random source failed. */
  MORVAT_ERR_RNG = 11
};

/* Column type codes of morvat_column.col_type. */
enum morvat_column_type {
  MORVAT_COL_BIT = 0,  /* one byte per cell, 0 or 1 */
  MORVAT_COL_B8 = 1,   /* 1-byte cells */
  MORVAT_COL_B16 = 2,  /* 2-byte cells, data aligned to 2 */
  MORVAT_COL_B32 = 3,  /* 4-byte cells, data aligned to 4 */
  MORVAT_COL_B64 = 4,  /* 8-byte cells, data aligned to 8 */
  MORVAT_COL_B128 = 5  /* 16-byte cells, data aligned to 16 */
};

/* One witness column (24 bytes): num_rows little-endian cells of the column
 * type's width, each in the polynomial basis of its field. The 7 bytes after
 * col_type are padding and are not read. */
typedef struct morvat_column {
  uint8_t col_type;
  uint64_t num_rows;
  const uint8_t* data;
} morvat_column;

/* The witness of one chiplet table (24 bytes): n_columns columns of num_rows
 * rows each. columns may be null only when n_columns is 0. */
typedef struct morvat_chiplet_witness {
  const morvat_column* columns;
  size_t n_columns;
  uint64_t num_rows;
} morvat_chiplet_witness;

/* The error object of a failed call; read it through morvat_error_message. */
typedef struct morvat_error morvat_error;

/* A one-byte cancel flag that any thread may set during a call. */
typedef struct morvat_cancel morvat_cancel;

/* The record layouts are part of the interface. */
#if defined(__cplusplus)
static_assert(sizeof(morvat_column) == 24 && offsetof(morvat_column, num_rows) == 8 &&
                  offsetof(morvat_column, data) == 16,
              "morvat_column is 24 bytes");
static_assert(sizeof(morvat_chiplet_witness) == 24 && offsetof(morvat_chiplet_witness, n_columns) == 8 &&
                  offsetof(morvat_chiplet_witness, num_rows) == 16,
              "morvat_chiplet_witness is 24 bytes");
#else
typedef char morvat_column_is_24_bytes[(sizeof(morvat_column) == 24 && offsetof(morvat_column, num_rows) == 8 &&
                                        offsetof(morvat_column, data) == 16)
                                           ? 1
                                           : -1];
typedef char morvat_chiplet_witness_is_24_bytes[(sizeof(morvat_chiplet_witness) == 24 &&
                                                 offsetof(morvat_chiplet_witness, n_columns) == 8 &&
                                                 offsetof(morvat_chiplet_witness, num_rows) == 16)
                                                    ? 1
                                                    : -1];
#endif

#ifdef __cplusplus
}
#endif

#endif /* MORVAT_PROVER_H */
