// SPDX-License-Identifier: Apache-2.0
// What only the emulated core can show: after the bootloader's branch the application itself
// runs (h7boot-sim --firmware ... --run-app). The sample application's line on UART7 after the
// hand-off, and an application that faults at its entry: the fault is the application's.
#include <gtest/gtest.h>

#include <cstdio>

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
