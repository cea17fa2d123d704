#pragma once

// Instruction-set extensions this process may use, read once from CPUID and
// the OS-enabled register state (XGETBV), so a kernel is only chosen when both
// the processor and the kernel's saving of wide registers support it.
namespace morvat {

struct CpuFeatures {
  bool sse41 = false;
  bool pclmul = false;
  bool aes = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512dq = false;
  bool vpclmul = false;
  bool vaes = false;
  bool gfni = false;

  // The set the MORVAT_BEGIN_AVX512_KERNELS regions are compiled for.
  bool has_avx512_kernels() const {
    return avx2 && avx512f && avx512bw && avx512vl && avx512dq && vpclmul && vaes && gfni;
  }
  // The set the MORVAT_BEGIN_AVX2_KERNELS regions are compiled for: no GFNI,
  // which many AVX2 processors with VPCLMULQDQ (AMD Zen 3) lack.
  bool has_avx2_kernels() const { return avx2 && vpclmul && vaes; }
};

const CpuFeatures& cpu_features();

}  // namespace morvat

// Wide kernels live in a region of their file that is compiled for the wider
// sets, opened after every include. Whatever the headers define (inline
// functions, templates, the standard library) stays baseline code, so the
// linker can never hand a wide copy of a shared inline function to baseline
// callers. Code in a region runs only after the matching CPU check.
#define MORVAT_BEGIN_AVX512_KERNELS \
  _Pragma("GCC push_options")       \
      _Pragma("GCC target(\"avx2,avx512f,avx512bw,avx512vl,avx512dq,vpclmulqdq,vaes,gfni\")")
#define MORVAT_END_AVX512_KERNELS _Pragma("GCC pop_options")
#define MORVAT_BEGIN_AVX2_KERNELS \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,vpclmulqdq,vaes\")")
#define MORVAT_END_AVX2_KERNELS _Pragma("GCC pop_options")
// The same set on one function: for the building blocks that a header shares
// between AVX2 regions. Such a function has internal linkage (static), so no
// other translation unit can take its wide copy.
#define MORVAT_AVX2_FUNCTION __attribute__((target("avx2,vpclmulqdq,vaes")))
