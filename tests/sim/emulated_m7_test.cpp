// SPDX-License-Identifier: Apache-2.0
// The CPU master on a small Thumb program (tests/fixtures/cpu_cases.S): time from counted
// instructions, device and flash accesses through the models, exceptions stacked and
// returned as the core does, the hand-off state, and faults with the PC that caused them.
// The interrupt controller here is a minimal one with the NVIC's priority rule.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <functional>
#include <map>
#include <set>

#include "common/bytes.h"
#include "kit/drivers/hal.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"

using h7test::bytes;
using h7test::le32;
using h7test::rd32;
using sim::ms;

namespace {

constexpr uint32_t CASE = 0x2001FFF0, RESULT = 0x20010000, LOG_N = RESULT + 0x40;
enum Case : uint32_t {
    count,
    flash,
    interrupt,
    priorities,
    handoff,
    unmapped,
    hole,
    undefined,
    arm_state,
    breakpoint,
    svc_call,
    crc,
    hints,
    unmodelled,
};

// Pending and active exceptions with 8-bit priorities: the highest pending one (lowest
// value, then lowest number) runs when it beats every active one, BASEPRI and PRIMASK.
class TestNvic : public sim::ExceptionControl {
  public:
    std::map<unsigned, unsigned> priority;
    std::set<unsigned> pended, active;

    void pend(unsigned line) { pended.insert(16 + line); }

    unsigned pending(uint32_t primask, uint32_t basepri) override {
        if (primask & 1) return 0;
        unsigned exec = basepri ? basepri : 256;
        for (unsigned a : active) exec = std::min(exec, priority[a]);
        unsigned best = 0, best_priority = 256;
        for (unsigned p : pended) {
            if (priority[p] < best_priority) best = p, best_priority = priority[p];
        }
        return best_priority < exec ? best : 0;
    }
    void activate(unsigned e) override {
        pended.erase(e);
        active.insert(e);
    }
    void complete(unsigned e) override { active.erase(e); }
};

class EmulatedM7 : public testing::Test {
  protected:
    sim::Chip chip;
    TestNvic nvic;
    sim::EmulatedM7 cpu{chip, &nvic};

    void start(Case c) {
        cpu.load_elf(H7_CPU_CASES, sim::Flash::mem_base, sim::EmulatedM7::app_end);
        ASSERT_TRUE(cpu.write_memory(CASE, le32(c)));
        cpu.reset();
    }
    // Runs to `t`, which the program must reach without a fault.
    testing::AssertionResult runs_until(sim::Time t) {
        auto stop = cpu.run_until(t);
        if (stop == sim::EmulatedM7::Stop::time) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "stopped early: " << (cpu.fault() ? cpu.fault()->describe() : "no fault");
    }
    uint32_t word(uint32_t addr) { return rd32(cpu.read_memory(addr, 4), 0); }
    std::vector<uint32_t> log() {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < word(LOG_N); ++i) out.push_back(word(LOG_N + 4 + 4 * i));
        return out;
    }
    // Simulated times (us) of PD10's rising and falling edges once it is an output.
    std::vector<sim::Time> edges() {
        std::vector<sim::Time> out;
        for (const auto &e : chip.port('D').edges(10)) out.push_back(e.time);
        return out;
    }
};

} // namespace

TEST_F(EmulatedM7, TimeIsTheInstructionsAtTheResetClock) {
    start(count);
    EXPECT_TRUE(runs_until(ms(10)));
    EXPECT_EQ(chip.clock.now(), ms(10)) << "WFI sleeps to the end of the run";
    // 64000 turns of three instructions at 64 MHz.
    auto e = edges();
    ASSERT_FALSE(e.empty());
    EXPECT_NEAR(double(e.back()), 3000, 2);
    EXPECT_NEAR(double(cpu.instructions()), 3 * 64000, 100);
}

TEST_F(EmulatedM7, FlashStoresGoThroughTheController) {
    start(flash);
    // Until the word is in the cells: one flash operation's time, not the whole run's.
    EXPECT_EQ(cpu.run_until(ms(10), [&] { return chip.flash.words_programmed() == 1; }),
              sim::EmulatedM7::Stop::stopped);
    EXPECT_LT(chip.clock.now(), ms(1));
    EXPECT_TRUE(runs_until(ms(1)));
    EXPECT_EQ(word(RESULT), 0x11223344u) << "the read-back after programming";
    EXPECT_EQ(chip.flash.words_programmed(), 1u);
    const auto &cells = chip.flash.cells();
    EXPECT_EQ(bytes(cells.begin() + 0x100000, cells.begin() + 0x100020), [] {
        bytes b;
        for (int i = 0; i < 8; ++i) b.insert(b.end(), {0x44, 0x33, 0x22, 0x11});
        return b;
    }());
}

// A host's bytes that the real-time pacer hands to a UART while the core's time is being
// skipped (here a flash status poll) come one after another; each raises the receive
// interrupt, and the core must take it at its byte, before the next overruns the register.
TEST_F(EmulatedM7, AnInterruptRaisedWhileAPollIsSkippedIsTakenAtItsEvent) {
    struct Deliverer : sim::WaitPolicy {
        sim::Clock *clock;
        TestNvic *nvic;
        bool done = false;
        sim::Time before_advance(sim::Time now, sim::Time target) override {
            if (!done && target > now + 30) {
                done = true;
                for (sim::Time t : {now + 10, now + 13}) clock->at(t, [this] { nvic->pend(0); });
            }
            return target;
        }
    } deliverer;
    deliverer.clock = &chip.clock;
    deliverer.nvic = &nvic;
    chip.clock.set_policy(&deliverer);
    start(flash);
    EXPECT_TRUE(runs_until(ms(1)));
    chip.clock.set_policy(nullptr);
    EXPECT_TRUE(deliverer.done) << "the poll was skipped in one stretch";
    EXPECT_EQ(log(), (std::vector<uint32_t>{0, 0})) << "one handler run for each event";
    EXPECT_EQ(word(RESULT), 0x11223344u) << "and the poll still saw the word programmed";
}

TEST_F(EmulatedM7, InterruptKeepsTheThreadsCoreAndFloatingPointRegisters) {
    nvic.priority[18] = 0x10;
    start(interrupt);
    chip.clock.at(500, [&] { nvic.pend(2); });
    chip.clock.at(800, [&] { nvic.pend(2); });
    EXPECT_TRUE(runs_until(ms(2)));
    EXPECT_EQ(log(), (std::vector<uint32_t>{2, 2}));
    // The handler ran at each event: WFI slept until it.
    auto e = edges();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_NEAR(double(e[0]), 500, 2);
    EXPECT_NEAR(double(e[1]), 800, 2);
    // r0-r3, s0 (1.0) and s15 (-1.5) as the thread left them; the handler clobbered them.
    EXPECT_EQ(word(RESULT + 0), 10u);
    EXPECT_EQ(word(RESULT + 4), 11u);
    EXPECT_EQ(word(RESULT + 8), 12u);
    EXPECT_EQ(word(RESULT + 12), 13u);
    EXPECT_EQ(word(RESULT + 16), 0x3F800000u);
    EXPECT_EQ(word(RESULT + 20), 0xBFC00000u);
    EXPECT_EQ(word(RESULT + 24), 6u) << "CONTROL: process stack, floating-point context";
    EXPECT_EQ(word(RESULT + 0x30), 18u) << "IPSR in the handler";
    EXPECT_EQ(word(RESULT + 0x34), 0xFFFFFFEDu) << "EXC_RETURN: thread, PSP, FP frame";
    EXPECT_TRUE(nvic.active.empty());
}

TEST_F(EmulatedM7, PrioritiesMaskingPreemptionAndTailChaining) {
    nvic.priority[16] = nvic.priority[17] = 0x40;
    nvic.priority[18] = 0x10;
    start(priorities);
    chip.clock.at(100, [&] { nvic.pend(1), nvic.pend(2); });
    chip.clock.at(1200, [&] { nvic.pend(2), nvic.pend(0); });
    chip.clock.at(4500, [&] { nvic.pend(2); });
    EXPECT_TRUE(runs_until(ms(8)));
    // Under BASEPRI 0x30 only line 2 (0x10) runs; line 1 runs once BASEPRI is 0, line 2
    // preempts it, line 0 (equal to line 1) waits for it and follows without a return to
    // the thread; under PRIMASK line 2 waits for CPSIE.
    EXPECT_EQ(log(), (std::vector<uint32_t>{2, 1, 2, 0x81, 0, 2}));
    auto e = edges();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NEAR(double(e[0]), 100, 2);
    EXPECT_NEAR(double(e[1]), 1200, 2);
    EXPECT_GT(e[2], 5000u) << "taken under PRIMASK";
    EXPECT_LT(e[2], 5700u);
    EXPECT_TRUE(nvic.active.empty());
    EXPECT_TRUE(nvic.pended.empty());
}

TEST_F(EmulatedM7, HandoffStateIsReadFromTheCoreAndTheApplicationRuns) {
    start(handoff);
    sim::Handoff h{};
    cpu.on_handoff = [&](const sim::Handoff &r) { h = r; };
    EXPECT_EQ(cpu.run_until(ms(1)), sim::EmulatedM7::Stop::handoff);
    const bytes vectors = cpu.read_memory(sim::EmulatedM7::app_base, 8);
    EXPECT_EQ(h.entry, rd32(vectors, 4));
    EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), rd32(vectors, 4) & ~1u);
    EXPECT_EQ(h.msp, 0x20004000u);
    EXPECT_EQ(h.psp, 0x20004000u);
    EXPECT_EQ(h.primask, 1u);
    EXPECT_EQ(h.basepri, 0x30u);
    EXPECT_EQ(h.control, 2u);
    EXPECT_EQ(h.vtor, 0x08020000u);
    EXPECT_EQ(word(RESULT + 0x20), 0u) << "the application has not run yet";

    cpu.stop_at_handoff = false;
    EXPECT_TRUE(runs_until(ms(2)));
    EXPECT_EQ(word(RESULT + 0x20), 0xA1A1A1A1u);
}

// The hand-off into an application that faults at once (tests/fixtures/app_cases.S, APP_FAULT: a MOV.W,
// then a load from unmapped space): the core takes the fault inside the application, after
// the hand-off, at that load.
TEST_F(EmulatedM7, ApplicationThatFaultsAtItsEntryFaultsAfterTheHandoff) {
    start(handoff);
    cpu.load_elf(H7_FAULT_APP_ELF, sim::EmulatedM7::app_base, sim::EmulatedM7::app_end);
    cpu.stop_at_handoff = false;
    std::vector<std::string> events;
    cpu.on_handoff = [&](const sim::Handoff &) { events.push_back("handoff"); };
    cpu.on_fault = [&](const sim::CpuFault &f) { events.push_back(f.describe()); };
    EXPECT_EQ(cpu.run_until(ms(1)), sim::EmulatedM7::Stop::fault);
    const uint32_t entry = rd32(cpu.read_memory(sim::EmulatedM7::app_base + 4, 4), 0) & ~1u;
    char fault[80];
    std::snprintf(fault, sizeof fault, "pc=0x%08X BusFault read 4 at 0x60000000", entry + 4);
    EXPECT_EQ(events, (std::vector<std::string>{"handoff", fault}));
}

TEST_F(EmulatedM7, YieldAndSevGoOnWfeSleepsUntilAnInterrupt) {
    nvic.priority[16] = 0x40;
    start(hints);
    chip.clock.at(300, [&] { nvic.pend(0); });
    EXPECT_EQ(cpu.run_until(200), sim::EmulatedM7::Stop::time);
    EXPECT_EQ(word(RESULT), 1u) << "past YIELD and SEV, asleep in WFE";
    EXPECT_TRUE(runs_until(ms(1)));
    EXPECT_EQ(word(RESULT), 2u);
    EXPECT_EQ(log(), (std::vector<uint32_t>{0}));
}

TEST_F(EmulatedM7, SvcRunsItsHandlerAndReturnsAfterTheInstruction) {
    start(svc_call);
    EXPECT_TRUE(runs_until(ms(1)));
    EXPECT_EQ(word(RESULT), 6u);
}

namespace {

struct FaultCase {
    const char *name;
    Case c;
    sim::CpuFault::Kind kind;
    uint32_t address;
    const char *text; // after the PC
};
void PrintTo(const FaultCase &f, std::ostream *os) { *os << f.name; }

class EmulatedM7Faults : public EmulatedM7, public testing::WithParamInterface<FaultCase> {};

} // namespace

TEST_P(EmulatedM7Faults, EachIsReportedWithThePcAndTheAccess) {
    const FaultCase &f = GetParam();
    start(f.c);
    std::optional<sim::CpuFault> seen;
    cpu.on_fault = [&](const sim::CpuFault &r) { seen = r; };
    EXPECT_EQ(cpu.run_until(ms(1)), sim::EmulatedM7::Stop::fault);
    ASSERT_TRUE(seen);
    uint32_t at = word(RESULT);
    EXPECT_EQ(seen->kind, f.kind);
    EXPECT_EQ(seen->pc, at);
    if (f.address) {
        EXPECT_EQ(seen->address, f.address);
    }
    char pc[24];
    std::snprintf(pc, sizeof pc, "pc=0x%08X ", at);
    EXPECT_EQ(seen->describe(), pc + std::string(f.text));
}

using K = sim::CpuFault::Kind;
INSTANTIATE_TEST_SUITE_P(
    , EmulatedM7Faults,
    testing::Values(FaultCase{"unmapped", unmapped, K::unmapped, 0x60000000, "BusFault read 4 at 0x60000000"},
                    FaultCase{"hole", hole, K::bus, 0x580247FC, "BusFault read 4 at 0x580247FC: unmapped"},
                    FaultCase{"unmodelled", unmodelled, K::bus, 0x40000000,
                              "BusFault write 4 at 0x40000000: TIM2 is not modelled"},
                    FaultCase{"undefined", undefined, K::undefined, 0, "UsageFault undefined instruction"},
                    FaultCase{"arm_state", arm_state, K::invalid_state, 0, "UsageFault invalid state (not Thumb)"},
                    FaultCase{"breakpoint", breakpoint, K::breakpoint, 0, "DebugMonitor breakpoint"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(EmulatedM7Elf, SegmentsOutsideTheGivenRangeAreRefused) {
    sim::Chip chip;
    sim::EmulatedM7 cpu(chip, nullptr);
    // The fixture's application part lies past the bootloader page.
    EXPECT_THROW(cpu.load_elf(H7_CPU_CASES, sim::Flash::mem_base, sim::EmulatedM7::app_base), std::runtime_error);
    EXPECT_THROW(cpu.load_elf("/nonexistent.elf", sim::Flash::mem_base, sim::EmulatedM7::app_base), std::runtime_error);
}

// The sample application from its reset entry, on the clock tree the bootloader leaves (set
// here by the firmware's own clock start-up on the simulated chip): its line on UART7 at
// 115200, then indicator 1 blinking.
TEST(SampleApplication, SaysItRunsOnUart7ThenBlinks) {
    sim::Chip chip;
    stm32_clock_init();
    sim::EmulatedM7 cpu(chip, nullptr);
    cpu.load_elf(H7_SAMPLE_APP_ELF, sim::EmulatedM7::app_base, sim::EmulatedM7::app_end);
    cpu.reset(sim::EmulatedM7::app_base);
    sim::Time started = chip.clock.now();
    std::string line;
    sim::Time last_byte = 0;
    chip.uart7.on_host_rx = [&](uint8_t b) {
        line += char(b);
        last_byte = chip.clock.now();
    };
    EXPECT_EQ(cpu.core_clock_hz(), 400000000u);
    EXPECT_EQ(cpu.run_until(started + ms(100)), sim::EmulatedM7::Stop::time)
        << (cpu.fault() ? cpu.fault()->describe() : "");
    EXPECT_EQ(line, "h7boot sample application\r\n");
    // 27 bytes of 10 bits at 115200.
    EXPECT_NEAR(double(last_byte - started), 27 * 86.8, 20);
    auto edges = chip.port('D').edges(10);
    EXPECT_GE(edges.size(), 3u) << "indicator 1 blinks";
}

// Under a debugger: the "flash" case unlocks bank 2 with two key stores in one straight run
// of instructions, sets PG, programs a word and reads it back.
class EmulatedM7Debug : public EmulatedM7 {
  protected:
    static constexpr uint32_t FLASH_CR2 = 0x5200210C, bank2 = 0x08100000;
    using Stop = sim::EmulatedM7::Stop;
    using Watch = sim::EmulatedM7::Watch;
    uint32_t entry = 0; // of the case

    void SetUp() override {
        start(flash);
        // The dispatch at reset: two loads, the table's address, the branch through it.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(cpu.step(), Stop::step);
        entry = pc();
        ASSERT_EQ(word(RESULT), 0u);
    }
    uint32_t pc() { return cpu.reg(UC_ARM_REG_PC) & ~1u; }
    uint32_t device(uint32_t addr) {
        uint32_t v = 0;
        EXPECT_EQ(cpu.debug_read(addr, reinterpret_cast<uint8_t *>(&v), 4), 4u);
        return v;
    }
};

TEST_F(EmulatedM7Debug, ABreakpointStopsBeforeItsInstructionAndTheRunGoesOnAsWithout) {
    sim::Chip other;
    TestNvic other_nvic;
    sim::EmulatedM7 undisturbed(other, &other_nvic);
    undisturbed.load_elf(H7_CPU_CASES, sim::Flash::mem_base, sim::EmulatedM7::app_end);
    ASSERT_TRUE(undisturbed.write_memory(CASE, le32(flash)));
    undisturbed.reset();
    ASSERT_EQ(undisturbed.run_until(ms(1)), Stop::time);

    const uint32_t second_key = entry + 8; // inside the run of instructions that unlocks
    cpu.add_breakpoint(second_key);
    ASSERT_EQ(cpu.run_until(ms(1)), Stop::breakpoint);
    EXPECT_EQ(pc(), second_key);
    EXPECT_EQ(chip.flash.unlocks(), 0u) << "the second key is not written yet";
    EXPECT_EQ(cpu.step(), Stop::step);
    EXPECT_EQ(pc(), second_key + 2);
    EXPECT_EQ(chip.flash.unlocks(), 1u);
    // A breakpoint where a run starts is stepped over, not hit again.
    cpu.remove_breakpoint(second_key);
    cpu.add_breakpoint(pc());
    EXPECT_EQ(cpu.run_until(ms(1)), Stop::time);
    EXPECT_EQ(word(RESULT), 0x11223344u);
    EXPECT_EQ(cpu.instructions(), undisturbed.instructions());
    EXPECT_EQ(chip.clock.now(), other.clock.now());
}

TEST_F(EmulatedM7Debug, WatchpointsStopAfterTheAccessOnDeviceRegistersRamAndFlash) {
    struct Case {
        const char *name;
        uint32_t addr;
        Watch kind;
        std::function<bool()> made; // the access's effect, there at the stop
    } cases[] = {
        {"a store to FLASH_CR2", FLASH_CR2, Watch::write, [&] { return device(FLASH_CR2) & 2; }},
        {"a load of the programmed word", bank2 + 28, Watch::read,
         [&] { return cpu.reg(UC_ARM_REG_R1) == 0x11223344u; }},
        {"the result stored in RAM", RESULT, Watch::access, [&] { return word(RESULT) == 0x11223344u; }},
    };
    for (const auto &c : cases) {
        // Each from the start: a stop comes at the end of the access's run of code.
        ASSERT_TRUE(cpu.write_memory(RESULT, le32(0)));
        SetUp();
        cpu.add_watchpoint(c.addr, 4, c.kind);
        ASSERT_EQ(cpu.run_until(chip.clock.now() + ms(1)), Stop::watchpoint) << c.name;
        ASSERT_TRUE(cpu.watch_hit()) << c.name;
        EXPECT_EQ(cpu.watch_hit()->addr, c.addr) << c.name;
        EXPECT_EQ(cpu.watch_hit()->kind, c.kind) << c.name;
        EXPECT_TRUE(c.made()) << c.name;
        cpu.remove_watchpoint(c.addr, 4, c.kind);
        EXPECT_EQ(cpu.run_until(chip.clock.now() + ms(1)), Stop::time) << c.name << ": without it, to the end";
        EXPECT_EQ(word(RESULT), 0x11223344u) << c.name;
    }
}

TEST_F(EmulatedM7Debug, AProbeReachesMemoryAndDevicesAndIsRefusedWhereNothingIs) {
    uint8_t buf[8];
    EXPECT_EQ(cpu.debug_read(0x60000000, buf, 4), 0u) << "nothing mapped: no bus fault";
    EXPECT_EQ(cpu.debug_read(0x2001FFFC, buf, 8), 4u) << "up to the end of DTCM";
    EXPECT_EQ(device(FLASH_CR2) & 1, 1u) << "LOCK, from the model";
    const uint8_t word_bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(cpu.debug_write(RESULT, word_bytes, 4), 4u);
    EXPECT_EQ(word(RESULT), 0x04030201u);
    EXPECT_EQ(cpu.debug_write(bank2, word_bytes, 4), 0u) << "flash only through programming";
    EXPECT_FALSE(cpu.fault());
}

TEST_F(EmulatedM7, ABkptWithADebuggerAttachedStopsAtItInsteadOfFaulting) {
    start(breakpoint);
    cpu.debugger_attached = true;
    EXPECT_EQ(cpu.run_until(ms(1)), sim::EmulatedM7::Stop::bkpt);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_PC) & ~1u, word(RESULT) & ~1u);
    EXPECT_FALSE(cpu.fault());
}
