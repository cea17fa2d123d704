# Every header compiles on its own: one generated source per header that
# includes it and nothing else, built with the library's flags.
function(morvat_add_header_check)
  set(headers)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND headers ${found})
  endforeach()
  file(GLOB_RECURSE test_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.h)
  set(sources)
  foreach(h ${headers} ${test_headers})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${h})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(src ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cc)
    file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${rel}\"\n")
    list(APPEND sources ${src})
  endforeach()
  add_library(morvat_header_check OBJECT ${sources})
  target_include_directories(morvat_header_check PRIVATE
    $<TARGET_PROPERTY:morvat_core,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(morvat_header_check PRIVATE ${MORVAT_BASE_FLAGS} ${MORVAT_WARN_FLAGS})
  target_compile_definitions(morvat_header_check PRIVATE
    MORVAT_TEST_DATA_DIR="" MORVAT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
