// SPDX-License-Identifier: Apache-2.0
// What a channel has carried each way, counted in bytes, so that a reader can tell a byte
// its peer sent after it could have seen a reply from one it sent before: a peer can only
// answer what has left the board. The drivers count under the kernel lock; counts wrap at
// 2^32, and are compared by their difference.
#pragma once

#include <stdint.h>

struct kit_traffic {
    uint32_t received;         // into the input buffers
    uint32_t taken;            // read out of them
    uint32_t written;          // into the output buffers
    uint32_t sent;             // gone: off the UART's wire, or taken by the USB host
    uint32_t received_at_sent; // `received` when `sent` last grew
    uint32_t mark;             // `written` when the mark was set
    uint32_t received_at_mark; // `received` when `sent` reached the mark
    bool mark_pending;         // it has not yet
};

// I-class, for the drivers.
inline bool kit_traffic_reached(uint32_t count, uint32_t target) { return int32_t(count - target) >= 0; }
inline void kit_traffic_sentI(kit_traffic *t, uint32_t n) {
    t->sent += n;
    t->received_at_sent = t->received;
    if (t->mark_pending && kit_traffic_reached(t->sent, t->mark)) {
        t->mark_pending = false;
        t->received_at_mark = t->received;
    }
}
// The buffers were emptied: what was dropped counts as sent and as taken.
inline void kit_traffic_droppedI(kit_traffic *t) {
    t->taken = t->received;
    kit_traffic_sentI(t, t->written - t->sent);
}
