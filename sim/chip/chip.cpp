// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/chip.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "sim/chip/svd_peripherals.h"

namespace sim {

void Chip::no_current_chip() {
    std::fprintf(stderr, "sim: the firmware touched the chip before a chip was made\n");
    std::abort();
}

// Models report faults by offset within their own block; adding the captured base gives the bus
// address, so offset 0x10 in a block at 0x40004800 is reported as 0x40004810.
void Chip::faults_of(uint32_t base, RegBlock &b) {
    b.on_fault = [this, base](uint32_t off, bool write, unsigned size, const char *why) {
        bus.fault(base + off, write, size, why);
    };
}

void Chip::map(uint32_t base, RegBlock &b) {
    faults_of(base, b);
    bus.map(base, b.size(), b, b.name());
}

// The order matters: the ports must exist before they are mapped, the models before
// map_unmodelled(), and the chip becomes current only once it is complete.
Chip::Chip(const PowerOn &p) {
    for (unsigned i = 0; i < 11; ++i) gpio.push_back(std::make_unique<Gpio>(i, clock));
    // Flash first: the bus tries regions in order, and programming alternates between the two.
    bus.map(Flash::mem_base, Flash::mem_size, flash.memory(), "FLASH memory");
    map(Flash::regs_base, flash.registers());
    // SysTick's and the NVIC's windows inside the system control space are models of their own.
    static_assert(Nvic::base == Core::base + Core::nvic_begin &&
                  Nvic::base + Nvic::window == Core::base + Core::nvic_end);
    static_assert(SysTick::base == Core::base + Core::systick_begin);
    // The core's block is mapped in three pieces around the SysTick and NVIC windows. It gets one
    // fault handler for all of them, and the last argument of the later pieces is their distance
    // from Core::base, so offsets count from there throughout.
    faults_of(Core::base, core);
    bus.map(Core::base, Core::systick_begin, core, core.name());
    map(SysTick::base, systick);
    bus.map(Core::base + Core::systick_end, Core::nvic_begin - Core::systick_end, core, core.name(), Core::systick_end);
    bus.map(Nvic::base, Nvic::window, nvic, "NVIC");
    bus.map(Core::base + Core::nvic_end, core.size() - Core::nvic_end, core, core.name(), Core::nvic_end);
    map(Tim5::base, tim5);
    map(Pwr::base, pwr);
    map(Rtc::base, rtc);
    map(Rcc::base, rcc);
    for (unsigned i = 0; i < 11; ++i) map(Gpio::base(i), *gpio[i]);
    map(0x40004800, usart3);
    map(0x40005000, uart5);
    map(0x40007800, uart7);
    map(Otg::fs_base, otg_fs);
    map(Otg::hs_base, otg_hs);
    map(Dbgmcu::base, dbgmcu);
    map(UniqueId::base, uid);
    map(Rng::base, rng);
    map(Axi::base, axi);
    map(Iwdg::base, iwdg);
    // Has to follow every model's mapping, since it takes whatever the bus does not cover yet.
    map_unmodelled();
    core.on_reset_request = [this] { system_reset(ResetCause::software); };
    iwdg.on_expiry = [this] { system_reset(ResetCause::watchdog); };

    // The UARTs by their bit in RCC's APB1L reset and enable registers.
    const std::pair<Usart *, unsigned> uarts[] = {{&usart3, 18}, {&uart5, 20}, {&uart7, 30}};

    for (unsigned i = 0; i < 11; ++i) rcc.on_reset_pulse(Rcc::AHB4RSTR, i, [this, i] { gpio[i]->reset_port(); });
    rcc.on_reset_pulse(Rcc::APB1LRSTR, Tim5::rcc_bit, [this] { tim5.reset_timer(); });
    // The pointer and bit are copied into the callbacks because the array is gone after the
    // constructor; the UARTs it points to are members and stay.
    for (auto [u, bit] : uarts) rcc.on_reset_pulse(Rcc::APB1LRSTR, bit, [u = u] { u->reset_uart(); });
    rcc.on_reset_pulse(Rcc::AHB1RSTR, 27, [this] { otg_fs.reset(); });
    rcc.on_reset_pulse(Rcc::AHB1RSTR, 25, [this] { otg_hs.reset(); });

    // Clock gates and kernel clocks, by the enable bits and selections of RCC.
    for (unsigned i = 0; i < 11; ++i) gpio[i]->clocked = [this, i] { return rcc.enabled(Rcc::AHB4ENR, i); };
    for (auto [u, bit] : uarts) {
        u->clocked = [this, bit = bit] { return rcc.enabled(Rcc::APB1LENR, bit); };
        u->kernel_hz = [this] { return rcc.usart234578_hz(); };
    }
    rng.clocked = [this] { return rcc.enabled(Rcc::AHB2ENR, 6); };
    otg_fs.clocked = [this] { return rcc.enabled(Rcc::AHB1ENR, 27); };
    otg_hs.clocked = [this] { return rcc.enabled(Rcc::AHB1ENR, 25); };
    tim5.clocked = [this] { return rcc.enabled(Rcc::APB1LENR, Tim5::rcc_bit); };
    tim5.kernel_hz = [this] { return rcc.apb1_timer_hz(); };
    rcc.on_clock_change([this] {
        tim5.clock_changed();
        systick.clock_changed();
    });
    systick.core_hz = [this] { return rcc.cpu_hz(); };
    // SHPR3 holds the priorities of exceptions 12 to 15, a byte each.
    nvic.system_priority = [this](unsigned e) { return uint8_t(core.value(Core::SHPR3) >> (8 * (e - 12))); };
    // ICSR: PENDSVSET, PENDSVCLR, PENDSTSET and PENDSTCLR, and the two pending bits read back.
    auto &icsr = core.reg(Core::ICSR);
    // Writes act as commands on the NVIC, which holds the pending state. Writing 0x10000000 (bit
    // 28) pends PendSV. With a pair's set and clear bits both written, set comes last and wins.
    icsr.on_write = [this](uint32_t, uint32_t &now) {
        for (auto [set, clear, e] : {std::tuple{28, 27, Nvic::pendsv}, std::tuple{26, 25, Nvic::systick}}) {
            if (now >> clear & 1) nvic.set_system_pending(e, false);
            if (now >> set & 1) nvic.set_system_pending(e, true);
        }
        // The command bits are not kept, as on_read builds the value from the NVIC.
        now = 0;
    };
    icsr.on_read = [this](RegBlock::Reg &) {
        return uint32_t(nvic.system_pending(Nvic::pendsv)) << 28 | uint32_t(nvic.system_pending(Nvic::systick)) << 26;
    };

    dbgmcu.set_idcode(p.idcode);
    uid.set_bytes(p.uid);
    rcc.set_reset_flags(p.reset_flags);
    rcc.set_bdcr(p.bdcr);
    for (unsigned i = 0; i < 32; ++i) rtc.set_backup(i, p.backup[i]);
    // Assigning may replace the vector's buffer, so it is done before a master maps cells().data()
    // into its emulator.
    if (!p.flash.empty()) flash.cells() = p.flash;
    flash.set_torn_words(p.flash_torn);

    current_ = this;
}

Chip::~Chip() {
    // A chip made later may have become current; destroying the older one must leave that alone.
    if (current_ == this) current_ = nullptr;
}

// The counterpart of the constructor's restore: a field added to PowerOn needs a line in both
// places.
PowerOn Chip::persistent() {
    PowerOn p;
    p.idcode = dbgmcu.value(0);
    p.uid = uid.bytes();
    p.reset_flags = rcc.value(Rcc::RSR);
    p.bdcr = rcc.value(Rcc::BDCR);
    for (unsigned i = 0; i < 32; ++i) p.backup[i] = rtc.backup(i);
    p.flash = flash.cells();
    p.flash_torn = flash.torn_words();
    return p;
}

// why_ is built from name_, which therefore has to stay declared before it in the class.
Chip::Unmodelled::Unmodelled(Chip &chip, const char *name, uint32_t base)
    : chip_(chip), name_(name), why_(name_ + " is not modelled"), base_(base) {}

void Chip::Unmodelled::refuse(uint32_t offset, bool write, unsigned size) {
    if (!chip_.ignore_unmodelled_) return chip_.bus.fault(base_ + offset, write, size, why_.c_str());
    // The exchange returns the old flag, so the warning is given once per peripheral, while later
    // accesses pass silently.
    if (!std::exchange(warned_, true)) chip_.ignore_unmodelled_(name_);
}

uint32_t Chip::Unmodelled::read(uint32_t offset, unsigned size) {
    refuse(offset, false, size);
    return 0;
}

void Chip::Unmodelled::write(uint32_t offset, uint32_t, unsigned size) { refuse(offset, true, size); }

void Chip::map_unmodelled() {
    auto modelled = [this](const SvdPeripheral &p) {
        // Half-open ranges, compared in 64 bits: a region of 0x1000 at 0xFFFFF000 ends at
        // 0x100000000, which would wrap to 0 in 32 bits.
        for (const auto &m : bus.mappings())
            if (p.base < uint64_t(m.base) + m.size && m.base < uint64_t(p.base) + p.size) return true;
        return false;
    };
    for (const SvdPeripheral &p : svd_peripherals) {
        // Any overlap, even a partial one, leaves the whole peripheral out. Entries mapped earlier
        // in this loop count too, so of two that overlap the first in the table wins.
        if (modelled(p)) continue;
        // Held by pointer because the bus refers to the device, whose address must not change when
        // the vector grows.
        unmodelled_.push_back(std::make_unique<Unmodelled>(*this, p.name, p.base));
        bus.map(p.base, p.size, *unmodelled_.back(), p.name);
    }
}

// Looked up at each access, so it can be set after construction; an empty function brings the bus
// faults back.
void Chip::ignore_unmodelled(std::function<void(const std::string &name)> warn) {
    ignore_unmodelled_ = std::move(warn);
}

void Chip::system_reset(ResetCause cause) {
    ++resets_;
    uint32_t flags =
        Rcc::RSR_PINRSTF | Rcc::RSR_CPURSTF | (cause == ResetCause::watchdog ? Rcc::RSR_IWDG1RSTF : Rcc::RSR_SFTRSTF);
    rcc.system_reset(flags);
    pwr.system_reset();
    core.system_reset();
    nvic.system_reset();
    flash.system_reset();
    for (auto &g : gpio) g->reset_port();
    tim5.reset_timer();
    systick.reset_timer();
    for (Usart *u : {&usart3, &uart5, &uart7}) u->reset_uart();
    otg_fs.reset();
    otg_hs.reset();
    rng.reset();
    axi.reset();
    iwdg.reset_watchdog();
    // Last, because a listener may write to the models: the emulated core's reset() sets VTOR,
    // which core.system_reset() must not follow. Listeners run in order of registration, and one
    // must not drop its own id from inside the call, as that would invalidate the loop's iterator.
    for (auto &[id, fn] : reset_listeners_) fn(cause);
}

uint64_t Chip::on_system_reset(std::function<void(ResetCause)> fn) {
    reset_listeners_.emplace(++listener_ids_, std::move(fn));
    return listener_ids_;
}

// Reads the stack pointers and masks from the core model's copies, so the master has to store its
// live registers there first. The leading values are matched to Handoff's fields by position.
Handoff Chip::handoff_record(uint32_t entry) {
    Handoff h{entry,
              core.msp,
              core.psp,
              core.primask,
              core.basepri,
              core.control,
              core.value(Core::VTOR),
              core.value(Core::CCR)};
    h.dcache_clean = core.dcache_clean();
    h.icache_invalidated = core.icache_invalidated();
    h.apb1lenr = rcc.value(Rcc::APB1LENR);
    h.apb1llpenr = rcc.value(Rcc::APB1LLPENR);
    h.apb1henr = rcc.value(Rcc::APB1HENR);
    h.apb1hlpenr = rcc.value(Rcc::APB1HLPENR);
    h.apb2enr = rcc.value(Rcc::APB2ENR);
    h.apb2lpenr = rcc.value(Rcc::APB2LPENR);
    h.ahb1rstr = rcc.value(Rcc::AHB1RSTR);
    return h;
}

} // namespace sim
