# Bundle fixtures: readable JSON beside the wire tests, made binary by flatc
# against our own schema at build time.
file(GLOB wire_fixture_json CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/*.json)
set(wire_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/wire_fixtures)
set(wire_fixture_bins)
foreach(json ${wire_fixture_json})
  get_filename_component(name ${json} NAME_WE)
  set(bin ${wire_fixture_dir}/${name}.bin)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${MORVAT_FLATC} -b -o ${wire_fixture_dir} ${PROJECT_SOURCE_DIR}/wire/bundle.fbs ${json}
    DEPENDS ${json} ${PROJECT_SOURCE_DIR}/wire/bundle.fbs
    COMMENT "flatc -b fixtures/${name}.json"
    VERBATIM)
  list(APPEND wire_fixture_bins ${bin})
endforeach()
add_custom_target(wire_fixtures DEPENDS ${wire_fixture_bins})
add_dependencies(test_wire wire_fixtures)
target_compile_definitions(test_wire PRIVATE
  MORVAT_WIRE_FIXTURE_DIR="${wire_fixture_dir}"
  MORVAT_FLATC="${MORVAT_FLATC}")
# The header check compiles wire headers, which include generated code, and
# the test headers, which name the fixture directory.
if(TARGET morvat_header_check)
  add_dependencies(morvat_header_check morvat_wire_generated)
  target_compile_definitions(morvat_header_check PRIVATE
    MORVAT_WIRE_FIXTURE_DIR="${wire_fixture_dir}" MORVAT_FLATC="${MORVAT_FLATC}")
endif()
