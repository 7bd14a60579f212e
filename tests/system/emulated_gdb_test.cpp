// SPDX-License-Identifier: Apache-2.0
// Debugging the target image on the emulated core with a real client: Debian's gdb-multiarch
// in batch mode against h7boot-sim --gdb, in virtual time so that every session runs the
// same way. Each session's transcript is checked line by line (addresses and source lines as
// patterns, since they move with the code). Then what a careless or broken client may send,
// over a raw socket: bad checksums, a packet beyond the advertised size, a connection dropped
// in the middle of a packet, a second client, memory outside every region.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "common/bytes.h"
#include "system/sim_line.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;
using h7test::gdb_packet;

namespace {

// Passed as --bkp0. The sessions given stay_request remain in the bootloader, where a host can
// talk to it; those given fast_request go on into the application in flash without waiting for a
// host.
constexpr const char *stay_request = "0xB0070001", *fast_request = "0xB0070002";
// These reach GDB through std::to_string, so they appear in decimal there: 0x5200200C becomes
// 1375739916. A pattern that quotes the expression back has to be built the same way.
constexpr uint32_t FLASH_CR1 = 0x5200200C, TIM5_CNT = 0x40000C24;

// getenv returns null when the variable is unset, and a std::string must not be built from null.
// The empty string stands for that case, and SetUp turns it into a failure.
std::string image() {
    const char *path = std::getenv("H7BOOT_FIRMWARE");
    return path ? path : "";
}

// h7boot-sim with a GDB server on a free port, and that port.
struct Debuggee {
    SimBoard sim;
    std::string port;

    // Starts the simulator and then waits up to 10 s for its "gdb " line. The port is what follows
    // the last colon, so a line ending in ":40123" gives "40123". Without the line the port stays
    // empty, which is why the tests assert on it before they use it.
    explicit Debuggee(std::vector<std::string> args) : sim(with_gdb(std::move(args))) {
        if (auto line = sim.wait_line("gdb ", 10s)) port = line->substr(line->rfind(':') + 1);
    }
    static std::vector<std::string> with_gdb(std::vector<std::string> args) {
        // Port 0 lets the simulator take a free port, so tests running side by side do not
        // collide.
        args.insert(args.end(), {"--gdb", "0", "--no-usb-host"});
        return args;
    }
};

// gdb-multiarch in batch mode on the image, running `commands` after it attached.
class Gdb : public Process {
  public:
    // The script is written while the arguments for Process are being evaluated, so it is complete
    // before GDB starts. That also requires script() to be static, as no Gdb object exists yet.
    // -nx keeps a user's own init files from changing the transcript, and -batch makes GDB exit
    // after the script, with a nonzero status if a command in it failed.
    Gdb(const TempDir &dir, const std::string &port, const std::vector<std::string> &commands)
        : Process(H7_GDB, {"-q", "-batch", "-nx", image(), "-x", script(dir, port, commands)}) {}

  private:
    static std::string script(const TempDir &dir, const std::string &port, const std::vector<std::string> &commands) {
        std::string path = dir.file("session.gdb");
        std::ofstream f(path);
        // With pagination or confirmation on, GDB could stop to ask. Base names keep build
        // directories out of the patterns. Attaching comes before the caller's commands, so a
        // transcript opens with the place where the core was found halted.
        f << "set pagination off\nset confirm off\nset filename-display basename\n"
          << "target remote 127.0.0.1:" << port << "\n";
        for (const auto &c : commands) f << c << "\n";
        // Returning destroys the stream, which flushes and closes the file before GDB reads it.
        return path;
    }
};

// Every line of the transcript against its pattern, in order, none left over.
void expect_transcript(const std::vector<std::string> &lines, const std::vector<std::string> &patterns) {
    // The whole transcript goes into each failure message, since a single wrong line says little
    // without its neighbours.
    std::string all;
    for (const auto &l : lines) all += "  " + l + "\n";
    // Running to the longer of the two lists reports leftovers on either side: with 2 lines and 3
    // patterns, index 2 is a missing line; the other way round it is an extra one.
    for (size_t i = 0; i < std::max(lines.size(), patterns.size()); ++i) {
        if (i >= lines.size()) {
            ADD_FAILURE() << "missing line " << i << ": " << patterns[i] << "\nin:\n" << all;
            return;
        }
        if (i >= patterns.size()) {
            ADD_FAILURE() << "extra line " << i << ": " << lines[i] << "\nin:\n" << all;
            return;
        }
        // regex_match must cover the whole line, so an empty pattern accepts only an empty line,
        // and literal parentheses, dollar signs and brackets have to be escaped in the patterns.
        if (!std::regex_match(lines[i], std::regex(patterns[i]))) {
            ADD_FAILURE() << "line " << i << ": " << lines[i] << "\nexpected: " << patterns[i] << "\nin:\n" << all;
            // Stops at the first mismatch, because one line too many or too few would shift the
            // rest and make them fail as well.
            return;
        }
    }
}

const std::string addr = "0x[0-9a-f]+", num = "[0-9]+";

} // namespace

class EmulatedGdb : public testing::Test {
  protected:
    // A fatal assertion here keeps the test body from running, so a missing image or debugger
    // shows up as one clear message and not as a timeout.
    void SetUp() override {
        ASSERT_FALSE(image().empty()) << "runs on the target image (H7BOOT_FIRMWARE)";
        ASSERT_EQ(access(H7_GDB, X_OK), 0) << H7_GDB << " missing: scripts/setup.sh installs it";
    }
    // Belongs to the fixture, so it is made anew for each test and outlives the simulator and GDB
    // objects, which are locals of the test body.
    TempDir dir;
};

TEST_F(EmulatedGdb, BreakAtMainStepAndReadTheSystemRegisters) {
    Debuggee board({"--time", "virtual", "--bkp0", stay_request});
    ASSERT_FALSE(board.port.empty());
    // After the breakpoint, stepi ends inside a statement, so GDB puts the address in front of the
    // source line; next then finishes that statement and shows the following line without one. The
    // registers are read after that, with main already running. The size of $d15 shows that GDB
    // was told of double-precision registers, 8 bytes each.
    Gdb gdb(dir, board.port,
            {"info registers pc", "break main", "continue", "stepi", "next",
             "info registers msp psp primask basepri faultmask control", "print $fpscr", "print sizeof($d15)",
             "detach"});
    // Waiting for the exit first means that lines() holds the complete transcript when it is
    // compared.
    ASSERT_EQ(gdb.wait_exit(60s), 0);
    expect_transcript(
        gdb.lines(),
        {"kit_reset \\(\\) at reset.S:" + num, num + "\\s+cpsid\\s+i", "pc\\s+" + addr + "\\s+" + addr + " <kit_reset>",
         "Breakpoint 1 at " + addr + ": file main.cpp, line " + num + ".",
         "Note: automatically using hardware breakpoints for read-only addresses.", "",
         "Breakpoint 1, main \\(\\) at main.cpp:" + num, num + "\\s+uint32_t request = check_fast_reboot\\(\\);",
         addr + "\\s+" + num + "\\s+uint32_t request = check_fast_reboot\\(\\);",
         num + "\\s+.*", // the next line of main
         // The kernel runs main on the process stack, unmasked.
         "msp\\s+0x200[0-9a-f]+\\s+0x200[0-9a-f]+", "psp\\s+0x200[0-9a-f]+\\s+0x200[0-9a-f]+", "primask\\s+0x0\\s+0",
         "basepri\\s+0x0\\s+0", "faultmask\\s+0x0\\s+0", "control\\s+0x2\\s+2", "\\$1 = \\[ [^]]* \\]|\\$1 = 0",
         "\\$2 = 8", "\\[Inferior 1 \\(Remote target\\) detached\\]"});
    EXPECT_TRUE(board.sim.has_line("gdb detached"));
}

TEST_F(EmulatedGdb, AWatchpointOnTheFlashControlRegisterStopsWhereTheBootloaderUnlocksIt) {
    Debuggee board({"--time", "virtual", "--bkp0", stay_request});
    ASSERT_FALSE(board.port.empty());
    Line uart7(board.sim.port("uart7"));
    // awatch stops on reads as well as writes. The stop is reported in an inlined helper, so "info
    // symbol" is asked for the function that the code really belongs to. The watchpoint is deleted
    // before the detach so that the erase can run on without stopping again.
    Gdb gdb(dir, board.port,
            {"awatch *(unsigned *)" + std::to_string(FLASH_CR1), "continue",
             "print *(unsigned *)" + std::to_string(FLASH_CR1) + " & 1", "info symbol $pc", "delete", "detach"});
    // A host asks for an erase once the core runs: the bootloader unlocks the controller.
    ASSERT_TRUE(gdb.wait_line("Hardware access", 30s));
    ASSERT_TRUE(open_gate(uart7, 20s));
    // Sent only after GDB has confirmed the watchpoint and the bootloader has answered on UART7.
    // An erase requested earlier could touch the register before anything watched it.
    uart7.send({0x23, EOC});
    ASSERT_EQ(gdb.wait_exit(60s), 0);
    // GDB prints this line twice, once when the watchpoint is set and once when it is hit, so the
    // transcript expects it twice.
    const std::string watch =
        "Hardware access \\(read/write\\) watchpoint 1: \\*\\(unsigned \\*\\)" + std::to_string(FLASH_CR1);
    expect_transcript(gdb.lines(),
                      {"kit_reset \\(\\) at reset.S:" + num, num + "\\s+cpsid\\s+i", watch, "", watch, "",
                       "Value = 49", // LOCK set, as the chip resets it
                       // Just after the read: the unlock's first store, inlined
                       addr + " in mmio_write32 \\(.*\\) at hw_mmio_impl.h:" + num, num + "\\s+.*", "\\$1 = 1",
                       "(\\(anonymous namespace\\)::)?stm32_flash_unlock\\(\\) \\+ " + num + " in section .text",
                       "\\[Inferior 1 \\(Remote target\\) detached\\]"});
    // The erase the host asked for goes on once the debugger has let go.
    EXPECT_TRUE(command(uart7, {}, 0, 60s));
}

TEST_F(EmulatedGdb, ContinueIntoTheApplicationThenLoadAnotherAndResetIntoIt) {
    const bytes sample = read_file(H7_SAMPLE_APP_BIN), next = read_file(std::string(H7_SAMPLE_APP_NEXT) + ".bin");
    write_file(dir.file("flash.bin"), flash_with(sample));
    Debuggee board({"--flash", dir.file("flash.bin"), "--time", "virtual", "--run-app", "--bkp0", fast_request});
    ASSERT_FALSE(board.port.empty());
    Line uart7(board.sim.port("uart7"));
    char entry[32], next_entry[32], sp[16];
    // The second word of the vector table is the entry address with bit 0 set to mark Thumb code.
    // A breakpoint needs the real address, so the bit is cleared: 0x08020299 becomes 0x08020298.
    std::snprintf(entry, sizeof entry, "*0x%08x", rd32(sample, 4) & ~1u);
    std::snprintf(next_entry, sizeof next_entry, "*0x%08x", rd32(next, 4) & ~1u);
    // Unpadded, because print/x leaves out leading zeros.
    std::snprintf(sp, sizeof sp, "0x%x", rd32(sample, 0));
    // The first session part stops at the old application's entry before it has executed anything.
    // The load then replaces it in flash, and the reset sends the core back through the
    // bootloader, so reaching the second breakpoint proves a hand-off and not merely a pc set by
    // the load. next_entry + 1 skips the leading "*" to leave a plain number for the comparison.
    Gdb gdb(dir, board.port,
            {std::string("break ") + entry, "continue", "print/x $sp", "print/x *(unsigned *)0xE000ED08", "delete",
             "load " + std::string(H7_SAMPLE_APP_NEXT) + ".elf", "monitor reset", std::string("break ") + next_entry,
             "continue", "print/x $pc == " + std::string(next_entry + 1), "detach"});
    ASSERT_EQ(gdb.wait_exit(60s), 0);
    expect_transcript(
        gdb.lines(), {"kit_reset \\(\\) at reset.S:" + num, num + "\\s+cpsid\\s+i", "Breakpoint 1 at " + addr,
                      "Note: automatically using hardware breakpoints for read-only addresses.", "",
                      "Breakpoint 1, " + addr + " in \\?\\? \\(\\)",
                      std::string("\\$1 = ") + sp, // the application's stack, as its vectors say
                      "\\$2 = 0x8020000",          // VTOR: its vector table
                      "Loading section .*", "Loading section .*", "Start address " + addr + ", load size " + num,
                      "Transfer rate: .*", "Breakpoint 2 at " + addr, "", "Breakpoint 2, " + addr + " in \\?\\? \\(\\)",
                      "\\$3 = 0x1", "\\[Inferior 1 \\(Remote target\\) detached\\]"});
    // The application GDB loaded is the one the bootloader started after the reset.
    const std::string line = "h7boot sample application, next build\r\n";
    // The first application was stopped at its entry and never printed, so the new one's line must
    // be the first thing on UART7.
    bytes said = uart7.read(line.size(), 10s);
    EXPECT_EQ(std::string(said.begin(), said.end()), line);
    EXPECT_TRUE(board.sim.has_line(handoff_line(sample)));
    EXPECT_TRUE(board.sim.has_line(handoff_line(next)));
    bytes flash = read_file(dir.file("flash.bin"));
    EXPECT_EQ(bytes(flash.begin() + 0x20000, flash.begin() + 0x20000 + long(next.size())), next)
        << "GDB's load is in the flash file";
}

TEST_F(EmulatedGdb, AFaultStopsInTheDebuggerAndEndsTheRunOnceTheCoreGoesOn) {
    const bytes app = read_file(H7_FAULT_APP_BIN);
    write_file(dir.file("flash.bin"), flash_with(app));
    Debuggee board({"--flash", dir.file("flash.bin"), "--time", "virtual", "--run-app", "--bkp0", fast_request});
    ASSERT_FALSE(board.port.empty());
    // The first two continues each run into the fault, with a reset between them; the third goes
    // on from the fault itself and ends the run.
    Gdb gdb(dir, board.port, {"continue", "print/x $pc", "monitor reset", "continue", "print/x $pc", "continue"});
    ASSERT_EQ(gdb.wait_exit(60s), 0);
    char fault_at[16];
    // The faulting load lies 4 bytes after the entry point, again with the Thumb bit cleared.
    std::snprintf(fault_at, sizeof fault_at, "0x%x", (rd32(app, 4) & ~1u) + 4);
    expect_transcript(gdb.lines(), {"kit_reset \\(\\) at reset.S:" + num, num + "\\s+cpsid\\s+i", "",
                                    "Program received signal SIGBUS, Bus error.", addr + " in \\?\\? \\(\\)",
                                    std::string("\\$1 = ") + fault_at,
                                    // A reset is a way on: the bootloader starts it again.
                                    "", "Program received signal SIGBUS, Bus error.", addr + " in \\?\\? \\(\\)",
                                    std::string("\\$2 = ") + fault_at,
                                    // Going on from the fault ends the run, with its status
                                    "\\[Inferior 1 \\(Remote target\\) exited with code 03\\]"});
    EXPECT_EQ(board.sim.wait_exit(10s), 3);
    EXPECT_TRUE(board.sim.has_line(std::string("fault pc=0x") + std::string(8 - std::strlen(fault_at + 2), '0') +
                                   (fault_at + 2)));
}

TEST_F(EmulatedGdb, CtrlCInterruptsARunningCoreAndTimeStandsStillWhileItIsHalted) {
    Debuggee board({"--time", "virtual", "--bkp0", stay_request, "--trace", "leds"});
    ASSERT_FALSE(board.port.empty());
    const std::string cnt = "print *(unsigned *)" + std::to_string(TIM5_CNT);
    // The two reads of the counter are half a second of real time apart. They can only agree if
    // the simulated clock is stopped along with the core.
    Gdb gdb(dir, board.port, {"continue", cnt, "shell sleep 0.5", cnt, "print $1 == $2", "kill"});
    // Once the core blinks, it runs: the user presses Ctrl-C.
    ASSERT_TRUE(board.sim.wait_line("led", 30s));
    // Sent after the LED event, which shows that "continue" has taken effect; a signal that
    // arrived earlier could interrupt GDB itself instead of the core.
    gdb.signal(SIGINT);
    ASSERT_EQ(gdb.wait_exit(60s), 0);
    expect_transcript(gdb.lines(),
                      {"kit_reset \\(\\) at reset.S:" + num, num + "\\s+cpsid\\s+i", "",
                       "Program received signal SIGINT, Interrupt.",
                       "(" + addr + " in )?\\w+ \\(.*\\) at \\w+\\.\\w+:" + num, num + "\\s+.*",
                       // TIM5's count, half a second of the wall clock apart
                       "\\$1 = " + num, "\\$2 = " + num, "\\$3 = true", "\\[Inferior 1 \\(Remote target\\) killed\\]"});
    EXPECT_EQ(board.sim.wait_exit(10s), 0);
    EXPECT_TRUE(board.sim.has_line("gdb kill"));
}

namespace {

// The protocol by hand: a client that does what GDB would not.
class RawClient {
  public:
    // A failed connection is only recorded, so that a test can decide what it means. std::stoi
    // throws on an empty port, hence the check of the port before a client is made.
    explicit RawClient(const std::string &port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    // May be called more than once: the descriptor is set to -1, so the destructor cannot close a
    // number that has since been given to something else.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send(const std::string &bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error the test can report;
        // otherwise SIGPIPE would end the whole test process.
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()))
            << "sending " << bytes.substr(0, 20) << ": " << std::strerror(errno);
    }
    // What came within `within`, until `count` bytes or the end of the connection.
    std::string read(size_t count, milliseconds within) {
        std::string got;
        // The deadline is fixed before the loop, so bytes that trickle in do not extend the wait.
        auto end = std::chrono::steady_clock::now() + within;
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // A timeout returns what has come so far and leaves closed_ false, which lets a caller
            // tell silence from an ended connection.
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[256];
            // Asks for no more than is still missing, so bytes of a following reply stay in the
            // socket for the next read: with 3 of 8 received, at most 5.
            ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, count - got.size()), 0);
            if (k <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, size_t(k));
        }
        return got;
    }
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false, closed_ = false;
};

} // namespace

TEST_F(EmulatedGdb, ABrokenClientGetsTheProtocolsAnswersAndTheRunCanBeAttachedAgain) {
    Debuggee board({"--time", "virtual", "--bkp0", stay_request});
    ASSERT_FALSE(board.port.empty());
    {
        RawClient c(board.port);
        ASSERT_TRUE(c.connected());
        // The checksum is the sum of the characters modulo 256. Those of "qSupported" add up to
        // 1079, which gives 37 in hex, so 00 is wrong and the server has to ask for the packet
        // again.
        c.send("$qSupported#00");
        EXPECT_EQ(c.read(1, 5s), "-") << "a wrong checksum";
        c.send(gdb_packet("X20000000,10:" + std::string(0x5000, 'a')));
        // Eight bytes: the "+" that acknowledges the packet, then "$E01#a6".
        EXPECT_EQ(c.read(8, 5s), "+" + gdb_packet("E01")) << "longer than PacketSize";
        c.send(gdb_packet("m60000000,4"));
        EXPECT_EQ(c.read(8, 5s), "+" + gdb_packet("E0E")) << "memory outside every region";
        RawClient second(board.port);
        EXPECT_EQ(second.read(1, 5s), "");
        // The empty read alone would also result from five quiet seconds; closed() shows that the
        // connection was really ended.
        EXPECT_TRUE(second.closed()) << "one client at a time";
        c.send("$m0800"); // and the connection ends in the middle of the packet
    }
    // An empty optional means that the process has not exited.
    ASSERT_FALSE(board.sim.wait_exit(0ms)) << "the run goes on";
    RawClient again(board.port);
    ASSERT_TRUE(again.connected());
    again.send(gdb_packet("?"));
    EXPECT_EQ(again.read(1 + gdb_packet("T05thread:1;").size(), 5s), "+" + gdb_packet("T05thread:1;"))
        << "halted at the reset vector as before";
    again.send(gdb_packet("m08000000,4"));
    // Only the length is checked, since the contents depend on the image: 4 bytes make 8 hex
    // digits, and with "$", "#", two checksum digits and the "+" that is 13 characters.
    EXPECT_EQ(again.read(1 + gdb_packet("00000000").size(), 5s).size(), 1 + gdb_packet("00000000").size());
    again.send(gdb_packet("k"));
    EXPECT_EQ(board.sim.wait_exit(10s), 0);
    EXPECT_TRUE(board.sim.has_line("gdb detached")) << "the first client's end";
}

TEST_F(EmulatedGdb, InRealTimeTheClockStandsStillWhileTheDebuggerHoldsTheCore) {
    Debuggee board({"--time", "real", "--bkp0", stay_request});
    ASSERT_FALSE(board.port.empty());
    // The script never continues the core, so the whole session, the sleep included, passes while
    // it is halted.
    Gdb gdb(dir, board.port, {"shell sleep 1", "detach"});
    ASSERT_EQ(gdb.wait_exit(30s), 0);
    auto detached = board.sim.wait_line("gdb detached", 5s);
    ASSERT_TRUE(detached);
    EXPECT_EQ(*detached, "gdb detached t=0") << "a second of the wall clock, no simulated time";
}

TEST_F(EmulatedGdb, WithoutWaitingTheCoreRunsAndADebuggerThatAttachesHaltsIt) {
    Debuggee board({"--time", "virtual", "--bkp0", stay_request, "--trace", "leds", "--gdb-no-wait"});
    ASSERT_FALSE(board.port.empty());
    ASSERT_TRUE(board.sim.wait_line("led", 30s)) << "the core runs before any debugger";
    Gdb gdb(dir, board.port, {"print $pc != 0", "detach"});
    ASSERT_EQ(gdb.wait_exit(60s), 0);
    // The core was already running when GDB attached, so the stop may be in any function, and in
    // the middle of a statement, not at the reset vector as in the other sessions.
    expect_transcript(gdb.lines(), {"(" + addr + " in )?\\w+ \\(.*\\) at \\w+\\.\\w+:" + num, num + "\\s+.*",
                                    "\\$1 = true", "\\[Inferior 1 \\(Remote target\\) detached\\]"});
    auto attached = board.sim.wait_line("gdb attached", 0ms), detached = board.sim.wait_line("gdb detached", 5s);
    ASSERT_TRUE(attached && detached);
    // Compares the text from " t=" onwards, so equal stamps mean that no simulated time passed
    // during the session.
    EXPECT_EQ(attached->substr(attached->rfind(" t=")), detached->substr(detached->rfind(" t=")))
        << "halted from the attach to the detach";
    EXPECT_TRUE(board.sim.wait_line("led", 30s)) << "and running again after it";
}
