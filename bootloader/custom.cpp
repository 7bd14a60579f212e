// SPDX-License-Identifier: Apache-2.0
#include "bootloader/custom.h"

void custom_startup(void) {}
