# The C client test: a strict C99 host linked against the shared library
# alone (and the example's witness builder, C as well).
find_package(Threads REQUIRED)
add_executable(capi_status_table ${CMAKE_CURRENT_LIST_DIR}/status_table.c)
set_target_properties(capi_status_table PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(capi_status_table PRIVATE -Wall -Wextra -Werror -pedantic-errors)
target_compile_definitions(capi_status_table PRIVATE MORVAT_PROVE_EXPECTED=0)
target_link_libraries(capi_status_table PRIVATE morvat_prover morvat_example_witness Threads::Threads)
add_dependencies(capi_status_table example_bundles)
add_test(NAME capi.status_table COMMAND capi_status_table ${MORVAT_EXAMPLE_BUNDLE_DIR})
set_tests_properties(capi.status_table PROPERTIES LABELS capi)
