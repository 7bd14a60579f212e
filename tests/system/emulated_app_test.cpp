// SPDX-License-Identifier: Apache-2.0
// What only the emulated core can show: after the bootloader's branch the application itself
// runs (h7boot-sim --firmware ... --run-app). The sample application's line on UART7 after the
// hand-off, and an application that faults at its entry: the fault is the application's. Then
// the options an application's developer runs it with: --app, --console, --expect,
// --semihosting (tests/fixtures/app_cases.S) and --unmodelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "system/sim_line.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

TEST(EmulatedApp, TheSampleApplicationSpeaksOnUart7AfterTheHandoff) {
    TempDir dir;
    const bytes app = read_file(H7_SAMPLE_APP_BIN);
    write_file(dir.file("flash.bin"), flash_with(app));
    // No boot request: the command loop waits 5 s for a host, then hands off.
    SimBoard sim({"--flash", dir.file("flash.bin"), "--run-app", "--no-usb-host"});
    ASSERT_TRUE(sim.ready());
    Line uart7(sim.port("uart7"));
    EXPECT_EQ(sim.wait_line("handoff", 20s).value_or("no hand-off"), handoff_line(app));
    const std::string line = "h7boot sample application\r\n";
    bytes said = uart7.read(line.size(), 5s);
    EXPECT_EQ(std::string(said.begin(), said.end()), line);
    EXPECT_EQ(sim.wait_exit(0ms), std::nullopt) << "--run-app keeps the application running";
}

TEST(EmulatedApp, AnApplicationThatFaultsAtItsEntryFaultsThere) {
    TempDir dir;
    const bytes app = read_file(H7_FAULT_APP_BIN);
    write_file(dir.file("flash.bin"), flash_with(app));
    SimBoard sim({"--flash", dir.file("flash.bin"), "--run-app", "--bkp0", "0xB0070002", "--time", "virtual",
                  "--stop-after", "5"});
    EXPECT_EQ(sim.wait_exit(30s), 3);
    ASSERT_TRUE(sim.has_line("handoff")) << "the bootloader faulted before the hand-off";
    char fault[80];
    std::snprintf(fault, sizeof fault, "fault pc=0x%08X BusFault read 4 at 0x60000000", (rd32(app, 4) & ~1u) + 4);
    EXPECT_EQ(sim.wait_line("fault", 0ms).value_or("no fault line"), fault);
}

// The application in front of a run and a CI verdict on it: --app writes the image into the
// flash file, --console copies a UART as text, --expect ends the run when its line comes.
TEST(EmulatedApp, TheAppOptionBootsTheImageAndTheExpectedConsoleLineEndsTheRun) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin"), "--app", H7_SAMPLE_APP_ELF, "--run-app", "--bkp0", "0xB0070002",
                  "--time", "virtual", "--console", "uart7=" + dir.file("uart7.txt"), "--console", "uart5", "--expect",
                  "sample app", "--expect-timeout", "5"});
    EXPECT_EQ(sim.wait_exit(30s), 0);
    EXPECT_TRUE(sim.has_line("expect-met"));
    const bytes said = read_file(dir.file("uart7.txt"));
    EXPECT_EQ(std::string(said.begin(), said.end()), "h7boot sample application\r\n");
    const bytes flash = read_file(dir.file("flash.bin"));
    const bytes bin = read_file(H7_SAMPLE_APP_BIN);
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), flash.begin() + (app_base - flash_base)))
        << "the flash file holds the application";
}

TEST(EmulatedApp, AnExpectedLineThatNeverComesEndsTheRunWithStatus5) {
    SimBoard sim({"--app", H7_SAMPLE_APP_ELF, "--run-app", "--bkp0", "0xB0070002", "--time", "virtual", "--console",
                  "uart7", "--expect", "^never$", "--expect-timeout", "0.5"});
    EXPECT_EQ(sim.wait_exit(30s), 5);
    EXPECT_TRUE(sim.has_line("h7boot sample application")) << "the console line on standard output";
    EXPECT_TRUE(sim.has_line("expect-timeout"));
}

struct SemihostingCase {
    const char *app;
    int status;
    std::vector<std::string> lines;
};

class EmulatedSemihosting : public testing::TestWithParam<SemihostingCase> {};

TEST_P(EmulatedSemihosting, TheApplicationsConsoleAndExitStatusAreTheRuns) {
    const SemihostingCase &c = GetParam();
    SimBoard sim({"--app", std::string(H7_APP_FIXTURES) + "app_" + c.app + ".elf", "--run-app", "--semihosting",
                  "--unmodelled", "ignore", "--bkp0", "0xB0070002", "--time", "virtual", "--stop-after", "5"});
    EXPECT_EQ(sim.wait_exit(30s), c.status);
    for (const auto &l : c.lines) EXPECT_TRUE(sim.has_line(l)) << l;
    EXPECT_TRUE(sim.has_line("exit " + std::to_string(c.status) + " "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedSemihosting,
    testing::Values(SemihostingCase{"semihosting", 7, {"hello from the application!", "second line"}},
                    SemihostingCase{"exit_error", 1, {}}, SemihostingCase{"unmodelled", 0, {}}),
    [](const auto &i) { return std::string(i.param.app); });

// The same application without --unmodelled ignore: its store to TIM2 is a fault that names
// the peripheral, and the fault line names the application's function.
TEST(EmulatedApp, AnUnmodelledPeripheralFaultsByNameUnlessIgnored) {
    SimBoard sim({"--app", std::string(H7_APP_FIXTURES) + "app_unmodelled.elf", "--run-app", "--semihosting", "--bkp0",
                  "0xB0070002", "--time", "virtual", "--stop-after", "5"});
    EXPECT_EQ(sim.wait_exit(30s), 3);
    std::string fault = sim.wait_line("fault", 0ms).value_or("no fault line");
    EXPECT_NE(fault.find(" (entry+0x"), std::string::npos) << fault;
    EXPECT_NE(fault.find("BusFault write 4 at 0x40000000: TIM2 is not modelled"), std::string::npos) << fault;
}

// Resets within the run, as event lines: the application's stay request and system reset
// keep the bootloader (one hand-off), a starved watchdog resets the chip and the bootloader
// hands off again at once.
TEST(EmulatedApp, ResetsWithinTheRunAreEventLines) {
    SimBoard stays({"--app", std::string(H7_APP_FIXTURES) + "app_stay_request.elf", "--run-app", "--bkp0", "0xB0070002",
                    "--time", "virtual", "--stop-after", "8"});
    EXPECT_EQ(stays.wait_exit(30s), 0);
    EXPECT_TRUE(stays.has_line("reset software t="));
    auto lines = stays.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("handoff", 0) == 0; }), 1);

    SimBoard starves({"--app", std::string(H7_APP_FIXTURES) + "app_starve_watchdog.elf", "--run-app", "--bkp0",
                      "0xB0070002", "--time", "virtual", "--stop-after", "0.1"});
    EXPECT_EQ(starves.wait_exit(30s), 0);
    lines = starves.lines();
    auto resets = std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.rfind("reset watchdog t=", 0) == 0; });
    EXPECT_GE(resets, 10) << "4 ms each, for 100 ms";
    // After each reset, the application again at once (the run may stop between the two).
    auto handoffs =
        std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("handoff", 0) == 0; });
    EXPECT_GE(handoffs, resets);
    EXPECT_LE(handoffs, resets + 1);
}
