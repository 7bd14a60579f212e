// SPDX-License-Identifier: Apache-2.0
// Interrupts on the simulated chip through the firmware's own kit: sources set up with their
// priorities through the NVIC, pended by the firmware, taken by the host master by the chip's
// rule against the kernel lock (BASEPRI 0x30) and PRIMASK; and the NVIC's refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bootloader/bl_protocol.h"
#include "harness/board.h"
#include "hw/core_regs.h"
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "kit/kernel/irq.h"
#include "sim/chip/master/host_firmware.h"

using namespace h7test;

namespace {

// Lines no model of this board raises.
constexpr unsigned lines[] = {10, 11, 12};

void pend(unsigned line) { mmio_write32(NVIC_ISPR0 + 4 * (line / 32), 1u << (line % 32)); }

// What ran, in order: the firmware's steps by name, "+i" and "-i" at entry to and return
// from source i's handler.
std::string seen;
void note(const std::string &s) { seen += (seen.empty() ? "" : " ") + s; }

struct Source {
    unsigned line;
    uint8_t priority;
    int pends = -1; // the source its handler pends, if any
};
std::vector<Source> sources;

template <unsigned I> void handler() {
    note("+" + std::to_string(I));
    if (int j = sources[I].pends; j >= 0) {
        note("p" + std::to_string(j));
        pend(sources[unsigned(j)].line);
    }
    note("-" + std::to_string(I));
}
void (*const handlers[])(void) = {handler<0>, handler<1>, handler<2>};

struct PriorityCase {
    const char *name;
    std::vector<Source> sources;
    // The firmware's steps: L and U lock and unlock the kernel, I and E are cpsid and cpsie
    // i, pN pends source N. Each is noted before it is done.
    const char *steps;
    const char *expect;
};

void PrintTo(const PriorityCase &c, std::ostream *os) { *os << c.name; }

class Priorities : public ::testing::TestWithParam<PriorityCase> {};

} // namespace

TEST_P(Priorities, RunAsTheChipWould) {
    const PriorityCase &c = GetParam();
    sources = c.sources;
    Board b;
    b.start([&] {
        kit_up();
        for (unsigned i = 0; i < sources.size(); ++i) kit_irq_enable(sources[i].line, sources[i].priority, handlers[i]);
        for (const char *s = c.steps; *s; ++s) {
            if (*s == ' ') continue;
            std::string step(1, *s);
            if (*s == 'p') step += *++s;
            note(step);
            switch (step[0]) {
            case 'L': chSysLock(); break;
            case 'U': chSysUnlock(); break;
            case 'I': cortex_disable_irq(); break;
            case 'E': cortex_enable_irq(); break;
            default: pend(sources[unsigned(step[1] - '0')].line);
            }
        }
    });
    b.run_for(ms(1));
    EXPECT_EQ(seen, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Nvic, Priorities,
    ::testing::Values(
        PriorityCase{"priority 0x40 pended under the kernel lock runs at the unlock, not before",
                     {{lines[0], 0x40}},
                     "L p0 U",
                     "L p0 U +0 -0"},
        PriorityCase{"priority 0x10 runs under the lock", {{lines[0], 0x10}}, "L p0 U", "L p0 +0 -0 U"},
        PriorityCase{"the lock masks 0x30 and leaves 0x20 live",
                     {{lines[0], 0x30}, {lines[1], 0x20}},
                     "L p0 p1 U",
                     "L p0 p1 +1 -1 U +0 -0"},
        PriorityCase{"lines pended together run in priority order",
                     {{lines[0], 0x60}, {lines[1], 0x40}, {lines[2], 0x50}},
                     "L p0 p1 p2 U",
                     "L p0 p1 p2 U +1 -1 +2 -2 +0 -0"},
        PriorityCase{"equal priorities run by line number",
                     {{lines[2], 0x50}, {lines[0], 0x50}, {lines[1], 0x50}},
                     "L p0 p1 p2 U",
                     "L p0 p1 p2 U +1 -1 +2 -2 +0 -0"},
        PriorityCase{"a handler that pends a lower priority is not pre-empted by it",
                     {{lines[0], 0x40, 1}, {lines[1], 0x60}},
                     "p0",
                     "p0 +0 p1 -0 +1 -1"},
        PriorityCase{"a handler that pends a higher priority is pre-empted at once",
                     {{lines[0], 0x60, 1}, {lines[1], 0x40}},
                     "p0",
                     "p0 +0 p1 +1 -1 -0"},
        PriorityCase{"PRIMASK holds off even priority 0x00 until cpsie", {{lines[0], 0x00}}, "I p0 E", "I p0 E +0 -0"}),
    [](const auto &p) {
        std::string n = p.param.name;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// After the branch to an application (PRIMASK set, BASEPRI 0x30) no interrupt is taken, not
// even one of priority 0x00: the application's start-up unmasks them itself.
TEST(Nvic, NothingRunsAfterTheHandoff) {
    Board b;
    constexpr uint32_t app = 0x08020000;
    const std::array<uint32_t, 8> vectors = {0x20020000, 0x080201F5, 0x080201A1, 0x080201A3,
                                             0x080201A5, 0x080201A7, 0x080201A9, 0x080201AB};
    std::memcpy(&b.chip.flash.cells()[app - sim::Flash::mem_base], vectors.data(), sizeof vectors);
    b.chip.core.startup_state();
    b.start([] {
        kit_up();
        kit_irq_enable(lines[0], 0x00, [] { note("ran"); });
        jump_to_app();
    });
    b.run_for(ms(1));
    ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    b.chip.nvic.raise(lines[0]);
    b.run_for(ms(10));
    EXPECT_EQ(seen, "");
    EXPECT_TRUE(b.chip.nvic.is_pending(lines[0]));
    EXPECT_EQ(b.chip.nvic.pending(b.chip.core.primask, b.chip.core.basepri), 0u);
    EXPECT_EQ(b.chip.core.basepri, 0x30u);
}

// What the NVIC refuses is a bus fault with the address, the size and the reason; the
// simulator stops with that message rather than going on with a wrong state.
TEST(NvicDeath, RefusedAccessesAreBusFaults) {
    struct Case {
        const char *what;
        void (*access)();
        const char *message;
    };
    const Case cases[] = {
        {"IABR is read-only", [] { sim::host_firmware::write(NVIC_IABR0, 1, 4); },
         "bus fault: write of 4 bytes at 0xE000E300 \\(read-only\\)"},
        {"CPUID is read-only", [] { sim::host_firmware::write(0xE000ED00, 0, 4); },
         "bus fault: write of 4 bytes at 0xE000ED00 \\(read-only\\)"},
        {"lines 160 and up have no enable word", [] { sim::host_firmware::read(NVIC_ISER0 + 20, 4); },
         "bus fault: read of 4 bytes at 0xE000E114 \\(no such interrupt line\\)"},
        {"nor a priority byte", [] { sim::host_firmware::write(NVIC_IPR0 + 152, 0x40, 1); },
         "bus fault: write of 1 bytes at 0xE000E498 \\(no such interrupt line\\)"},
        {"a model raising a line the chip lacks", [] { sim::Chip::current().nvic.raise(200); },
         "bus fault: write of 4 bytes at 0xE000E218 \\(no such interrupt line\\)"},
        {"an address nothing maps", [] { sim::host_firmware::read(0x60000000, 4); },
         "bus fault: read of 4 bytes at 0x60000000 \\(unmapped\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                sim::Chip chip;
                c.access();
            },
            c.message);
    }
}

// A fault handler that returns (the emulated core's, which stops the core) leaves the access
// without effect: a refused read gives 0, a refused write changes nothing.
TEST(Nvic, ARefusedAccessHasNoEffectWhenTheHandlerReturns) {
    sim::Chip chip;
    std::vector<std::string> faults;
    chip.bus.on_fault([&](uint32_t addr, bool write, unsigned size, const char *why) {
        faults.push_back(std::to_string(addr) + (write ? " w " : " r ") + std::to_string(size) + " " + why);
    });
    chip.bus.write(NVIC_ISPR0, 1u << lines[0], 4);
    chip.bus.write(NVIC_ICPR0 + 20, 0xFFFFFFFF, 4);
    chip.bus.write(NVIC_IABR0, 1u << lines[0], 4);
    EXPECT_EQ(chip.bus.read(NVIC_IABR0 + 0x80, 4), 0u);
    EXPECT_TRUE(chip.nvic.is_pending(lines[0]));
    EXPECT_FALSE(chip.nvic.is_active(lines[0]));
    EXPECT_EQ(faults, (std::vector<std::string>{std::to_string(NVIC_ICPR0 + 20) + " w 4 no such interrupt line",
                                                std::to_string(NVIC_IABR0) + " w 4 read-only",
                                                std::to_string(NVIC_IABR0 + 0x80) + " r 4 unmapped"}));
}
