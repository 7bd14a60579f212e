// SPDX-License-Identifier: Apache-2.0
// Device and chip queries: what the host learns before it programs anything.
#include "bootloader/bl_protocol_internal.h"
#include "bootloader/board_info.h"
#include "bootloader/support.h"

namespace bl {

namespace {

// Entries 7 to 10 of the installed image's vector table, passed on without a meaning.
constexpr uint32_t first_vector_word = 7, last_vector_word = 10;

void write_item(uint8_t item) {
    switch (item) {
    case DEVINFO_PROTOCOL_REVISION: write_word(PROTOCOL_REVISION); break;
    case DEVINFO_BOARD_TYPE: write_word(board_info.board_type); break;
    case DEVINFO_BOARD_REVISION: write_word(board_info.board_revision); break;
    case DEVINFO_IMAGE_CAPACITY: write_word(board_info.image_capacity); break;
    case DEVINFO_VECTOR_WORDS:
        for (uint32_t i = first_vector_word; i <= last_vector_word; ++i) write_word(flash_func_read_word(4 * i));
        break;
    case DEVINFO_EXTERNAL_FLASH_SIZE: write_word(board_info.external_flash_size); break;
    }
}

// A word argument, then EOC; the word is 0 before anything arrives.
bool word_argument(uint32_t *word) {
    *word = 0;
    return cin_word(word, 100) == 0 && wait_for_eoc(2);
}

} // namespace

ending op_device_info(loop_state &s) {
    int item = cin(1000);
    if (item < 0 || !wait_for_eoc(2)) return ending::invalid;
    // Rewinds op_read to the start of the image, even when the item is then refused.
    s.read_offset = 0;
    // Keeps the shift below within bits 0 to 5, and keeps write_item, which has no default case,
    // from sending nothing before an OK.
    if (item == 0 || item > DEVINFO_EXTERNAL_FLASH_SIZE) return ending::invalid;
    write_item(uint8_t(item));
    s.devinfo_asked |= uint8_t(1u << (item - 1));
    return ending::ok;
}

ending op_chip_id(loop_state &) {
    if (!wait_for_eoc(2)) return ending::invalid;
    write_word(get_mcu_id());
    return ending::ok;
}

ending op_chip_text(loop_state &s) {
    if (!wait_for_eoc(2)) return ending::invalid;
    uint32_t n = get_mcu_desc(sizeof s.reply, s.reply);
    // The length goes first, as the text has no terminator. Device 0x450 at revision 0x2003 gives
    // "STM32H743/753/750,V", 19 bytes, the most a 20-byte reply allows.
    write_word(n);
    cout(s.reply, n);
    return ending::ok;
}

ending op_read_serial(loop_state &) {
    uint32_t offset;
    if (!word_argument(&offset)) return ending::invalid;
    write_word(flash_func_read_sn(offset));
    return ending::ok;
}

ending op_read_otp(loop_state &) {
    uint32_t index;
    if (!word_argument(&index)) return ending::invalid;
    write_word(flash_func_read_otp(index));
    return ending::ok;
}

} // namespace bl
