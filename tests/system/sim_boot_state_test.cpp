// SPDX-License-Identifier: Apache-2.0
// The state a power-on finds, given on h7boot-sim's command line: the boot-request word
// (--bkp0), the reset flags (--rsr) and an RTC clock source (--rtc-clock). Virtual time, so
// that a run past the 5 s wait for a host takes a moment.
#include <gtest/gtest.h>

#include <cstdio>

#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

namespace {

enum class Outcome { at_once, after_the_wait, stays };

struct BootCase {
    const char *name;
    std::vector<std::string> args;
    bool valid_image;
    Outcome outcome;
};

// Simulated milliseconds of an event line ("... t=1234").
long stamp(const std::string &line) {
    auto at = line.rfind(" t=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 3));
}

} // namespace

class BootState : public testing::TestWithParam<BootCase> {};

TEST_P(BootState, DecidesAsTheWordAndFlagsSay) {
    const BootCase &c = GetParam();
    TempDir dir;
    const bytes image = startable_image(1024, 3);
    write_file(dir.file("flash.bin"), c.valid_image ? flash_with(image) : bytes(flash_size, 0xFF));
    std::vector<std::string> args = {
        "--flash", dir.file("flash.bin"), "--time", "virtual", "--stop-after", "12", "--trace",
        "leds",    "--no-usb-host"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    SimBoard sim(args);
    ASSERT_EQ(sim.wait_exit(60s), 0);
    std::vector<std::string> leds;
    std::string handoff;
    for (const auto &l : sim.lines()) {
        if (l.rfind("led ", 0) == 0 && handoff.empty()) leds.push_back(l);
        if (l.rfind("handoff", 0) == 0) handoff = l;
    }
    const std::string expected = handoff_line(image);
    switch (c.outcome) {
    case Outcome::at_once:
        EXPECT_EQ(handoff, expected);
        EXPECT_TRUE(leds.empty()) << "the command loop ran first: " << leds.front();
        break;
    case Outcome::after_the_wait:
        EXPECT_EQ(handoff, expected);
        ASSERT_FALSE(leds.empty());
        // The ports come up after the 1 s USB detach, then the loop waits 5 s for a host.
        EXPECT_GE(stamp(leds.back()), 5900) << leds.back();
        EXPECT_LT(stamp(leds.back()), 6100) << leds.back();
        break;
    case Outcome::stays:
        EXPECT_EQ(handoff, "");
        EXPECT_FALSE(leds.empty()) << "the command loop did not run";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, BootState,
    testing::Values(
        BootCase{"NoRequest", {}, true, Outcome::after_the_wait},
        BootCase{"Stay", {"--bkp0", "0xB0070001"}, true, Outcome::stays},
        BootCase{"Fast", {"--bkp0", "0xB0070002"}, true, Outcome::at_once},
        BootCase{"FastErased", {"--bkp0", "0xB0070002"}, false, Outcome::stays},
        BootCase{"FastInDecimal", {"--bkp0", "2953248770"}, true, Outcome::at_once},
        BootCase{"UnknownWord", {"--bkp0", "0xB0070003"}, true, Outcome::after_the_wait},
        BootCase{"Watchdog", {"--rsr", "0x04000000"}, true, Outcome::at_once},
        BootCase{"WatchdogBeatsStay", {"--rsr", "0x04000000", "--bkp0", "0xB0070001"}, true, Outcome::at_once},
        BootCase{"OtherResetFlags", {"--rsr", "0xFBFFFFFF"}, true, Outcome::after_the_wait},
        BootCase{"RtcClockClearsTheWord", {"--rtc-clock", "--bkp0", "0xB0070001"}, true, Outcome::after_the_wait}),
    [](const auto &p) { return std::string(p.param.name); });
