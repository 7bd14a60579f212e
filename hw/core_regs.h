// SPDX-License-Identifier: Apache-2.0
// The Cortex-M7's own registers in the System Control Space, by the Armv7-M architecture
// manual's names: they are the core's, so the chip's SVD file (hw/stm32h743.h) has none.
#pragma once

#include <stdint.h>

// ---- NVIC: one bit a line in each word of the set/clear arrays, one byte a line in IPR.
constexpr uint32_t NVIC_ISER0 = 0xE000E100, NVIC_ICER0 = 0xE000E180, NVIC_ISPR0 = 0xE000E200, NVIC_ICPR0 = 0xE000E280,
                   NVIC_IABR0 = 0xE000E300, NVIC_IPR0 = 0xE000E400;
constexpr uint32_t NVIC_STIR = 0xE000EF00;

// ---- SCB
constexpr uint32_t SCB_ICSR = 0xE000ED04, SCB_VTOR = 0xE000ED08, SCB_AIRCR = 0xE000ED0C, SCB_SCR = 0xE000ED10,
                   SCB_CCR = 0xE000ED14, SCB_SHPR1 = 0xE000ED18, SCB_SHPR2 = 0xE000ED1C, SCB_SHPR3 = 0xE000ED20,
                   SCB_SHCSR = 0xE000ED24, SCB_CFSR = 0xE000ED28, SCB_HFSR = 0xE000ED2C, SCB_MMFAR = 0xE000ED34,
                   SCB_BFAR = 0xE000ED38, SCB_CPACR = 0xE000ED88;
constexpr uint32_t SCB_CCR_DC = 1u << 16, SCB_CCR_IC = 1u << 17;
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFu << 20;

// Cache identification and maintenance.
constexpr uint32_t SCB_CLIDR = 0xE000ED78, SCB_CTR = 0xE000ED7C, SCB_CCSIDR = 0xE000ED80, SCB_CSSELR = 0xE000ED84;
constexpr uint32_t SCB_ICIALLU = 0xE000EF50, SCB_ICIMVAU = 0xE000EF58, SCB_DCIMVAC = 0xE000EF5C, SCB_DCISW = 0xE000EF60,
                   SCB_DCCMVAU = 0xE000EF64, SCB_DCCMVAC = 0xE000EF68, SCB_DCCSW = 0xE000EF6C,
                   SCB_DCCIMVAC = 0xE000EF70, SCB_DCCISW = 0xE000EF74;

// Tightly coupled memories (Cortex-M7 implementation registers).
constexpr uint32_t SCB_ITCMCR = 0xE000EF90, SCB_DTCMCR = 0xE000EF94;
constexpr uint32_t SCB_TCMCR_EN = 1u << 0;

// ---- MPU
constexpr uint32_t MPU_TYPE = 0xE000ED90, MPU_CTRL = 0xE000ED94, MPU_RNR = 0xE000ED98, MPU_RBAR = 0xE000ED9C,
                   MPU_RASR = 0xE000EDA0;
