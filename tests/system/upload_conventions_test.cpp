// SPDX-License-Identifier: Apache-2.0
// h7boot-upload's command line as users of serial flashers expect it, against h7boot-sim:
// a table of invocations with their status and first line; the exit statuses of --help and
// the README alike; finding the board through a fixture sysfs tree whose terminals lead to
// the simulator's.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "system/upload_run.h"
#include "upload/upload_sysfs.h"

using namespace h7sys;

namespace {

struct Invocation {
    std::vector<std::string> args;
    int status;
    std::string first; // the first line of the output starts with this
    // Extra environment as NAME=value strings. The default lets a row end after its first line of
    // output.
    std::vector<std::string> env = {};
};

// Runs the rows in table order. The checks are EXPECT, so a failing row prints its whole output
// and the later rows still run.
void expect_all(const std::vector<Invocation> &table) {
    for (auto &c : table) {
        std::string shown;
        for (auto &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        auto r = upload(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.output;
        // Compares a prefix: substr cuts the real line to the length of the expected text. A line
        // shorter than that comes back whole and so fails to match, while an empty expected text
        // would match any output.
        EXPECT_EQ(r.first().substr(0, c.first.size()), c.first) << r.output;
    }
}

// A board that stays in its bootloader (boot-request word) with the sample application
// installed.
struct InstalledBoard {
    // The order of these members matters: the initializer of sim calls args(), which uses dir and
    // bin, so both must be built before it. In destruction the order turns round, and the
    // simulator goes first while its directory still exists.
    TempDir dir;
    bytes bin = read_file(sample_app + ".bin");
    SimBoard sim{args()};

    // Called while the object is still being built. It also has a side effect: it writes the flash
    // file, so that the file is complete before the simulator is started on it. The directory
    // given to --links is where the test below looks for the uart7 link.
    std::vector<std::string> args() {
        write_file(dir.file("flash.bin"), flash_with(bin));
        return {"--flash", dir.file("flash.bin"),      "--bkp0",  "0xB0070001",
                "--uid",   "0123456789ABCDEF01234567", "--links", dir.path()};
    }
};

} // namespace

TEST(UploadConventions, OptionsCommandsAndTheirErrors) {
    InstalledBoard b;
    ASSERT_TRUE(b.sim.ready());
    // Two names for one terminal: the simulator's own port, and the link to it in the board's
    // directory. The rows use both, to check that the uploader treats them as one.
    std::string port = b.sim.port("uart7"), link = b.dir.file("uart7");
    const std::string img = sample_app + ".elf";
    // Rows run on one board in turn, so none of them may start the application. Range errors
    // repeat the number as it was typed: 300 is below 1526, and 0x10000000, which is 268435456, is
    // above 6250000 but is still shown in hexadecimal.
    expect_all({
        {{"frobnicate"},
         2,
         "h7boot-upload: unknown command 'frobnicate' (commands: list, info, write, verify, read, erase, boot)"},
        {{}, 2, "h7boot-upload: no command given"},
        {{"--prot", port, "info"}, 2, "h7boot-upload: unknown option '--prot'"},
        {{"-b", "fast", "info"},
         2,
         "h7boot-upload: --baud: 'fast' is not a number (decimal, or hexadecimal after 0x) (see h7boot-upload info "
         "--help)"},
        {{"info", "--baud", "300"},
         2,
         "h7boot-upload: --baud: 300 is out of range: 1526 to 6250000 baud (see h7boot-upload info --help)"},
        {{"--set-baud", "0x10000000", "info"},
         2,
         "h7boot-upload: --set-baud: 0x10000000 is out of range: 1526 to 6250000 baud"},
        {{"--board-type", "-1", "info"}, 2, "h7boot-upload: --board-type: '-1' is not a number"},
        {{"--timeout", "0", "info"}, 2, "h7boot-upload: --timeout: 0 is out of range: more than 0, at most 3600 s"},
        {{"--usb-id", "1209", "list"}, 2, "h7boot-upload: --usb-id: '1209' is not VID:PID"},
        {{"read", "-", "--length", "1k"}, 2, "h7boot-upload: --length: '1k' is not a number"},
        {{"write"}, 2, "h7boot-upload: write: IMAGE is required (see h7boot-upload write --help)"},
        {{"-q", "-v", "info"}, 2, "h7boot-upload: --quiet and --verbose exclude each other"},
        {{"write", "--all", "-p", port, img}, 2, "h7boot-upload: --all writes every board found: it takes no --port"},
        {{"-V"}, 0, "h7boot-upload " H7_VERSION " (upload protocol revision 5)"},
        {{"--version"}, 0, "h7boot-upload " H7_VERSION " (upload protocol revision 5)"},
        {{"--help"}, 0, "Uploads application images to an h7boot board"},
        // The same port twice, once as its link: one port, or it would be busy.
        {{"-p", port, "-p", link, "-q", "info"}, 0, "protocol revision  5"},
        {{"-p", link, "-v", "verify", img}, 0, "sync       done in"},
        {{"-q", "info"}, 0, "protocol revision  5", {"H7BOOT_PORT=" + port}},
        {{"-p", port, "read", b.dir.file("nodir/out.bin")},
         13,
         "h7boot-upload: " + b.dir.file("nodir/out.bin") + ": cannot write"},
    });
    // The identity line names each number; --verbose says how the port was chosen.
    auto r = upload({"-p", link, "-v", "verify", img});
    // The port is shown by the name given on the command line, here the link, and not by the
    // terminal it leads to. The serial number is the --uid the simulator was started with.
    EXPECT_NE(r.output.find("port " + link + " (from --port), serial 0123456789ABCDEF01234567\n"), std::string::npos)
        << r.output;
    EXPECT_NE(
        r.output.find("board type 1140, board revision 0, protocol revision 5; 1966080 bytes for the application\n"),
        std::string::npos)
        << r.output;
    // Every command's help shows the global options.
    for (const char *cmd : {"list", "info", "write", "verify", "read", "erase", "boot"}) {
        SCOPED_TRACE(cmd);
        r = upload({cmd, "--help"});
        EXPECT_EQ(r.status, 0);
        // The heading and the -V line are matched as one string, so nothing may come between them.
        EXPECT_NE(r.output.find("Global options (before or after the command):\n  -V,--version"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("  -p,--port PATH"), std::string::npos) << r.output;
    }
    // read: standard output for -, an offset and a length.
    Uploader read({"-p", port, "-q", "read", "-", "--offset", "0x10", "--length", "12"}, {}, b.dir.file("out"));
    // The output file is complete only once the process has ended, so this wait must come before
    // the file is read.
    EXPECT_EQ(read.wait_exit(60s), 0);
    // Offset 0x10 is 16 and the length is 12, so bytes 16 to 27 are expected; the end iterator,
    // 28, is exclusive.
    EXPECT_EQ(read_file(b.dir.file("out")), bytes(b.bin.begin() + 16, b.bin.begin() + 28));
    // Covers the whole test: no invocation above may have made the board leave its bootloader.
    EXPECT_FALSE(b.sim.has_line("handoff"));
}

// "130, 143" and the like.
bool is_status(const std::string &s) {
    // Lets through digits, commas and spaces with a digit in front, which drops table headings and
    // rows of dashes. The cast is needed because isdigit is undefined for a negative char.
    return !s.empty() && s.find_first_not_of("0123456789, ") == std::string::npos && std::isdigit(uint8_t(s[0]));
}

// Reads both tables into maps from status to meaning and compares the maps whole, so a missing
// row, an extra row and a different wording all fail.
TEST(UploadConventions, ExitStatusesAreTheSameInTheHelpAndTheReadme) {
    auto help = upload({"--help"});
    std::map<std::string, std::string> in_help, in_readme;
    bool table = false;
    for (auto &l : help.lines) {
        table = table || l == "Exit status:";
        // In "  130, 143  text" start is 2 and gap is 10, which gives the status "130, 143"; the
        // single space after the comma does not count as a gap. On a blank line start is npos, so
        // gap is npos too and the line is skipped.
        auto start = l.find_first_not_of(' '), gap = l.find("  ", start);
        if (!table || start < 2 || gap == std::string::npos) continue;
        auto status = l.substr(start, gap - start);
        if (is_status(status)) in_help[status] = l.substr(gap + 2);
    }
    std::ifstream readme(H7_SOURCE_DIR "/README.md");
    // The flag is still set from the help text. Without this reset the first empty line of the
    // README would end the loop before its table is reached.
    table = false;
    for (std::string l; std::getline(readme, l);) {
        if (l == "| Exit status | Meaning |") table = true;
        // An empty line ends the table, so rows of later tables in the README are not taken for
        // statuses.
        if (table && l.empty()) break;
        auto bar = l.find(" | ");
        if (!table || l.size() < 4 || l.rfind("| ", 0) != 0 || bar == std::string::npos) continue;
        auto status = l.substr(2, bar - 2);
        // Cuts off the closing " |" as well. For "| 2 | usage |", 13 characters long, bar is 3, so
        // the text starts at 6 and has 13 - 3 - 5 = 5 characters.
        std::string text = l.substr(bar + 3, l.size() - bar - 5);
        std::erase(text, '`');
        if (is_status(status)) in_readme[status] = text;
    }
    // Two empty maps would be equal, so this makes sure that the help was really parsed. A joint
    // entry such as "130, 143" counts as one.
    EXPECT_GE(in_help.size(), 16u) << help.output;
    EXPECT_TRUE(in_help.count("1")) << "the internal error has its status too";
    EXPECT_EQ(in_readme, in_help);
}

// Each tree is a root of its own, handed over with --root. One simulator stands behind them all,
// its two ports playing two boards where a tree needs them.
TEST(UploadConventions, FindsTheBoardOnUsbWithoutBeingToldItsPort) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin"), "--uid", "0123456789ABCDEF01234567"});
    ASSERT_TRUE(sim.ready());
    h7test::FakeRoot none, one, two;
    auto id = h7upload::board_usb_id();
    one.add_usb(2, "ttyACM0", id, "0123456789ABCDEF01234567", sim.port("uart5"));
    // It has no terminal behind it, which is enough because the rows only list it.
    one.add_usb(3, "ttyUSB0", {0x0403, 0x6001}, "A50285BI"); // an adapter with other IDs
    two.add_usb(2, "ttyACM0", id, "AAAA", sim.port("uart5"));
    two.add_usb(5, "ttyACM1", id, "BBBB", sim.port("uart7"));
    h7test::FakeRoot gone;
    gone.add_usb(2, "ttyACM3", id, "CCCC", sim.port("uart5"));
    // The device is still found on USB but its port is gone, so the row below expects status 3,
    // not the 6 of a tree without a board.
    gone.unplug_node("ttyACM3");
    std::string acm0 = (one.path() / "dev/ttyACM0").string();
    auto root = [](const h7test::FakeRoot &r) { return r.path().string(); };
    expect_all({
        {{"--root", root(none), "info"},
         6,
         "h7boot-upload: no board found: no USB device 1209:0001 has a serial port in " + root(none) +
             "/sys/class/tty, and H7BOOT_PORT is not set; name its port with --port"},
        {{"--root", root(none), "write", "--all", sample_app + ".hex"},
         6,
         "h7boot-upload: no board found: no USB device 1209:0001 has a serial port in " + root(none) +
             "/sys/class/tty; name the ports with write --each --port"},
        // In a runtime folder of its own: no simulated board of another test runs there.
        {{"--root", root(none), "list"},
         6,
         "h7boot-upload: no board found: no USB device 1209:0001 has a serial port in " + root(none) +
             "/sys/class/tty, and no simulated board runs",
         {"XDG_RUNTIME_DIR=" + none.path().string()}},
        {{"--root", root(one), "list"},
         0,
         acm0 + "  USB 1209:0001, serial 0123456789ABCDEF01234567, Quillet4R-bdshot-BL  (" + root(one) +
             "/dev/serial/by-id/usb-Tarvane_Quillet4R-bdshot-BL_0123456789ABCDEF01234567-if00)"},
        {{"--root", root(one), "--usb-id", "0403:6001", "list"},
         0,
         root(one) + "/dev/ttyUSB0  USB 0403:6001, serial A50285BI"},
        {{"--root", root(two), "info"},
         2,
         "h7boot-upload: 2 boards found: " + root(two) +
             "/dev/ttyACM0 (USB 1209:0001, serial AAAA, Quillet4R-bdshot-BL), " + root(two) +
             "/dev/ttyACM1 (USB 1209:0001, serial BBBB, Quillet4R-bdshot-BL); choose one with --port, or write to "
             "every one with write --all"},
        {{"--root", root(gone), "info"},
         3,
         "h7boot-upload: port " + root(gone) +
             "/dev/ttyACM3: no such port (it was found on USB a moment ago: unplugged since?)"},
        // H7BOOT_PORT comes before what is found.
        {{"--root", root(two), "-q", "info"}, 0, "protocol revision  5", {"H7BOOT_PORT=" + sim.port("uart5")}},
    });
    // Probing asks the board for its identity, so this comes before the write below, which ends
    // with the board leaving its bootloader.
    auto r = upload({"--root", root(one), "list", "--probe"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(
                  "serial 0123456789ABCDEF01234567, Quillet4R-bdshot-BL  (" + root(one) +
                  "/dev/serial/by-id/usb-Tarvane_Quillet4R-bdshot-BL_0123456789ABCDEF01234567-if00)  board type 1140, "
                  "board revision 0, protocol revision 5; 1966080 bytes for the application"),
              std::string::npos)
        << r.output;
    r = upload({"--root", root(one), "-v", "write", sample_app + ".hex"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("port " + acm0 +
                            " (found on USB 1209:0001, serial 0123456789ABCDEF01234567, Quillet4R-bdshot-BL)"),
              std::string::npos)
        << r.output;
    // A timeout turns into readable text here, so the failure shows what was missing. The .hex was
    // written, yet the hand-off is compared with the .bin of the same application.
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(read_file(sample_app + ".bin")));
}
