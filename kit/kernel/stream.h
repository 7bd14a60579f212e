// SPDX-License-Identifier: Apache-2.0
// The stream method table of a driver, built from its two timed operations: every other
// slot is writet or readt without a limit, or for one byte (kit internal).
#pragma once

#include "kit/kernel/channel.h"

// What is left of a read's time-out that began at `start`: TIME_INFINITE stays, 0 once it
// ran out. A read's time-out counts for the whole call.
inline sysinterval_t kit_time_left(systime_t start, sysinterval_t time) {
    if (time == TIME_INFINITE) return TIME_INFINITE;
    sysinterval_t spent = chVTGetSystemTimeX() - start;
    return spent >= time ? 0 : time - spent;
}

// The slots every driver shares, built on its two timed operations, which they reach through
// the driver's own table: one copy of them serves all drivers.
inline const BaseChannelVMT *kit_table(void *ip) { return static_cast<BaseChannel *>(ip)->vmt; }
inline size_t kit_stream_write(void *ip, const uint8_t *bp, size_t n) {
    return kit_table(ip)->writet(ip, bp, n, TIME_INFINITE);
}
inline size_t kit_stream_read(void *ip, uint8_t *bp, size_t n) {
    return kit_table(ip)->readt(ip, bp, n, TIME_INFINITE);
}
inline msg_t kit_stream_putt(void *ip, uint8_t b, sysinterval_t time) {
    return kit_table(ip)->writet(ip, &b, 1, time) == 1 ? MSG_OK : MSG_TIMEOUT;
}
inline msg_t kit_stream_gett(void *ip, sysinterval_t time) {
    uint8_t b;
    return kit_table(ip)->readt(ip, &b, 1, time) == 1 ? msg_t(b) : MSG_TIMEOUT;
}
inline msg_t kit_stream_put(void *ip, uint8_t b) { return kit_stream_putt(ip, b, TIME_INFINITE); }
inline msg_t kit_stream_get(void *ip) { return kit_stream_gett(ip, TIME_INFINITE); }
inline msg_t kit_stream_ctl(void *, unsigned, void *) { return MSG_OK; }

template <size_t (*writet)(void *, const uint8_t *, size_t, sysinterval_t),
          size_t (*readt)(void *, uint8_t *, size_t, sysinterval_t)>
constexpr BaseChannelVMT kit_stream_vmt = {
    0,     kit_stream_write, kit_stream_read, kit_stream_put, kit_stream_get, kit_stream_putt, kit_stream_gett, writet,
    readt, kit_stream_ctl};
