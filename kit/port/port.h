// What the kit's portable core needs from a platform port.
#pragma once

#include <stdint.h>

#include "kit/ch.h"

// Interrupt masking for the kernel lock (BASEPRI on the chip).
void port_lock(void);
void port_unlock(void);
bool port_in_isr(void);

// The free-running microsecond counter.
systime_t port_time_now(void);

// The main thread idles until done(arg) holds or the interval passed (TIME_INFINITE: no
// limit). Interrupt-context work runs meanwhile. Returns done(arg)'s final value.
bool port_wait(sysinterval_t timeout, bool (*done)(void *), void *arg);

// The one hardware alarm behind the virtual timers: at `deadline` the port calls
// kit_vt_alarm() in interrupt context. Setting it again replaces the previous alarm.
void port_alarm_set(systime_t deadline);
void port_alarm_stop(void);
void kit_vt_alarm(void);

// Interrupt vectors for the drivers.
void port_irq_attach(unsigned line, void (*handler)(void));

// The kernel takes over: from here on the caller is the main thread, interrupts enabled.
void port_kernel_start(void);

// A broken kit rule (such as an I-class call without the lock): never returns.
[[noreturn]] void port_fatal(const char *what);
