// SPDX-License-Identifier: Apache-2.0
// h7boot-upload.exe, the uploader built for Windows, under Wine against h7boot-sim: the
// board's terminals are COM ports of a throw-away Wine prefix. Identification, a write with
// read-back, a read to standard output, Ctrl-C in the middle of a write and the write after
// it, two boards at once, the list of COM ports, and the ports that are missing, busy or gone,
// whose one-line messages and statuses are the Linux build's.
#include <gtest/gtest.h>

#include <csignal>

#include "system/upload_run.h"
#include "system/wine.h"

using namespace h7sys;

namespace {

// The Windows program's output with its line ends as Linux has them (CR LF there).
Result unix_lines(Result r) {
    r.output.clear();
    for (auto &l : r.lines) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        r.output += l + "\n";
    }
    return r;
}

Result run(const WinePrefix &prefix, const std::vector<std::string> &args, const std::string &stdout_to = "") {
    auto t0 = std::chrono::steady_clock::now();
    WineUploader p(prefix, args, stdout_to);
    return unix_lines(finish(p, t0));
}

// The last line with the port's name taken out, as both builds say it.
std::string said(const Result &r, const std::string &port) {
    std::string l = r.lines.empty() ? "" : r.lines.back();
    auto at = l.find(port);
    return at == std::string::npos ? l : l.replace(at, port.size(), "PORT");
}

} // namespace

class UploadWine : public testing::Test {
  protected:
    void SetUp() override {
        if (wine_program().empty() || windows_uploader().empty())
            GTEST_SKIP()
                << "needs wine64 and the windows build (cmake --preset windows && cmake --build --preset windows)";
        prefix_ = std::make_unique<WinePrefix>(H7_WINE_PREFIX_DIR);
        if (prefix_->made_in_s() > 0) RecordProperty("wine_prefix_made_s", std::to_string(prefix_->made_in_s()));
    }
    // No COM port left leading to a terminal whose number another test's board may get next.
    void TearDown() override {
        if (prefix_)
            for (int n = 1; n <= WinePrefix::ports; ++n) prefix_->attach(n, "");
    }
    // A fresh board whose port `name` is COM`com`.
    std::unique_ptr<SimBoard> board(int com, const std::string &name) {
        auto sim = std::make_unique<SimBoard>(
            std::vector<std::string>{"--flash", dir_.file("flash" + std::to_string(com) + ".bin")});
        EXPECT_TRUE(sim->ready());
        if (name == "usb") {
            EXPECT_TRUE(sim->wait_line("usb t=", 10s)) << "the virtual host enumerates it";
        }
        prefix_->attach(com, sim->port(name));
        return sim;
    }

    TempDir dir_;
    std::unique_ptr<WinePrefix> prefix_;
};

TEST_F(UploadWine, IdentifiesWritesWithReadBackAndReadsToStandardOutput) {
    auto sim = board(1, "usb");
    bytes image = startable_image(20 * 1024, 3);
    write_file(dir_.file("app.bin"), image);

    auto info = run(*prefix_, {"-p", "COM1", "--usb", "--trace", "info"});
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("protocol revision  5\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("serial string      "), std::string::npos) << info.output;

    auto w =
        run(*prefix_, {"-p", "COM1", "--usb", "write", windows_path(dir_.file("app.bin")), "--verify", "--no-boot"});
    ASSERT_EQ(w.status, 0) << w.output;
    EXPECT_NE(w.output.find("read-back"), std::string::npos) << w.output;
    EXPECT_NE(w.output.find("wrote 20480 bytes (raw binary)"), std::string::npos) << w.output;

    // Bytes 0 to 31 reach the flash only with a boot: the rest is there.
    auto r = run(*prefix_, {"-p", "COM1", "--usb", "-q", "read", "-", "--offset", "32", "--length", "20448"},
                 dir_.file("out.bin"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(dir_.file("out.bin")), bytes(image.begin() + 32, image.end())) << "every byte, no CR added";
}

TEST_F(UploadWine, CtrlCStopsAWriteWhereTheNextWritePicksItUp) {
    auto sim = board(2, "uart7");
    bytes image = startable_image(24 * 1024, 5);
    write_file(dir_.file("app.bin"), image);
    WineUploader up(*prefix_, {"-p", "COM2", "--trace", "write", windows_path(dir_.file("app.bin"))});
    ASSERT_TRUE(wait_for_text(up, "> 27 FC", 60s, 10));
    up.signal(SIGINT);
    EXPECT_EQ(up.wait_exit(20s), 130);
    up.wait_line("\x01", 5s);
    ASSERT_FALSE(up.lines().empty());
    EXPECT_EQ(up.lines().back().rfind("h7boot-upload: stopped by SIGINT in the program phase after ", 0), 0u)
        << up.lines().back();

    auto next = run(*prefix_, {"-p", "COM2", "write", windows_path(dir_.file("app.bin"))});
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(sim->wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(image));
}

TEST_F(UploadWine, EachWritesTwoBoardsAtOnce) {
    auto a = board(3, "uart7"), b = board(4, "uart7");
    bytes image = startable_image(8 * 1024, 7);
    write_file(dir_.file("app.bin"), image);
    auto r = run(*prefix_, {"write", "--each", "-p", "COM3", "-p", "COM4", windows_path(dir_.file("app.bin"))});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("all 2 boards done"), std::string::npos) << r.output;
    for (auto *sim : {a.get(), b.get()})
        EXPECT_EQ(sim->wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(image));
}

TEST_F(UploadWine, ListShowsTheComPortsOfTheRegistry) {
    // No USB device under Wine: the registry's list alone, and no board found.
    auto r = run(*prefix_, {"list"});
    EXPECT_EQ(r.status, 6) << r.output;
    for (int n = 1; n <= WinePrefix::ports; ++n)
        EXPECT_NE(r.output.find("COM" + std::to_string(n) + "  serial port\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.lines.back(),
              "h7boot-upload: no board found: no USB device 1209:0001 has a COM port, and no simulated board runs");
}

TEST_F(UploadWine, APortMissingBusyOrGoneIsRefusedAsOnLinux) {
    // Missing: a COM port Wine has no device for, and one whose link leads nowhere.
    prefix_->attach(5, "");
    auto linux_missing = upload({"-p", dir_.file("nothing"), "info"});
    for (const char *com : {"COM42", "COM5"}) {
        auto r = run(*prefix_, {"-p", com, "info"});
        EXPECT_EQ(r.status, linux_missing.status) << r.output;
        EXPECT_EQ(said(r, com), said(linux_missing, dir_.file("nothing"))) << r.output;
    }

    // Busy: another uploader holds it.
    FakePort silent(false);
    prefix_->attach(6, silent.path());
    Uploader linux_holder({"-p", silent.path(), "--trace", "info"});
    ASSERT_TRUE(wait_for_text(linux_holder, "> 21 20", 20s));
    auto linux_busy = upload({"-p", silent.path(), "info"});
    linux_holder.signal(SIGINT);
    linux_holder.wait_exit(10s);
    WineUploader holder(*prefix_, {"-p", "COM6", "--trace", "info"});
    ASSERT_TRUE(wait_for_text(holder, "> 21 20", 20s));
    auto busy = run(*prefix_, {"-p", "COM6", "info"});
    EXPECT_EQ(busy.status, 3) << busy.output;
    EXPECT_EQ(said(busy, "COM6"), said(linux_busy, silent.path())) << busy.output;
    holder.signal(SIGINT);
    EXPECT_EQ(holder.wait_exit(10s), 130);

    // Gone mid-write: the board's process ends and its link goes.
    write_file(dir_.file("big.bin"), startable_image(64 * 1024, 9));
    auto gone = [&](bool windows) {
        SimBoard sim({"--flash", dir_.file(windows ? "gone_windows.bin" : "gone_linux.bin")});
        EXPECT_TRUE(sim.ready());
        std::string tty = sim.port("uart7"), port = windows ? "COM7" : tty;
        prefix_->attach(7, tty);
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<Process> up;
        if (windows)
            up = std::make_unique<WineUploader>(
                *prefix_, std::vector<std::string>{"-p", port, "--trace", "write", windows_path(dir_.file("big.bin"))});
        else
            up = std::make_unique<Uploader>(
                std::vector<std::string>{"-p", port, "--trace", "write", dir_.file("big.bin")});
        EXPECT_TRUE(wait_for_text(*up, "> 27 FC", 60s, 5));
        sim.signal(SIGKILL);
        prefix_->attach(7, "");
        auto r = unix_lines(finish(*up, t0, 30s));
        return std::pair{r.status, said(r, port)};
    };
    auto on_linux = gone(false), on_windows = gone(true);
    EXPECT_EQ(on_windows.first, 3) << on_windows.second;
    EXPECT_EQ(on_windows, on_linux);
}
