# The whole-proof tests prove the example program through the C interface.
target_link_libraries(test_proof PRIVATE morvat_example_witness)
add_dependencies(test_proof example_bundles)
target_compile_definitions(test_proof PRIVATE
  MORVAT_EXAMPLE_BUNDLE_DIR="${MORVAT_EXAMPLE_BUNDLE_DIR}" MORVAT_FLATC="${MORVAT_FLATC}")
