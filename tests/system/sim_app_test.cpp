// SPDX-License-Identifier: Apache-2.0
// h7boot-sim --app: the application written into the flash file before power-on, through the
// uploader's image readers. An image the uploader refuses is refused the same way, in one
// line, before the flash file is touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

namespace {

// h7boot-sim with its standard error on the pipe of its standard output.
Process sim_with_errors(const std::vector<std::string> &args) {
    std::string cmd = "exec '" + sim_program() + "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    return Process("/bin/sh", {"-c", cmd + " 2>&1"});
}

} // namespace

TEST(SimApp, TheImageIsInTheFlashFileAndTheBootloaderStartsIt) {
    TempDir dir;
    const bytes image = startable_image(3000, 7);
    write_file(dir.file("app.bin"), image);
    // An earlier application's tail is erased, as an upload erases the whole area.
    write_file(dir.file("flash.bin"), flash_with(bytes(0x30000, 0x5A)));
    SimBoard sim(
        {"--flash", dir.file("flash.bin"), "--app", dir.file("app.bin"), "--bkp0", "0xB0070002", "--time", "virtual"});
    EXPECT_EQ(sim.wait_exit(30s), 0);
    EXPECT_EQ(sim.wait_line("handoff", 0ms).value_or("no hand-off"), handoff_line(image));
    EXPECT_EQ(read_file(dir.file("flash.bin")), flash_with(image));
}

struct Refusal {
    const char *name;
    bytes content;
    const char *says; // part of the uploader's message
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class SimAppRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(SimAppRefusal, InOneLineWithStatus1AndTheFlashFileUntouched) {
    const Refusal &r = GetParam();
    TempDir dir;
    write_file(dir.file(r.name), r.content);
    const bytes before = flash_with(startable_image(600, 3));
    write_file(dir.file("flash.bin"), before);
    for (const std::string &flash : {dir.file("flash.bin"), dir.file("none.bin")}) {
        Process sim = sim_with_errors({"--flash", flash, "--app", dir.file(r.name), "--time", "virtual"});
        EXPECT_EQ(sim.wait_exit(30s), 1);
        auto lines = sim.lines();
        ASSERT_EQ(lines.size(), 1u) << "one line, before the board starts";
        EXPECT_EQ(lines[0].rfind("h7boot-sim: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(r.says), std::string::npos) << lines[0];
    }
    EXPECT_EQ(read_file(dir.file("flash.bin")), before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.bin"))) << "a missing flash file was made";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimAppRefusal,
    testing::Values(Refusal{"too_big.bin", bytes(image_capacity + 1, 0x11), "beyond the application area"},
                    Refusal{"erased_vector.bin",
                            [] {
                                bytes b = startable_image(64, 5);
                                std::fill(b.begin() + 8, b.begin() + 12, 0xFF);
                                return b;
                            }(),
                            "the bootloader would not start this image"},
                    Refusal{"text.txt", bytes{'h', 'i', '\n'}, "not an image"}),
    [](const auto &i) { return std::string(i.param.name).substr(0, std::string(i.param.name).find('.')); });
