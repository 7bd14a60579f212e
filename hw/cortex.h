// SPDX-License-Identifier: Apache-2.0
// Core operations the firmware needs beyond loads and stores: barriers, interrupt masking,
// special registers (PRIMASK, BASEPRI, IPSR, the stack pointers, CONTROL), and the branch to
// another image.
#pragma once

#include <stdint.h>

#include "hw_cortex_impl.h" // per platform: kit/port/stm32h7 or kit/port/sim
