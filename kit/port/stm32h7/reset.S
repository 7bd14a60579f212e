// SPDX-License-Identifier: Apache-2.0
/* Reset code of the kit on the STM32H743, up to the first compiled code: it runs before
 * any stack is trusted and before the floating-point unit is on, so it is assembly. */
    .syntax unified
    .thumb

    .equ SCB_VTOR,  0xE000ED08
    .equ SCB_CPACR, 0xE000ED88
    .equ CPACR_CP10_CP11_FULL, 0x00F00000
    .equ CONTROL_SPSEL, 2

    .section .text.kit_reset, "ax", %progbits
    .global kit_reset
    .type kit_reset, %function
    .thumb_func
kit_reset:
    cpsid   i
    /* Both stacks loaded here as well, since a debugger may start the core at this address
     * without the hardware's load of the first vector. */
    ldr     r0, =__main_stack_end__
    msr     msp, r0
    ldr     r0, =__process_stack_end__
    msr     psp, r0
    ldr     r0, =SCB_VTOR
    ldr     r1, =vectors
    str     r1, [r0]
    ldr     r0, =SCB_CPACR
    ldr     r1, [r0]
    orr     r1, r1, #CPACR_CP10_CP11_FULL
    str     r1, [r0]
    dsb
    isb
    /* Thread mode on the process stack from here on: the main thread's stack. */
    movs    r0, #CONTROL_SPSEL
    msr     control, r0
    isb
    bl      kit_start
    bl      main
    b       kit_halt
    .ltorg
    .size kit_reset, . - kit_reset
