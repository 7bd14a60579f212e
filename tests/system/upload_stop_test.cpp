// SPDX-License-Identifier: Apache-2.0
// Ctrl-C (SIGINT), SIGTERM and SIGHUP on h7boot-upload in the middle of a write to
// h7boot-sim, at several points: while it looks for the board, while the board erases, in
// the program phase over a UART and over USB. One line says how far it got, the status is
// 128 + the signal, and the next run on the same power-on picks the board up at once and
// succeeds. A reader of its output that goes away ends the output, not the write.
#include <gtest/gtest.h>

#include <csignal>

#include "system/upload_run.h"

using namespace h7sys;

namespace {

struct Point {
    const char *name;
    const char *port;
    int sig;
    const char *wait_for; // a --trace text, and how often it must have come
    size_t times;
    const char *says;
};
void PrintTo(const Point &p, std::ostream *os) { *os << p.name; }

} // namespace

class UploadCliStop : public testing::TestWithParam<Point> {};

TEST_P(UploadCliStop, SaysHowFarItGotAndTheNextRunSucceeds) {
    auto &pt = GetParam();
    TempDir dir;
    // An old image in two sectors, so that the erase takes a while.
    write_file(dir.file("flash.bin"), flash_with(startable_image(160 * 1024, 3)));
    bytes image = startable_image(24 * 1024, 5);
    write_file(dir.file("app.bin"), image);
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    std::string port = sim.port(pt.port);
    if (std::string(pt.port) == "usb") {
        ASSERT_TRUE(sim.wait_line("usb t=", 10s)) << "the virtual host enumerates it";
    }

    Uploader up({"-p", port, "--trace", "write", dir.file("app.bin")});
    ASSERT_TRUE(wait_for_text(up, pt.wait_for, 60s, pt.times));
    up.signal(pt.sig);
    EXPECT_EQ(up.wait_exit(20s), 128 + pt.sig);
    up.wait_line("\x01", 5s);
    auto lines = up.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(pt.says, 0), 0u) << lines.back();

    auto t0 = std::chrono::steady_clock::now();
    auto next = upload({"-p", port, "write", dir.file("app.bin")});
    EXPECT_EQ(next.status, 0) << next.output;
    // Picked up at once, within the first attempts to synchronise.
    auto sync = next.output.find("sync       done in ");
    ASSERT_NE(sync, std::string::npos) << next.output;
    EXPECT_LT(std::stod(next.output.substr(sync + 19)), 1.0) << next.output;
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(image));
    RecordProperty(
        "next_write_ms",
        std::to_string(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count()));
}

INSTANTIATE_TEST_SUITE_P(, UploadCliStop,
                         testing::Values(Point{"while_it_erases", "uart5", SIGINT, "> 23 20", 1,
                                               "h7boot-upload: stopped by SIGINT in the program phase after 0 of 24576 "
                                               "bytes (0 of 98 chunks): the image on the "
                                               "board is not bootable until a write completes"},
                                         Point{"program_on_a_uart", "uart7", SIGINT, "> 27 FC", 10,
                                               "h7boot-upload: stopped by SIGINT in the program phase after "},
                                         Point{"program_over_usb", "usb", SIGTERM, "> 27 FC", 20,
                                               "h7boot-upload: stopped by SIGTERM in the program phase after "},
                                         Point{"hang_up_on_a_uart", "uart7", SIGHUP, "> 27 FC", 10,
                                               "h7boot-upload: stopped by SIGHUP in the program phase after "}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(UploadCliStopSearching, BeforeAnyBoardAnsweredNothingChanged) {
    FakePort silent(false);
    Uploader up({"-p", silent.path(), "--trace", "info"});
    ASSERT_TRUE(wait_for_text(up, "> 00 00", 20s)); // a second attempt, with its filler
    up.signal(SIGINT);
    EXPECT_EQ(up.wait_exit(10s), 130);
    up.wait_line("\x01", 5s);
    EXPECT_EQ(up.lines().back(),
              "h7boot-upload: stopped by SIGINT while looking for the board: nothing on the board was changed");
}

TEST(UploadCliOutput, AReaderThatQuitsEndsTheOutputNotTheWrite) {
    TempDir dir;
    bytes image = startable_image(24 * 1024, 6);
    write_file(dir.file("app.bin"), image);
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    // write ... 2>&1 | head -3, with the uploader's status for the pipeline's.
    Process shell("/bin/bash", {"-c", "set -o pipefail; \"$0\" \"$@\" 2>&1 | head -3", H7BOOT_UPLOAD_PATH, "-p",
                                sim.port("uart7"), "write", dir.file("app.bin")});
    EXPECT_EQ(shell.wait_exit(120s), 0);
    EXPECT_EQ(shell.lines().size(), 3u);
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(image));
}
