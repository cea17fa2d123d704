# The installed library as a host sees it: an install into a temporary prefix,
# its files, soname and exports, and the example host built against it through
# pkg-config and through the CMake package, run beside the build tree's.
#
# A sanitized library needs its runtime loaded ahead of it in the host, which
# a plain host does not do: such builds leave this test out, as do absolute
# install directories, which a temporary prefix cannot hold.
if(MORVAT_SANITIZE OR MORVAT_TSAN OR NOT TARGET example_host
   OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  return()
endif()
find_program(MORVAT_PKG_CONFIG pkg-config REQUIRED)
find_program(MORVAT_READELF readelf REQUIRED)
find_program(MORVAT_NM nm REQUIRED)
string(TOLOWER "${CMAKE_BUILD_TYPE}" build_type)
add_test(NAME package.install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh)
set_tests_properties(package.install PROPERTIES LABELS package TIMEOUT 300 ENVIRONMENT
  "BUILD_DIR=${PROJECT_BINARY_DIR};SOURCE_DIR=${PROJECT_SOURCE_DIR};BUNDLE_DIR=${MORVAT_EXAMPLE_BUNDLE_DIR};\
BUILD_HOST=$<TARGET_FILE:example_host>;VERSION=${PROJECT_VERSION};SOVERSION=${PROJECT_VERSION_MAJOR};\
LIBDIR=${CMAKE_INSTALL_LIBDIR};INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR};BUILD_TYPE=${build_type};\
CC=${CMAKE_C_COMPILER};CMAKE=${CMAKE_COMMAND};GENERATOR=${CMAKE_GENERATOR};MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM};\
PKG_CONFIG=${MORVAT_PKG_CONFIG};READELF=${MORVAT_READELF};NM=${MORVAT_NM}")

# The thread count the example host prints, for each form of MORVAT_THREADS.
add_test(NAME package.host_threads COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/host_threads_test.sh)
set_tests_properties(package.host_threads PROPERTIES LABELS package TIMEOUT 120 ENVIRONMENT
  "BUILD_HOST=$<TARGET_FILE:example_host>;BUNDLE_DIR=${MORVAT_EXAMPLE_BUNDLE_DIR}")
