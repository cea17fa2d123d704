/* The example host: proves the example program at the heights given through
 * the C interface and prints, for each, the proof size and the time.
 *
 *   example_host BUNDLE_DIR LOG_ROWS...
 *
 * BUNDLE_DIR holds example_<LOG_ROWS>.bin, the example bundle at 2^LOG_ROWS
 * rows. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "example_witness.h"
#include "morvat_prover.h"

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The pool's size as the library picks it: MORVAT_THREADS, else the largest
 * power of two at most the CPU count minus one. */
static void print_threads(void) {
  const char* env = getenv("MORVAT_THREADS");
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  long n = 1;
  if (env && *env) {
    printf("threads: %s (MORVAT_THREADS)\n", env);
    return;
  }
  while (n * 2 <= cpus - 1) n *= 2;
  printf("threads: %ld (of %ld CPUs)\n", n, cpus);
}

int main(int argc, char** argv) {
  static const char label[] = "example";
  uint8_t seed[32];
  int i;
  if (argc < 3) {
    fprintf(stderr, "usage: %s BUNDLE_DIR LOG_ROWS...\n", argv[0]);
    return 2;
  }
  for (i = 0; i < 32; ++i) seed[i] = (uint8_t)i;
  printf("libmorvat_prover %s, example program (a * b = c over B32, a bit column)\n", morvat_version());
  print_threads();
  printf("%10s %12s %10s\n", "rows", "proof bytes", "seconds");
  for (i = 2; i < argc; ++i) {
    const unsigned log_rows = (unsigned)strtoul(argv[i], NULL, 10);
    char path[4096];
    size_t bundle_len = 0;
    uint8_t* bundle;
    example_witness w;
    uint8_t* proof = NULL;
    size_t proof_len = 0;
    morvat_error* error = NULL;
    double start, elapsed;
    int32_t status;
    snprintf(path, sizeof path, "%s/example_%u.bin", argv[1], log_rows);
    bundle = example_read_file(path, &bundle_len);
    if (!bundle) {
      fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    if (example_witness_build(&w, log_rows, 7 + log_rows) != 0) {
      fprintf(stderr, "out of memory\n");
      return 1;
    }
    start = seconds_now();
    status = morvat_prove(bundle, bundle_len, w.columns, EXAMPLE_COLUMNS, NULL, 0, (const uint8_t*)label,
                          sizeof label - 1, seed, NULL, &proof, &proof_len, &error);
    elapsed = seconds_now() - start;
    if (status != MORVAT_OK) {
      fprintf(stderr, "2^%u rows: status %d: %s\n", log_rows, (int)status, morvat_error_message(error));
      morvat_free_error(error);
      example_witness_free(&w);
      free(bundle);
      return 1;
    }
    printf("%10llu %12zu %10.3f\n", (unsigned long long)w.num_rows, proof_len, elapsed);
    morvat_free_proof(proof, proof_len);
    example_witness_free(&w);
    free(bundle);
  }
  return 0;
}
