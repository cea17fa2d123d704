# The driver tests prove the example program: its bundles, its C witness
# builder and the version it must report.
target_link_libraries(test_prover PRIVATE morvat_example_witness)
add_dependencies(test_prover example_bundles)
target_compile_definitions(test_prover PRIVATE
  MORVAT_EXAMPLE_BUNDLE_DIR="${MORVAT_EXAMPLE_BUNDLE_DIR}" MORVAT_PROJECT_VERSION="${PROJECT_VERSION}"
  MORVAT_FLATC="${MORVAT_FLATC}")
if(TARGET morvat_header_check)
  target_compile_definitions(morvat_header_check PRIVATE MORVAT_EXAMPLE_BUNDLE_DIR="${MORVAT_EXAMPLE_BUNDLE_DIR}"
    MORVAT_FLATC="${MORVAT_FLATC}")
endif()
