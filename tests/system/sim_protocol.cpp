// SPDX-License-Identifier: Apache-2.0
#include "system/sim_protocol.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace h7sys {

using namespace std::chrono_literals;
using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

namespace {
// The protocol's bytes written out again, not taken from the firmware's header: the system
// tests are the independent oracle, so a wrong constant there fails here.
constexpr uint8_t RSP_SYNC = 0x12, RSP_OK = 0x10;
constexpr uint8_t OP_SYNC = 0x21, OP_DEVICE_INFO = 0x22, OP_ERASE = 0x23, OP_PROGRAM = 0x27, OP_READ = 0x28,
                  OP_CHECKSUM = 0x29, OP_BOOT = 0x30;
// With the opcode, the length byte and EOC, a full program command is 255 bytes.
constexpr size_t chunk = 252;
} // namespace

// The status pair follows the data: for data_len 4 the reply is 6 bytes, with RSP_SYNC at index 4
// and RSP_OK at index 5. A short reply fails on its size before those indices are read. On failure
// *data is left untouched.
AssertionResult command(Line &l, const bytes &cmd, size_t data_len, milliseconds within, bytes *data) {
    bytes reply = l.ask(cmd, data_len + 2, within);
    if (reply.size() != data_len + 2 || reply[data_len] != RSP_SYNC || reply[data_len + 1] != RSP_OK) {
        // Three bytes identify the command without printing a whole program chunk.
        bytes head(cmd.begin(), cmd.begin() + long(std::min<size_t>(cmd.size(), 3)));
        return AssertionFailure() << "command " << hex(head) << (cmd.size() > 3 ? " ..." : "") << ": expected "
                                  << data_len << " data bytes and 12 10 within " << within.count() << " ms, got ["
                                  << hex(reply) << "]";
    }
    if (data) data->assign(reply.begin(), reply.begin() + long(data_len));
    return AssertionSuccess();
}

AssertionResult sync(Line &l, milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    bytes last;
    while (std::chrono::steady_clock::now() < end) {
        // Each try has its own 300 ms, and the deadline is checked only between tries, so the call
        // can run somewhat past `within`.
        last = l.ask({OP_SYNC, EOC}, 2, 300ms);
        if (last == bytes{RSP_SYNC, RSP_OK}) {
            l.read_until_quiet(100ms); // answers to earlier tries
            return AssertionSuccess();
        }
        // Drops late or partial bytes so that they are not taken for the start of the next try's
        // answer.
        l.read_until_quiet(50ms);
    }
    return AssertionFailure() << "no answer to OP_SYNC within " << within.count() << " ms (last: [" << hex(last)
                              << "])";
}

AssertionResult open_gate(Line &l, milliseconds within) {
    // The time limit covers the sync only; each item below has a second of its own.
    if (auto r = sync(l, within); !r) return r;
    for (uint8_t item : {1, 2, 4})
        if (auto r = command(l, {OP_DEVICE_INFO, item, EOC}, 4, 1s); !r) return r;
    return AssertionSuccess();
}

AssertionResult upload(Line &l, const bytes &image) {
    if (auto r = command(l, {OP_ERASE, EOC}, 0, 60s); !r) return r << " (erase)";
    // A 24576-byte image goes out as 97 chunks of 252 bytes and a last one of 132. Commands carry
    // no address, so the chunks must be sent in order.
    for (size_t at = 0; at < image.size(); at += chunk) {
        size_t n = std::min(chunk, image.size() - at);
        bytes cmd(n + 3);
        cmd[0] = OP_PROGRAM;
        cmd[1] = uint8_t(n);
        std::copy_n(image.begin() + long(at), n, cmd.begin() + 2);
        cmd[n + 2] = EOC;
        if (auto r = command(l, cmd, 0, 2s); !r) return r << " (program at offset " << at << ")";
    }
    bytes crc;
    if (auto r = command(l, {OP_CHECKSUM, EOC}, 4, 10s, &crc); !r) return r << " (checksum)";
    // Compared with the CRC of the full image, including the first 32 bytes that still read as
    // erased below.
    if (rd32(crc, 0) != area_crc(image))
        return AssertionFailure() << "checksum " << std::hex << rd32(crc, 0) << ", image's " << area_crc(image);

    // Read back from offset 0 (a device-information command restarts the reads there).
    if (auto r = command(l, {OP_DEVICE_INFO, 1, EOC}, 4, 1s); !r) return r;
    bytes expected = image;
    // The image must be at least 32 bytes long.
    std::fill(expected.begin(), expected.begin() + 32, 0xFF); // held back until OP_BOOT
    for (size_t at = 0; at < image.size(); at += chunk) {
        size_t n = std::min(chunk, image.size() - at);
        bytes got;
        // Reads carry no offset either: each continues where the one before ended, so `at` must
        // advance by exactly the n requested.
        if (auto r = command(l, {OP_READ, uint8_t(n), EOC}, n, 2s, &got); !r) return r << " (read at " << at << ")";
        if (!std::equal(got.begin(), got.end(), expected.begin() + long(at)))
            return AssertionFailure() << "read-back differs in the " << n << " bytes at offset " << at;
    }
    return AssertionSuccess();
}

AssertionResult boot(Line &l) { return command(l, {OP_BOOT, EOC}, 0, 2s); }

// Word 0 of the image is the initial stack pointer and word 1 the entry address, as in a Cortex-M
// vector table.
std::string handoff_line(const bytes &image) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "handoff entry=0x%08X sp=0x%08X", rd32(image, 4), rd32(image, 0));
    return buf;
}

bytes flash_with(const bytes &image) {
    bytes flash(flash_size, 0xFF);
    // The image lands at offset 0x20000 and must not exceed image_capacity: 0x20000 + 0x1E0000 is
    // exactly flash_size.
    std::copy(image.begin(), image.end(), flash.begin() + (app_base - flash_base));
    return flash;
}

// Replaces an existing file; empty content leaves an empty file.
void write_file(const std::string &path, const bytes &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty rather than throwing, so callers notice it through
// the size or content.
bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace h7sys
