# SPDX-License-Identifier: Apache-2.0
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(H7_CPU_FLAGS "-mcpu=cortex-m7 -mthumb -mfpu=fpv5-d16 -mfloat-abi=hard")
# Each function and object in its own section, so the link keeps only what is reached, and
# optimised across the units at the link (a tenth smaller again); debug information stays in
# the ELF for a probe and costs the image nothing. The C library is picolibc, whose string
# routines are built for size (a tenth of the speed-tuned ones).
set(H7_SECTION_FLAGS "-ffunction-sections -fdata-sections -g -flto")
set(H7_LIBC_FLAGS "--specs=picolibc.specs")
# Four of -Os's choices that cost this image bytes, measured on it (text + data): jump
# threading copies blocks so a path skips a test it already knows (132 bytes), hoisting loop
# invariants ties up registers the loop body then spills (72 bytes), inlining small functions
# that are not declared inline copies them into every caller (64 bytes; those declared
# inline, such as the register accessors, still are), and a tail call restores the saved
# registers with a 4-byte ldm before its 4-byte branch where a call and a popping return take
# 6 (48 bytes, for a few words more of stack in a call chain).
set(H7_SIZE_FLAGS "-fno-thread-jumps -fno-move-loop-invariants -fno-inline-small-functions -fno-optimize-sibling-calls")
set(CMAKE_C_FLAGS_INIT "${H7_CPU_FLAGS} ${H7_LIBC_FLAGS} ${H7_SECTION_FLAGS} -Os ${H7_SIZE_FLAGS} -ffreestanding")
set(CMAKE_CXX_FLAGS_INIT "${H7_CPU_FLAGS} ${H7_LIBC_FLAGS} ${H7_SECTION_FLAGS} -Os ${H7_SIZE_FLAGS} -ffreestanding")
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${H7_CPU_FLAGS} -g")
