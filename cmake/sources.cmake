# Every folder's .cc files belong to morvat_core; a new file needs no edit here.
function(morvat_collect_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Kernels for wider instruction sets carry their set in the file name and are
# only entered after the CPU check in their dispatch file.
function(morvat_apply_kernel_flags sources)
  foreach(src ${sources})
    if(src MATCHES "_avx512\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-mavx2;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mvpclmulqdq;-mvaes;-mgfni")
    elseif(src MATCHES "_avx2\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mvpclmulqdq;-mvaes;-mgfni")
    endif()
  endforeach()
endfunction()
