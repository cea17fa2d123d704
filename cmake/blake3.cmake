# BLAKE3 from the official C sources that Debian's librust-blake3-dev installs.
find_package(Threads REQUIRED)
file(GLOB MORVAT_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
# Natural order, so that 1.10 comes after 1.5.
list(SORT MORVAT_BLAKE3_DIRS COMPARE NATURAL)
list(POP_BACK MORVAT_BLAKE3_DIRS MORVAT_BLAKE3_DIR)
if(NOT MORVAT_BLAKE3_DIR OR NOT EXISTS ${MORVAT_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup.sh (package librust-blake3-dev)")
endif()
set(b3 ${MORVAT_BLAKE3_DIR})
set(MORVAT_BLAKE3_SOURCES ${b3}/blake3.c ${b3}/blake3_dispatch.c ${b3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND MORVAT_BLAKE3_SOURCES
    ${b3}/blake3_sse2_x86-64_unix.S ${b3}/blake3_sse41_x86-64_unix.S
    ${b3}/blake3_avx2_x86-64_unix.S ${b3}/blake3_avx512_x86-64_unix.S)
  set(MORVAT_BLAKE3_DEFS)
else()
  set(MORVAT_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(morvat_blake3 STATIC ${MORVAT_BLAKE3_SOURCES})
target_include_directories(morvat_blake3 SYSTEM PUBLIC ${b3})
target_compile_definitions(morvat_blake3 PRIVATE ${MORVAT_BLAKE3_DEFS})
set_target_properties(morvat_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
