// SPDX-License-Identifier: Apache-2.0
// h7boot-upload against h7boot-sim, both as processes, over the simulator's terminals in
// real time: the three image formats, --set-baud, several ports of which one has the board
// (the others silent or noisy), and a distinct exit status for every refusal, with nothing
// erased.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "system/upload_run.h"
#include "upload/upload_sysfs.h"

using namespace h7sys;

namespace {

// Each test here starts its own simulated board on a flash file in a temporary folder, waits for
// it to be ready, then runs the uploader as a separate process against one of the board's
// terminals. The result is judged from outside: the uploader's exit status and output, the
// simulator's hand-off line and the bytes left in the flash file. Files the simulator starts from
// must be written before it is created. Where a port has to vanish and come back, a thread plays
// the device in a fixture root while the uploader runs.
const std::string app = sample_app;
constexpr size_t app_offset = app_base - flash_base; // of the application area in the flash file

// `ext` keeps its dot, since it is appended to the sample's path as it stands. `set_baud` must not
// be null: its first character is read to decide whether the option is given at all.
struct FormatCase {
    const char *ext, *port;
    const char *set_baud;
};

} // namespace

class UploadCli : public testing::TestWithParam<FormatCase> {};

// The sample's .bin is the reference for every format, so an ELF or HEX upload passes only if it
// was decoded to exactly those bytes.
TEST_P(UploadCli, WritesTheImageAndTheBoardStartsIt) {
    auto &c = GetParam();
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin")});
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> args = {"--port", sim.port(c.port)};
    if (*c.set_baud) args.insert(args.end(), {"--set-baud", c.set_baud});
    args.insert(args.end(), {"write", app + c.ext, "--verify"});
    auto r = upload(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("application started"), std::string::npos) << r.output;
    bytes bin = read_file(app + ".bin");
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(bin));
    // The simulator ends after the hand-off, so the flash file is read when nothing writes to it
    // any more.
    EXPECT_EQ(sim.wait_exit(10s), 0);
    bytes flash = read_file(dir.file("flash.bin"));
    // An assertion, not an expectation: the next line builds iterators up to this size, which a
    // shorter file would not have.
    ASSERT_GE(flash.size(), app_offset + bin.size());
    EXPECT_EQ(bytes(flash.begin() + app_offset, flash.begin() + long(app_offset + bin.size())), bin);
}

INSTANTIATE_TEST_SUITE_P(, UploadCli,
                         testing::Values(FormatCase{".elf", "usb", ""}, FormatCase{".hex", "uart7", ""},
                                         FormatCase{".bin", "usart3", ""}, FormatCase{".elf", "uart5", "921600"}),
                         [](const auto &i) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so `ext + 1` skips the dot. {".elf", "uart5", "921600"}
                             // becomes elf_uart5_fast; the port in the name keeps it apart from
                             // the other ELF case, elf_usb.
                             return std::string(i.param.ext + 1) + "_" + i.param.port +
                                    (*i.param.set_baud ? "_fast" : "");
                         });

TEST(UploadCliPorts, TakesTheOneWithTheBoardAmongSilentAndNoisyOnes) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin")});
    ASSERT_TRUE(sim.ready());
    FakePort silent(false), noisy(true);
    std::string board = sim.port("uart5");
    // The board's port comes last, so the uploader has to get past both the silent and the noisy
    // one to find it.
    auto r = upload({"--port", silent.path(), "--port", noisy.path(), "--port", board, "write", app + ".hex"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("board on " + board), std::string::npos) << r.output;
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(read_file(app + ".bin")));
}

TEST(UploadCliPorts, WaitWaitsForAPortThatIsNotThereYet) {
    TempDir dir;
    const std::string link = dir.file("board/uart7");
    // Without --wait a port that is not there is refused at once.
    auto r = upload({"-p", link, "info"});
    EXPECT_EQ(r.status, 3) << r.output;
    // The bound tells a refusal at once from a wait that ended in the same status.
    EXPECT_LT(r.took, 2s);
    // `Uploader` runs in the background, while `upload()` returns only once the program has ended.
    // That lets the simulator, which creates the link, start a second after the uploader began to
    // look for it.
    Uploader waiting({"-p", link, "--wait", "30", "-q", "info"});
    std::this_thread::sleep_for(1s);
    SimBoard sim({"--flash", dir.file("flash.bin"), "--links", dir.file("board")});
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(waiting.wait_exit(30s), 0);
    EXPECT_TRUE(waiting.wait_line("protocol revision  5", 1s));
}

// A board already in its bootloader ignores the 1200-baud touch; the uploader finds it again
// on the port it touched.
TEST(UploadCliPorts, RebootOnAUsbPortTouchesItAndTakesTheBoardThatAnswers) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    // "ready" comes before the board's USB side is up, so a test that uses the usb terminal waits
    // for this line too.
    ASSERT_TRUE(sim.wait_line("usb t=", 10s));
    auto r = upload({"-p", sim.port("usb"), "--usb", "--reboot", "-q", "info"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.first(), "protocol revision  5") << r.output;
}

namespace {

// A USB CDC application's port in a fixture root: when a host sets it to 1200 baud, the
// application resets into the bootloader, its port goes and the bootloader's comes back as
// another terminal with the board's IDs.
class TouchedApplication {
  public:
    // The caller's `root` is held by reference and used from the thread, so it must outlive this
    // object. The port name is captured by value, because the argument may be a temporary that is
    // gone when the thread needs it.
    TouchedApplication(h7test::FakeRoot &root, const std::string &bootloader_port) {
        char name[64];
        int slave = -1;
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        // The open master keeps the terminal pair alive, so the uploader can still open the slave
        // by its name.
        close(slave);
        root.add_usb(2, "ttyACM0", {0x1234, 0x5678}, "APP", name);
        watch_ = std::thread([this, &root, bootloader_port] {
            termios t{};
            // On Linux the master side reads the settings made on the slave, so polling it shows
            // the speed the uploader chose without any byte being sent. The loop ends on the touch
            // or on `stop_`.
            while (!stop_ && !(tcgetattr(master_, &t) == 0 && cfgetospeed(&t) == B1200))
                std::this_thread::sleep_for(5ms);
            // Stopped without a touch: the fixture root stays as it was and `touched()` stays
            // false.
            if (stop_) return;
            // Set before the port goes, so whoever sees the port gone or replaced also finds the
            // flag set.
            touched_ = true;
            // The old node goes first and the new one comes 300 ms later under another name. In
            // between neither exists, so the uploader has to wait and then look for the board by
            // its IDs, not by the old path.
            root.unplug_node("ttyACM0");
            std::this_thread::sleep_for(300ms); // the bootloader's start and its USB enumeration
            root.add_usb(3, "ttyACM1", h7upload::board_usb_id(), "BOARD", bootloader_port);
        });
    }
    ~TouchedApplication() {
        // The order matters: the flag ends the polling loop, the join waits until the thread no
        // longer uses `master_`, and only then is it closed. After a touch the join may also wait
        // out the 300 ms pause.
        stop_ = true;
        watch_.join();
        close(master_);
    }
    bool touched() const { return touched_; }

  private:
    int master_ = -1;
    std::atomic<bool> stop_{false}, touched_{false};
    std::thread watch_;
};

} // namespace

TEST(UploadCliPorts, RebootOnAUsbApplicationTakesThePortThatComesBackWithTheBoardsIds) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.wait_line("usb t=", 10s));
    h7test::FakeRoot root;
    // Hides the sample's path, also called `app`, for the rest of this test. It is declared after
    // `root` so that its thread is joined before the root is destroyed.
    TouchedApplication app(root, sim.port("usb"));
    const std::string acm0 = (root.path() / "dev/ttyACM0").string(), acm1 = (root.path() / "dev/ttyACM1").string();
    auto r = upload({"--root", root.path().string(), "-p", acm0, "--usb", "--reboot", "-v", "info"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(app.touched());
    EXPECT_NE(r.output.find("port " + acm1 + " (back after --reboot on " + acm0 + ")"), std::string::npos) << r.output;
}

// All cases share one running board, so each refusal must also leave it fit for the next. The
// flash is compared once, at the end: an erase by any of the cases shows up there and not in the
// case that did it.
TEST(UploadCliRefusals, EachHasItsOwnStatusAndNothingIsErased) {
    TempDir dir;
    // An installed application that no refusal may touch; the boot request keeps the board
    // in the bootloader without a time-out.
    bytes bin = read_file(app + ".bin"), flash = flash_with(bin);
    write_file(dir.file("flash.bin"), flash);
    write_file(dir.file("text.txt"), {'h', 'i', '\n'});
    bytes even = bin;
    // In a Cortex-M vector table bytes 4 to 7 are the reset address, little-endian, so bit 0 of
    // byte 4 is the Thumb bit. Nothing else in the image changes.
    even[4] &= 0xFE; // the reset address without its Thumb bit, which the hand-off refuses
    write_file(dir.file("even.bin"), even);
    write_file(dir.file("huge.bin"), [&] {
        // One word more than fits, with the valid sample at the front, so that only the size can
        // be the reason for the refusal.
        bytes b(image_capacity + 4, 0);
        std::copy(bin.begin(), bin.end(), b.begin());
        return b;
    }());
    // The first record sets the upper address half to 0x0801 and the second puts four bytes at
    // offset 0xFFFC, so the data fills 0x0801FFFC to 0x0801FFFF. The checksums are right (04 + FF
    // + FC = 1FF, whose low byte FF needs 01), which leaves the address as the only fault.
    std::ofstream(dir.file("below.hex")) << ":020000040801F1\n:04FFFC000000000001\n:00000001FF\n";
    std::string hex = [&] {
        std::ifstream f(app + ".hex");
        return std::string{std::istreambuf_iterator<char>(f), {}};
    }();
    // Only the end-of-file record is cut off; every data record before it stays whole.
    std::ofstream(dir.file("cut.hex")) << hex.substr(0, hex.rfind(":00000001FF"));
    // Nobody ever writes to this FIFO, so a plain open for reading would block. The uploader has
    // to refuse it by its type, in spite of the .hex name.
    ASSERT_EQ(mkfifo(dir.file("fifo.hex").c_str(), 0600), 0);
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    std::string port = sim.port("uart7");
    FakePort silent(false);

    // `status` is the exact exit status and `says` a part of the output that must appear, so a
    // case cannot pass by failing for another reason with the same status.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--port", port, "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--port", "/nonexistent/tty", "info"}, 3, "no such port"},
        {{"--port", port, "--port", "/dev/null", "info"}, 3, "not a serial port"},
        {{"--port", port, "write", dir.file("text.txt")}, 4, "not an image"},
        {{"--port", port, "write", dir.file("cut.hex")}, 4, "no end-of-file record"},
        {{"--port", port, "write", dir.file("even.bin")},
         4,
         "Thumb bit (bit 0) clear: the core would fault on the branch: the bootloader would not start this image"},
        {{"--port", port, "write", dir.file("fifo.hex")}, 4, "a FIFO, not a file"},
        {{"--port", port, "write", dir.file("below.hex")}, 5, "below the application area"},
        {{"--port", port, "write", dir.file("huge.bin")}, 5, "beyond the application area"},
        {{"--port", silent.path(), "--timeout", "1", "info"}, 6, "no board answered"},
        {{"--port", silent.path(), "--reboot", "--timeout", "1", "info"}, 6, "did not come back as a bootloader"},
        {{"--port", port, "--board-type", "1", "write", app + ".elf"}, 8, "board type"},
        {{"--port", port, "--board-type", "1", "erase"}, 8, "board type"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = upload(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    {
        // A port that another program holds.
        int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        // The uploader must notice this lock from another process and report the port as busy.
        // LOCK_NB makes the test fail rather than hang if the lock cannot be had.
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        auto r = upload({"--port", port, "info"});
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_NE(r.output.find("busy"), std::string::npos) << r.output;
        ::close(fd);
    }
    auto r = upload({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("12  CRC or read-back mismatch"), std::string::npos) << r.output;
    // The whole file is compared, so a change outside the application area would show as well.
    EXPECT_EQ(read_file(dir.file("flash.bin")), flash);
}

// The steps build on each other and cannot be reordered: the reads need the installed application,
// the erase makes the verify and the first boot fail, and only the last write brings the hand-off.
TEST(UploadCliCommands, VerifyReadEraseWriteAndBootOnAnInstalledApplication) {
    TempDir dir;
    bytes bin = read_file(app + ".bin"), flash = flash_with(bin);
    write_file(dir.file("flash.bin"), flash);
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> port = {"--port", sim.port("usart3"), "--quiet"};
    auto run = [&](std::vector<std::string> cmd) {
        // `cmd` is a copy, so putting the common options in front of the command leaves the
        // caller's list alone.
        cmd.insert(cmd.begin(), port.begin(), port.end());
        return upload(cmd);
    };

    auto r = run({"info"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("protocol revision  5"), std::string::npos) << r.output;
    EXPECT_EQ(run({"verify", app + ".elf", "--read"}).status, 0);
    r = run({"read", dir.file("out.bin"), "--length", std::to_string(bin.size())});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "") << "--quiet";
    EXPECT_EQ(read_file(dir.file("out.bin")), bin);
    EXPECT_EQ(run({"read", "/nonexistent/dir/out.bin"}).status, 13);
    EXPECT_EQ(run({"erase"}).status, 0);
    r = run({"verify", app + ".hex"});
    EXPECT_EQ(r.status, 12) << r.output;
    EXPECT_NE(r.output.find("checksum: device reports"), std::string::npos) << r.output;
    // Nothing to start: the board comes back to its loop, and the uploader says why.
    r = run({"boot"});
    EXPECT_EQ(r.status, 14) << r.output;
    EXPECT_NE(r.output.find("not complete; write it in full"), std::string::npos) << r.output;
    EXPECT_EQ(run({"write", app + ".bin", "--no-boot"}).status, 0);
    EXPECT_FALSE(sim.has_line("handoff"));
    // A boot in a later session does not complete that upload: its first flash word was
    // never written, and the board stays.
    r = run({"boot"});
    EXPECT_EQ(r.status, 14) << r.output;
    // That something does not happen can only be seen by waiting: two seconds pass without a
    // hand-off before the test goes on.
    EXPECT_FALSE(sim.wait_line("handoff", 2s));
    EXPECT_EQ(run({"write", app + ".bin"}).status, 0);
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(bin));
}

// A regular file is replaced whole (its permissions kept); a FIFO, a device and a link's
// target are written in place, and a write that fails says so and replaces nothing.
TEST(UploadCliCommands, ReadWritesEachKindOfPathAsARedirectionWould) {
    namespace fs = std::filesystem;
    TempDir dir;
    bytes bin = read_file(app + ".bin");
    write_file(dir.file("flash.bin"), flash_with(bin));
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    // Must be as long as the --length given in `read_to`, 64 bytes.
    const bytes head(bin.begin(), bin.begin() + 64);
    auto read_to = [&](const std::string &path) {
        return upload({"-p", sim.port("uart7"), "-q", "read", path, "--length", "64"});
    };

    write_file(dir.file("old.bin"), {1, 2, 3});
    // Mode 0640, which differs from the 0644 a new file gets under the common umask 022 and from a
    // private temporary file's 0600, so a replacement that did not copy the permissions would be
    // noticed.
    fs::permissions(dir.file("old.bin"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto r = read_to(dir.file("old.bin"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(dir.file("old.bin")), head);
    EXPECT_EQ(fs::status(dir.file("old.bin")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    write_file(dir.file("target.bin"), {1, 2, 3});
    fs::create_symlink(dir.file("target.bin"), dir.file("link.bin"));
    r = read_to(dir.file("link.bin"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_symlink(dir.file("link.bin")));
    EXPECT_EQ(read_file(dir.file("target.bin")), head);

    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    bytes through_fifo;
    // Opening a FIFO for writing blocks until a reader has it open, so the reader runs beside the
    // uploader. `through_fifo` may be looked at only after the join.
    std::thread reader([&] { through_fifo = read_file(dir.file("fifo")); });
    r = read_to(dir.file("fifo"));
    reader.join();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(through_fifo, head);
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));

    // A device that is always full, through a link so that no fault here can touch /dev.
    fs::create_symlink("/dev/full", dir.file("full"));
    // Every write to /dev/full fails with ENOSPC, which gives a write error without filling a
    // disk. The checks after it show that the link was neither replaced nor pointed elsewhere.
    r = read_to(dir.file("full"));
    EXPECT_EQ(r.status, 13) << r.output;
    EXPECT_EQ(r.first(), "h7boot-upload: " + dir.file("full") + ": cannot write: No space left on device");
    EXPECT_TRUE(fs::is_character_file(dir.file("full")));
    EXPECT_EQ(fs::read_symlink(dir.file("full")), "/dev/full");
    std::vector<std::string> left;
    for (auto &e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared with the full list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fifo", "flash.bin", "full", "link.bin", "old.bin", "target.bin"}))
        << "no temporary file left";
}
