/* SPDX-License-Identifier: Apache-2.0 */
/* The bootloader's image on the STM32H743: the vector table at the start of its 128 KiB
 * flash page, code and constants after it, then the initial values of data, and the rest of
 * the page reserved; in RAM0 (the data TCM) the two stacks at the bottom, then data and bss.
 * The board's layout file gives the memories and the stack sizes. */

INCLUDE board_layout.ld

ENTRY(kit_reset)

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        /* By falling alignment: the sections that must start on a word come first, so
         * fewer fill bytes go in front of them than in the link's order (20 bytes). */
        *(SORT_BY_ALIGNMENT(.text) SORT_BY_ALIGNMENT(.text.*))
        *(SORT_BY_ALIGNMENT(.rodata) SORT_BY_ALIGNMENT(.rodata.*))
        . = ALIGN(4);
        __preinit_array_start__ = .;
        KEEP(*(.preinit_array))
        __preinit_array_end__ = .;
        __init_array_start__ = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end__ = .;
    } > flash0

    /* The stacks first, so an overflowing main stack runs off the bottom of RAM0 and faults
     * instead of overwriting data. */
    .main_stack (NOLOAD) :
    {
        . += __main_stack_size__;
        __main_stack_end__ = .;
    } > ram0

    .process_stack (NOLOAD) :
    {
        . += __process_stack_size__;
        __process_stack_end__ = .;
    } > ram0

    .data : ALIGN(4)
    {
        __data_start__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > ram0 AT > flash0
    __data_load__ = LOADADDR(.data);

    /* Everything after the image up to the end of the page: reserved, no content in the
     * image, unused by the bootloader. */
    .crash_log (NOLOAD) : ALIGN(4)
    {
        __crash_log_start__ = .;
        . = ORIGIN(flash0) + LENGTH(flash0);
        __crash_log_end__ = .;
    } > flash0

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > ram0

    /* Unwinding tables of the few library routines: nothing unwinds without exceptions. */
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) }
}

ASSERT(vectors == ORIGIN(flash0), "the vector table must start the page, where VTOR points")
ASSERT(__crash_log_start__ >= LOADADDR(.data) + SIZEOF(.data), "the image must end before the reserved rest of the page")
ASSERT(__crash_log_end__ == ORIGIN(flash0) + LENGTH(flash0), "the image must fit the bootloader's 128 KiB page")
ASSERT(ADDR(.main_stack) == ORIGIN(ram0), "the main stack must sit at the bottom of RAM0")
ASSERT(__main_stack_end__ == ORIGIN(ram0) + __main_stack_size__, "the main stack must have its full size")
ASSERT(__process_stack_end__ == __main_stack_end__ + __process_stack_size__, "the process stack must sit right above the main stack")
ASSERT(__process_stack_end__ <= __data_start__, "the stacks must not overlap data")
ASSERT(__data_end__ <= __bss_start__, "data must not overlap bss")
