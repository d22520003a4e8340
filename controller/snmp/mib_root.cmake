# The subagent serves KIVREL-MIB below the arc the module's MODULE-IDENTITY
# names, read here from mibs/KIVREL-MIB.txt so that the module is the one
# place to change it: "::= { netSnmpPlaypen N }" until an enterprise number
# is assigned, then "::= { enterprises NUMBER [ARC...] }".
set(KIVREL_MIB ${CMAKE_SOURCE_DIR}/mibs/KIVREL-MIB.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIVREL_MIB})
file(READ ${KIVREL_MIB} mib_text)
string(REGEX MATCH "kivrelMIB[ \t\r\n]+MODULE-IDENTITY[^:]*(:[^:=][^:]*)*::=[ \t\r\n]*{([^}]*)}"
  identity "${mib_text}")
if(NOT identity)
  message(FATAL_ERROR "${KIVREL_MIB}: no \"kivrelMIB MODULE-IDENTITY ... ::= { ... }\"")
endif()
string(STRIP "${CMAKE_MATCH_2}" arc)
string(REGEX REPLACE "[ \t\r\n]+" ";" arc "${arc}")
list(POP_FRONT arc parent)
set(known_parents
  "netSnmpPlaypen=1,3,6,1,4,1,8072,9999,9999"
  "enterprises=1,3,6,1,4,1")
set(parent_arcs "")
foreach(known IN LISTS known_parents)
  string(REPLACE "=" ";" known "${known}")
  list(GET known 0 name)
  list(GET known 1 arcs)
  if(name STREQUAL parent)
    set(parent_arcs "${arcs}")
  endif()
endforeach()
if(NOT parent_arcs OR NOT arc)
  message(FATAL_ERROR "${KIVREL_MIB}: kivrelMIB must hang from netSnmpPlaypen or enterprises "
    "with numbers after it, not { ${parent} ${arc} }")
endif()
foreach(number IN LISTS arc)
  if(NOT number MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${KIVREL_MIB}: \"${number}\" in kivrelMIB's arc is not a number")
  endif()
endforeach()
string(REPLACE ";" "," arc "${arc}")
string(REPLACE "," ", " KIVREL_MIB_ROOT "${parent_arcs},${arc}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/mib_root.h.in
  ${CMAKE_BINARY_DIR}/generated/controller/snmp/mib_root.h @ONLY)
