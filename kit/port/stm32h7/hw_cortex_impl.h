// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdint.h>

inline void cortex_dsb() { __asm volatile("dsb 0xF" ::: "memory"); }
inline void cortex_isb() { __asm volatile("isb 0xF" ::: "memory"); }
inline void cortex_disable_irq() { __asm volatile("cpsid i" ::: "memory"); }
inline void cortex_enable_irq() { __asm volatile("cpsie i" ::: "memory"); }
inline uint32_t cortex_get_primask() {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}
inline void cortex_set_basepri(uint32_t v) { __asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }
inline uint32_t cortex_get_basepri() {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
// The exception number of what runs now: 0 in thread mode.
inline uint32_t cortex_get_ipsr() {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
inline void cortex_set_msp(uint32_t v) { __asm volatile("msr msp, %0" ::"r"(v) : "memory"); }
inline void cortex_set_psp(uint32_t v) { __asm volatile("msr psp, %0" ::"r"(v) : "memory"); }
inline uint32_t cortex_get_control() {
    uint32_t v;
    __asm volatile("mrs %0, control" : "=r"(v));
    return v;
}
inline void cortex_set_control(uint32_t v) { __asm volatile("msr control, %0\n isb" ::"r"(v) : "memory"); }
// Enters another image: the stack pointer in use first (the process stack in thread mode),
// then MSP, then a branch whose bit 0 selects Thumb state. One statement, so the compiler
// cannot touch the stack between the three.
[[noreturn]] inline void cortex_enter(uint32_t sp, uint32_t entry) {
    __asm volatile("mov sp, %0\n\tmsr msp, %0\n\tbx %1" ::"r"(sp), "r"(entry) : "memory");
    __builtin_unreachable();
}
