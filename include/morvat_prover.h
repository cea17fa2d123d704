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

/* The exported functions; none of them ever throws. */
#if defined(__GNUC__)
#define MORVAT_API __attribute__((visibility("default")))
#else
#define MORVAT_API
#endif
#ifdef __cplusplus
#define MORVAT_NOEXCEPT noexcept
#else
#define MORVAT_NOEXCEPT
#endif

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

/* Proves that the witness satisfies the bundle's program.
 *
 * bundle_bytes: the bundle FlatBuffer, at most 268,435,456 bytes.
 * main_witness: the main table's columns, at most 65,536.
 * chiplet_witnesses: one entry per chiplet table in the order of the
 *   program's chiplet definitions, at most 1,024.
 * transcript_label: at most 256 bytes; a process keeps at most 1,024
 *   distinct labels.
 * seed: 32 bytes, mixed with 32 bytes of the operating system's randomness.
 * cancel: may be null.
 * A null pointer with length 0 stands for an empty input.
 *
 * On success (MORVAT_OK) the proof buffer and its length are stored through
 * out_proof and out_proof_len, each when non-null (a null out_proof frees the
 * proof); the proof goes back through morvat_free_proof. On failure the error
 * object is stored through out_error when non-null (else it is freed) and the
 * proof out-pointers are not written; *out_error is null after a success.
 * The status is returned either way. A call made from inside a running
 * morvat_prove on the same thread fails with MORVAT_ERR_REENTRANT; calls on
 * other threads wait for each other. */
MORVAT_API int32_t morvat_prove(const uint8_t* bundle_bytes, size_t bundle_len, const morvat_column* main_witness,
                     size_t main_witness_len, const morvat_chiplet_witness* chiplet_witnesses,
                     size_t chiplet_witnesses_len, const uint8_t* transcript_label, size_t transcript_label_len,
                     const uint8_t* seed, const morvat_cancel* cancel, uint8_t** out_proof, size_t* out_proof_len,
                     morvat_error** out_error) MORVAT_NOEXCEPT;

/* A new cancel flag, not set. */
MORVAT_API morvat_cancel* morvat_cancel_new(void) MORVAT_NOEXCEPT;
/* Sets the flag; any thread, any time, also during a call. Null is ignored. */
MORVAT_API void morvat_cancel_request(morvat_cancel* cancel) MORVAT_NOEXCEPT;
/* Frees the flag; null is ignored. Not while a call still reads it. */
MORVAT_API void morvat_cancel_free(morvat_cancel* cancel) MORVAT_NOEXCEPT;

/* The error's NUL-terminated message, valid until the error is freed; null
 * for a null error. */
MORVAT_API const char* morvat_error_message(const morvat_error* error) MORVAT_NOEXCEPT;
/* Frees the error; null is ignored. */
MORVAT_API void morvat_free_error(morvat_error* error) MORVAT_NOEXCEPT;
/* Frees a proof of proof_len bytes; nothing for a null pointer or length 0. */
MORVAT_API void morvat_free_proof(uint8_t* proof, size_t proof_len) MORVAT_NOEXCEPT;

/* "0.17.0", static. */
MORVAT_API const char* morvat_version(void) MORVAT_NOEXCEPT;
/* The build id, "0.17.0": one string for the life of the process. */
MORVAT_API const char* morvat_build_id(void) MORVAT_NOEXCEPT;
/* Does nothing: the library logs nothing. */
MORVAT_API void morvat_init_tracing(void) MORVAT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MORVAT_PROVER_H */
