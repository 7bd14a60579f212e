// SPDX-License-Identifier: Apache-2.0
// The stream method table of a driver, built from its two timed operations: every other
// slot is writet or readt without a limit, or for one byte (kit internal).
#pragma once

#include "kit/hal.h"

// What is left of a read's time-out that began at `start`: TIME_INFINITE stays, 0 once it
// ran out. A read's time-out counts for the whole call.
inline sysinterval_t kit_time_left(systime_t start, sysinterval_t time) {
    if (time == TIME_INFINITE) return TIME_INFINITE;
    sysinterval_t spent = chVTGetSystemTimeX() - start;
    return spent >= time ? 0 : time - spent;
}

template <size_t (*writet)(void *, const uint8_t *, size_t, sysinterval_t),
          size_t (*readt)(void *, uint8_t *, size_t, sysinterval_t)>
struct kit_stream {
    static size_t write(void *ip, const uint8_t *bp, size_t n) {
        return writet(ip, bp, n, TIME_INFINITE);
    }
    static size_t read(void *ip, uint8_t *bp, size_t n) { return readt(ip, bp, n, TIME_INFINITE); }
    static msg_t putt(void *ip, uint8_t b, sysinterval_t time) {
        return writet(ip, &b, 1, time) == 1 ? MSG_OK : MSG_TIMEOUT;
    }
    static msg_t gett(void *ip, sysinterval_t time) {
        uint8_t b;
        return readt(ip, &b, 1, time) == 1 ? msg_t(b) : MSG_TIMEOUT;
    }
    static msg_t put(void *ip, uint8_t b) { return putt(ip, b, TIME_INFINITE); }
    static msg_t get(void *ip) { return gett(ip, TIME_INFINITE); }
    static msg_t ctl(void *, unsigned, void *) { return MSG_OK; }

    static constexpr BaseChannelVMT vmt = {0, write, read, put, get, putt, gett, writet, readt, ctl};
};
