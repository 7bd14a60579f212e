// h7boot-upload against h7boot-sim, both as processes, over the simulator's terminals in
// real time: the three image formats, --set-baud, several ports of which one has the board
// (the others silent or noisy), and a distinct exit status for every refusal, with nothing
// erased.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "system/sim_process.h"

using namespace h7sys;
using bytes = std::vector<uint8_t>;

namespace {

const std::string app = H7_SAMPLE_APP;
constexpr size_t app_offset = 0x20000; // of the application area in the flash file

bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return bytes{std::istreambuf_iterator<char>(f), {}};
}

void write_file(const std::string &path, const bytes &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

std::string handoff_line(const bytes &bin) {
    auto w = [&](size_t i) { return uint32_t(bin[i]) | uint32_t(bin[i + 1]) << 8 | uint32_t(bin[i + 2]) << 16 | uint32_t(bin[i + 3]) << 24; };
    char buf[64];
    std::snprintf(buf, sizeof buf, "handoff entry=0x%08X sp=0x%08X", w(4), w(0));
    return buf;
}

struct Result {
    int status = -1;
    std::string output; // standard output and standard error
};

Result upload(const std::vector<std::string> &args, milliseconds within = 120s) {
    std::string cmd = "exec '" + std::string(H7BOOT_UPLOAD_PATH) + "'";
    for (auto &a : args) cmd += " '" + a + "'";
    Process p("/bin/sh", {"-c", cmd + " 2>&1"});
    Result r;
    r.status = p.wait_exit(within).value_or(-1);
    p.wait_line("\x01", 5s); // the rest of the output, up to its end
    for (auto &l : p.lines()) r.output += l + "\n";
    return r;
}

// A terminal with no board behind it; with noise, its far end keeps sending random bytes
// (now and then 12 10) and swallows whatever comes.
class FakePort {
  public:
    explicit FakePort(bool noise) {
        char name[64];
        int slave = -1;
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        close(slave);
        path_ = name;
        if (noise) thread_ = std::thread([this] { babble(); });
    }
    ~FakePort() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(master_);
    }
    const std::string &path() const { return path_; }

  private:
    void babble() {
        uint32_t seed = 1;
        while (!stop_) {
            uint8_t buf[16], sink[256];
            for (size_t i = 0; i < sizeof buf; ++i) {
                seed = seed * 1103515245 + 12345;
                buf[i] = i % 8 == 6 ? 0x12 : i % 8 == 7 ? 0x10 : uint8_t(seed >> 16);
            }
            (void)!::write(master_, buf, sizeof buf);
            while (::read(master_, sink, sizeof sink) > 0) {
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

struct FormatCase {
    const char *ext, *port;
    const char *set_baud;
};

} // namespace

class UploadCli : public testing::TestWithParam<FormatCase> {};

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
    EXPECT_EQ(sim.wait_exit(10s), 0);
    bytes flash = read_file(dir.file("flash.bin"));
    ASSERT_GE(flash.size(), app_offset + bin.size());
    EXPECT_EQ(bytes(flash.begin() + app_offset, flash.begin() + long(app_offset + bin.size())), bin);
}

INSTANTIATE_TEST_SUITE_P(, UploadCli,
                         testing::Values(FormatCase{".elf", "usb", ""}, FormatCase{".hex", "uart7", ""},
                                         FormatCase{".bin", "usart3", ""}, FormatCase{".elf", "uart5", "921600"}),
                         [](const auto &i) { return std::string(i.param.ext + 1) + "_" + i.param.port + (*i.param.set_baud ? "_fast" : ""); });

TEST(UploadCliPorts, TakesTheOneWithTheBoardAmongSilentAndNoisyOnes) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin")});
    ASSERT_TRUE(sim.ready());
    FakePort silent(false), noisy(true);
    std::string board = sim.port("uart5");
    auto r = upload({"--port", silent.path(), "--port", noisy.path(), "--port", board, "write", app + ".hex"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("board on " + board), std::string::npos) << r.output;
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(read_file(app + ".bin")));
}

TEST(UploadCliRefusals, EachHasItsOwnStatusAndNothingIsErased) {
    TempDir dir;
    // An installed application that no refusal may touch; the boot request keeps the board
    // in the bootloader without a time-out.
    bytes flash(2 * 1024 * 1024, 0xFF), bin = read_file(app + ".bin");
    std::copy(bin.begin(), bin.end(), flash.begin() + app_offset);
    write_file(dir.file("flash.bin"), flash);
    write_file(dir.file("text.txt"), {'h', 'i', '\n'});
    write_file(dir.file("huge.bin"), [&] { bytes b(0x1E0000 + 4, 0); std::copy(bin.begin(), bin.end(), b.begin()); return b; }());
    std::ofstream(dir.file("below.hex")) << ":020000040801F1\n:04FFFC000000000001\n:00000001FF\n";
    std::string hex = [&] { std::ifstream f(app + ".hex"); return std::string{std::istreambuf_iterator<char>(f), {}}; }();
    std::ofstream(dir.file("cut.hex")) << hex.substr(0, hex.rfind(":00000001FF"));
    ASSERT_EQ(mkfifo(dir.file("fifo.hex").c_str(), 0600), 0);
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    std::string port = sim.port("uart7");
    FakePort silent(false);

    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--port", port, "frobnicate"}, 2, ""},
        {{"--port", "/nonexistent/tty", "info"}, 3, "no such port"},
        {{"--port", port, "--port", "/dev/null", "info"}, 3, "not a serial port"},
        {{"--port", port, "write", dir.file("text.txt")}, 4, "not an image"},
        {{"--port", port, "write", dir.file("cut.hex")}, 4, "no end-of-file record"},
        {{"--port", port, "write", dir.file("fifo.hex")}, 4, "a FIFO, not a file"},
        {{"--port", port, "write", dir.file("below.hex")}, 5, "below the application area"},
        {{"--port", port, "write", dir.file("huge.bin")}, 5, "beyond the application area"},
        {{"--port", silent.path(), "--timeout", "1", "info"}, 6, "no board answered"},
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
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        auto r = upload({"--port", port, "info"});
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_NE(r.output.find("busy"), std::string::npos) << r.output;
        ::close(fd);
    }
    auto r = upload({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("12  CRC or read-back mismatch"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(dir.file("flash.bin")), flash);
}

TEST(UploadCliCommands, VerifyReadEraseWriteAndBootOnAnInstalledApplication) {
    TempDir dir;
    bytes flash(2 * 1024 * 1024, 0xFF), bin = read_file(app + ".bin");
    std::copy(bin.begin(), bin.end(), flash.begin() + app_offset);
    write_file(dir.file("flash.bin"), flash);
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> port = {"--port", sim.port("usart3"), "--quiet"};
    auto run = [&](std::vector<std::string> cmd) {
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
    EXPECT_FALSE(sim.wait_line("handoff", 2s));
    EXPECT_EQ(run({"write", app + ".bin"}).status, 0);
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(bin));
}
