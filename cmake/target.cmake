# SPDX-License-Identifier: Apache-2.0
# The firmware for the chip: the bootloader, the board, the kit's core and its STM32H743
# port, linked at 0x08000000 into h7boot.elf with h7boot.bin, .hex and .map beside it.
enable_language(ASM)
enable_testing()

set(H7_PORT_DIR ${PROJECT_SOURCE_DIR}/kit/port/stm32h7)
file(GLOB H7_KIT_PORT_SOURCES CONFIGURE_DEPENDS ${H7_PORT_DIR}/*.cpp ${H7_PORT_DIR}/*.S)
add_library(h7fw_target OBJECT ${H7_BOOTLOADER_SOURCES} ${H7_BOARD_SOURCES} ${H7_KIT_SOURCES}
                               ${H7_KIT_PORT_SOURCES})
target_include_directories(h7fw_target PRIVATE ${PROJECT_SOURCE_DIR} ${H7_PORT_DIR})
target_compile_options(h7fw_target PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${H7_WARNINGS}>)

add_executable(h7boot $<TARGET_OBJECTS:h7fw_target>)
set_target_properties(h7boot PROPERTIES SUFFIX .elf LINK_DEPENDS
                      "${H7_PORT_DIR}/h7boot.ld;${PROJECT_SOURCE_DIR}/board/board_layout.ld")
# No start files and no default libraries: the port's reset code is the start-up, the C
# library supplies memcpy and its kin, libgcc what arithmetic the core lacks (none so far).
target_link_options(h7boot PRIVATE
  -nostdlib -T ${H7_PORT_DIR}/h7boot.ld -L ${PROJECT_SOURCE_DIR}/board
  -Wl,--gc-sections -Wl,--fatal-warnings -Wl,-Map=$<TARGET_FILE_DIR:h7boot>/h7boot.map)
target_link_libraries(h7boot PRIVATE c gcc)

find_program(H7_SIZE arm-none-eabi-size REQUIRED)
set(H7_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/h7boot)
add_custom_command(TARGET h7boot POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary ${H7_IMAGE}.elf ${H7_IMAGE}.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${H7_IMAGE}.elf ${H7_IMAGE}.hex
  COMMAND ${CMAKE_COMMAND} -DSIZE=${H7_SIZE} -DELF=${H7_IMAGE}.elf
          -P ${PROJECT_SOURCE_DIR}/cmake/image_size.cmake
  BYPRODUCTS ${H7_IMAGE}.bin ${H7_IMAGE}.hex ${H7_IMAGE}.map
  VERBATIM)

# The image's checks: size budget, first words, vector table, disassembly, library routines.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME image_checks
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/image/check_image.py
                 ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_OBJDUMP} ${CMAKE_READELF})
