// SPDX-License-Identifier: Apache-2.0
// The kit's kernel: the services the firmware calls, under the kit's names. One thread
// (the main thread) plus interrupt context; 1 tick = 1 microsecond of a free-running
// 32-bit counter (TIM5). Delays and time-outs may be anything below 2^32 ticks.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t systime_t;
typedef uint32_t sysinterval_t;
typedef int32_t msg_t;

#define TIME_IMMEDIATE ((sysinterval_t)0)
#define TIME_INFINITE ((sysinterval_t)-1)
#define TIME_MS2I(ms) ((sysinterval_t)(ms)*1000u)
#define TIME_US2I(us) ((sysinterval_t)(us))

#define MSG_OK ((msg_t)0)
#define MSG_TIMEOUT ((msg_t)-1)

struct ch_virtual_timer;
typedef void (*vtfunc_t)(struct ch_virtual_timer *vtp, void *p);

typedef struct ch_virtual_timer {
    struct ch_virtual_timer *next;
    systime_t start;     // when it was armed
    sysinterval_t delay; // due at start + delay
    vtfunc_t func;       // null while not armed
    void *par;
} virtual_timer_t;

// Kernel lock. The I-class calls below must be made with it held: from thread context
// with chSysLock(), from interrupt context with chSysLockFromISR().
void chSysLock(void);
void chSysUnlock(void);
void chSysLockFromISR(void);
void chSysUnlockFromISR(void);
void chSysInit(void);
// Fatal check of the lock rule for I-class functions.
void chDbgCheckClassI(void);

systime_t chVTGetSystemTimeX(void);
void chThdSleep(sysinterval_t ticks);

void chVTObjectInit(virtual_timer_t *vtp);
void chVTDoSetI(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t vtfunc, void *par);
void chVTDoResetI(virtual_timer_t *vtp);
bool chVTIsArmedI(const virtual_timer_t *vtp);

// Kit internal: the main thread waits until done(arg) holds or `timeout` has passed
// (TIME_INFINITE: no limit), with interrupts running meanwhile. Returns done(arg)'s final
// value.
bool kit_wait(sysinterval_t timeout, bool (*done)(void *), void *arg);
