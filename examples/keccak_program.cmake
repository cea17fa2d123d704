# Writes the Keccak example program for PERMS permutations in one chiplet
# table: keccak_program.json (TEMPLATE) with its main table sized for 2 PERMS
# requests and the chiplet definition DEF (chiplet_def_json's output for PERMS
# blocks) as its one chiplet definition.
#
#   cmake -DTEMPLATE=... -DDEF=... -DPERMS=... -DOUT=... -P keccak_program.cmake
foreach(var TEMPLATE DEF PERMS OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "keccak_program.cmake: ${var} is not set")
  endif()
endforeach()
file(READ ${TEMPLATE} json)
file(READ ${DEF} def)
math(EXPR emitted "2 * ${PERMS}")
set(rows 8)
while(rows LESS emitted)
  math(EXPR rows "2 * ${rows}")
endwhile()
string(JSON json SET "${json}" num_rows ${rows})
string(JSON json SET "${json}" main_trace num_rows ${rows})
string(JSON json SET "${json}" fixed_columns 0 count ${emitted})
# The definition is megabytes of nodes: spliced in as text, not re-parsed.
string(JSON json SET "${json}" chiplet_defs "[\"@KECCAK_DEF@\"]")
string(REPLACE "\"@KECCAK_DEF@\"" "${def}" json "${json}")
file(WRITE ${OUT} "${json}")
