// SPDX-License-Identifier: Apache-2.0
// Driver object initialisation that halInit runs (kit internal).
#pragma once

void sd_init_all(void);
void usb_init_all(void);
