// SPDX-License-Identifier: Apache-2.0
// The kernel's portable part: the lock discipline, waiting with a time-out, thread sleep and
// virtual timers on the TIM5 tick.
#include "hw/cortex.h"
#include "kit/kernel/ch.h"
#include "kit/port/port.h"
#include "kit/kernel/tim5_tick.h"

namespace {

enum class LockState : uint8_t { free, thread, isr };
LockState lock_state = LockState::free;
virtual_timer_t *armed = nullptr; // soonest first

bool in_isr() { return cortex_get_ipsr() != 0; }

// Ticks until vtp is due, seen at `now` (0 once due): wrap-safe for any delay below 2^32.
sysinterval_t left(const virtual_timer_t *vtp, systime_t now) {
    systime_t gone = now - vtp->start;
    return gone >= vtp->delay ? 0 : vtp->delay - gone;
}

void rearm_alarm() {
    if (!armed) {
        kit_tick_alarm_stop();
        return;
    }
    kit_tick_alarm(armed->start + armed->delay);
    // Due already, or the counter passed the deadline while it was being set.
    if (left(armed, kit_tick_now()) == 0) kit_tick_alarm_now();
}

struct Waiting {
    bool (*done)(void *);
    void *arg;
    bool timed_out;
};

bool wait_over(void *p) {
    auto *w = static_cast<Waiting *>(p);
    return w->timed_out || w->done(w->arg);
}

void time_out(virtual_timer_t *, void *p) { static_cast<Waiting *>(p)->timed_out = true; }

bool never(void *) { return false; }

} // namespace

void chSysLock(void) {
    if (in_isr()) port_fatal("chSysLock from interrupt context");
    if (lock_state != LockState::free) port_fatal("chSysLock with the lock already held");
    port_lock();
    lock_state = LockState::thread;
}

void chSysUnlock(void) {
    if (lock_state != LockState::thread) port_fatal("chSysUnlock without chSysLock");
    lock_state = LockState::free;
    port_unlock();
}

void chSysLockFromISR(void) {
    if (!in_isr()) port_fatal("chSysLockFromISR from thread context");
    if (lock_state != LockState::free) port_fatal("chSysLockFromISR with the lock already held");
    port_lock();
    lock_state = LockState::isr;
}

void chSysUnlockFromISR(void) {
    if (lock_state != LockState::isr) port_fatal("chSysUnlockFromISR without chSysLockFromISR");
    lock_state = LockState::free;
    port_unlock();
}

void chDbgCheckClassI(void) {
    if (lock_state == LockState::free) port_fatal("I-class call without the kernel lock");
}

systime_t chVTGetSystemTimeX(void) { return kit_tick_now(); }

bool kit_wait(sysinterval_t timeout, bool (*done)(void *), void *arg) {
    if (in_isr()) port_fatal("a wait from interrupt context");
    if (lock_state != LockState::free) port_fatal("a wait with the kernel lock held");
    if (done(arg)) return true;
    if (timeout == TIME_IMMEDIATE) return false;
    Waiting w{done, arg, false};
    virtual_timer_t vt; // the main thread's own, disarmed before it goes out of scope
    if (timeout != TIME_INFINITE) {
        chVTObjectInit(&vt);
        chSysLock();
        chVTDoSetI(&vt, timeout, time_out, &w);
        chSysUnlock();
    }
    port_wait(wait_over, &w);
    if (timeout != TIME_INFINITE) {
        chSysLock();
        if (chVTIsArmedI(&vt)) chVTDoResetI(&vt);
        chSysUnlock();
    }
    return done(arg);
}

// A sleep is a wait for nothing: kit_wait's checks of the context are its own.
void chThdSleep(sysinterval_t ticks) { kit_wait(ticks, never, nullptr); }

void chVTObjectInit(virtual_timer_t *vtp) {
    vtp->next = nullptr;
    vtp->func = nullptr;
    vtp->par = nullptr;
    vtp->start = 0;
    vtp->delay = 0;
}

bool chVTIsArmedI(const virtual_timer_t *vtp) {
    chDbgCheckClassI();
    return vtp->func != nullptr;
}

void chVTDoSetI(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t vtfunc, void *par) {
    chDbgCheckClassI();
    if (vtp->func) port_fatal("chVTDoSetI on an armed timer");
    if (!vtfunc) port_fatal("chVTDoSetI without a callback");
    systime_t now = kit_tick_now();
    vtp->start = now;
    vtp->delay = delay;
    vtp->func = vtfunc;
    vtp->par = par;
    virtual_timer_t **pp = &armed;
    while (*pp && left(*pp, now) <= delay) pp = &(*pp)->next;
    vtp->next = *pp;
    *pp = vtp;
    if (armed == vtp) rearm_alarm();
}

void chVTDoResetI(virtual_timer_t *vtp) {
    chDbgCheckClassI();
    if (!vtp->func) port_fatal("chVTDoResetI on a timer that is not armed");
    bool was_first = armed == vtp;
    for (virtual_timer_t **pp = &armed; *pp; pp = &(*pp)->next) {
        if (*pp == vtp) {
            *pp = vtp->next;
            break;
        }
    }
    vtp->func = nullptr;
    vtp->next = nullptr;
    if (was_first) rearm_alarm();
}

// The alarm interrupt: run every timer that is due. Callbacks run outside the lock, as the
// kit's own interrupt handlers do, and may re-arm their timer.
void kit_vt_alarm(void) {
    for (;;) {
        chSysLockFromISR();
        virtual_timer_t *vtp = armed;
        if (!vtp || left(vtp, kit_tick_now()) != 0) {
            rearm_alarm();
            chSysUnlockFromISR();
            return;
        }
        armed = vtp->next;
        vtfunc_t fn = vtp->func;
        void *par = vtp->par;
        vtp->func = nullptr;
        vtp->next = nullptr;
        chSysUnlockFromISR();
        fn(vtp, par);
    }
}

void chSysInit(void) {
    lock_state = LockState::free;
    port_kernel_start();
}
