// SPDX-License-Identifier: Apache-2.0
// A whole upload through h7boot-sim's terminals, as an uploader does it: the image checked
// by CRC and read-back, then the boot command and the hand-off to the image just written.
#include <gtest/gtest.h>

#include "system/sim_line.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

namespace {

struct UploadCase {
    const char *port;
    size_t image_size;
    uint32_t seed;
};

} // namespace

class Upload : public testing::TestWithParam<UploadCase> {};

TEST_P(Upload, ImageIsCheckedThenBooted) {
    const UploadCase &c = GetParam();
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    const bytes image = startable_image(c.image_size, c.seed);

    SimBoard sim({"--flash", flash});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port(c.port));
    ASSERT_TRUE(open_gate(line, 20s));
    ASSERT_TRUE(upload(line, image));
    ASSERT_TRUE(boot(line));

    EXPECT_EQ(sim.wait_line("handoff", 5s).value_or("no hand-off"), handoff_line(image));
    EXPECT_EQ(sim.wait_exit(5s), 0);
    // The held-back first flash word was written last, so the whole image is there.
    EXPECT_EQ(read_file(flash), flash_with(image));
}

INSTANTIATE_TEST_SUITE_P(Sim, Upload,
                         testing::Values(UploadCase{"uart5", 16 * 1024 + 36, 1}, UploadCase{"usb", 96 * 1024, 2}),
                         [](const auto &p) { return std::string(p.param.port); });
