// SPDX-License-Identifier: Apache-2.0
// A row of simulated boards written by one h7boot-upload command, in parallel, and the
// write that finds its image already on the board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "system/upload_run.h"
#include "upload/upload_sysfs.h"

using namespace h7sys;

namespace {

// Starts simulator processes, runs the real uploader command against their ports, and judges the
// outcome from both ends: the uploader's output and status, and the lines each simulator prints.
// Rows are set up by boards(), which gives each simulator its own flash file and a UID taken from
// its number, and row_of() picks a board's line back out by port name. Three tests drive several
// boards with one command; the last uses a single board whose flash is filled beforehand. Ports
// and UIDs together show that a result was reported for the right board.
constexpr size_t image_size = 24 * 1024; // about 2.2 s on a UART at 115200 baud

// Members are destroyed in reverse order, so sim goes before dir and the directory holding the
// flash file outlives the board using it.
struct Row {
    TempDir dir;
    std::unique_ptr<SimBoard> sim;
    Row(int n, std::vector<std::string> extra = {}) {
        // The UID is n as 24 hex digits, zero-padded: board 10 gets 22 zeros and then 0A. Tests
        // rebuild the same string to recognise a row.
        std::vector<std::string> args = {"--flash", dir.file("flash.bin"), "--uid", fmt::format("{:024X}", n)};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimBoard>(args);
    }
};

// Boards 1 to n (the one numbered `cut` cut off after 200 flash operations), ready.
std::vector<std::unique_ptr<Row>> boards(int n, int cut = 0) {
    std::vector<std::unique_ptr<Row>> rows;
    // Numbering starts at 1, so the default cut of 0 matches no board.
    for (int i = 1; i <= n; ++i)
        rows.push_back(std::make_unique<Row>(i, i == cut ? std::vector<std::string>{"--cut-after-flash-ops", "200"}
                                                         : std::vector<std::string>{}));
    // Waiting starts only after all the boards are constructed, so their start-ups can overlap. A
    // board that isn't ready fails the test but doesn't stop it, as ASSERT can't be used in a
    // function returning a value.
    for (auto &r : rows) EXPECT_TRUE(r->sim->ready());
    return rows;
}

// The summary's row for a port: its line, or "".
std::string row_of(const Result &r, const std::string &port) {
    // The added space keeps /dev/pts/1 from matching the line of /dev/pts/12.
    for (auto &l : r.lines)
        if (l.rfind(port + " ", 0) == 0) return l;
    // An empty line contains none of the texts searched for, so a missing row fails the caller's
    // check.
    return "";
}

} // namespace

TEST(UploadRows, FourBoardsAtOnceTakeAboutAsLongAsOne) {
    TempDir dir;
    bytes image = startable_image(image_size, 9);
    write_file(dir.file("app.bin"), image);
    auto one = boards(1);
    auto alone = upload({"-p", one[0]->sim->port("uart7"), "write", dir.file("app.bin")});
    ASSERT_EQ(alone.status, 0) << alone.output;

    auto four = boards(4);
    std::vector<std::string> args = {"write", "--each", dir.file("app.bin")};
    for (auto &b : four) args.insert(args.end(), {"-p", b->sim->port("uart7")});
    auto all = upload(args);
    EXPECT_EQ(all.status, 0) << all.output;
    for (int i = 0; i < 4; ++i) {
        std::string line = row_of(all, four[size_t(i)]->sim->port("uart7"));
        // Index i holds board i + 1, so a row pairing a port with another board's UID fails here.
        EXPECT_NE(line.find(fmt::format("{:024X}  written, {} bytes, started", i + 1, image_size)), std::string::npos)
            << all.output;
        EXPECT_EQ(four[size_t(i)]->sim->wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(image));
    }
    EXPECT_NE(all.output.find("all 4 boards done"), std::string::npos) << all.output;
    std::cout << "one board " << alone.took.count() << " ms, four boards at once " << all.took.count() << " ms\n";
    RecordProperty("one_board_ms", std::to_string(alone.took.count()));
    RecordProperty("four_boards_ms", std::to_string(all.took.count()));
    // One after another, four boards would take about four times as long: with 3 s for one, the
    // limit is 6 s against some 12 s.
    EXPECT_LT(all.took, 2 * alone.took) << "the boards are written at the same time";
}

TEST(UploadRows, OneBoardCutOffFailsItsRowAndTheStatus) {
    TempDir dir;
    bytes image = startable_image(image_size, 4);
    write_file(dir.file("app.bin"), image);
    auto four = boards(4, 3);
    std::vector<std::string> args = {"write", "--each", dir.file("app.bin")};
    for (auto &b : four) args.insert(args.end(), {"-p", b->sim->port("uart5")});
    auto r = upload(args);
    EXPECT_NE(r.status, 0) << r.output;
    for (int i = 0; i < 4; ++i) {
        std::string line = row_of(r, four[size_t(i)]->sim->port("uart5"));
        // Board 3 was cut off, and it sits at index 2.
        bool cut = i == 2;
        EXPECT_NE(line.find(cut ? "failed (" : "written, "), std::string::npos) << r.output;
        EXPECT_EQ(four[size_t(i)]->sim->wait_line("handoff", 10s).has_value(), !cut);
    }
    EXPECT_EQ(four[2]->sim->wait_exit(10s), 4) << "the power cut";
    EXPECT_NE(r.output.find("1 of 4 boards failed"), std::string::npos) << r.output;
    std::string failed = row_of(r, four[2]->sim->port("uart5"));
    // With a single failure, the command's own status must equal the number in that row's
    // parentheses.
    EXPECT_NE(failed.find(fmt::format("failed ({}): ", r.status)), std::string::npos)
        << "the status of the row that failed\n"
        << r.output;
}

TEST(UploadRows, AllBoardsFoundOnUsbWithTheirSerialStrings) {
    TempDir dir;
    write_file(dir.file("app.bin"), startable_image(4096, 2));
    auto two = boards(2);
    h7test::FakeRoot root;
    // The port is found under the fake root, so the row carries that path and the USB serial
    // string, not the terminal's name.
    root.add_usb(1, "ttyACM0", h7upload::board_usb_id(), "SERIAL-OF-ONE", two[0]->sim->port("uart7"));
    root.add_usb(2, "ttyACM1", h7upload::board_usb_id(), "SERIAL-OF-TWO", two[1]->sim->port("uart7"));
    auto r = upload({"--root", root.path().string(), "write", "--all", dir.file("app.bin")});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(row_of(r, (root.path() / "dev/ttyACM0").string()).find("SERIAL-OF-ONE  written"), std::string::npos)
        << r.output;
    EXPECT_NE(row_of(r, (root.path() / "dev/ttyACM1").string()).find("SERIAL-OF-TWO  written"), std::string::npos)
        << r.output;
}

TEST(UploadRows, TheImageAlreadyOnTheBoardIsOnlyBootedAndAChangedOneWritten) {
    TempDir dir;
    bytes image = startable_image(image_size, 6), changed = image;
    // Flips one bit at byte 12288; the size stays equal, so only the contents tell the files
    // apart.
    changed[image_size / 2] ^= 0x01;
    write_file(dir.file("app.bin"), image);
    write_file(dir.file("changed.bin"), changed);
    for (auto *file : {"app.bin", "changed.bin"}) {
        SCOPED_TRACE(file);
        // Restored on each pass, so the changed file also meets the original image.
        write_file(dir.file("flash.bin"), flash_with(image));
        SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001", "--trace", "flash"});
        ASSERT_TRUE(sim.ready());
        auto r = upload({"-p", sim.port("uart7"), "write", dir.file(file)});
        EXPECT_EQ(r.status, 0) << r.output;
        bool same = std::string(file) == "app.bin";
        // Both passes expect the same hand-off line, so the erase and program traces below are
        // what distinguish them.
        EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(image));
        EXPECT_EQ(sim.has_line("erase"), !same);
        EXPECT_EQ(sim.has_line("program"), !same);
        if (same) {
            EXPECT_NE(r.output.find("the board already holds this image (CRC 0x"), std::string::npos) << r.output;
            // The board's CRC of the whole area is most of it: on the emulated core every
            // instruction of it runs in the emulator, so the bound there is the emulator's.
            EXPECT_LT(r.took, std::getenv("H7BOOT_FIRMWARE") ? 4s : 2s);
            RecordProperty("already_there_ms", std::to_string(r.took.count()));
        } else {
            // 24576 is image_size written out; change both together.
            EXPECT_NE(r.output.find("wrote 24576 bytes (raw binary)"), std::string::npos) << r.output;
        }
    }
}
