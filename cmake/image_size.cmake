# SPDX-License-Identifier: Apache-2.0
# The image's size report, run after the link: cmake -DSIZE=<size tool> -DELF=<elf> -P this.
execute_process(COMMAND ${SIZE} -A ${ELF} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n\\.[a-z_]+ +[0-9]+" rows "${sections}")
foreach(name text data bss main_stack process_stack)
  set(${name} 0)
endforeach()
foreach(row ${rows})
  string(REGEX MATCH "\\.([a-z_]+) +([0-9]+)" _ "${row}")
  set(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
math(EXPR image "${text} + ${data}")
math(EXPR room "128 * 1024 - ${image}")
math(EXPR stacks "${main_stack} + ${process_stack}")
message("h7boot: text ${text}, data ${data}, bss ${bss} (stacks ${stacks} more); "
        "image ${image} bytes, ${room} bytes left in the 128 KiB page")
