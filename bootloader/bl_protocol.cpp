// SPDX-License-Identifier: Apache-2.0
// The command loop: framing, the programming gate, the three endings, the time-out, the
// 1 ms tick and the status indicator.
#include <atomic>
#include <string.h>

#include "bootloader/bl_protocol_internal.h"
#include "bootloader/board_info.h"
#include "bootloader/support.h"
#include "board/board_config.h"
#include "board/memory_map.h"

const board_info_t board_info = {BOARD_TYPE, 0, APP_SIZE, 0};

// Shared with the tick: single aligned loads and stores, never cached by the compiler.
// `led_state` the variable hides `led_state` the enumeration in this unit.
static std::atomic<uint32_t> timer[2];
static std::atomic<uint8_t> led_state{LED_FAST_BLINK};
static virtual_timer_t systick_vt;

namespace {

using namespace bl;

ending op_sync(loop_state &s) {
    if (!wait_for_eoc(2)) return ending::invalid;
    s.sync_seen = true;
    return ending::ok;
}

ending op_nop(loop_state &) { return ending::ok; }
ending op_refused(loop_state &) { return ending::invalid; }

struct command {
    uint8_t byte;
    bool gated;
    ending (*run)(loop_state &);
};

const command commands[] = {
    {OP_SYNC, false, op_sync},          {OP_DEVICE_INFO, false, op_device_info},
    {OP_ERASE, true, op_erase},         {OP_PROGRAM, true, op_program},
    {OP_READ, false, op_read},          {OP_CHECKSUM, false, op_checksum},
    {OP_READ_OTP, false, op_read_otp},  {OP_READ_SERIAL, false, op_read_serial},
    {OP_CHIP_ID, false, op_chip_id},    {OP_CHIP_TEXT, false, op_chip_text},
    {OP_BOOT, false, op_boot},          {OP_NOP_A, false, op_nop},
    {OP_SET_BAUD, true, op_set_baud},   {OP_REFUSED, false, op_refused},
    {OP_NOP_B, false, op_nop},          {OP_READ_OTP_ALT, false, op_read_otp},
    {OP_ERASE_ALL, true, op_erase_all},
};

const command *find_command(int byte) {
    for (const command &c : commands)
        if (c.byte == byte) return &c;
    return nullptr;
}

bool gate_open(const loop_state &s) {
    return s.sync_seen && (s.devinfo_asked & REQUIRED_DEVINFO_MASK) == REQUIRED_DEVINFO_MASK;
}

void ok_ending(loop_state &s) {
    lock_bl_port();
    if (gate_open(s)) s.active_timeout = 0;
    sync_response();
}

void invalid_ending(loop_state &s) {
    if (!s.erase_started) s.active_timeout = s.timeout_ms;
    static const uint8_t reply[] = {RSP_SYNC, RSP_INVALID};
    cout(reply, sizeof reply);
}

void failed_ending() {
    static const uint8_t reply[] = {RSP_SYNC, RSP_FAILED};
    cout(reply, sizeof reply);
}

// The upload rule of bl_protocol_internal.h, applied after each command with the ending it
// took. A refused or failed command, or a sync, in the middle of an upload means the host
// and the board no longer agree on what was sent (a host stopped mid-chunk, a length byte
// garbled on the line and the chunk's data read as commands, a new host session): nothing
// of that upload may become bootable.
void track_upload(loop_state &s, uint8_t op, ending e) {
    const bool uploading = s.session == upload::programming || s.session == upload::verified;
    upload next = s.session;
    if (op == OP_ERASE || op == OP_ERASE_ALL) {
        if (e == ending::ok) next = upload::erased;
        else if (e == ending::failed || uploading) next = upload::none;
    } else if (op == OP_PROGRAM) {
        // The first program command opens the run, so its own refusal counts.
        next = e == ending::ok && s.session != upload::none ? upload::programming : upload::none;
    } else if (op == OP_BOOT && e == ending::failed && s.session == upload::verified) {
        // The held-back block would not program (a verified upload has nothing buffered, so
        // the flush cannot have failed): the image stays committable for another OP_BOOT.
        // Any other failure breaks the upload like any FAILED ending.
    } else if (uploading && (e == ending::invalid || e == ending::failed || op == OP_SYNC)) {
        next = upload::none;
    } else if (op == OP_CHECKSUM && e == ending::ok && s.session == upload::programming && s.after_reply) {
        next = upload::verified;
    }
    if (next == upload::none) drop_held_block(s);
    // The checksum that may follow must come after this reply.
    if (op == OP_PROGRAM && next == upload::programming) cout_mark();
    s.session = next;
}

// A reply written shortly before the call returns by time-out gets the time the boot reply
// gets, so it is not cut off when the hand-off stops the UART clocks and resets USB.
void let_reply_leave(const loop_state &s) {
    if (!s.replied) return;
    sysinterval_t since = chVTGetSystemTimeX() - s.replied_at;
    if (since < reply_drain) chThdSleep(reply_drain - since);
}

void arm_tick_locked();

void sys_tick_handler(ch_virtual_timer *, void *) {
    chSysLockFromISR();
    arm_tick_locked();
    chSysUnlockFromISR();
    for (std::atomic<uint32_t> &t : timer) {
        uint32_t v = t.load(std::memory_order_relaxed);
        if (v != 0) t.store(v - 1, std::memory_order_relaxed);
    }
    uint8_t state = led_state.load(std::memory_order_relaxed);
    if (timer[1].load(std::memory_order_relaxed) == 0) {
        if (state == LED_FAST_BLINK) {
            led_toggle(2);
            timer[1].store(50, std::memory_order_relaxed);
        } else if (state == LED_SLOW_BLINK) {
            led_toggle(2);
            timer[1].store(1000, std::memory_order_relaxed);
        }
    }
}

void arm_tick_locked() {
    if (chVTIsArmedI(&systick_vt)) chVTDoResetI(&systick_vt);
    chVTDoSetI(&systick_vt, TIME_MS2I(1), sys_tick_handler, nullptr);
}

} // namespace

namespace bl {

bool wait_for_eoc(unsigned timeout_ms) { return cin(timeout_ms) == EOC; }

void sync_response() {
    static const uint8_t reply[] = {RSP_SYNC, RSP_OK};
    cout(reply, sizeof reply);
}

void drop_held_block(loop_state &s) { memset(s.held_block, 0xFF, sizeof s.held_block); }

void write_word(uint32_t value) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    cout(b, sizeof b);
}

} // namespace bl

void led_set(enum led_state state) {
    led_state.store(state, std::memory_order_relaxed);
    switch (state) {
    case LED_FAST_BLINK:
    case LED_SLOW_BLINK: timer[1].store(0, std::memory_order_relaxed); break;
    case LED_STEADY: led_on(2); break;
    case LED_DARK: led_off(2); break;
    }
}

void bootloader(unsigned timeout_ms) {
    static bool done_timer_init = false;
    static uint32_t flash_buffer[64];

    loop_state s;
    drop_held_block(s);
    s.program_offset = board_info.image_capacity;
    s.flash_buffer = flash_buffer;

    if (!done_timer_init) {
        done_timer_init = true;
        chVTObjectInit(&systick_vt);
        chSysLock();
        arm_tick_locked();
        chSysUnlock();
    }
    if (timeout_ms != 0) timer[0].store(timeout_ms, std::memory_order_relaxed);
    if (led_state.load(std::memory_order_relaxed) != LED_SLOW_BLINK) led_set(LED_FAST_BLINK);

    s.timeout_ms = timeout_ms;
    s.active_timeout = timeout_ms;
    s.sync_seen = false;
    s.erase_started = false;
    s.devinfo_asked = 0;
    s.read_offset = 0;
    s.session = upload::none;
    s.after_reply = false;
    s.replied = false;
    s.replied_at = 0;

    for (;;) {
        led_off(1);
        int c;
        do {
            // Tested only here, before each command byte: a command that has begun completes.
            if (s.active_timeout != 0 && timer[0].load(std::memory_order_relaxed) == 0) {
                let_reply_leave(s);
                return;
            }
            c = cin(0);
        } while (c < 0);
        led_on(1);

        const command *cmd = find_command(c);
        if (!cmd) continue;
        s.after_reply = cin_after_mark();
        ending e = cmd->gated && !gate_open(s) ? ending::invalid : cmd->run(s);
        switch (e) {
        case ending::ok: ok_ending(s); break;
        case ending::invalid: invalid_ending(s); break;
        case ending::failed: failed_ending(); break;
        case ending::own: break;
        case ending::leave: return;
        }
        track_upload(s, cmd->byte, e);
        s.replied = true;
        s.replied_at = chVTGetSystemTimeX();
    }
}
