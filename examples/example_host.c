/* The example host: proves the example programs through the C interface and
 * prints, for each run, its size, the proof size, the thread count and the
 * time of the morvat_prove call.
 *
 *   example_host BUNDLE_DIR RUN...
 *
 * A RUN is LOG_ROWS, the main-table program (a * b = c over B32, a bit
 * column) at 2^LOG_ROWS rows from BUNDLE_DIR/example_<LOG_ROWS>.bin, or
 * keccak:N, N Keccak-f[1600] permutations in one table of the built-in Keccak
 * chiplet, requested by the main table, from BUNDLE_DIR/keccak_<N>.bin. */
/* sched_getaffinity and CPU_COUNT */
#define _GNU_SOURCE

#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "example_witness.h"
#include "keccak_witness.h"
#include "morvat_prover.h"

static const char kLabel[] = "example";

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* CPUs this process may run on, as the library counts them: its affinity
 * mask, else the online count; 0 when neither can be read. */
static long usable_cpus(void) {
  cpu_set_t set;
  long online;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 0;
}

/* MORVAT_THREADS as the library reads it: digits with one optional leading
 * '+', at most 2^64 - 1; anything else means the default. */
static int env_threads(unsigned long long* out) {
  const char* s = getenv("MORVAT_THREADS");
  unsigned long long v = 0;
  if (!s) return 0;
  if (*s == '+') ++s;
  if (*s == '\0') return 0;
  for (; *s; ++s) {
    unsigned d;
    if (*s < '0' || *s > '9') return 0;
    d = (unsigned)(*s - '0');
    if (v > (ULLONG_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  *out = v;
  return 1;
}

/* The pool's size as the library picks it: MORVAT_THREADS (0 for one a CPU,
 * at most 65,535), else the largest power of two at most the CPU count minus
 * one. */
static long pool_threads(void) {
  const long cpus = usable_cpus();
  unsigned long long n;
  long p = 1;
  if (env_threads(&n)) {
    if (n == 0) n = cpus > 0 ? (unsigned long long)cpus : 1;
    return n > 65535 ? 65535 : (long)n;
  }
  while (p * 2 <= cpus - 1) p *= 2;
  return p;
}

/* One proof; 0 when it succeeded, its size and time stored. */
static int prove(const char* what, const uint8_t* bundle, size_t bundle_len, const morvat_column* main_columns,
                 size_t n_main, const morvat_chiplet_witness* chiplets, size_t n_chiplets, size_t* proof_len,
                 double* seconds) {
  uint8_t seed[32];
  uint8_t* proof = NULL;
  morvat_error* error = NULL;
  double start;
  int32_t status;
  int i;
  for (i = 0; i < 32; ++i) seed[i] = (uint8_t)i;
  start = seconds_now();
  status = morvat_prove(bundle, bundle_len, main_columns, n_main, chiplets, n_chiplets, (const uint8_t*)kLabel,
                        sizeof kLabel - 1, seed, NULL, &proof, proof_len, &error);
  *seconds = seconds_now() - start;
  if (status != MORVAT_OK) {
    fprintf(stderr, "%s: status %d: %s\n", what, (int)status, morvat_error_message(error));
    morvat_free_error(error);
    return -1;
  }
  morvat_free_proof(proof, *proof_len);
  return 0;
}

static uint8_t* read_bundle(const char* dir, const char* name, size_t* len) {
  char path[4096];
  uint8_t* bundle;
  snprintf(path, sizeof path, "%s/%s", dir, name);
  bundle = example_read_file(path, len);
  if (!bundle) fprintf(stderr, "cannot read %s\n", path);
  return bundle;
}

static int run_main_table(const char* dir, unsigned log_rows) {
  char name[64], what[64];
  size_t bundle_len = 0, proof_len = 0;
  uint8_t* bundle;
  example_witness w;
  double seconds;
  int rc;
  snprintf(name, sizeof name, "example_%u.bin", log_rows);
  snprintf(what, sizeof what, "2^%u rows", log_rows);
  bundle = read_bundle(dir, name, &bundle_len);
  if (!bundle) return -1;
  if (example_witness_build(&w, log_rows, 7 + log_rows) != 0) {
    fprintf(stderr, "out of memory\n");
    free(bundle);
    return -1;
  }
  rc = prove(what, bundle, bundle_len, w.columns, EXAMPLE_COLUMNS, NULL, 0, &proof_len, &seconds);
  if (rc == 0)
    printf("%-10s %10llu %8s %12s %12zu %8ld %9.3f\n", "a*b=c", (unsigned long long)w.num_rows, "-", "-", proof_len,
           pool_threads(), seconds);
  example_witness_free(&w);
  free(bundle);
  return rc;
}

static int run_keccak(const char* dir, unsigned long long perms) {
  char name[64], what[64];
  size_t bundle_len = 0, proof_len = 0;
  uint8_t* bundle;
  keccak_witness w;
  double seconds;
  int rc;
  snprintf(name, sizeof name, "keccak_%llu.bin", perms);
  snprintf(what, sizeof what, "%llu Keccak permutations", perms);
  bundle = read_bundle(dir, name, &bundle_len);
  if (!bundle) return -1;
  if (keccak_witness_build(&w, perms, 11 + perms) != 0) {
    fprintf(stderr, "out of memory\n");
    free(bundle);
    return -1;
  }
  rc = prove(what, bundle, bundle_len, w.main_columns, KECCAK_MAIN_COLUMNS, &w.chiplet, 1, &proof_len, &seconds);
  if (rc == 0)
    printf("%-10s %10llu %8llu %12llu %12zu %8ld %9.3f\n", "keccak", (unsigned long long)w.main_rows, perms,
           (unsigned long long)w.table_rows, proof_len, pool_threads(), seconds);
  keccak_witness_free(&w);
  free(bundle);
  return rc;
}

int main(int argc, char** argv) {
  int i, checked = 0;
  unsigned long long env_value;
  if (argc < 3) {
    fprintf(stderr, "usage: %s BUNDLE_DIR RUN...  (RUN: LOG_ROWS or keccak:N)\n", argv[0]);
    return 2;
  }
  printf("libmorvat_prover %s, example programs: a*b=c (a main table alone), keccak (a main table and the "
         "Keccak chiplet)\n",
         morvat_version());
  printf("threads: %ld (%s, %ld CPUs)\n", pool_threads(), env_threads(&env_value) ? "MORVAT_THREADS" : "default",
         usable_cpus());
  printf("%-10s %10s %8s %12s %12s %8s %9s\n", "program", "main rows", "perms", "keccak rows", "proof bytes", "threads",
         "seconds");
  for (i = 2; i < argc; ++i) {
    const char* run = argv[i];
    char* end = NULL;
    int rc;
    if (strncmp(run, "keccak:", 7) == 0) {
      const unsigned long long perms = strtoull(run + 7, &end, 10);
      if (end == run + 7 || *end != '\0' || perms == 0) {
        fprintf(stderr, "bad run %s\n", run);
        return 2;
      }
      /* A wrong Keccak or cell encoding here would make every Keccak proof
       * fail: say so first. */
      if (!checked && keccak_self_check() != 0) return 1;
      checked = 1;
      rc = run_keccak(argv[1], perms);
    } else {
      const unsigned long log_rows = strtoul(run, &end, 10);
      if (end == run || *end != '\0' || log_rows > 40) {
        fprintf(stderr, "bad run %s\n", run);
        return 2;
      }
      rc = run_main_table(argv[1], (unsigned)log_rows);
    }
    if (rc != 0) return 1;
  }
  return 0;
}
