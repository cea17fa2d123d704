# What a host needs to build against the library, and nothing more: the shared
# library with its soname links, the C header, a pkg-config file and a CMake
# package with the imported target morvat_prover::morvat_prover.
include(CMakePackageConfigHelpers)
set(MORVAT_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morvat_prover)
set(MORVAT_PACKAGE_BUILD_DIR ${PROJECT_BINARY_DIR}/package)

install(TARGETS morvat_prover EXPORT morvat_prover_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/morvat_prover.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT morvat_prover_targets NAMESPACE morvat_prover::
  FILE morvat_prover-targets.cmake DESTINATION ${MORVAT_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/morvat_prover-config.cmake.in
  ${MORVAT_PACKAGE_BUILD_DIR}/morvat_prover-config.cmake INSTALL_DESTINATION ${MORVAT_PACKAGE_DIR})
# Before 1.0 the soname carries the major version only, so the package
# promises no more than the soname does.
write_basic_package_version_file(${MORVAT_PACKAGE_BUILD_DIR}/morvat_prover-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${MORVAT_PACKAGE_BUILD_DIR}/morvat_prover-config.cmake
  ${MORVAT_PACKAGE_BUILD_DIR}/morvat_prover-config-version.cmake DESTINATION ${MORVAT_PACKAGE_DIR})

# The pkg-config file names the prefix of the install itself (cmake --install
# --prefix may differ from the configured one), so it is written at install
# time, straight into the prefix: an install by another user leaves nothing
# behind in the build tree.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(MORVAT_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(MORVAT_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(MORVAT_PC_PREFIX "@MORVAT_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/morvat_prover.pc.in ${MORVAT_PACKAGE_BUILD_DIR}/morvat_prover.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MORVAT_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(MORVAT_PC_DIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(MORVAT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc \"${MORVAT_PC_DIR}/morvat_prover.pc\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${pc}\")
  configure_file(\"${MORVAT_PACKAGE_BUILD_DIR}/morvat_prover.pc.in\" \"\$ENV{DESTDIR}\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")")
