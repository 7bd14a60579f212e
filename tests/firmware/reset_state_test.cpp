// SPDX-License-Identifier: Apache-2.0
// The state that outlives a reset: the RTC backup words with the boot-request word, and the
// reset-cause capture with the watchdog flag.
#include <gtest/gtest.h>

#include "board/stm32_util.h"
#include "board/watchdog.h"
#include "harness/board.h"
#include "harness/power_cycle.h"

using namespace h7test;

namespace {

// Checks firmware code that must behave correctly across resets by running it on a simulated chip
// and inspecting the bus trace and the register state it leaves. Most tests describe the chip at
// power-on in a sim::PowerOn, build a Board from it, switch the trace on and run the firmware
// calls to completion on the firmware thread. Where captured firmware state or several consecutive
// resets matter, power_cycle runs one start and returns the chip state left behind, which
// after_reset turns into the next start's input. The last test drives the bus directly, pinning
// the model rules that the other tests depend on.
constexpr uint32_t RTC_BKP0R = 0x58004050;
constexpr uint32_t RCC_BDCR = 0x58024470, RCC_RSR = 0x580244D0;
constexpr uint32_t PWR_CR1 = 0x58024800;
constexpr uint32_t RTCEN = 1u << 15, DBP = 1u << 8;
constexpr uint32_t PINRSTF = 1u << 22, PORRSTF = 1u << 23, SFTRSTF = 1u << 24, IWDG1RSTF = 1u << 26,
                   WWDG1RSTF = 1u << 28;

// Backup words are 32 bits wide and consecutive, so word 2 is at 0x58004058 and word 31 at
// 0x580040CC.
constexpr uint32_t bkp(unsigned i) { return RTC_BKP0R + 4 * i; }

// What the clock bring-up leaves before main: backup-domain write access open.
void bring_up(Board &b) { b.chip.pwr.value(0x00) |= DBP; }

// Runs fn on the firmware thread to its end.
void run(Board &b, std::function<void()> fn) {
    // The callers' lambdas capture locals by reference, so fn has to have returned before the
    // results are read. A failed ASSERT here leaves only this helper; the calling test carries on.
    b.start(std::move(fn));
    b.run_for(ms(1));
    ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::returned);
}

// Flattens the trace to address and value pairs so that order, count and content are compared at
// once. Use it only when reads are not being traced, since any entry other than a write fails the
// test.
std::vector<std::pair<uint32_t, uint32_t>> writes(const Board &b) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto &a : b.chip.bus.trace_log()) {
        EXPECT_EQ(a.kind, sim::Access::Write) << (a.op ? a.op : "");
        out.emplace_back(a.addr, a.value);
    }
    return out;
}

size_t reads_in(const Board &b, uint32_t lo, uint32_t hi) {
    size_t n = 0;
    // Both bounds are inclusive, so passing the same address twice counts the reads of a single
    // register.
    for (const auto &a : b.chip.bus.trace_log()) n += a.kind == sim::Access::Read && a.addr >= lo && a.addr <= hi;
    return n;
}

} // namespace

TEST(BootRequest, StayIsReadOnceThenClearedInStepOrder) {
    struct Case {
        // The clock enable survives a reset, so the firmware can meet it either off or on, and the
        // expected write sequence depends on which.
        uint32_t bdcr_at_reset;
        std::vector<std::pair<uint32_t, uint32_t>> expected;
    };
    const Case cases[] = {
        // RTC off: the (empty) clock-source selection goes in first, then RTCEN.
        {0, {{RCC_BDCR, 0}, {RCC_BDCR, RTCEN}, {PWR_CR1, 0xF000C100}, {bkp(0), 0}}},
        // RTC already on: RCC_BDCR is left alone.
        {RTCEN, {{PWR_CR1, 0xF000C100}, {bkp(0), 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bdcr_at_reset);
        sim::PowerOn p;
        p.backup[0] = BOOT_REQUEST_STAY;
        p.bdcr = c.bdcr_at_reset;
        Board b(p);
        bring_up(b);
        uint32_t seen = 0;
        // Tracing starts after bring_up, so the log holds only what the two firmware calls do.
        b.chip.bus.trace(true);
        run(b, [&] {
            seen = check_fast_reboot();
            set_fast_reboot(0);
        });
        // Compared with the literal rather than BOOT_REQUEST_STAY, so a changed constant fails
        // here; whoever writes the request word before the reset must use the same number.
        EXPECT_EQ(seen, 0xB0070001u);
        EXPECT_EQ(writes(b), c.expected);
        EXPECT_EQ(b.chip.rtc.backup(0), 0u);
        EXPECT_TRUE(b.chip.bus.peek32(RCC_BDCR) & RTCEN);
        EXPECT_TRUE(b.chip.bus.peek32(PWR_CR1) & DBP);
    }
}

TEST(BootRequest, WordAlreadyHoldingTheValueWritesNothing) {
    // The third pair is no known request: the write is skipped because old and new values are
    // equal, not because the value is special. The empty trace also shows that the RTC clock and
    // access steps are skipped.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0}, {BOOT_REQUEST_FAST, BOOT_REQUEST_FAST}, {0x12345678, 0x12345678}};
    for (const auto &c : cases) {
        const uint32_t word = c.first, value = c.second;
        sim::PowerOn p;
        p.backup[0] = word;
        Board b(p);
        bring_up(b);
        b.chip.bus.trace(true);
        run(b, [&] { set_fast_reboot(value); });
        EXPECT_TRUE(b.chip.bus.trace_log().empty()) << std::hex << word;
        EXPECT_EQ(b.chip.rtc.backup(0), word);
    }
}

TEST(BackupRegisters, RangesAreWrittenInRisingOrderAndReadBack) {
    sim::PowerOn p;
    p.bdcr = RTCEN;
    // Each word gets a distinct value, so a write that strays into neighbouring word 1 or 5 shows
    // up below.
    for (unsigned i = 0; i < 32; ++i) p.backup[i] = 0xA0000000 + i;
    Board b(p);
    bring_up(b);
    const uint32_t v[3] = {0x11111111, 0x22222222, 0x33333333};
    uint32_t back[3] = {}, untouched = 0xDEADBEEF;
    // Reads are traced as well, for reads_in; that is why the writes are picked out with writes_in
    // further down instead of writes().
    b.chip.bus.trace(true, true);
    run(b, [&] {
        set_rtc_backup(2, v, 3);
        get_rtc_backup(2, back, 3);
        get_rtc_backup(5, &untouched, 0);
    });
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (const auto &a : b.chip.bus.writes_in(0, 0xFFFFFFFF)) w.emplace_back(a.addr, a.value);
    EXPECT_EQ(w, (std::vector<std::pair<uint32_t, uint32_t>>{
                     {PWR_CR1, 0xF000C100}, {bkp(2), v[0]}, {bkp(3), v[1]}, {bkp(4), v[2]}}));
    EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(v, v + 3));
    EXPECT_EQ(untouched, 0xDEADBEEFu);
    // Three reads for three words also means that set_rtc_backup does not read the backup words it
    // writes.
    EXPECT_EQ(reads_in(b, bkp(0), bkp(31)), 3u); // the zero-length read touched none
    EXPECT_EQ(b.chip.rtc.backup(1), 0xA0000001u);
    EXPECT_EQ(b.chip.rtc.backup(5), 0xA0000005u);
}

TEST(BackupRegisters, ZeroLengthWriteStillOpensAccessButWritesNoWord) {
    Board b;
    bring_up(b);
    const uint32_t v = 0x55;
    b.chip.bus.trace(true);
    run(b, [&] { set_rtc_backup(7, &v, 0); });
    EXPECT_EQ(writes(b),
              (std::vector<std::pair<uint32_t, uint32_t>>{{RCC_BDCR, 0}, {RCC_BDCR, RTCEN}, {PWR_CR1, 0xF000C100}}));
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(b.chip.rtc.backup(i), 0u) << i;
}

TEST(BackupRegisters, RangesBeyondTheLastRegisterAreRefusedWhole) {
    struct Case {
        uint8_t idx, n;
        // True when idx + n is at most 32: 31 + 1 just fits, 32 + 1 does not.
        bool fits;
    };
    // 255 + 2 would wrap to index 1 in an 8-bit index; 30 + 3 would reach past RTC_BKP31R.
    const Case cases[] = {{31, 1, true},  {0, 32, true},   {30, 3, false},   {32, 1, false},
                          {0, 33, false}, {255, 2, false}, {200, 100, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "idx " << int(c.idx) << " n " << int(c.n));
        sim::PowerOn p;
        for (unsigned i = 0; i < 32; ++i) p.backup[i] = i;
        Board b(p);
        bring_up(b);
        // 256 entries cover any 8-bit count, so even a range wrongly accepted stays inside these
        // arrays.
        uint32_t v[256];
        for (unsigned i = 0; i < 256; ++i) v[i] = 0xC0DE0000 + i;
        uint32_t got[256];
        for (uint32_t &g : got) g = 0xFEEDFACE;
        b.chip.bus.trace(true, true);
        run(b, [&] {
            // The read comes first so that got shows the initial words. For idx 0 and n 32,
            // got[31] is 31, and afterwards word 31 holds 0xC0DE001F.
            get_rtc_backup(c.idx, got, c.n);
            set_rtc_backup(c.idx, v, c.n);
        });
        if (c.fits) {
            EXPECT_EQ(got[c.n - 1], uint32_t(c.idx + c.n - 1));
            EXPECT_EQ(b.chip.rtc.backup(c.idx + c.n - 1), v[c.n - 1]);
        } else {
            // A refused range does not even enable the RTC clock or open write access, unlike a
            // zero-length write at a valid index.
            EXPECT_TRUE(b.chip.bus.trace_log().empty());
            EXPECT_EQ(got[0], 0xFEEDFACEu);
            for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(b.chip.rtc.backup(i), i);
        }
    }
}

TEST(ResetCause, OnlyTheIndependentWatchdogFlagCounts) {
    struct Seen {
        bool watchdog;
        uint32_t captured;
        size_t writes;
    };
    const std::pair<uint32_t, bool> cases[] = {{IWDG1RSTF | PINRSTF, true},
                                               {IWDG1RSTF, true},
                                               {WWDG1RSTF | SFTRSTF | PINRSTF, false},
                                               {PORRSTF | PINRSTF, false},
                                               {0, false}};
    for (auto [rsr, expected] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << rsr);
        sim::PowerOn p;
        p.reset_flags = rsr;
        Seen seen{};
        // A non-zero reset_reason is kept once captured, so every row needs firmware state that
        // starts from zero; otherwise the second row would still report the first row's flags.
        Start r = power_cycle(p, seen, [](Board &b, Seen &s) {
            b.chip.bus.trace(true);
            run(b, [&] {
                stm32_watchdog_save_reason();
                s.watchdog = stm32_was_watchdog_reset();
                s.captured = reset_reason;
            });
            // Only writes are traced, so the log size is their count. Removing the flags would
            // take a write to RCC_RSR and would hide the cause from later starts.
            s.writes = b.chip.bus.trace_log().size();
        });
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(seen.watchdog, expected);
        EXPECT_EQ(seen.captured, rsr);
        EXPECT_EQ(seen.writes, 0u) << "the flags were written";
    }
}

TEST(ResetCause, CapturedOnceButReadAgainWhileItReadsZero) {
    Board b;
    std::vector<uint32_t> captured;
    std::vector<bool> watchdog;
    b.chip.bus.trace(false, true);
    // The first call reads 0, which counts as not captured yet, so the second reads the register
    // again and keeps 0x04400000. The third finds that value and ignores the register's new
    // PORRSTF, which makes two reads in all.
    run(b, [&] {
        stm32_watchdog_save_reason();
        captured.push_back(reset_reason);
        b.chip.rcc.set_reset_flags(IWDG1RSTF | PINRSTF);
        watchdog.push_back(stm32_was_watchdog_reset());
        captured.push_back(reset_reason);
        b.chip.rcc.set_reset_flags(PORRSTF);
        watchdog.push_back(stm32_was_watchdog_reset());
        captured.push_back(reset_reason);
    });
    EXPECT_EQ(captured, (std::vector<uint32_t>{0, IWDG1RSTF | PINRSTF, IWDG1RSTF | PINRSTF}));
    EXPECT_EQ(watchdog, (std::vector<bool>{true, true}));
    EXPECT_EQ(reads_in(b, RCC_RSR, RCC_RSR), 2u);
}

// The calls of one start in their order: the late board hook, then main's decision.
struct StartSeen {
    uint32_t request;
    bool watchdog;
    size_t writes;
};

void start_as_main_does(Board &b, StartSeen &s) {
    bring_up(b);
    b.chip.bus.trace(true);
    b.start([&] {
        stm32_watchdog_save_reason();
        // The request must be read before set_fast_reboot(0) wipes it, or the start would never
        // see it.
        s.request = check_fast_reboot();
        s.watchdog = stm32_was_watchdog_reset();
        set_fast_reboot(0);
    });
    b.run_for(ms(1));
    s.writes = b.chip.bus.trace_log().size();
}

TEST(LaterStarts, WatchdogFlagIsSeenAgainAfterEveryLaterReset) {
    sim::PowerOn p;
    p.reset_flags = IWDG1RSTF | PINRSTF;
    for (int start = 0; start < 3; ++start) {
        StartSeen s{};
        Start r = power_cycle(p, s, start_as_main_does);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(s.watchdog) << "start " << start;
        EXPECT_TRUE(r.after.reset_flags & IWDG1RSTF) << "start " << start;
        // Carries the surviving state into the next start and adds a software reset's flag; the
        // watchdog flag stays beside it because no start removes it.
        p = after_reset(r.after, SFTRSTF);
    }
}

TEST(LaterStarts, BootRequestIsHonouredForOneStartOnly) {
    sim::PowerOn p;
    p.backup[0] = BOOT_REQUEST_STAY;
    // A bystander word, showing that clearing the request leaves the rest of the backup domain
    // alone.
    p.backup[9] = 0x99;
    StartSeen first{}, second{};
    Start r1 = power_cycle(p, first, start_as_main_does);
    ASSERT_TRUE(r1.ok);
    EXPECT_EQ(first.request, BOOT_REQUEST_STAY);
    EXPECT_FALSE(first.watchdog);
    EXPECT_EQ(r1.after.backup[0], 0u);
    EXPECT_EQ(r1.after.backup[9], 0x99u);
    EXPECT_TRUE(r1.after.bdcr & RTCEN);

    Start r2 = power_cycle(after_reset(r1.after, SFTRSTF), second, start_as_main_does);
    ASSERT_TRUE(r2.ok);
    EXPECT_EQ(second.request, 0u);
    // With the word already 0, clearing it again is skipped, so an ordinary start leaves the
    // backup domain unwritten.
    EXPECT_EQ(second.writes, 0u);
    EXPECT_EQ(r2.after.backup[9], 0x99u);
}

// The chip rules the firmware relies on: the backup domain is write-protected until DBP is
// set, its software reset clears the backup words, and the reset flags clear only by RMVF.
TEST(BackupDomainModel, WriteProtectionDomainResetAndFlagRemoval) {
    sim::PowerOn p;
    p.backup[0] = 7;
    p.reset_flags = IWDG1RSTF;
    Board b(p);
    sim::Bus &bus = b.chip.bus;
    // DBP is still clear, so this write and the next are dropped: the word stays 7 and RCC_BDCR
    // stays 0.
    bus.write(bkp(0), 8, 4);
    bus.write(RCC_BDCR, RTCEN, 4);
    EXPECT_EQ(b.chip.rtc.backup(0), 7u);
    EXPECT_EQ(bus.peek32(RCC_BDCR), 0u);

    bus.write(PWR_CR1, bus.peek32(PWR_CR1) | DBP, 4);
    bus.write(bkp(0), 8, 4);
    bus.write(RCC_BDCR, RTCEN | 0x2 /* LSERDY: read-only */, 4);
    EXPECT_EQ(b.chip.rtc.backup(0), 8u);
    EXPECT_EQ(bus.peek32(RCC_BDCR), RTCEN);
    // Bit 16 resets the backup domain, and the following write of 0 releases that reset.
    bus.write(RCC_BDCR, 1u << 16, 4);
    bus.write(RCC_BDCR, 0, 4);
    EXPECT_EQ(b.chip.rtc.backup(0), 0u);

    // Ones in every bit except RMVF leave the flag standing, so flags are not cleared by writing
    // to them; only the bit 16 write below removes them.
    bus.write(RCC_RSR, 0xFFFFFFFF & ~(1u << 16), 4);
    EXPECT_EQ(bus.peek32(RCC_RSR), IWDG1RSTF);
    bus.write(RCC_RSR, 1u << 16, 4);
    bus.write(RCC_RSR, 0, 4);
    EXPECT_EQ(bus.peek32(RCC_RSR), 0u);
}
