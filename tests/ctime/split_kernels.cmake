# The AVX2 kernels built a second time for the constant-time check under
# valgrind, whose CPU lacks 256-bit VPCLMULQDQ and whose decoder lacks some
# VEX encodings the assembler picks for xmm8 .. xmm15: the wide carry-less
# multiply is split into two 128-bit ones (vpclmul_by_halves.h), the upper
# eight vector registers are left unused, and the kernel tables (and the ring
# kernels' evaluation) are renamed so that both builds link into one binary.
# The instructions are otherwise the kernels' own.
set(split_sources
  ${PROJECT_SOURCE_DIR}/field/mul_batch_avx2.cc
  ${PROJECT_SOURCE_DIR}/field/ntt_butterfly_avx2.cc
  ${PROJECT_SOURCE_DIR}/field/lane_ntt_butterfly_avx2.cc
  ${PROJECT_SOURCE_DIR}/field/tower_basis_avx2.cc
  ${PROJECT_SOURCE_DIR}/field/tower_mul_avx2.cc
  ${PROJECT_SOURCE_DIR}/chiplets/ring/ring_kernel_evaluate_avx2.cc)
add_library(morvat_ctime_split OBJECT ${split_sources})
target_include_directories(morvat_ctime_split PRIVATE ${PROJECT_SOURCE_DIR})
set(fixed_upper)
foreach(r RANGE 8 15)
  list(APPEND fixed_upper -ffixed-xmm${r})
endforeach()
target_compile_options(morvat_ctime_split PRIVATE ${MORVAT_BASE_FLAGS} ${MORVAT_WARN_FLAGS} ${fixed_upper}
  -include ${CMAKE_CURRENT_LIST_DIR}/vpclmul_by_halves.h)
target_compile_definitions(morvat_ctime_split PRIVATE
  kMulBatchAvx2=kMulBatchAvx2Split
  fold_b256_avx2=fold_b256_avx2_split
  kNttButterflyAvx2=kNttButterflyAvx2Split
  kLaneButterflyAvx2=kLaneButterflyAvx2Split
  kTowerKernelsAvx2=kTowerKernelsAvx2Split
  kTowerMulAvx2=kTowerMulAvx2Split
  kInverseAvx2=kInverseAvx2Split
  evaluate_pairs_avx2=evaluate_pairs_avx2_split)
target_link_libraries(test_ctime PRIVATE morvat_ctime_split)
