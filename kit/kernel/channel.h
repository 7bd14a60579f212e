// SPDX-License-Identifier: Apache-2.0
// The byte channel every driver presents: its method table and the traffic record the driver
// keeps of what went each way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kit/kernel/ch.h"
#include "kit/kernel/traffic.h"

// Stream method table; the slots are in this order on every driver.
struct BaseChannelVMT {
    size_t instance_offset;
    size_t (*write)(void *ip, const uint8_t *bp, size_t n);
    size_t (*read)(void *ip, uint8_t *bp, size_t n);
    msg_t (*put)(void *ip, uint8_t b);
    msg_t (*get)(void *ip);
    msg_t (*putt)(void *ip, uint8_t b, sysinterval_t time);
    msg_t (*gett)(void *ip, sysinterval_t time);
    size_t (*writet)(void *ip, const uint8_t *bp, size_t n, sysinterval_t time);
    size_t (*readt)(void *ip, uint8_t *bp, size_t n, sysinterval_t time);
    msg_t (*ctl)(void *ip, unsigned operation, void *arg);
};

struct BaseChannel {
    const BaseChannelVMT *vmt;
    kit_traffic traffic; // kept by the driver
};

#define chnWriteTimeout(ip, bp, n, time) ((ip)->vmt->writet((ip), (bp), (n), (time)))
#define chnReadTimeout(ip, bp, n, time) ((ip)->vmt->readt((ip), (bp), (n), (time)))

// Marks the end of what has been written to the channel so far.
void chnMarkOutput(BaseChannel *ip);
// Whether the last byte read from the channel arrived after all that was written before the
// last mark had left (kit/kernel/traffic.h).
bool chnReadAfterMark(BaseChannel *ip);
