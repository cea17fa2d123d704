# FlatBuffers from Debian: the header-only C++ runtime and flatc 2.0.8, which
# generates the schema code into the build tree at build time.
find_program(MORVAT_FLATC flatc REQUIRED)
execute_process(COMMAND ${MORVAT_FLATC} --version OUTPUT_VARIABLE flatc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT flatc_version MATCHES "2\\.0\\.8")
  message(FATAL_ERROR "flatc 2.0.8 is required (found: ${flatc_version}); run scripts/setup.sh")
endif()
if(NOT EXISTS /usr/include/flatbuffers/flatbuffers.h)
  message(FATAL_ERROR "FlatBuffers headers not found; run scripts/setup.sh (package libflatbuffers-dev)")
endif()

set(MORVAT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# morvat_flatc_cpp(out_var dir schema...): dir/<name>.fbs becomes
# generated/dir/<name>_generated.h.
function(morvat_flatc_cpp out dir)
  set(headers)
  foreach(schema ${ARGN})
    get_filename_component(name ${schema} NAME_WE)
    set(src ${CMAKE_SOURCE_DIR}/${dir}/${schema})
    set(hdr ${MORVAT_GENERATED_DIR}/${dir}/${name}_generated.h)
    add_custom_command(OUTPUT ${hdr}
      COMMAND ${MORVAT_FLATC} --cpp -o ${MORVAT_GENERATED_DIR}/${dir} ${src}
      DEPENDS ${src}
      COMMENT "flatc ${dir}/${schema}"
      VERBATIM)
    list(APPEND headers ${hdr})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()
