// SPDX-License-Identifier: Apache-2.0
// From reset to the command loop: the board bring-up and the start-up decision.
#include <gtest/gtest.h>

#include "board/stm32_util.h"
#include "harness/board.h"

using namespace h7test;

namespace {

constexpr uint32_t app = 0x20000;
constexpr uint32_t image_sp = 0x20020000, image_entry = 0x08020101;
constexpr uint32_t IWDG1RSTF = 1u << 26;

// A power-on with a startable image (or none) and the reset-persistent words given.
sim::PowerOn power_on(bool valid_image, uint32_t bkp0, uint32_t rsr = 0) {
    sim::PowerOn p;
    p.flash.assign(0x200000, 0xFF);
    if (valid_image) {
        const uint32_t words[8] = {image_sp,   image_entry, 0x08020201, 0x08020201,
                                   0x08020201, 0x08020201,  0x08020201, 0};
        memcpy(p.flash.data() + app, words, sizeof words);
    }
    p.backup[0] = bkp0;
    p.reset_flags = rsr;
    return p;
}

// Times at which the firmware read the first word of the application area: each is a start
// attempt (nothing else reads it while no host talks to the board).
std::vector<Time> attempts(const sim::Bus &bus) {
    std::vector<Time> t;
    for (const auto &a : bus.trace_log())
        if (a.kind == sim::Access::Read && a.addr == 0x08020000) t.push_back(a.time);
    return t;
}

bool touched(const sim::Bus &bus, uint32_t lo, uint32_t hi) {
    for (const auto &a : bus.trace_log())
        if (a.kind != sim::Access::Op && a.addr >= lo && a.addr <= hi) return true;
    return false;
}

} // namespace

struct Row {
    const char *name;
    uint32_t bkp0, rsr;
    bool valid_image;
    bool hands_off_at_once; // before any port is started
    int rounds_in_20s;      // start attempts after the loop timed out (erased area)
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class Decision : public ::testing::TestWithParam<Row> {};

TEST_P(Decision, FollowsTheTable) {
    const Row &r = GetParam();
    Board b(power_on(r.valid_image, r.bkp0, r.rsr));
    b.chip.bus.trace(true, true);
    b.power_on();
    b.run_for(sec(20));
    if (r.hands_off_at_once) {
        ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
        ASSERT_TRUE(b.chip.core.handoff);
        EXPECT_EQ(b.chip.core.handoff->entry, image_entry);
        EXPECT_EQ(b.chip.core.handoff->msp, image_sp);
        // No port and no flash function had started: no USB controller, UART or flash
        // controller register was touched, but for bank 1's status and clear-flags registers
        // with which the hand-off checks the vector table's error correction.
        EXPECT_FALSE(touched(b.chip.bus, 0x40080000, 0x400BFFFF));
        EXPECT_FALSE(touched(b.chip.bus, 0x40004800, 0x40007BFF));
        EXPECT_FALSE(touched(b.chip.bus, 0x52002004, 0x5200200F));
        EXPECT_FALSE(touched(b.chip.bus, 0x52002018, 0x520021FF));
    } else if (r.valid_image) {
        // The loop served its time-out (or for ever) and no attempt came before it.
        auto t = attempts(b.chip.bus);
        if (r.rounds_in_20s == 0) {
            EXPECT_TRUE(t.empty());
            EXPECT_EQ(b.runner.state(), sim::HostFirmwareThread::State::running);
        } else {
            ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
            ASSERT_FALSE(t.empty());
            EXPECT_GE(t.front(), sec(6)); // 1 s of USB detach, then the 5 s time-out
        }
    } else {
        auto t = attempts(b.chip.bus);
        EXPECT_EQ(b.runner.state(), sim::HostFirmwareThread::State::running);
        int after_loop = 0;
        for (Time x : t)
            if (x > sec(1)) ++after_loop;
        EXPECT_EQ(after_loop, r.rounds_in_20s) << r.name;
        for (size_t i = 1; i < t.size(); ++i) {
            if (t[i - 1] > sec(1)) {
                EXPECT_NEAR(double(t[i] - t[i - 1]), 5e6, 1e3);
            }
        }
    }
    // Every row clears the request word for the next start.
    EXPECT_EQ(b.chip.rtc.backup(0), 0u) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, Decision,
                         ::testing::Values(Row{"watchdog_stay_valid", BOOT_REQUEST_STAY, IWDG1RSTF, true, true, 0},
                                           Row{"watchdog_stay_erased", BOOT_REQUEST_STAY, IWDG1RSTF, false, false, 0},
                                           Row{"stay_valid", BOOT_REQUEST_STAY, 0, true, false, 0},
                                           Row{"stay_erased", BOOT_REQUEST_STAY, 0, false, false, 0},
                                           Row{"fast_valid", BOOT_REQUEST_FAST, 0, true, true, 0},
                                           Row{"fast_erased", BOOT_REQUEST_FAST, 0, false, false, 0},
                                           Row{"none_valid", 0, 0, true, false, 1},
                                           Row{"none_erased", 0, 0, false, false, 3},
                                           Row{"other_word_erased", 0x12345678, 0, false, false, 3}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// Resets within one run, on the application's side of the hand-off: what it does, and what
// the bootloader's next start makes of it. The power-on flags are a power-on reset's, so the
// first start captures a reset cause without the watchdog flag: a start after the reset that
// kept it (its file-scope state not initialised again) would miss the new one.
constexpr uint32_t power_on_flags = 0x00FA0000; // PORRSTF, PINRSTF, BORRSTF, D2, D1, CPURSTF
constexpr uint32_t SFTRSTF = 1u << 24, PINRSTF = 1u << 22, CPURSTF = 1u << 17;

enum class AppDoes { stay_request_and_reset, starve_the_watchdog };

struct ResetRow {
    const char *name;
    AppDoes app;
    uint32_t flags_added;
    bool hands_off_at_once;
};

void PrintTo(const ResetRow &r, std::ostream *os) { *os << r.name; }

class ResetWithinARun : public ::testing::TestWithParam<ResetRow> {};

TEST_P(ResetWithinARun, TheNextStartFollowsTheTable) {
    const ResetRow &r = GetParam();
    Board b(power_on(true, 0, power_on_flags));
    b.chip.bus.trace(true, true);
    b.power_on();
    b.run_until(sec(10), [&] { return b.runner.state() == sim::HostFirmwareThread::State::handed_off; });
    ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    // The application, as the test: the bootloader left backup-domain writes open.
    if (r.app == AppDoes::stay_request_and_reset) {
        b.chip.bus.write(0x58004050, BOOT_REQUEST_STAY, 4); // RTC_BKP0R
        b.chip.bus.write(0xE000ED0C, 0x05FA0004, 4);        // AIRCR: VECTKEY, SYSRESETREQ
    } else {
        const std::pair<uint32_t, uint32_t> iwdg[] = {
            {0x58004800, 0x5555}, {0x58004804, 0}, {0x58004808, 31}, {0x58004800, 0xCCCC}};
        for (auto [addr, v] : iwdg) b.chip.bus.write(addr, v, 4);
        Time started = b.now();
        b.run_until(sec(20), [&] { return b.chip.resets() == 1; });
        // 32 periods of the LSI divided by 4.
        EXPECT_EQ(b.now() - started, 32u * 125);
    }
    ASSERT_EQ(b.chip.resets(), 1u);
    Time reset_at = b.now();
    b.chip.bus.clear_trace();
    b.run_for(sec(20));
    EXPECT_EQ(b.chip.rcc.value(sim::Rcc::RSR), power_on_flags | r.flags_added);
    EXPECT_EQ(b.chip.rtc.backup(0), 0u) << "the request is honoured once";
    auto t = attempts(b.chip.bus);
    if (r.hands_off_at_once) {
        ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
        ASSERT_FALSE(t.empty());
        EXPECT_LT(t.front() - reset_at, ms(10)) << "not at once";
        EXPECT_FALSE(touched(b.chip.bus, 0x40080000, 0x400BFFFF)) << "USB was started";
    } else {
        EXPECT_EQ(b.runner.state(), sim::HostFirmwareThread::State::running);
        EXPECT_TRUE(t.empty()) << "the application was tried";
        EXPECT_TRUE(b.usb.configured()) << "the bootloader serves the ports again";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResetWithinARun,
    ::testing::Values(ResetRow{"stay_request", AppDoes::stay_request_and_reset, SFTRSTF | PINRSTF | CPURSTF, false},
                      ResetRow{"watchdog", AppDoes::starve_the_watchdog, IWDG1RSTF | PINRSTF | CPURSTF, true}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST(BringUp, PinsClocksMemoriesAfterStartUp) {
    Board b;
    b.power_on();
    b.run_for(ms(500));
    auto &d = b.chip.port('D');
    EXPECT_TRUE(d.level(10));
    EXPECT_TRUE(d.level(11));
    auto &pb = b.chip.port('B');
    EXPECT_EQ(pb.mode(0), 0u); // input, not analog
    EXPECT_TRUE(pb.value(sim::Gpio::ODR) & 1);
    // The pin table itself, every pin of every port by name: pins_test.cpp.
    auto &rcc = b.chip.rcc;
    const std::pair<uint32_t, uint32_t> clocks[] = {
        {0x28, 0x00402022}, {0x2C, 0x01BF0BDD}, {0x30, 0x01090263}, {0x38, 0x0205044A}, {0x40, 0x08050E47},
        {0x18, 0x48},       {0x1C, 0x440},      {0x20, 0x40},       {0x4C, 0x20000020}, {0x50, 0x10010000},
        {0x54, 0x00E01009}, {0x58, 0x10010100}, {0x74, 0},
    };
    for (auto [off, v] : clocks) EXPECT_EQ(rcc.value(off), v) << std::hex << off;
    EXPECT_EQ(rcc.value(0x10), 0x08908803u); // switched to PLL1
    EXPECT_EQ(rcc.value(0x10) & 7, 3u);
    EXPECT_EQ(b.chip.pwr.value(0x0C), 0x01000002u);
    EXPECT_EQ(b.chip.pwr.value(0x18), 0x0000C000u);
    EXPECT_TRUE(b.chip.pwr.dbp());
    EXPECT_EQ(b.chip.flash.registers().value(0x00), 0x32u);
    EXPECT_EQ(b.chip.axi.value(sim::Axi::TARG7_FN_MOD), 1u);
    EXPECT_EQ(b.chip.core.value(sim::Core::ITCMCR) & 1, 1u);
    EXPECT_EQ(b.chip.core.value(sim::Core::DTCMCR) & 1, 1u);
    EXPECT_EQ(b.chip.core.mpu_rbar(5), 0x38000000u);
    EXPECT_EQ(b.chip.core.mpu_rasr(5), 0x0308001Fu);
    EXPECT_EQ(b.chip.core.value(sim::Core::MPU_CTRL), 0u);
    EXPECT_EQ(b.chip.rng.value(0) & 0xC, 0xCu);
    // Caches on, vector table at the bootloader, thread mode on the process stack.
    EXPECT_EQ(b.chip.core.value(sim::Core::CCR) & 0x30000, 0x30000u);
    EXPECT_EQ(b.chip.core.value(sim::Core::VTOR), 0x08000000u);
    EXPECT_EQ(b.chip.core.control & 2, 2u);
}

TEST(BringUp, AnRtcClockSourceAtResetClearsTheBackupDomain) {
    sim::PowerOn p = power_on(true, BOOT_REQUEST_FAST);
    p.bdcr = 1u << 8; // LSE selected by an application
    p.backup[7] = 0xDEADBEEF;
    Board b(p);
    b.power_on();
    b.run_for(sec(2));
    // The request was lost with the domain: no fast start, the loop waits for a host.
    EXPECT_EQ(b.runner.state(), sim::HostFirmwareThread::State::running);
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(b.chip.rtc.backup(i), 0u) << i;
    EXPECT_EQ(b.chip.rcc.value(0x70) & 0x300, 0u);
}

TEST(ColdStart, AScriptedHostUploadsOverUsbAndTheImageIsStarted) {
    Board b(power_on(false, 0));
    b.power_on();
    b.run_until(sec(5), [&] { return b.usb.configured(); });
    ASSERT_TRUE(b.usb.configured());
    EXPECT_GT(b.now(), sec(1)); // not before the firmware's detach pause
    // A small image: a vector table with its stack in DTCM and a Thumb reset entry.
    bytes img(600);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7);
    const uint32_t sp = 0x20010000, entry = 0x08020041;
    for (int i = 0; i < 4; ++i) {
        img[i] = uint8_t(sp >> (8 * i));
        img[4 + i] = uint8_t(entry >> (8 * i));
    }
    auto cmd = [&](const bytes &c, size_t n, Time within = ms(100)) { return hex(b.ask(Port::usb, c, n, within)); };
    ASSERT_EQ(cmd({0x21, 0x20}, 2), "12 10");
    for (uint8_t item : {1, 2, 4}) ASSERT_EQ(b.ask(Port::usb, {0x22, item, 0x20}, 6).size(), 6u);
    ASSERT_EQ(cmd({0x23, 0x20}, 2, sec(5)), "12 10");
    for (size_t at = 0; at < img.size(); at += 252) ASSERT_EQ(cmd(program_command(img, at), 2), "12 10") << at;
    ASSERT_EQ(cmd({0x29, 0x20}, 6, sec(5)), hex(le32(area_crc(img))) + " 12 10");
    ASSERT_EQ(cmd({0x30, 0x20}, 2), "12 10");
    b.run_for(ms(200));
    ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    EXPECT_EQ(b.chip.core.handoff->entry, entry);
    EXPECT_EQ(b.chip.core.handoff->msp, sp);
    EXPECT_EQ(b.chip.core.handoff->psp, sp);
    EXPECT_EQ(b.chip.core.handoff->vtor, 0x08020000u);
}

// The RSP_SYNC RSP_INVALID that brings back an expired time-out is the loop's last reply
// before the hand-off; it reaches the host before the UART clocks stop and USB is reset.
class LastReply : public ::testing::TestWithParam<Port> {};

TEST_P(LastReply, LeavesThePortBeforeTheHandOff) {
    Port p = GetParam();
    Board b(power_on(true, 0)); // a startable image, the loop with its 5 s time-out
    b.power_on();
    b.run_until(sec(3), [&] { return b.usb.configured(); });
    ASSERT_EQ(hex(b.ask(p, {0x21, 0x20}, 2, ms(100))), "12 10");
    for (uint8_t item : {1, 2, 4}) ASSERT_EQ(b.ask(p, {0x22, item, 0x20}, 6).size(), 6u);
    b.run_until(sec(7));
    ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::running);
    b.send(p, {0x21, 0x00});
    b.run_for(ms(300));
    EXPECT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    EXPECT_EQ(hex(b.take(p)), "12 13");
}

INSTANTIATE_TEST_SUITE_P(Ports, LastReply, ::testing::Values(Port::usb, Port::uart7),
                         [](const auto &tp) { return std::string(port_name(tp.param)); });
