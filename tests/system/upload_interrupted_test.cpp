// SPDX-License-Identifier: Apache-2.0
// Uploads cut short on one power-on of the board, then the uploader again on the same board,
// both programs as processes in real time: Ctrl-C (SIGINT) at a chunk boundary or inside a
// chunk, followed by a boot, by an erase and a boot, or by a new write; a chunk whose length
// byte is garbled on a UART, its data holding a boot; and faults on a noisy line through the
// relay under the uploader and under a plain stop-and-wait host. Never a hand-off into the
// half image, and the next write succeeds the first time.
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

namespace {

// One fault on the line of a write of route_image (common/bytes.h) by the uploader or by a
// host that sends 252-byte chunks as they come and boots when the CRC it reads matches.
struct LineFault {
    const char *name;
    bool uploader;
    Relay::Fault fault;
};
void PrintTo(const LineFault &f, std::ostream *os) { *os << f.name; }

// The plain host: true if it sent the boot command.
bool plain_host_writes(const std::string &port, const bytes &image) {
    Line line(port);
    if (!open_gate(line, 20s) || !command(line, {0x23, EOC}, 0, 40000ms)) return false;
    for (size_t at = 0; at < image.size(); at += 252) {
        bytes chunk(image.begin() + long(at), image.begin() + long(std::min(image.size(), at + 252)));
        chunk.insert(chunk.begin(), {0x27, uint8_t(chunk.size())});
        chunk.push_back(EOC);
        if (!command(line, chunk, 0, 2000ms)) return false;
    }
    bytes crc;
    if (!command(line, {0x29, EOC}, 4, 5000ms, &crc) || rd32(crc, 0) != area_crc(image)) return false;
    return bool(boot(line));
}

} // namespace

class NoisyLine : public testing::TestWithParam<LineFault> {};

TEST_P(NoisyLine, NeverHandsOffIntoAnotherImageAndTheNextWriteSucceeds) {
    const LineFault &f = GetParam();
    Board b;
    ASSERT_TRUE(b.sim.ready());
    b.image = h7test::route_image(31);
    write_file(b.image_file, b.image);
    {
        Relay relay(b.sim.port("uart7"), f.fault);
        if (f.uploader) {
            Process up(H7BOOT_UPLOAD_PATH, {"--port", relay.path(), "--quiet", "write", b.image_file});
            EXPECT_NE(up.wait_exit(120s).value_or(-1), 0);
        } else {
            plain_host_writes(relay.path(), b.image);
        }
        EXPECT_TRUE(relay.wait_stopped(0ms)) << "the fault came";
    }
    EXPECT_TRUE(b.stays());
    if (f.uploader) {
        // Nothing left armed: a checksum and a boot typed into the port start nothing.
        Line line(b.sim.port("uart7"));
        line.send({0x29, EOC});
        line.read_until_quiet(500ms);
        line.send({0x30, EOC});
        EXPECT_TRUE(b.stays());
    }
    b.write_succeeds();
}

// The uploader's third chunk (after one of 248 bytes and one of 12, cut before the routes)
// and the plain host's second, which ends in one route and starts with the other.
INSTANTIATE_TEST_SUITE_P(, NoisyLine,
                         testing::Values(LineFault{"uploader_length_short_by_4", true, {{2, 1}, 0x04}},
                                         LineFault{"uploader_length_lost", true, {{2, 1}, 0, true}},
                                         LineFault{"uploader_data_bit", true, {{2, 100}, 0x10}},
                                         LineFault{"uploader_eoc_added", true, {{2, 1}, 0, false, 0x20}},
                                         LineFault{"plain_host_length_short_by_4", false, {{1, 1}, 0x04}},
                                         LineFault{"plain_host_length_lost", false, {{1, 1}, 0, true}}),
                         [](const auto &i) { return std::string(i.param.name); });
