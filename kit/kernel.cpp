// The kernel's portable part: the lock discipline, thread sleep and virtual timers.
#include "kit/ch.h"
#include "kit/port/port.h"

namespace {

enum class LockState : uint8_t { free, thread, isr };
// Changed only while the port lock is held, except in chSysInit: set after port_lock, cleared
// before port_unlock.
LockState lock_state = LockState::free;
virtual_timer_t *armed = nullptr; // sorted by deadline, relative to the time of arming

// Wrap-safe "a is at or before b" on the 32-bit counter.
bool not_after(systime_t a, systime_t b) { return int32_t(a - b) <= 0; }

// The alarm follows the list head alone, so whatever changes the list calls this before releasing
// the lock.
void rearm_alarm() {
    if (armed)
        port_alarm_set(armed->deadline);
    else
        port_alarm_stop();
}

bool never(void *) { return false; }

} // namespace

void chSysLock(void) {
    if (port_in_isr()) port_fatal("chSysLock from interrupt context");
    if (lock_state != LockState::free) port_fatal("chSysLock with the lock already held");
    port_lock();
    lock_state = LockState::thread;
}

void chSysUnlock(void) {
    if (lock_state != LockState::thread) port_fatal("chSysUnlock without chSysLock");
    // Cleared before port_unlock: an interrupt taken right after it would otherwise find the state
    // still at thread and die in chSysLockFromISR.
    lock_state = LockState::free;
    port_unlock();
}

void chSysLockFromISR(void) {
    if (!port_in_isr()) port_fatal("chSysLockFromISR from thread context");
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

systime_t chVTGetSystemTimeX(void) { return port_time_now(); }

void chThdSleep(sysinterval_t ticks) {
    if (port_in_isr()) port_fatal("chThdSleep from interrupt context");
    if (lock_state != LockState::free) port_fatal("chThdSleep with the kernel lock held");
    port_wait(ticks, never, nullptr);
}

// Not for an armed timer: clearing next would cut off every timer queued behind it.
void chVTObjectInit(virtual_timer_t *vtp) {
    vtp->next = nullptr;
    vtp->func = nullptr;
    vtp->par = nullptr;
    vtp->deadline = 0;
}

// A non-null func is the armed mark, which is why chVTDoSetI refuses a null callback.
bool chVTIsArmedI(const virtual_timer_t *vtp) {
    chDbgCheckClassI();
    return vtp->func != nullptr;
}

void chVTDoSetI(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t vtfunc, void *par) {
    chDbgCheckClassI();
    if (vtp->func) port_fatal("chVTDoSetI on an armed timer");
    if (!vtfunc) port_fatal("chVTDoSetI without a callback");
    // The sum may wrap: at 0xFFFFFFF0 a delay of 0x20 gives 0x10, and not_after still sorts
    // 0xFFFFFFF8 ahead of it (difference -24). A delay of 0x80000000 or more would count as
    // already due.
    vtp->deadline = port_time_now() + delay;
    vtp->func = vtfunc;
    vtp->par = par;
    // Equal deadlines are passed over, so they run in arming order: a new 100 goes between an old
    // 100 and a 200.
    virtual_timer_t **pp = &armed;
    while (*pp && not_after((*pp)->deadline, vtp->deadline)) pp = &(*pp)->next;
    vtp->next = *pp;
    *pp = vtp;
    rearm_alarm();
}

void chVTDoResetI(virtual_timer_t *vtp) {
    chDbgCheckClassI();
    if (!vtp->func) port_fatal("chVTDoResetI on a timer that is not armed");
    // pp points at the link itself, so the head unlinks like any other entry.
    for (virtual_timer_t **pp = &armed; *pp; pp = &(*pp)->next) {
        if (*pp == vtp) {
            *pp = vtp->next;
            break;
        }
    }
    vtp->func = nullptr;
    vtp->next = nullptr;
    rearm_alarm();
}

// The alarm interrupt: run every timer that is due. Callbacks run outside the lock, as the
// kit's own interrupt handlers do, and may re-arm their timer.
void kit_vt_alarm(void) {
    // One timer per pass, with the time read afresh, so a timer that falls due during a callback
    // still runs in this interrupt.
    for (;;) {
        chSysLockFromISR();
        virtual_timer_t *vtp = armed;
        if (!vtp || !not_after(vtp->deadline, port_time_now())) {
            rearm_alarm();
            chSysUnlockFromISR();
            return;
        }
        // Unlinked and marked idle before the call, or re-arming from the callback would be fatal
        // in chVTDoSetI.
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
