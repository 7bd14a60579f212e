// SPDX-License-Identifier: Apache-2.0
// A noisy UART line between a host and the board, in virtual time: every single-byte fault
// (each of its bits flipped, the byte lost, an EOC added before it) at every byte of the
// last two program commands, the checksum and the boot of a write of route_image, whose
// blocks end in 20 29 20 30 and start in 04 .. .. .. .. 20 29 20 30 20, ordinary Thumb code
// that a shorter or a lost length byte turns into a checksum and a boot (in the last two of
// the 252-byte chunks a plain host sends, both). The board commits nothing but the image sent
// whole and checked, and the next
// write succeeds; the uploader says when its write failed, and leaves nothing armed: a
// checksum and a boot sent after it start nothing. The same with a plain stop-and-wait host
// that sends the 252-byte chunks as they come: the board alone closes the route.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "commands.h"
#include "crc.h"
#include "harness/served.h"
#include "upload_link.h"

using namespace h7test;
using namespace h7upload;

namespace {

constexpr uint32_t capacity = 0x1E0000;
constexpr size_t block = 252;
#ifdef H7_NOISY_LINE_STRIDE
constexpr size_t stride = H7_NOISY_LINE_STRIDE; // a sample, every that many bytes
#else
constexpr size_t stride = 1;
#endif
const bytes route = {0x20, 0x29, 0x20, 0x30};

bool committed(Board &b) { return area(b, 4) != bytes(4, 0xFF); }

// A fault on the line at one byte of the host's stream.
struct Fault {
    enum Kind { flip, drop, add_eoc } kind;
    unsigned bit = 0;
};
void PrintTo(const Fault &f, std::ostream *os) {
    *os << (f.kind == Fault::flip ? "flip_bit_" + std::to_string(f.bit) : f.kind == Fault::drop ? "drop" : "add_eoc");
}
std::string name_of(const Fault &f) {
    std::ostringstream os;
    PrintTo(f, &os);
    return os.str();
}
std::vector<Fault> every_fault() {
    std::vector<Fault> v;
    for (unsigned b = 0; b < 8; ++b) v.push_back({Fault::flip, b});
    v.push_back({Fault::drop});
    v.push_back({Fault::add_eoc});
    return v;
}

// A served board's UART7 as the simulated board's terminal is: once a boot has written the
// first flash word and the loop has returned, the board has handed off and the port goes.
class BoardPort : public BoardLink {
  public:
    explicit BoardPort(Served &b) : BoardLink(b, Port::uart7), board_(b) {}
    size_t read(std::span<uint8_t> buf, usec timeout) override {
        size_t n = BoardLink::read(buf, timeout);
        if (board_.returns.size() > returns_ && committed(board_)) hung_up = true;
        returns_ = board_.returns.size();
        return n;
    }
    // The board in its loop again, as after a power-on with the image installed, once a boot
    // still under way (its reply's 100 ms) is over.
    void replug() {
        board_.run_for(ms(200));
        hung_up = false;
        returns_ = board_.returns.size();
    }

  private:
    Served &board_;
    size_t returns_ = 0;
};

// That port's line, which puts the fault at byte `at` of the program commands (counted from
// the first byte after the erase command), if any.
class NoisyLine {
  public:
    NoisyLine() {
        link.line = [this](size_t i, uint8_t &c) {
            bool erase_ended = prev_ == 0x23 && c == 0x20 && program_from_ == 0;
            prev_ = c;
            if (erase_ended) program_from_ = i + 1;
            if (!armed_ || program_from_ == 0 || i != program_from_ + at_) return true;
            armed_ = false;
            if (fault_.kind == Fault::flip) c ^= uint8_t(1u << fault_.bit);
            return fault_.kind != Fault::drop;
        };
        link.insert = [this](size_t i) {
            bool here = armed_ && program_from_ != 0 && i == program_from_ + at_ && fault_.kind == Fault::add_eoc;
            if (here) armed_ = false;
            return here ? 0x20 : -1;
        };
    }
    void arm(Fault f, size_t at) {
        fault_ = f;
        at_ = at;
        armed_ = true;
        program_from_ = 0;
        prev_ = 0;
    }
    void clear() { armed_ = false; }

    Served board;
    BoardPort link{board};

  private:
    Fault fault_{};
    size_t at_ = 0, program_from_ = 0;
    bool armed_ = false;
    uint8_t prev_ = 0;
};

QuietProgress quiet;

// A write by the uploader: true if it succeeded. `force`: erased and written even when the
// board holds the image already.
bool uploader_writes(BoardLink &link, const bytes &img, bool force = false) {
    Transport *one[] = {&link};
    try {
        Session s(one, {.force = force}, quiet);
        write(s, image_of(img), {});
        return true;
    } catch (const Error &) {
        return false;
    }
}

// A host that does only what the protocol asks: it waits for each reply, sends the image in
// 252-byte chunks as they come, and boots when the CRC matches; at anything unexpected it
// gives up where it is.
bool peer_writes(BoardLink &link, const bytes &img) {
    auto ask = [&](const bytes &cmd, size_t n) {
        link.discard_input();
        link.write(cmd);
        bytes got(n);
        size_t have = 0;
        for (int tries = 0; have < n && tries < 30; ++tries)
            have += link.read(std::span(got).subspan(have), usec(100000));
        got.resize(have);
        return got;
    };
    const bytes ok = {0x12, 0x10};
    if (ask({0x21, 0x20}, 2) != ok) return false;
    for (uint8_t item : {1, 2, 4})
        if (ask({0x22, item, 0x20}, 6).size() != 6) return false;
    if (ask({0x23, 0x20}, 2) != ok) return false;
    for (size_t at = 0; at < img.size(); at += block)
        if (ask(program_command(img, at), 2) != ok) return false;
    bytes crc = ask({0x29, 0x20}, 6);
    if (crc.size() != 6 || rd32(crc, 0) != area_crc(img, capacity)) return false;
    return ask({0x30, 0x20}, 2) == ok;
}

// Where the last two program commands start and where the boot command ends, counted from
// the first byte after the erase command, as the uploader or the peer sends the image.
struct Stream {
    size_t faulted_from, end;
};
Stream stream_of(bool uploader, const bytes &img) {
    std::vector<size_t> lengths;
    if (uploader)
        for (auto c : plan_chunks(img, capacity - img.size())) lengths.push_back(c.len);
    else
        for (size_t at = 0; at < img.size(); at += block) lengths.push_back(std::min(block, img.size() - at));
    size_t at = 0, second_to_last = 0;
    for (size_t k = 0; k < lengths.size(); ++k) {
        if (k + 2 == lengths.size()) second_to_last = at;
        at += lengths[k] + 3;
    }
    return {second_to_last, at + 4}; // the checksum and the boot
}

class NoisyLineFault : public ::testing::TestWithParam<std::tuple<bool, Fault>> {};

TEST_P(NoisyLineFault, NothingButTheWholeCheckedImageIsCommittedAndTheNextWriteSucceeds) {
    auto [uploader, fault] = GetParam();
    NoisyLine n;
    bytes img = route_image(29);
    // Forced: the board holds the image from the write before, and is to be written all the same.
    auto writes = [&] { return uploader ? uploader_writes(n.link, img, true) : peer_writes(n.link, img); };
    Stream st = stream_of(uploader, img);
    size_t failed = 0;
    for (size_t at = st.faulted_from; at < st.end; at += stride) {
        SCOPED_TRACE(at);
        n.arm(fault, at);
        bool done = writes();
        n.clear();
        bool whole = committed(n.board) && area(n.board, img.size()) == img;
        ASSERT_TRUE(!committed(n.board) || whole) << "a boot committed another image than the one sent";
        n.link.replug();
        // The peer trusts any OK, as to a boot garbled into OP_NOP_A; the uploader does not.
        if (uploader) {
            ASSERT_EQ(done, whole) << "the uploader's result against the board's";
        }
        if (uploader && !whole) {
            // Nothing armed: a checksum and a boot typed into the port later commit nothing.
            size_t returns = n.board.returns.size();
            n.board.command(Port::uart7, {0x29, 0x20}, 6, ms(300));
            n.board.command(Port::uart7, {0x30, 0x20}, 2, ms(300));
            ASSERT_FALSE(committed(n.board));
            n.board.run_for(ms(200));
            ASSERT_EQ(n.board.returns.size(), returns + 1);
        }
        failed += !done;
        ASSERT_TRUE(uploader_writes(n.link, img)) << "the next write";
        ASSERT_EQ(area(n.board, img.size()), img);
        n.link.replug();
    }
    RecordProperty("writes_that_failed", std::to_string(failed));
    RecordProperty("positions", std::to_string((st.end - st.faulted_from + stride - 1) / stride));
}

INSTANTIATE_TEST_SUITE_P(, NoisyLineFault, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(every_fault())),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param) ? "uploader_" : "stop_and_wait_peer_") +
                                    name_of(std::get<1>(i.param));
                         });

// Where the uploader cuts an image into chunks: 252 bytes, unless data read as commands
// could hold a checksum and then a boot (the EOC behind them counted), or the EOC alone
// would make a boot of the last byte (a chunk that would have to go out alone).
TEST(UploadChunks, AChecksumThenABootInAChunkIsCutApart) {
    bytes plain = startable_image(1000, 3);
    plain[600] = 0x29, plain[601] = 0x20; // a checksum alone
    bytes eoc_made = startable_image(3 * block, 4);
    eoc_made[40] = 0x29, eoc_made[41] = 0x20, eoc_made[block - 1] = 0x30; // the EOC makes the boot
    bytes ends_in_boot = startable_image(3 * block - 8, 6);
    ends_in_boot[block - 1] = 0x30, ends_in_boot.back() = 0x30;
    bytes full = startable_image(capacity, 5);
    std::copy(route.begin(), route.end(), full.end() - 4);
    struct Case {
        const char *name;
        bytes img;
        std::vector<std::pair<size_t, size_t>> chunks; // from the start, or the last ones
    } cases[] = {
        {"nothing to cut", plain, {{0, 252}, {252, 252}, {504, 252}, {756, 244}}},
        // Cut before the route at each block's end and inside the second block's start (its
        // checksum and its boot 2 bytes apart); the last word runs on into 0xFF.
        {"the routes of route_image", route_image(29), {{0, 248}, {248, 12}, {260, 252}, {512, 240}, {752, 8}}},
        {"the EOC completes a boot", eoc_made, {{0, 248}, {248, 252}, {500, 252}, {752, 4}}},
        {"the EOC alone makes a boot: cut, but at the end", ends_in_boot, {{0, 248}, {248, 252}, {500, 248}}},
        {"the route at the area's end: nothing parts it", full, {{capacity - 4, 4}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_chunks(c.img, capacity - c.img.size());
        std::vector<std::pair<size_t, size_t>> got;
        for (auto k : plan) got.push_back({k.off, k.len});
        if (c.img.size() == capacity) got.erase(got.begin(), got.end() - long(c.chunks.size()));
        EXPECT_EQ(got, c.chunks);
    }
}

} // namespace
