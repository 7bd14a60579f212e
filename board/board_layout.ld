/* SPDX-License-Identifier: Apache-2.0 */
/* The board's memory layout, as the target port's linker script takes it (INCLUDE, before
 * its sections): the bootloader's own 128 KiB flash page, RAM0 (the data TCM) and the stack
 * sizes. The application area starts at 0x08020000, right after the page. */
MEMORY
{
    flash0 (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
    ram0   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

/* At the bottom of RAM0: the main stack (exceptions and interrupts), then the process
 * stack of the kernel's main thread, in which main runs; data and bss follow. */
__main_stack_size__    = 0x0600;
__process_stack_size__ = 0x1C00;
