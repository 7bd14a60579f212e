// SPDX-License-Identifier: Apache-2.0
// The port multiplexer: four ports read as one byte channel, pinned to the host's port once
// the command loop accepts a command there.
#include <string.h>

#include "board/usbcfg.h"
#include "bootloader/support.h"

BaseChannel *const uarts[4] = {&SDU1, &SD7, &SD5, &SD3};
uint8_t last_uart = 0;
int8_t locked_uart = -1;
SerialConfig sercfg = {};

namespace {
constexpr uint32_t uart_baud = 115200;
constexpr sysinterval_t write_timeout = TIME_MS2I(100);
constexpr sysinterval_t idle_pause = TIME_US2I(500);
constexpr uint32_t sleep_step_ms = 65;
int8_t marked_uart = -1;
} // namespace

bool cin_data(uint8_t *data, uint8_t len, unsigned timeout_ms) {
    for (uint8_t i = 0; i < 4; i++) {
        if (locked_uart != -1 && locked_uart != int8_t(i)) continue;
        if (chnReadTimeout(uarts[i], data, len, TIME_MS2I(timeout_ms)) == len) {
            last_uart = i;
            return true;
        }
    }
    chThdSleep(idle_pause);
    return false;
}

int cin(unsigned timeout_ms) {
    uint8_t b;
    if (!cin_data(&b, 1, timeout_ms)) return -1;
    return b;
}

int cin_word(uint32_t *word, unsigned timeout_ms) {
    // The word's own bytes, least significant first on this little-endian core.
    return cin_data(reinterpret_cast<uint8_t *>(word), 4, timeout_ms) ? 0 : -1;
}

void cout(const uint8_t *data, uint32_t len) { chnWriteTimeout(uarts[last_uart], data, len, write_timeout); }

void cout_mark(void) {
    marked_uart = int8_t(last_uart);
    chnMarkOutput(uarts[last_uart]);
}

bool cin_after_mark(void) { return marked_uart == int8_t(last_uart) && chnReadAfterMark(uarts[last_uart]); }

void lock_bl_port(void) { locked_uart = int8_t(last_uart); }

void port_setbaud(uint32_t baudrate) {
    BaseChannel *p = uarts[last_uart];
    if (p == &SDU1) return;
    memset(&sercfg, 0, sizeof sercfg);
    sercfg.speed = baudrate;
    sdStart(static_cast<SerialDriver *>(p), &sercfg);
}

void thread_sleep_ms(uint32_t ms) {
    while (ms > 0) {
        uint32_t step = ms < sleep_step_ms ? ms : sleep_step_ms;
        chThdSleep(TIME_MS2I(step));
        ms -= step;
    }
}

void init_uarts(void) {
    sduObjectInit(&SDU1);
    sduStart(&SDU1, &serusbcfg1);
    // The host must see the device leave the bus before it enumerates it anew.
    usbDisconnectBus(serusbcfg1.usbp);
    thread_sleep_ms(1000);
    usbStart(serusbcfg1.usbp, &usbcfg);
    usbConnectBus(serusbcfg1.usbp);

    sercfg.speed = uart_baud;
    for (BaseChannel *p : uarts) {
        if (p != &SDU1) sdStart(static_cast<SerialDriver *>(p), &sercfg);
    }
}
