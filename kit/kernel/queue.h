// SPDX-License-Identifier: Apache-2.0
// Byte rings for the drivers' queues. Callers hold the kernel lock.
#pragma once

#include <stdint.h>

// A byte ring as the drivers' input and output queues.
struct kit_queue {
    uint8_t *buf;
    uint16_t size, head, count;
};

inline void kq_init(kit_queue *q, uint8_t *buf, uint16_t size) {
    q->buf = buf;
    q->size = size;
    q->head = 0;
    q->count = 0;
}
inline bool kq_full(const kit_queue *q) { return q->count == q->size; }
inline bool kq_empty(const kit_queue *q) { return q->count == 0; }
inline bool kq_put(kit_queue *q, uint8_t b) {
    if (kq_full(q)) return false;
    q->buf[(q->head + q->count) % q->size] = b;
    ++q->count;
    return true;
}
inline uint8_t kq_get(kit_queue *q) {
    uint8_t b = q->buf[q->head];
    q->head = uint16_t((q->head + 1) % q->size);
    --q->count;
    return b;
}
