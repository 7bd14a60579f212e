// SPDX-License-Identifier: Apache-2.0
// What h7boot-upload leaves on a terminal, read off a tmux screen of a given width: a write
// leaves one line per phase however narrow the terminal (the progress line is redrawn in
// place and never wraps), and write --each leaves one row per board above the summary.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "system/upload_run.h"

using namespace h7sys;

namespace {

std::string in_quotes(const std::string &s) { return "'" + s + "'"; }

// A terminal `columns` wide running `command`, on a tmux server of its own.
class Screen {
  public:
    Screen(const TempDir &dir, size_t columns, const std::string &command) : socket_(dir.file("tmux.sock")) {
        tmux(fmt::format("new-session -d -x {} -y 60 {}", columns, in_quotes(command + "; echo exit=$?; sleep 600")));
    }
    ~Screen() { tmux("kill-server"); }

    // The screen's lines once the command has ended (a line "exit=STATUS"), trailing blank
    // lines left out.
    std::vector<std::string> when_done(milliseconds within) {
        std::vector<std::string> lines;
        for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
            lines = tmux("capture-pane -p");
            if (std::any_of(lines.begin(), lines.end(), [](auto &l) { return l.rfind("exit=", 0) == 0; })) break;
            std::this_thread::sleep_for(200ms);
        }
        while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
        return lines;
    }

  private:
    std::vector<std::string> tmux(const std::string &args) {
        Process p("/bin/sh", {"-c", "exec tmux -f /dev/null -S " + in_quotes(socket_) + " " + args});
        p.wait_exit(10s);
        p.wait_line("\x01", 1s);
        return p.lines();
    }

    std::string socket_;
};

size_t starting_with(const std::vector<std::string> &lines, const std::string &prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](auto &l) { return l.rfind(prefix, 0) == 0; }));
}

std::string shown(const std::vector<std::string> &lines) {
    std::string s;
    for (auto &l : lines) s += l + "\n";
    return s;
}

} // namespace

class UploadScreenWidth : public testing::TestWithParam<size_t> {};

// At 921600 baud for the time it takes: the display is what is
// under test here.
TEST_P(UploadScreenWidth, AWriteLeavesOneLinePerPhase) {
    TempDir dir;
    write_file(dir.file("app.bin"), startable_image(256 * 1024, 3));
    SimBoard sim({"--flash", dir.file("flash.bin")});
    ASSERT_TRUE(sim.ready());
    Screen screen(dir, GetParam(),
                  fmt::format("{} -p {} --set-baud 921600 write {}", in_quotes(H7BOOT_UPLOAD_PATH), sim.port("uart7"),
                              dir.file("app.bin")));
    auto lines = screen.when_done(120s);
    EXPECT_EQ(starting_with(lines, "exit=0"), 1u) << shown(lines);
    for (const char *phase : {"sync ", "set baud ", "compare ", "erase ", "program ", "checksum "}) {
        SCOPED_TRACE(phase);
        EXPECT_EQ(starting_with(lines, phase), 1u) << shown(lines);
    }
    EXPECT_EQ(starting_with(lines, "program    256.0 KiB in "), 1u) << shown(lines);
    // The phases, the identity and the result (each of these two wraps below 90 columns),
    // and the status.
    EXPECT_LE(lines.size(), 12u) << shown(lines);
}

INSTANTIATE_TEST_SUITE_P(, UploadScreenWidth, testing::Values(200, 80, 50),
                         [](const auto &i) { return std::to_string(i.param) + "_columns"; });

class UploadScreenRows : public testing::TestWithParam<size_t> {};

TEST_P(UploadScreenRows, FourBoardsLeaveFourRowsAndTheSummary) {
    TempDir dir;
    write_file(dir.file("app.bin"), startable_image(64 * 1024, 5));
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<SimBoard>> boards;
    std::string command =
        fmt::format("{} --set-baud 921600 write --each {}", in_quotes(H7BOOT_UPLOAD_PATH), dir.file("app.bin"));
    for (int i = 1; i <= 4; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        boards.push_back(std::make_unique<SimBoard>(
            std::vector<std::string>{"--flash", dirs.back()->file("flash.bin"), "--uid", fmt::format("{:024X}", i)}));
    }
    for (auto &b : boards) {
        ASSERT_TRUE(b->ready());
        command += " -p " + b->port("uart7");
    }
    Screen screen(dir, GetParam(), command);
    auto lines = screen.when_done(120s);
    EXPECT_EQ(starting_with(lines, "exit=0"), 1u) << shown(lines);
    size_t header = size_t(std::find_if(lines.begin(), lines.end(), [](auto &l) { return l.rfind("port ", 0) == 0; }) -
                           lines.begin());
    ASSERT_EQ(header, 4u) << "four rows above the summary\n" << shown(lines);
    for (size_t i = 0; i < 4; ++i) {
        std::string port = boards[i]->port("uart7");
        SCOPED_TRACE(port);
        EXPECT_EQ(lines[i].rfind(port + " ", 0), 0u) << shown(lines);
        EXPECT_NE(lines[i].find("written, 65536 bytes, started"), std::string::npos) << shown(lines);
        EXPECT_EQ(starting_with(lines, port + " "), 2u) << "its row and its line of the summary\n" << shown(lines);
    }
    EXPECT_EQ(starting_with(lines, "all 4 boards done"), 1u) << shown(lines);
}

INSTANTIATE_TEST_SUITE_P(, UploadScreenRows, testing::Values(80, 50),
                         [](const auto &i) { return std::to_string(i.param) + "_columns"; });
