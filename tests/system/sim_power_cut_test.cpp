// SPDX-License-Identifier: Apache-2.0
// A power cut in the middle of an upload, and the power-ons after it on the same flash file:
// the half-written image is never started, and a complete upload over it boots.
#include <gtest/gtest.h>

#include "system/sim_line.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

TEST(SimPowerCut, InterruptedUploadStaysInTheBootloaderUntilARepeatedOne) {
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    const bytes image = startable_image(24 * 1024, 7); // 768 flash words

    {
        SimBoard sim({"--flash", flash, "--cut-after-flash-ops", "300", "--trace", "flash"});
        ASSERT_TRUE(sim.ready());
        Line line(sim.port("uart7"));
        ASSERT_TRUE(open_gate(line, 20s));
        EXPECT_FALSE(upload(line, image)); // the board is gone part-way
        EXPECT_TRUE(sim.wait_line("power-cut", 5s));
        EXPECT_EQ(sim.wait_exit(5s), 4);
        EXPECT_FALSE(sim.has_line("handoff"));
        // The last line before the cut is the 300th flash word (the first is held back).
        auto lines = sim.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2].rfind("program 0x08022580 x", 0), 0u) << lines[lines.size() - 2];
    }
    bytes cut = read_file(flash);
    ASSERT_EQ(cut.size(), flash_size);
    const size_t app = app_base - flash_base;
    // 300 words after the first (held back): the file holds exactly what was programmed.
    EXPECT_EQ(bytes(cut.begin() + long(app), cut.begin() + long(app) + 32), bytes(32, 0xFF));
    EXPECT_TRUE(std::equal(image.begin() + 32, image.begin() + 32 * 301, cut.begin() + long(app) + 32));
    EXPECT_EQ(bytes(cut.begin() + long(app) + 32 * 301, cut.begin() + long(app) + 32 * 302), bytes(32, 0xFF));

    {
        // Two 5 s waits for a host, each followed by an attempt to start that finds the
        // image incomplete (virtual time: this takes a moment).
        SimBoard sim({"--flash", flash, "--time", "virtual", "--stop-after", "12"});
        EXPECT_EQ(sim.wait_exit(60s), 0);
        EXPECT_FALSE(sim.has_line("handoff"));
    }
    EXPECT_EQ(read_file(flash), cut) << "a run without an upload changed the flash";

    SimBoard sim({"--flash", flash});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port("uart7"));
    ASSERT_TRUE(open_gate(line, 20s));
    ASSERT_TRUE(upload(line, image));
    ASSERT_TRUE(boot(line));
    EXPECT_TRUE(sim.wait_line("handoff", 5s));
    EXPECT_EQ(sim.wait_exit(5s), 0);
    EXPECT_EQ(read_file(flash), flash_with(image));
}
