// SPDX-License-Identifier: Apache-2.0
// The developer's loop on the target image (h7boot-sim --firmware ... --run-app): the sample
// application runs and listens on UART7; h7boot-upload --reboot asks it for the bootloader,
// the application writes the stay request and resets the chip, the bootloader stays and
// takes the next build of the application, boots it, and the next build's line comes out.
#include <gtest/gtest.h>

#include <charconv>
#include <iostream>

#include "system/upload_run.h"

using namespace h7sys;

namespace {

using clock_type = std::chrono::steady_clock;

// What the board sent on `port` after the `after`-th line of the run, from its byte trace
// (board PORT XX XX .. t=MS).
std::string board_sent(Process &sim, const std::string &port, size_t after) {
    std::string text;
    auto lines = sim.lines();
    for (size_t i = after; i < lines.size(); ++i) {
        const std::string prefix = "board " + port + " ";
        if (lines[i].rfind(prefix, 0) != 0) continue;
        for (size_t at = prefix.size(); at + 2 <= lines[i].size() && lines[i][at] != 't'; at += 3) {
            uint8_t b = 0;
            std::from_chars(lines[i].data() + at, lines[i].data() + at + 2, b, 16);
            text += char(b);
        }
    }
    return text;
}

// The index of the first line from `from` on that starts with `prefix`, once it came.
std::optional<size_t> line_index(Process &p, const std::string &prefix, size_t from, milliseconds within) {
    for (auto until = clock_type::now() + within;; std::this_thread::sleep_for(5ms)) {
        auto lines = p.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return i;
        if (clock_type::now() >= until) return std::nullopt;
    }
}

bool says(Process &sim, const std::string &port, size_t after, const std::string &text, milliseconds within) {
    for (auto until = clock_type::now() + within; clock_type::now() < until; std::this_thread::sleep_for(20ms))
        if (board_sent(sim, port, after).find(text) != std::string::npos) return true;
    return false;
}

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

TEST(EmulatedReboot, TheUploaderTakesTheRunningApplicationBackIntoTheBootloaderAndWritesTheNextBuild) {
    TempDir dir;
    write_file(dir.file("flash.bin"), flash_with(read_file(sample_app + ".bin")));
    // The fast request: the application runs at once.
    SimBoard sim({"--flash", dir.file("flash.bin"), "--run-app", "--bkp0", "0xB0070002", "--no-usb-host", "--trace",
                  "flash,bytes"});
    ASSERT_TRUE(sim.ready());
    auto first = line_index(sim, "handoff", 0, 20s);
    ASSERT_TRUE(first) << "the application did not start";
    ASSERT_TRUE(says(sim, "uart7", *first, "h7boot sample application\r\n", 10s));

    const size_t before = sim.lines().size();
    auto t0 = clock_type::now();
    Uploader up({"-p", sim.port("uart7"), "--reboot", "write", sample_app + "_next.hex"});
    ASSERT_EQ(up.wait_exit(120s), 0);
    up.wait_line("\x01", 2s);
    std::string output;
    for (auto &l : up.lines()) output += l + "\n";
    EXPECT_NE(output.find("application started"), std::string::npos) << output;

    // The uploader's sync line is the bootloader's first answer after the request.
    auto up_lines = up.lines();
    auto up_times = up.line_times();
    size_t sync =
        size_t(std::find_if(up_lines.begin(), up_lines.end(), [](auto &l) { return l.rfind("sync ", 0) == 0; }) -
               up_lines.begin());
    ASSERT_LT(sync, up_lines.size()) << output;
    auto chunk = line_index(sim, "program ", before, 0ms);
    ASSERT_TRUE(chunk) << "no flash word programmed\n" << output;
    double to_bootloader = seconds_between(t0, up_times[sync]),
           to_chunk = seconds_between(t0, sim.line_times()[*chunk]);
    std::cout << "--reboot to the bootloader's answer " << to_bootloader << " s, to the first chunk programmed "
              << to_chunk << " s\n";
    RecordProperty("reboot_to_answer_s", std::to_string(to_bootloader));
    RecordProperty("reboot_to_first_chunk_s", std::to_string(to_chunk));
    // Within the 5 s the bootloader waits after an ordinary reset: caught even without the
    // stay request.
    EXPECT_LT(to_bootloader, 5.0);

    auto second = line_index(sim, "handoff", before, 20s);
    ASSERT_TRUE(second) << "the next build was not started";
    EXPECT_TRUE(says(sim, "uart7", *second, "h7boot sample application, next build\r\n", 10s))
        << board_sent(sim, "uart7", *second);
}

TEST(EmulatedReboot, AnApplicationThatDoesNotListenIsSaidSoInOneLine) {
    TempDir dir;
    // The sample application listens on UART7 only: asked on UART5, it does not come back.
    write_file(dir.file("flash.bin"), flash_with(read_file(sample_app + ".bin")));
    SimBoard sim({"--flash", dir.file("flash.bin"), "--run-app", "--bkp0", "0xB0070002", "--no-usb-host"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(line_index(sim, "handoff", 0, 20s));
    auto r = upload({"-p", sim.port("uart5"), "--reboot", "--timeout", "2", "-q", "info"});
    EXPECT_EQ(r.status, 6) << r.output;
    EXPECT_EQ(r.first(), "h7boot-upload: reboot: the application on " + sim.port("uart5") +
                             " did not come back as a bootloader within 2.00 s of the request at 115200 baud "
                             "(--app-baud): does it run the request recogniser of app/h7boot_app.h?")
        << r.output;
    EXPECT_EQ(r.lines.size(), 1u) << r.output;
}
