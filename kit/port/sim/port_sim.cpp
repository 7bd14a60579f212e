// The kit's port on the simulated chip: the kernel lock masks the simulated interrupt lines,
// waits let simulated time pass, and the virtual-timer alarm is a simulator event.
#include <cstdio>
#include <cstdlib>

#include "hw/cortex.h"
#include "kit/port/port.h"
#include "kit/port/sim/port_sim.h"
#include "sim/chip.h"

namespace {

int isr_depth = 0;
sim::Clock::EventId alarm_event = 0;

sim::Chip &chip() { return sim::Chip::current(); }

} // namespace

namespace kit_sim {

void isr(const std::function<void()> &fn) {
    // Masked (after the hand-off, say), the work waits for the unmask, as on the NVIC.
    chip().irq.run_or_pend([fn] {
        ++isr_depth;
        fn();
        --isr_depth;
    });
}

} // namespace kit_sim

void port_lock(void) { chip().irq.mask(); }
void port_unlock(void) { chip().irq.unmask(); }
bool port_in_isr(void) { return isr_depth > 0; }

systime_t port_time_now(void) { return systime_t(chip().clock.now()); }

bool port_wait(sysinterval_t timeout, bool (*done)(void *), void *arg) {
    sim::Clock &clock = chip().clock;
    sim::Time deadline = timeout == TIME_INFINITE ? sim::forever : clock.now() + timeout;
    return clock.wait(deadline, [done, arg] { return done(arg); });
}

void port_alarm_set(systime_t deadline) {
    sim::Clock &clock = chip().clock;
    if (alarm_event) clock.cancel(alarm_event);
    int32_t ahead = int32_t(deadline - systime_t(clock.now()));
    sim::Time at = clock.now() + (ahead > 0 ? sim::Time(ahead) : 0);
    alarm_event = clock.at(at, [] {
        alarm_event = 0;
        kit_sim::isr(kit_vt_alarm);
    });
}

void port_alarm_stop(void) {
    if (alarm_event) chip().clock.cancel(alarm_event);
    alarm_event = 0;
}

void port_irq_attach(unsigned line, void (*handler)(void)) {
    chip().irq.set_handler(line, [handler] { kit_sim::isr(handler); });
}

void port_kernel_start(void) { cortex_enable_irq(); }

void port_fatal(const char *what) {
    std::fprintf(stderr, "kit: %s\n", what);
    std::abort();
}
