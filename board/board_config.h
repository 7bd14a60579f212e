// SPDX-License-Identifier: Apache-2.0
// Per-board settings of this build. A board maker sets their own: the USB vendor and
// product IDs below are an open test pair, not an allocation for a product.
#pragma once

#include <stdint.h>

// The number by which uploaders recognise this board (device-information item 2).
#define BOARD_TYPE 1140u

#define BOARD_USB_VENDOR_ID 0x1209u
#define BOARD_USB_PRODUCT_ID 0x0001u
#define BOARD_USB_MANUFACTURER "Tarvane"
#define BOARD_NAME "Quillet4R-bdshot"
