// SPDX-License-Identifier: Apache-2.0
#include "kit/kernel/channel.h"

void chnMarkOutput(BaseChannel *ip) {
    chSysLock();
    kit_traffic &t = ip->traffic;
    t.mark = t.written;
    // Already gone: it left when `sent` last grew, nothing having been written since.
    t.mark_pending = t.sent != t.written;
    if (!t.mark_pending) t.received_at_mark = t.received_at_sent;
    chSysUnlock();
}

bool chnReadAfterMark(BaseChannel *ip) {
    chSysLock();
    const kit_traffic &t = ip->traffic;
    // The last byte read is number taken - 1 of those received.
    bool after = !t.mark_pending && kit_traffic_reached(t.taken - 1, t.received_at_mark);
    chSysUnlock();
    return after;
}
