// SPDX-License-Identifier: Apache-2.0
// The simulated board as a board the uploader knows: each h7boot-sim's record in the
// per-user runtime folder while it runs (list shows it, the uploader keeps several chunks in
// flight on its usb terminal), gone when it ends; two simulators that would share a flash
// file or a links folder; and the simulator's own --version and --help.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "system/upload_run.h"

using namespace h7sys;
namespace fs = std::filesystem;

namespace {

// A runtime folder of this test's own: the simulators it starts and the uploader runs it
// makes meet there, and no other test's boards.
struct OwnRuntimeDir {
    TempDir dir;
    OwnRuntimeDir() { setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
    std::string env() const { return "XDG_RUNTIME_DIR=" + dir.path(); }
    size_t records() const {
        std::error_code ec;
        size_t n = 0;
        for (auto &e : fs::directory_iterator(dir.path() + "/h7boot", ec)) n += e.path().extension() == ".json";
        return n;
    }
};

size_t count_with(const std::vector<std::string> &lines, const std::string &text) {
    return size_t(
        std::count_if(lines.begin(), lines.end(), [&](auto &l) { return l.find(text) != std::string::npos; }));
}

} // namespace

TEST(SimRegistry, ListShowsTheRunningBoardsAndForgetsThoseThatEnded) {
    OwnRuntimeDir runtime;
    TempDir a, b;
    SimBoard linked({"--flash", a.file("flash.bin"), "--links", a.file("board"), "--uid", "0123456789ABCDEF01234567"});
    SimBoard bare({"--flash", b.file("flash.bin"), "--uid", "AAAAAAAAAAAAAAAAAAAAAAAA"});
    ASSERT_TRUE(linked.ready());
    ASSERT_TRUE(bare.ready());
    EXPECT_EQ(runtime.records(), 2u);

    auto r = upload({"--root", a.path(), "list"}, {runtime.env()}); // a root with no USB boards
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines.size(), 2u) << r.output;
    EXPECT_EQ(count_with(r.lines, a.file("board/usb") + "  simulated board, serial 0123456789ABCDEF01234567, pid " +
                                      std::to_string(linked.pid()) + "  (uart7 " + a.file("board/uart7")),
              1u)
        << r.output;
    EXPECT_EQ(count_with(r.lines, bare.port("usb") + "  simulated board, serial AAAAAAAAAAAAAAAAAAAAAAAA, pid " +
                                      std::to_string(bare.pid())),
              1u)
        << r.output;

    r = upload({"--root", a.path(), "list", "--ports"}, {runtime.env()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines, (std::vector<std::string>{a.file("board/usb"), a.file("board/uart7"), a.file("board/uart5"),
                                                 a.file("board/usart3"), bare.port("usb"), bare.port("uart7"),
                                                 bare.port("uart5"), bare.port("usart3")}));

    // Killed, it leaves its record behind, which nobody takes for a board; ended, it takes
    // the record with it.
    bare.signal(SIGKILL);
    ASSERT_TRUE(bare.wait_exit(10s));
    linked.signal(SIGTERM);
    EXPECT_EQ(linked.wait_exit(10s), 0);
    r = upload({"--root", a.path(), "list"}, {runtime.env()});
    EXPECT_EQ(r.status, 6) << r.output;
    EXPECT_NE(r.first().find(", and no simulated board runs"), std::string::npos) << r.output;
    EXPECT_EQ(runtime.records(), 0u) << "the stale record is gone too";
}

TEST(SimRegistry, ItsUsbTerminalKeepsSeveralChunksInFlightWithoutUsb) {
    OwnRuntimeDir runtime;
    TempDir dir;
    write_file(dir.file("app.bin"), startable_image(16 * 1024, 4));
    SimBoard sim({"--flash", dir.file("flash.bin")});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.wait_line("usb t=", 10s));
    auto r = upload({"-p", sim.port("usb"), "--trace", "write", "--no-boot", dir.file("app.bin")}, {runtime.env()});
    EXPECT_EQ(r.status, 0) << r.output;
    // The longest run of chunks sent before a reply was read: more than a UART's two.
    size_t run = 0, longest = 0;
    for (auto &l : r.lines) {
        if (l.find(" > 27 FC ") != std::string::npos) longest = std::max(longest, ++run);
        else if (l.find(" < ") != std::string::npos) run = 0;
    }
    EXPECT_GT(longest, 2u) << r.output;
}

TEST(SimRegistry, TwoSimulatorsDoNotShareAFlashFileOrALinksFolder) {
    TempDir dir;
    SimBoard first({"--flash", dir.file("flash.bin"), "--links", dir.file("board")});
    ASSERT_TRUE(first.ready());
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--flash", dir.file("flash.bin")},
         "h7boot-sim: flash file " + dir.file("flash.bin") + ": another h7boot-sim runs with it"},
        {{"--flash", dir.file("other.bin"), "--links", dir.file("board")},
         "h7boot-sim: links folder " + dir.file("board") + ": another h7boot-sim runs with it"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.says);
        SimBoard second(c.args);
        EXPECT_EQ(second.wait_exit(10s), 1);
    }
    EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << "the first runs on";
    EXPECT_TRUE(fs::is_symlink(dir.file("board/uart7")));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(10s), 0);
    SimBoard again({"--flash", dir.file("flash.bin"), "--links", dir.file("board")});
    EXPECT_TRUE(again.ready()) << "free again once the first has ended";
}

TEST(SimProgram, VersionAndAHelpWithItsExitStatuses) {
    Process version(sim_program(), {"--version"});
    EXPECT_EQ(version.wait_exit(10s), 0);
    EXPECT_TRUE(version.wait_line("h7boot-sim " H7_VERSION, 1s));
    Process help(sim_program(), {"--help"});
    EXPECT_EQ(help.wait_exit(10s), 0);
    help.wait_line("\x01", 1s);
    std::string text;
    for (auto &l : help.lines()) text += l + "\n";
    EXPECT_NE(text.find("\nExit status:\n  0  hand-off"), std::string::npos) << text;
    for (const char *status : {"  1  ", "  2  ", "  3  ", "  4  ", "  5  "})
        EXPECT_NE(text.find(status), std::string::npos) << status;
    // Nothing of the parser's own runs into the option's name or text.
    for (const char *fault : {"Needs:", "Excludes:", ":{", "FILE:FILE"})
        EXPECT_EQ(text.find(fault), std::string::npos) << fault;
    EXPECT_NE(text.find("  --run-app                   after the hand-off the emulated core runs the application on "
                        "(with --firmware)"),
              std::string::npos)
        << text;
}
