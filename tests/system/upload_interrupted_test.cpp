// SPDX-License-Identifier: Apache-2.0
// Uploads cut short on one power-on of the board, then the uploader again on the same board,
// both programs as processes in real time: Ctrl-C (SIGINT) at a chunk boundary or inside a
// chunk, followed by a boot, by an erase and a boot, or by a new write; and a chunk whose
// length byte is garbled on a UART, its data holding a boot. Never a hand-off into the half
// image, and the next write succeeds the first time.
#include <gtest/gtest.h>

#include <csignal>

#include "system/sim_process.h"
#include "system/sim_protocol.h"
#include "system/sim_relay.h"

using namespace h7sys;

namespace {

// An image of 33 chunks; 20 whole chunks leave half a flash word in the board's buffer.
constexpr size_t image_size = 8 * 1024;
constexpr size_t chunks_before = 20;

struct Board {
    TempDir dir;
    std::string flash = dir.file("flash.bin"), image_file = dir.file("app.bin");
    bytes image = startable_image(image_size, 11);
    SimBoard sim{{"--flash", flash}};

    Board() { write_file(image_file, image); }

    // The uploader on `port` to its end; its exit status.
    int upload(const std::string &port, std::vector<std::string> cmd) {
        cmd.insert(cmd.begin(), {"--port", port, "--quiet"});
        Process up(H7BOOT_UPLOAD_PATH, cmd);
        return up.wait_exit(120s).value_or(-1);
    }
    // No hand-off has come, nor comes within a moment.
    bool stays() { return !sim.wait_line("handoff", 1s); }
    // On the port the board has locked onto.
    void write_succeeds(const std::string &port = "uart7") {
        EXPECT_EQ(upload(sim.port(port), {"write", image_file}), 0);
        EXPECT_TRUE(sim.wait_line("handoff", 10s));
        EXPECT_EQ(read_file(flash), flash_with(image));
    }
};

struct Cut {
    const char *name;
    Relay::Stop stop;
    std::vector<std::vector<std::string>> then; // uploader commands before the next write
};
void PrintTo(const Cut &c, std::ostream *os) { *os << c.name; }

} // namespace

class InterruptedUpload : public testing::TestWithParam<Cut> {};

TEST_P(InterruptedUpload, NeverHandsOffAndTheNextWriteSucceeds) {
    Board b;
    ASSERT_TRUE(b.sim.ready());
    {
        Relay relay(b.sim.port("uart7"), GetParam().stop);
        Process up(H7BOOT_UPLOAD_PATH, {"--port", relay.path(), "--quiet", "write", b.image_file});
        ASSERT_TRUE(relay.wait_stopped(60s));
        up.signal(SIGINT);
        ASSERT_TRUE(up.wait_exit(10s));
    }
    for (const auto &cmd : GetParam().then) b.upload(b.sim.port("uart7"), cmd);
    EXPECT_TRUE(b.stays());
    b.write_succeeds();
}

const Relay::Stop boundary{chunks_before, 0}, inside{chunks_before, 2 + 100};

INSTANTIATE_TEST_SUITE_P(, InterruptedUpload,
                         testing::Values(Cut{"boundary_then_boot", boundary, {{"boot"}}},
                                         Cut{"inside_then_boot", inside, {{"boot"}}},
                                         Cut{"boundary_then_erase_and_boot", boundary, {{"erase"}, {"boot"}}},
                                         Cut{"inside_then_erase_and_boot", inside, {{"erase"}, {"boot"}}},
                                         Cut{"boundary_then_write", boundary, {}},
                                         Cut{"inside_then_write", inside, {}}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(InterruptedUploadOnAUart, AGarbledLengthWhoseDataHoldABootNeverHandsOff) {
    Board b;
    ASSERT_TRUE(b.sim.ready());
    {
        Line line(b.sim.port("uart5"));
        ASSERT_TRUE(open_gate(line, 20s));
        ASSERT_TRUE(command(line, {0x23, EOC}, 0, 40000ms));
        for (size_t at = 0; at < 3 * 252; at += 252) {
            bytes chunk(b.image.begin() + long(at), b.image.begin() + long(at + 252));
            chunk.insert(chunk.begin(), {0x27, 252});
            chunk.push_back(EOC);
            ASSERT_TRUE(command(line, chunk, 0, 2000ms));
        }
        // The fourth chunk as it reaches the board: 250 for 252 in its length byte, and a
        // 0x30 0x20 among its data, which are otherwise bytes the board ignores.
        bytes garbled = {0x27, 250};
        for (size_t i = 0; i < 252; ++i) garbled.push_back(uint8_t(0x41 + i % 0xBE));
        garbled[2 + 60] = 0x30;
        garbled[2 + 61] = EOC;
        garbled.push_back(EOC);
        line.send(garbled);
        EXPECT_EQ(hex(line.read(4, 2000ms)), "12 13 12 10"); // the refusal, then the boot's reply
        EXPECT_TRUE(b.stays());
    }
    b.write_succeeds("uart5");
}
