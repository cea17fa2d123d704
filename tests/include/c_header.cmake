# The C header as a C99 host sees it: strict, pedantic, warnings as errors.
add_library(morvat_c_header_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/c_header_check.c)
target_include_directories(morvat_c_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(morvat_c_header_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(morvat_c_header_check PRIVATE -pedantic-errors -Wall -Wextra -Werror)
