/*
 * Fills the feature record in stages; each failed check returns early, leaving the flags not yet
 * reached false.
 */
#include "platform/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

namespace morvat {
namespace {

uint64_t read_xcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.sse41 = c & bit_SSE4_1;
  f.pclmul = c & bit_PCLMUL;
  f.aes = c & bit_AES;
  const bool osxsave = c & bit_OSXSAVE;
  const bool avx = c & bit_AVX;
  // XGETBV raises an invalid-opcode fault unless the OS has enabled XSAVE, so this test must
  // precede read_xcr0.
  if (!osxsave || !avx) return f;
  const uint64_t xcr0 = read_xcr0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;
  // Adds XCR0 bits 5 to 7 (AVX-512 state) to bits 1 and 2: a value of 0x07 passes the ymm test but
  // fails this one.
  const bool zmm_state = (xcr0 & 0xe6) == 0xe6;
  if (!ymm_state) return f;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.avx2 = b & bit_AVX2;
  f.vpclmul = c & bit_VPCLMULQDQ;
  f.vaes = c & bit_VAES;
  f.gfni = c & bit_GFNI;
  if (zmm_state) {
    f.avx512f = b & bit_AVX512F;
    f.avx512bw = b & bit_AVX512BW;
    f.avx512vl = b & bit_AVX512VL;
    f.avx512dq = b & bit_AVX512DQ;
  }
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  // Concurrent first callers wait for a single detect() run.
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace morvat
