// SPDX-License-Identifier: Apache-2.0
// Chip identity: the debug unit's identity code, its description, the unique ID words.
#include "board/memory_map.h"
#include "bootloader/support.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"

namespace {

struct mcu_description {
    uint16_t device_id;
    const char *part_name;
};

struct silicon_revision {
    uint16_t revision_id;
    char letter;
};

const mcu_description mcu_descriptions[] = {
    {0x000, "STM32H7???"},
    {0x483, "STM32H73x/72x"},
    {0x450, "STM32H743/753/750"},
};

const silicon_revision silicon_revs[] = {
    {0x1001, 'Z'},
    {0x1003, 'Y'},
    {0x2001, 'X'},
    {0x2003, 'V'},
};

} // namespace

uint32_t get_mcu_id(void) { return mmio_read32(DBGMCU_IDC); }

uint32_t get_mcu_desc(uint32_t max, uint8_t *buf) {
    uint32_t idcode = get_mcu_id();
    uint16_t device_id = idcode & 0xFFF;
    uint16_t revision_id = uint16_t(idcode >> 16);
    // At most max - 1 bytes, and never a terminator.
    uint32_t limit = max == 0 ? 0 : max - 1;
    uint32_t n = 0;

    const mcu_description *row = nullptr;
    for (const mcu_description &d : mcu_descriptions) {
        if (d.device_id == device_id) {
            row = &d;
            break;
        }
    }
    if (row) {
        for (const char *p = row->part_name; n < limit; ++p) {
            if (*p == '\0') {
                buf[n++] = ',';
                break;
            }
            buf[n++] = uint8_t(*p);
        }
    } else if (n < limit) {
        buf[n++] = ',';
    }
    for (const silicon_revision &r : silicon_revs) {
        if (r.revision_id == revision_id && n < limit) buf[n++] = uint8_t(r.letter);
    }
    return n;
}

// Offsets 0, 4 and 8 select the three words of the unique ID. Every other offset names no
// identifier word and reads as 0 without any load, so no host-sent offset can reach
// unmapped memory (or the ID's bytes out of alignment).
uint32_t flash_func_read_sn(uint32_t offset) {
    if (offset == 0 || offset == 4 || offset == 8) return mmio_read32(UID_BASE + offset);
    return 0;
}

uint32_t flash_func_read_otp(uint32_t) { return 0; }
