// SPDX-License-Identifier: Apache-2.0
// Programming commands: erase, program in chunks with the held-back first flash word, read
// back, CRC over the whole area, boot, and the baud-rate change.
//
// The first 32 bytes of an image (the start of its vector table) stay in RAM until OP_BOOT
// writes them last, so an upload cut off at any point leaves an image the hand-off refuses.
// OP_BOOT writes them only at the end of one unbroken, checksummed upload (the rule is in
// bl_protocol_internal.h); an erase starts every upload from nothing.
#include <string.h>

#include "bootloader/bl_protocol_internal.h"
#include "bootloader/board_info.h"
#include "bootloader/crc.h"
#include "bootloader/support.h"

namespace bl {

namespace {

constexpr uint32_t held_size = FLASH_WORD_SIZE;

bool holds_image_start(const loop_state &s) { return s.held_block[0] != FLASH_ERASED_WORD; }

ending erase(loop_state &s, bool force) {
    if (!wait_for_eoc(2)) return ending::invalid;
    // Past the EOC, whatever the outcome, the loop's time-out can no longer end this call.
    s.erase_started = true;
    s.active_timeout = 0;
    // Nothing of an earlier upload may reach the freshly erased area: neither words still in
    // the write buffer (an interrupted upload's partly filled flash word would be flushed by
    // the next program command) nor its held-back vector table.
    flash_write_discard();
    drop_held_block(s);
    flash_set_keep_unlocked(true);
    led_set(LED_DARK);
    for (uint16_t i = 0; flash_func_sector_size(i) != 0; i++) {
        if (!flash_func_erase_sector(i, force)) return ending::failed;
    }
    led_set(LED_STEADY);
    for (s.program_offset = 0; s.program_offset < board_info.image_capacity; s.program_offset += 4) {
        if (flash_func_read_word(s.program_offset) != FLASH_ERASED_WORD) return ending::failed;
    }
    s.program_offset = 0;
    led_set(LED_FAST_BLINK);
    return ending::ok;
}

} // namespace

ending op_erase(loop_state &s) { return erase(s, false); }
ending op_erase_all(loop_state &s) { return erase(s, true); }

ending op_program(loop_state &s) {
    led_set(LED_DARK);
    int len = cin(50);
    if (len < 0) return ending::invalid;
    uint32_t n = uint32_t(len);
    if (n % 4 != 0 || s.program_offset + n > board_info.image_capacity) return ending::invalid;
    uint8_t *data = reinterpret_cast<uint8_t *>(s.flash_buffer);
    for (uint32_t i = 0; i < n; i++) {
        int c = cin(1000);
        if (c < 0) return ending::invalid;
        data[i] = uint8_t(c);
    }
    if (!wait_for_eoc(200)) return ending::invalid;
    if (s.program_offset < held_size) {
        uint32_t take = held_size - s.program_offset;
        if (take > n) take = n;
        memcpy(reinterpret_cast<uint8_t *>(s.held_block) + s.program_offset, data, take);
        memset(data, 0xFF, take);
    }
    if (!flash_write_buffer(s.program_offset, s.flash_buffer, uint8_t(n / 4))) return ending::failed;
    s.program_offset += n;
    return ending::ok;
}

ending op_read(loop_state &s) {
    int len = cin(50);
    if (len < 0) return ending::invalid;
    uint32_t n = uint32_t(len);
    if (n % 4 != 0 || s.read_offset + n > board_info.image_capacity) return ending::invalid;
    if (!wait_for_eoc(2)) return ending::invalid;
    for (uint32_t i = 0; i < n; i += 4) {
        write_word(flash_func_read_word(s.read_offset));
        s.read_offset += 4;
    }
    return ending::ok;
}

ending op_checksum(loop_state &s) {
    if (!wait_for_eoc(2)) return ending::invalid;
    if (!flash_write_flush()) return ending::invalid;
    bool from_held = holds_image_start(s);
    uint32_t crc = 0;
    for (uint32_t offset = 0; offset < board_info.image_capacity; offset += 4) {
        uint32_t word = from_held && offset < held_size ? s.held_block[offset / 4] : flash_func_read_word(offset);
        const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
        crc = crc32_small(crc, bytes, 4);
    }
    write_word(crc);
    return ending::ok;
}

ending op_boot(loop_state &s) {
    if (!wait_for_eoc(1000)) return ending::invalid;
    if (s.session != upload::verified) drop_held_block(s);
    if (!flash_write_flush()) return ending::failed;
    if (holds_image_start(s)) {
        // Kept on failure, for another attempt.
        if (!flash_write_buffer(0, s.held_block, FLASH_WORD_WORDS)) return ending::failed;
        memset(s.held_block, 0xFF, sizeof s.held_block);
    }
    sync_response();
    chThdSleep(TIME_MS2I(100)); // let the reply leave the port
    return ending::leave;
}

ending op_set_baud(loop_state &s) {
    uint32_t baud = 0;
    if (cin_word(&baud, 100) != 0 || !wait_for_eoc(2)) return ending::invalid;
    sync_response();
    chThdSleep(TIME_MS2I(5)); // the reply leaves the UART at the old speed
    port_setbaud(baud);
    s.sync_seen = true;
    s.active_timeout = 0;
    lock_bl_port();
    return ending::own;
}

} // namespace bl
