/* A C99 host against the shared library alone: every status of morvat_prove
 * with its exact message, the output rules and two threads proving at once.
 *
 *   status_table BUNDLE_DIR */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_witness.h"
#include "morvat_prover.h"

/* Written by the main thread only. The proving threads store their status in their own slot
   instead, so no lock is needed. */
static int failures = 0;

/* A failed check is counted and the run goes on, so one run reports every mismatch. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static uint8_t seed[32];
static const char label[] = "capi";

/* The inputs of morvat_prove in its argument order. A case copies the valid call and changes the
   fields it is about; the pointers are borrowed, so what they point to must outlive the call. */
typedef struct call {
  const uint8_t* bundle;
  size_t bundle_len;
  const morvat_column* main;
  size_t main_len;
  const morvat_chiplet_witness* chiplets;
  size_t chiplets_len;
  const uint8_t* label;
  size_t label_len;
  const uint8_t* seed;
  const morvat_cancel* cancel;
} call;

/* Runs the call and checks its status and message; returns the proof
 * length (0 on failure). */
static size_t expect(const call* c, int32_t status, const char* message, int line) {
  /* The outputs start as null so that a failed call that writes the proof pointer is noticed
     below. */
  uint8_t* proof = NULL;
  size_t proof_len = 0;
  morvat_error* error = NULL;
  const int32_t got = morvat_prove(c->bundle, c->bundle_len, c->main, c->main_len, c->chiplets, c->chiplets_len,
                                   c->label, c->label_len, c->seed, c->cancel, &proof, &proof_len, &error);
  if (got != status) {
    fprintf(stderr, "line %d: status %d, expected %d (%s)\n", line, (int)got, (int)status,
            error ? morvat_error_message(error) : "no error");
    ++failures;
  }
  /* A null message means that no error object may come back at all, not that the text is ignored. */
  if (message != NULL) {
    const char* text = morvat_error_message(error);
    if (text == NULL || strcmp(text, message) != 0) {
      fprintf(stderr, "line %d: message \"%s\", expected \"%s\"\n", line, text ? text : "(none)", message);
      ++failures;
    }
  } else if (error != NULL) {
    fprintf(stderr, "line %d: unexpected error \"%s\"\n", line, morvat_error_message(error));
    ++failures;
  }
  if (got == MORVAT_OK && (proof == NULL || proof_len == 0)) {
    fprintf(stderr, "line %d: success without a proof\n", line);
    ++failures;
  }
  if (got != MORVAT_OK && proof != NULL) {
    fprintf(stderr, "line %d: a failed call wrote the proof pointer\n", line);
    ++failures;
  }
  /* Freed only after the message has been compared and printed. Either pointer may be null here,
     which both functions accept. */
  morvat_free_error(error);
  morvat_free_proof(proof, proof_len);
  /* The status without an error out-pointer is the same. */
  CHECK(morvat_prove(c->bundle, c->bundle_len, c->main, c->main_len, c->chiplets, c->chiplets_len, c->label,
                     c->label_len, c->seed, c->cancel, NULL, NULL, NULL) == status);
  return proof_len;
}

/* Passes the line of the use, so a report names the failing case and not the helper. */
#define EXPECT(c, status, message) expect(&(c), status, message, __LINE__)

/* One thread's input and result. Both threads point to the same call, which nobody changes while
   they run. */
typedef struct proving {
  const call* c;
  int32_t status;
} proving;

static void* prove_thread(void* arg) {
  proving* p = (proving*)arg;
  const call* c = p->c;
  /* Null output pointers: the threads want nothing but the status, and have no proof or error to
     free. */
  p->status = morvat_prove(c->bundle, c->bundle_len, c->main, c->main_len, c->chiplets, c->chiplets_len, c->label,
                           c->label_len, c->seed, c->cancel, NULL, NULL, NULL);
  return NULL;
}

/* Exits with 2 on a wrong argument count, 1 when the setup or a check fails and 0 otherwise. */
int main(int argc, char** argv) {
  char path[4096];
  size_t bundle_len = 0;
  uint8_t* bundle;
  example_witness w;
  call ok;
  call c;
  morvat_column columns[EXAMPLE_COLUMNS];
  morvat_chiplet_witness chiplet;
  uint8_t* misaligned;
  uint8_t long_label[257];
  static const uint8_t three[3] = {1, 2, 3};
  int i;
  if (argc != 2) return 2;
  for (i = 0; i < 32; ++i) seed[i] = (uint8_t)(i * 7);
  memset(long_label, 'a', sizeof long_label);
  snprintf(path, sizeof path, "%s/example_8.bin", argv[1]);
  bundle = example_read_file(path, &bundle_len);
  /* The 8 gives the witness 256 rows, the table height that the num_rows case below is measured
     against. */
  if (bundle == NULL || example_witness_build(&w, 8, 3) != 0) {
    fprintf(stderr, "cannot set up\n");
    return 1;
  }
  /* Zeroing leaves the chiplet list and the cancel handle null, which a valid call may have. */
  memset(&ok, 0, sizeof ok);
  ok.bundle = bundle;
  ok.bundle_len = bundle_len;
  ok.main = w.columns;
  ok.main_len = EXAMPLE_COLUMNS;
  ok.label = (const uint8_t*)label;
  /* Leaves out the terminating zero, so the label is 4 bytes long. */
  ok.label_len = sizeof label - 1;
  ok.seed = seed;

  /* Limits, in their order, each length before its null pointer. */
  c = ok;
  /* One more than the maximum of 2^28. The buffer itself is still the short one, so the length has
     to be refused before anything is read. */
  c.bundle_len = 268435457u;
  EXPECT(c, 1, "bundle_bytes: len 268435457 exceeds maximum 268435456");
  c = ok;
  c.bundle = NULL;
  c.bundle_len = 10;
  EXPECT(c, 1, "bundle_bytes: pointer is null but len is 10");
  c = ok;
  c.main = NULL;
  /* Both faults at once, a null pointer and a length one over the limit: the length is the one
     reported. Further down the length drops to 2 with the pointer still null, and only then does
     the pointer message appear. */
  c.main_len = 65537;
  EXPECT(c, 1, "main_witness: len 65537 exceeds maximum 65536");
  c.main_len = 70000;
  EXPECT(c, 1, "main_witness: len 70000 exceeds maximum 65536");
  c.main_len = 2;
  EXPECT(c, 1, "main_witness: pointer is null but len is 2");
  c = ok;
  /* The chiplet pointer is null already, copied from the valid call, so this case also has both
     faults. */
  c.chiplets_len = 1025;
  EXPECT(c, 1, "chiplet_witnesses: len 1025 exceeds maximum 1024");
  c.chiplets_len = 1;
  EXPECT(c, 1, "chiplet_witnesses: pointer is null but len is 1");
  c = ok;
  c.label = long_label;
  c.label_len = 257;
  EXPECT(c, 1, "transcript_label: len 257 exceeds maximum 256");
  c.label = NULL;
  c.label_len = 5;
  EXPECT(c, 1, "transcript_label: pointer is null but len is 5");
  c = ok;
  c.seed = NULL;
  EXPECT(c, 1, "seed pointer is null");
  /* An over-long bundle behind a null pointer reports its length; the seed
   * is checked only after the other four. */
  c.bundle = NULL;
  /* The seed is still null from the case above, so three faults compete and the first check wins. */
  c.bundle_len = 268435457u;
  EXPECT(c, 1, "bundle_bytes: len 268435457 exceeds maximum 268435456");

  /* Bundles. */
  c = ok;
  c.bundle = NULL;
  /* Null with length 0 passes the argument checks and fails only when the bundle is decoded. */
  c.bundle_len = 0;
  EXPECT(c, 8, "Protocol error (wire): invalid FlatBuffer");
  c.bundle = three;
  c.bundle_len = 3;
  EXPECT(c, 8, "Protocol error (wire): invalid FlatBuffer");

  /* Witness shapes. */
  memcpy(columns, w.columns, sizeof columns);
  /* One byte more than 256 two-byte cells, so that a column starting at the odd address one byte
     in still fits the allocation. */
  misaligned = (uint8_t*)malloc(2 * 256 + 1);
  columns[0].col_type = MORVAT_COL_B16;
  columns[0].data = misaligned + 1;
  c = ok;
  c.main = columns;
  EXPECT(c, 2, "column 0: pointer not aligned to 2 bytes");
  /* Copying the column records again undoes the last case's change, so each case has one fault.
     Only the records are copied; the witness data stays untouched. */
  memcpy(columns, w.columns, sizeof columns);
  columns[2].num_rows = 128;
  EXPECT(c, 3, "column 2: num_rows 128 != table num_rows 256");
  memcpy(columns, w.columns, sizeof columns);
  columns[3].col_type = 6;
  EXPECT(c, 4, "column 3: unknown col_type 6");
  memcpy(columns, w.columns, sizeof columns);
  columns[1].data = NULL;
  EXPECT(c, 1, "column 1: data pointer is null");
  chiplet.columns = NULL;
  chiplet.n_columns = 3;
  chiplet.num_rows = 16;
  c = ok;
  c.chiplets = &chiplet;
  c.chiplets_len = 1;
  EXPECT(c, 1, "chiplet_witness[0]: columns pointer is null");
  /* With no columns the null column pointer is accepted, and the check goes on to the row count,
     where 0 is refused. */
  chiplet.n_columns = 0;
  chiplet.num_rows = 0;
  EXPECT(c, 1, "num_rows must be a non-zero power of two");
  free(misaligned);

  /* Cancelled before the call: status 6 at the pipeline's first check. */
  {
    /* The request comes before the call, so the outcome does not depend on timing. The handle is
       freed after the calls that hold it. */
    morvat_cancel* cancel = morvat_cancel_new();
    morvat_cancel_request(cancel);
    c = ok;
    c.cancel = cancel;
    EXPECT(c, 6,
           "Protocol error (ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z): ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z");
    morvat_cancel_free(cancel);
  }

  /* Two threads at once: both finish, with one outcome. */
  {
    pthread_t t[2];
    proving p[2];
    for (i = 0; i < 2; ++i) {
      p[i].c = &ok;
      /* A value that differs from the statuses expected here, so a thread that stored nothing
         shows up. */
      p[i].status = -1;
      CHECK(pthread_create(&t[i], NULL, prove_thread, &p[i]) == 0);
    }
    /* The statuses may be read only after both joins. */
    for (i = 0; i < 2; ++i) pthread_join(t[i], NULL);
    CHECK(p[0].status == p[1].status);
    CHECK(p[0].status == MORVAT_PROVE_EXPECTED);
  }

  /* The strings and the free functions. */
  CHECK(strcmp(morvat_version(), "0.17.0") == 0);
  CHECK(strcmp(morvat_build_id(), "0.17.0") == 0);
  /* The build id is the same pointer on each call, yet not the version's pointer, although the two
     texts are equal. */
  CHECK(morvat_build_id() == morvat_build_id());
  CHECK(morvat_build_id() != morvat_version());
  CHECK(morvat_error_message(NULL) == NULL);
  morvat_free_error(NULL);
  morvat_free_proof(NULL, 0);
  morvat_cancel_request(NULL);
  morvat_cancel_free(NULL);
  morvat_init_tracing();

  /* The calls borrowed the witness columns and the bundle, so both are released after the last of
     them. */
  example_witness_free(&w);
  free(bundle);
  if (failures != 0) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("status table: all checks passed\n");
  return 0;
}
