// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdint.h>

void cortex_dsb();
void cortex_isb();
void cortex_disable_irq();
void cortex_enable_irq();
uint32_t cortex_get_primask();
void cortex_set_basepri(uint32_t v);
uint32_t cortex_get_basepri();
uint32_t cortex_get_ipsr();
void cortex_set_msp(uint32_t v);
void cortex_set_psp(uint32_t v);
uint32_t cortex_get_control();
void cortex_set_control(uint32_t v);
[[noreturn]] void cortex_enter(uint32_t sp, uint32_t entry);
