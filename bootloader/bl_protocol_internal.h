// SPDX-License-Identifier: Apache-2.0
// What the command loop and its command bodies share: the per-call loop state and the
// endings, beside the wire constants. Each command is one function returning the ending it
// takes.
#pragma once

#include <stdint.h>

#include "board/memory_map.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/bl_protocol_wire.h"

namespace bl {

using namespace wire;

// Device-information items 1, 2 and 4, which a host asks before the gate opens.
constexpr uint8_t REQUIRED_DEVINFO_MASK = 0x0B;

// How far this call has come with an upload it may commit. OP_BOOT writes the held-back
// block only in `verified`: after an erase, a run of program commands with no INVALID or
// FAILED ending and no OP_SYNC since the first of them (a new sync is a new host session),
// then an OP_CHECKSUM that the host sent once it had the last one's reply, so it has had the
// chance to compare the CRC with its image: its first byte arrived after that reply had left
// the port. A checksum already on its way then (a chunk's data read as commands after its
// length byte was garbled on the line, or a host that does not wait) is answered but checks
// nothing. Anything else returns to `none` and drops the held-back block: the first flash
// word stays erased and the hand-off refuses the image, as any incomplete one.
enum class upload : uint8_t { none, erased, programming, verified };

struct loop_state {
    unsigned timeout_ms;
    uint32_t active_timeout;
    bool sync_seen;
    uint8_t devinfo_asked;
    bool erase_started;
    uint32_t program_offset;
    uint32_t read_offset;
    uint32_t held_block[FLASH_WORD_WORDS]; // the first flash word, accessed bytewise in arrival order
    upload session;
    bool after_reply; // the command's byte came after the marked reply had left
    bool replied;     // a reply has been written in this call, the last at replied_at
    systime_t replied_at;
    uint8_t reply[20];
    uint32_t *flash_buffer; // the loop's 256-byte static receive buffer
};

enum class ending : uint8_t {
    ok,
    invalid,
    failed,
    own,   // the command has written its own reply (OP_SET_BAUD)
    leave, // the command ends the call (a performed OP_BOOT)
};

// Time a written reply is given to leave the port before the call returns.
constexpr sysinterval_t reply_drain = TIME_MS2I(100);

bool wait_for_eoc(unsigned timeout_ms);
void sync_response();
void write_word(uint32_t value); // one little-endian word with cout
void drop_held_block(loop_state &s);

ending op_device_info(loop_state &s);
ending op_chip_id(loop_state &s);
ending op_chip_text(loop_state &s);
ending op_read_serial(loop_state &s);
ending op_read_otp(loop_state &s);

ending op_erase(loop_state &s);
ending op_erase_all(loop_state &s);
ending op_program(loop_state &s);
ending op_read(loop_state &s);
ending op_checksum(loop_state &s);
ending op_boot(loop_state &s);
ending op_set_baud(loop_state &s);

} // namespace bl
