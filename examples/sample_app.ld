/* SPDX-License-Identifier: Apache-2.0 */
/* The sample application: code and constants in the application area, data, bss and the
   stack in DTCM. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08020000, LENGTH = 0x1E0000
    DTCM  (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

ENTRY(reset_handler)

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text*)
        *(.rodata*)
        . = ALIGN(4);
    } > FLASH

    .data :
    {
        _sdata = .;
        *(.data*)
        . = ALIGN(4);
        _edata = .;
    } > DTCM AT > FLASH
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        _sbss = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > DTCM

    /* The stack's top stays inside DTCM. */
    .stack (NOLOAD) :
    {
        . = ALIGN(8);
        . += 4096;
        _stack_top = .;
    } > DTCM

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
