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

  // The set the files named *_avx512.cc are compiled for.
  bool has_avx512_kernels() const {
    return avx2 && avx512f && avx512bw && avx512vl && avx512dq && vpclmul && vaes && gfni;
  }
  // The set the files named *_avx2.cc are compiled for.
  bool has_avx2_kernels() const { return avx2 && vpclmul && vaes && gfni; }
};

const CpuFeatures& cpu_features();

}  // namespace morvat
