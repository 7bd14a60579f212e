# SPDX-License-Identifier: Apache-2.0
# The board's layout as the linker takes it (board/board_layout.ld), read when the build is
# configured, for both platforms: its memories must be those of the board's memory map
# (board/memory_map.h), and the host port's stacks and vector table take their places from
# it (H7_LAYOUT_DEFINITIONS).
set(H7_LAYOUT ${PROJECT_SOURCE_DIR}/board/board_layout.ld)
set(H7_MEMORY_MAP ${PROJECT_SOURCE_DIR}/board/memory_map.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${H7_LAYOUT} ${H7_MEMORY_MAP})
file(READ ${H7_LAYOUT} H7_LAYOUT_TEXT)
file(READ ${H7_MEMORY_MAP} H7_MEMORY_MAP_TEXT)

# The first group of `pattern` in `text`, or a configure error naming `what` in `file`.
function(h7_layout_match out text pattern file what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${file}: no ${what}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# The linker's memories against the memory map, as numbers (the linker writes 128K).
foreach(item "flash0=ORIGIN=FLASH_MEM_BASE" "flash0=LENGTH=BOOTLOADER_SIZE" "ram0=ORIGIN=RAM0_BASE"
             "ram0=LENGTH=RAM0_SIZE")
  string(REPLACE "=" ";" item "${item}")
  list(GET item 0 memory)
  list(GET item 1 field)
  list(GET item 2 name)
  h7_layout_match(ld "${H7_LAYOUT_TEXT}" "${memory}[^\n]*${field} *= *(0x[0-9A-Fa-f]+|[0-9]+K?)"
                  board_layout.ld "${field} of ${memory}")
  if(ld MATCHES "^([0-9]+)K$")
    math(EXPR ld "${CMAKE_MATCH_1} * 1024")
  else()
    math(EXPR ld "${ld}")
  endif()
  h7_layout_match(map "${H7_MEMORY_MAP_TEXT}" "[^A-Z0-9_]${name} = (0x[0-9A-Fa-f]+)" memory_map.h ${name})
  math(EXPR map "${map}")
  if(NOT ld EQUAL map)
    math(EXPR ld "${ld}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR map "${map}" OUTPUT_FORMAT HEXADECIMAL)
    message(FATAL_ERROR "board_layout.ld gives ${memory} ${field} ${ld}, memory_map.h ${name} ${map}")
  endif()
endforeach()

set(H7_LAYOUT_DEFINITIONS)
foreach(item "flash0[^\n]*ORIGIN *= *(0x[0-9A-Fa-f]+)=FLASH0_ORIGIN" "ram0[^\n]*ORIGIN *= *(0x[0-9A-Fa-f]+)=RAM0_ORIGIN"
             "__main_stack_size__ *= *(0x[0-9A-Fa-f]+)=MAIN_STACK_SIZE"
             "__process_stack_size__ *= *(0x[0-9A-Fa-f]+)=PROCESS_STACK_SIZE")
  string(REGEX MATCH "^(.*)=([A-Z0-9_]+)$" _ "${item}")
  set(name "${CMAKE_MATCH_2}")
  h7_layout_match(value "${H7_LAYOUT_TEXT}" "${CMAKE_MATCH_1}" board_layout.ld ${name})
  list(APPEND H7_LAYOUT_DEFINITIONS "${name}=${value}")
endforeach()
