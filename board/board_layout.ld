/* The board's memory layout, as the target port's linker script takes it (INCLUDE): the
 * bootloader's own 128 KiB flash page, RAM0 (the data TCM) and the stack sizes. The
 * application area starts at 0x08020000, right after the page. */
MEMORY
{
    flash0 (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
    ram0   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

/* At the bottom of RAM0: the main stack (exceptions and interrupts), then the process
 * stack of the kernel's main thread, in which main runs; data and bss follow. */
__main_stack_size__    = 0x0600;
__process_stack_size__ = 0x1C00;

/* Everything after the program up to the end of the page: reserved, no content in the
 * image, unused by the bootloader. */
SECTIONS
{
    .crash_log (NOLOAD) : ALIGN(4)
    {
        __crash_log_start__ = .;
        . = ORIGIN(flash0) + LENGTH(flash0);
        __crash_log_end__ = .;
    } > flash0
}
