// SPDX-License-Identifier: Apache-2.0
// The board record: constant at run time.
#pragma once

#include <stdint.h>

struct board_info_t {
    uint32_t board_type;
    uint32_t board_revision;
    uint32_t image_capacity; // bytes available to the application image
    uint32_t external_flash_size;
};

extern const board_info_t board_info;
