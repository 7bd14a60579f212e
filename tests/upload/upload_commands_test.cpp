// SPDX-License-Identifier: Apache-2.0
// The uploader's commands against the simulated board, in virtual time: every command,
// the checks made before anything is erased, and what it does when the device or the line
// fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/core.h>

#include "bootloader/board_info.h"
#include "commands.h"
#include "crc.h"
#include "harness/power_cycle.h"
#include "harness/served.h"
#include "upload_link.h"

using namespace h7test;
using namespace h7upload;

namespace {

constexpr uint32_t capacity = 0x1E0000;
QuietProgress quiet;

Session open(std::vector<Transport *> ports, SessionOptions o = {}) { return Session(ports, o, quiet); }
Session open(BoardLink &link, SessionOptions o = {}) { return open(std::vector<Transport *>{&link}, o); }

// An image the hand-off would start: a vector table, then `n` - 32 bytes of pattern.
bytes app(size_t n, uint8_t seed = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
    const uint32_t words[8] = {0x20001000,       app_base + 0x101, app_base + 0x111, app_base + 0x113,
                               app_base + 0x115, app_base + 0x117, app_base + 0x119, 0};
    std::memcpy(b.data(), words, sizeof words);
    return b;
}
sim::PowerOn with_area(const bytes &content) {
    sim::PowerOn p;
    p.flash.assign(sim::Flash::mem_size, 0xFF);
    std::copy(content.begin(), content.end(), p.flash.begin() + (app_base - sim::Flash::mem_base));
    return p;
}

template <class F> Exit exit_of(F &&f, std::string *what = nullptr) {
    try {
        f();
    } catch (const Error &e) {
        if (what) *what = e.what();
        return e.code;
    }
    return Exit::ok;
}

// Ports that are not the board's, on the board's clock: one where nothing answers, one
// that hears nothing but line noise (a steady stream that now and then holds 12 10).
class SilentLink : public Transport {
  public:
    explicit SilentLink(Board &b) : b_(b) {}
    std::string name() const override { return "silent"; }
    bool reliable() const override { return false; }
    usec now() override { return usec(int64_t(b_.now())); }
    void write(std::span<const uint8_t> d) override { written += d.size(); }
    size_t read(std::span<uint8_t>, usec t) override {
        b_.run_for(Time(t.count()));
        return 0;
    }
    void discard_input() override {}
    void set_baud(uint32_t) override {}
    uint32_t baud() const override { return 115200; }
    size_t written = 0;

  protected:
    Board &b_;
};

class NoiseLink : public SilentLink {
  public:
    using SilentLink::SilentLink;
    std::string name() const override { return "noise"; }
    size_t read(std::span<uint8_t> buf, usec) override {
        b_.run_for(ms(1));
        size_t n = std::min<size_t>(buf.size(), 11);
        for (size_t i = 0; i < n; ++i) {
            seed_ = seed_ * 1103515245 + 12345;
            buf[i] = (i % 5 == 3) ? 0x12 : (i % 5 == 4) ? 0x10 : uint8_t(seed_ >> 16);
        }
        return n;
    }

  private:
    uint32_t seed_ = 7;
};

// A loopback: what the host sends comes back.
class EchoLink : public SilentLink {
  public:
    using SilentLink::SilentLink;
    std::string name() const override { return "echo"; }
    void write(std::span<const uint8_t> d) override { back_.insert(back_.end(), d.begin(), d.end()); }
    size_t read(std::span<uint8_t> buf, usec t) override {
        if (back_.empty()) return SilentLink::read(buf, t);
        size_t n = std::min(buf.size(), back_.size());
        std::copy_n(back_.begin(), n, buf.begin());
        back_.erase(back_.begin(), back_.begin() + long(n));
        return n;
    }

  private:
    bytes back_;
};

// A modem: every write is answered with ERROR.
class ModemLink : public EchoLink {
  public:
    using EchoLink::EchoLink;
    std::string name() const override { return "modem"; }
    void write(std::span<const uint8_t>) override {
        const std::string error = "\r\nERROR\r\n";
        EchoLink::write(std::span(reinterpret_cast<const uint8_t *>(error.data()), error.size()));
    }
};

// Every step with its updates and its times.
struct Recorder : Progress {
    struct Entry {
        std::string step;
        uint64_t total = 0, last = 0;
        size_t updates = 0;
        usec began{}, ended{};
        bool monotonic = true;
    };
    std::vector<Entry> steps;
    void begin(std::string_view s, uint64_t total, usec now) override {
        steps.push_back({std::string(s), total, 0, 0, now, now});
    }
    void update(uint64_t done, usec) override {
        auto &e = steps.back();
        e.monotonic = e.monotonic && done >= e.last;
        e.last = done;
        ++e.updates;
    }
    void end(usec now, bool) override { steps.back().ended = now; }
    void note(std::string_view text) override { notes.emplace_back(text); }
    std::vector<std::string> notes;
};

} // namespace

TEST(UploadInfo, ShowsTheBoardsIdentity) {
    sim::PowerOn p;
    p.idcode = 0x20036450;
    p.uid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Served b(0, p);
    BoardLink link(b, Port::uart7);
    auto s = open(link);
    auto i = info(s);
    EXPECT_EQ(i.id.revision, 5u);
    EXPECT_EQ(i.id.board_type, board_info.board_type);
    EXPECT_EQ(i.id.board_revision, 0u);
    EXPECT_EQ(i.id.capacity, capacity);
    EXPECT_EQ(i.id.external_flash, 0u);
    EXPECT_EQ(i.chip_id, 0x20036450u);
    EXPECT_EQ(i.chip_text, "STM32H743/753/750,V");
    EXPECT_EQ(i.uid, (std::array<uint32_t, 3>{0x04030201, 0x08070605, 0x0C0B0A09}));
    EXPECT_EQ(serial_string(i.uid), "0102030405060708090A0B0C") << "as the USB serial-number string";
    EXPECT_EQ(i.otp, 0u);
}

// The port lock lasts until reset, so each port gets a power-on (a test process) of its own.
struct FormatOnPort {
    Port port;
    const char *file;
};
class UploadWriteOnPort : public ::testing::TestWithParam<FormatOnPort> {};

TEST_P(UploadWriteOnPort, ProgramsChecksTheCrcAndBoots) {
    Board b;
    b.power_on(); // an erased area: the board waits for a host
    BoardLink link(b, GetParam().port);
    auto img = load_image(GetParam().file);
    auto laid = img.layout(capacity);
    auto s = open(link);
    auto r = write(s, img, {});
    EXPECT_EQ(r.crc, area_crc(laid, capacity));
    ASSERT_TRUE(b.chip.core.handoff.has_value()) << "the boot command ends in the hand-off";
    EXPECT_EQ(b.chip.core.handoff->entry, rd32(laid, 4));
    EXPECT_EQ(area(b, laid.size()), laid);
}

INSTANTIATE_TEST_SUITE_P(, UploadWriteOnPort,
                         ::testing::Values(FormatOnPort{Port::uart7, H7_SAMPLE_APP ".elf"},
                                           FormatOnPort{Port::uart5, H7_SAMPLE_APP ".hex"},
                                           FormatOnPort{Port::usart3, H7_SAMPLE_APP ".bin"},
                                           FormatOnPort{Port::usb, H7_SAMPLE_APP ".elf"}),
                         [](const auto &i) { return std::string(port_name(i.param.port)); });

TEST(UploadWrite, VerifyReadBackAndBootAsSeparateSteps) {
    Served b;
    BoardLink link(b, Port::uart7);
    bytes img = app(700);
    auto s = open(link);
    write(s, image_of(img), {.boot = false, .read_back = true});
    EXPECT_EQ(verify(s, image_of(img), false), area_crc(img, capacity)) << "the CRC counts the held-back start";
    std::string what;
    EXPECT_EQ(exit_of([&] { verify(s, image_of(img), true); }, &what), Exit::verify);
    EXPECT_NE(what.find("0x08020000"), std::string::npos) << what;
    EXPECT_NE(what.find("boot command"), std::string::npos) << what;
    EXPECT_TRUE(b.returns.empty());

    // This board never starts an application: after the boot command it is back in its
    // loop, which the uploader tells apart from a hand-off.
    EXPECT_EQ(exit_of([&] { boot(s); }, &what), Exit::not_started);
    EXPECT_NE(what.find("not complete"), std::string::npos) << what;
    ASSERT_EQ(b.returns.size(), 1u);
    auto s2 = open(link);
    EXPECT_NO_THROW(verify(s2, image_of(img), true));
    EXPECT_EQ(read(s2, 0, 301), bytes(img.begin(), img.begin() + 301));
    EXPECT_EQ(read(s2, 299, 5), bytes(img.begin() + 299, img.begin() + 304)) << "an offset and a length off the words";
    EXPECT_EQ(exit_of([&] { read(s2, 0, capacity + 1); }), Exit::fit);
    EXPECT_EQ(exit_of([&] { read(s2, capacity - 4, 8); }), Exit::fit);
    // Another image is told apart by its CRC alone.
    EXPECT_EQ(exit_of([&] { verify(s2, image_of(app(700, 2)), false); }, &what), Exit::verify);
    EXPECT_NE(what.find(fmt::format("0x{:08X}", area_crc(img, capacity))), std::string::npos) << what;
}

TEST(UploadWrite, AnImageAlreadyThereIsNotWrittenAgain) {
    bytes img = app(5000);
    Served b(0, with_area(img));
    BoardLink link(b, Port::uart7);
    auto s = open(link);
    auto r = write(s, image_of(img), {.boot = false, .read_back = true});
    EXPECT_TRUE(r.already);
    EXPECT_EQ(r.crc, area_crc(img, capacity));
    EXPECT_EQ(b.chip.flash.erases(), 0u);
    EXPECT_EQ(b.chip.flash.words_programmed(), 0u);
    // One byte changed, and the same image with --force: each a full write.
    bytes changed = img;
    changed[4000] ^= 0x01;
    r = write(s, image_of(changed), {.boot = false});
    EXPECT_FALSE(r.already);
    EXPECT_EQ(b.chip.flash.erases(), 1u);
    EXPECT_EQ(verify(s, image_of(changed), false), area_crc(changed, capacity));
    auto forced = open(link, {.force = true});
    EXPECT_FALSE(write(forced, image_of(changed), {.boot = false}).already);
    EXPECT_EQ(b.chip.flash.erases(), 2u);
}

TEST(UploadErase, LeavesTheWholeAreaBlank) {
    bytes old(capacity, 0);
    for (size_t i = 0; i < old.size(); i += 4096) old[i] = 0x5A; // something in every sector
    Served b(0, with_area(old));
    b.chip.flash.set_worst_case(true); // the deadline must hold for the slowest sectors
    BoardLink link(b, Port::usart3);
    auto s = open(link);
    erase(s);
    EXPECT_EQ(area(b, capacity), bytes(capacity, 0xFF));
    EXPECT_EQ(b.chip.flash.erases(), 15u);
}

TEST(UploadWrite, RefusesBeforeAnythingIsErased) {
    bytes old = app(512, 9);
    Served b(0, with_area(old));
    BoardLink link(b, Port::uart7);
    bytes bad_entry = app(64), even_entry = app(64);
    std::memcpy(bad_entry.data() + 4, "\x01\x00\x00\x08", 4); // below the area
    even_entry[4] &= 0xFE;                                    // no Thumb bit
    struct Case {
        const char *name;
        Image img;
        SessionOptions o;
        Exit code;
    } cases[] = {
        {"too large", image_of(app(capacity + 4)), {}, Exit::fit},
        {"other board", image_of(app(64)), {.board_type = board_info.board_type + 1}, Exit::board_type},
        {"not startable", image_of(bad_entry), {}, Exit::image},
        {"even entry", image_of(even_entry), {}, Exit::image},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open(link, c.o);
        EXPECT_EQ(exit_of([&] { write(s, c.img, {}); }), c.code);
    }
    EXPECT_EQ(b.chip.flash.erases(), 0u);
    EXPECT_EQ(area(b, old.size()), old);
    // --force writes for another board type, and an image the hand-off refuses: the boot
    // then says why the board stayed.
    auto s = open(link, {.board_type = board_info.board_type + 1, .force = true});
    EXPECT_NO_THROW(write(s, image_of(app(64)), {.boot = false}));
    std::string what;
    EXPECT_EQ(exit_of([&] { write(s, image_of(even_entry), {}); }, &what), Exit::not_started);
    EXPECT_NE(what.find("reset address 0x08020100 has its Thumb bit (bit 0) clear"), std::string::npos) << what;
    EXPECT_NE(what.find("(written with --force)"), std::string::npos) << what;
}

TEST(UploadSession, RefusesAnotherProtocolRevision) {
    // A scripted device: the sync, then revision 4.
    class Rev4 : public SilentLink {
      public:
        using SilentLink::SilentLink;
        void write(std::span<const uint8_t> d) override {
            sent.insert(sent.end(), d.begin(), d.end());
            if (bytes(d.begin(), d.end()) == bytes{0x21, 0x20}) reply = {0x12, 0x10};
            if (bytes(d.begin(), d.end()) == bytes{0x22, 0x01, 0x20}) reply = {4, 0, 0, 0, 0x12, 0x10};
        }
        size_t read(std::span<uint8_t> buf, usec t) override {
            if (reply.empty()) return SilentLink::read(buf, t);
            size_t n = std::min(buf.size(), reply.size());
            std::copy_n(reply.begin(), n, buf.begin());
            reply.erase(reply.begin(), reply.begin() + long(n));
            return n;
        }
        bytes sent, reply;
    };
    Board b;
    Rev4 dev(b);
    std::string what;
    EXPECT_EQ(exit_of([&] { open({&dev}); }, &what), Exit::revision);
    EXPECT_NE(what.find("revision 4"), std::string::npos) << what;
    EXPECT_EQ(bytes(dev.sent.end() - 3, dev.sent.end()), (bytes{0x22, 0x01, 0x20})) << "nothing after the revision";
}

TEST(UploadSession, NoBoardIsAnErrorAfterTheTimeOut) {
    Board b;
    SilentLink a(b), c(b);
    Recorder rec;
    std::vector<Transport *> ports = {&a, &c};
    std::string what;
    EXPECT_EQ(exit_of([&] { Session(ports, {.sync_timeout = usec(3000000)}, rec); }, &what), Exit::no_board);
    ASSERT_EQ(rec.steps.front().step, "sync");
    EXPECT_GE(rec.steps.front().ended, usec(3000000));
    EXPECT_LT(rec.steps.front().ended, usec(4000000));
    EXPECT_NE(what.find("on silent, silent within 3.00 s: silent stayed silent: "), std::string::npos) << what;
}

namespace {

// A board at 921600 baud, as a --set-baud that did not put it back leaves it.
void move_to_921600(Served &b, Port p) {
    b.open_gate(p);
    ASSERT_EQ(b.command(p, {0x33, 0x00, 0x10, 0x0E, 0x00, 0x20}, 2), (bytes{0x12, 0x10}));
    b.run_for(ms(20));
}

} // namespace

// What the first line says when no board answers, for each kind of port: its start, and a
// part further on.
struct Diagnosis {
    const char *name;
    std::function<void(Served &)> set_up;
    std::function<std::unique_ptr<Transport>(Served &)> link;
    std::string says, then = "";
};

void PrintTo(const Diagnosis &d, std::ostream *os) { *os << d.name; }

const std::string nothing_came =
    "the port stayed silent: no board, a board without power or held in reset, or one that took "
    "commands on another port (it answers only there until it is reset)";

class UploadDiagnosis : public testing::TestWithParam<Diagnosis> {};

TEST_P(UploadDiagnosis, AFailedSyncSaysWhatThePortGaveBack) {
    auto &c = GetParam();
    Served b;
    if (c.set_up) c.set_up(b);
    auto link = c.link(b);
    std::string what;
    EXPECT_EQ(exit_of([&] { open({link.get()}, {.sync_timeout = usec(1000000)}); }, &what), Exit::no_board);
    EXPECT_EQ(what.substr(0, c.says.size()), c.says) << what;
    EXPECT_NE(what.find(c.then), std::string::npos) << what;
    EXPECT_EQ(link->baud(), 115200u) << "the port is back at its rate";
}

INSTANTIATE_TEST_SUITE_P(
    , UploadDiagnosis,
    testing::Values(Diagnosis{"silent",
                              {},
                              [](Served &b) { return std::make_unique<SilentLink>(b); },
                              "sync: no board answered on silent within 1.00 s: " + nothing_came},
                    Diagnosis{
                        "echo",
                        {},
                        [](Served &b) { return std::make_unique<EchoLink>(b); },
                        "sync: no board answered on echo within 1.00 s: the port echoed what was sent (21 20 00 00 ",
                        "): a loopback or a terminal that echoes, not a board"},
                    Diagnosis{"garbage",
                              {},
                              [](Served &b) { return std::make_unique<ModemLink>(b); },
                              "sync: no board answered on modem within 1.00 s: the port sent ",
                              " bytes that are not replies (first: 0D 0A 45 52 52 4F 52 0D): another device, or one at "
                              "another line rate"},
                    Diagnosis{"board_at_921600", [](Served &b) { move_to_921600(b, Port::uart7); },
                              [](Served &b) { return std::make_unique<BoardLink>(b, Port::uart7); },
                              "sync: no board answered on uart7 within 1.00 s: a board answers at 921600 baud, not at "
                              "115200: use -b 921600"},
                    Diagnosis{"locked_to_another_port", [](Served &b) { b.open_gate(Port::uart5); },
                              [](Served &b) { return std::make_unique<BoardLink>(b, Port::uart7); },
                              "sync: no board answered on uart7 within 1.00 s: " + nothing_came}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(UploadSession, SetBaudIsUndoneUnlessTheBoardBoots) {
    Served b;
    BoardLink link(b, Port::uart7);
    bytes img = app(1000);
    {
        auto s = open(link, {.set_baud = 921600});
        write(s, image_of(img), {.boot = false});
        EXPECT_NEAR(b.uart(Port::uart7).baud(), 921600, 921600 * 0.01);
    }
    EXPECT_NEAR(b.uart(Port::uart7).baud(), 115200, 115200 * 0.01) << "put back as the run found it";
    EXPECT_EQ(link.baud(), 115200u);
    {
        // A board that comes back to its loop after the boot command is put back too.
        auto s = open(link, {.set_baud = 921600});
        EXPECT_EQ(exit_of([&] { boot(s); }), Exit::not_started);
    }
    EXPECT_NEAR(b.uart(Port::uart7).baud(), 115200, 115200 * 0.01);
    auto s = open(link);
    EXPECT_EQ(info(s).id.revision, 5u);
}

TEST(UploadWrite, AWriteWithoutItsBootIsNamedByVerifyAndWrittenInFull) {
    Served b;
    BoardLink link(b, Port::uart7);
    bytes img = app(2000);
    {
        auto s = open(link);
        write(s, image_of(img), {.boot = false});
    }
    Recorder rec;
    std::vector<Transport *> one = {&link};
    Session s(one, {}, rec);
    std::string what;
    EXPECT_EQ(exit_of([&] { verify(s, image_of(img), false); }, &what), Exit::verify);
    EXPECT_NE(what.find(": the board holds the image but for its first 32 bytes, which reach the flash only with the "
                        "boot command of "
                        "the write that uploads them (as write --no-boot leaves it); write it again without --no-boot"),
              std::string::npos)
        << what;
    // Another image gets the bare mismatch.
    EXPECT_EQ(exit_of([&] { verify(s, image_of(app(2000, 5)), false); }, &what), Exit::verify);
    EXPECT_EQ(what.find("first 32 bytes"), std::string::npos) << what;
    EXPECT_FALSE(write(s, image_of(img), {.boot = false}).already);
    EXPECT_NE(
        std::find(
            rec.notes.begin(), rec.notes.end(),
            "the board holds the image but for its first 32 bytes, which reach the flash only with the boot command of "
            "the write that uploads them: writing it in full"),
        rec.notes.end());
}

TEST(UploadSession, TakesThePortWhereTheBoardAnswers) {
    Served b;
    SilentLink none(b);
    NoiseLink noise(b);
    BoardLink link(b, Port::uart5);
    auto s = open({&none, &noise, &link});
    EXPECT_EQ(&s.device().link(), &link);
    bytes img = app(300);
    write(s, image_of(img), {.boot = false});
    EXPECT_EQ(verify(s, image_of(img), false), area_crc(img, capacity));
}

TEST(UploadSession, PicksUpABoardLeftHalfWayThroughACommand) {
    Served b;
    BoardLink link(b, Port::uart7);
    bytes old = app(256, 3);
    {
        auto s = open(link);
        write(s, image_of(old), {.boot = false});
    }
    // Commands cut short by an uploader that went away. The chunk waits for 151 more data
    // bytes, a second for each: OP_SYNC pairs alone would take long to fill it, and would
    // complete it with an EOC, so that it were programmed.
    bytes chunk(101, 0x20);
    chunk.insert(chunk.begin(), {0x27, 0xFC});
    const bytes left[] = {chunk, {0x33, 0x00, 0xC2}, {0x22}, {0x28, 0x10}, {0x2B, 0x01}};
    for (auto &cmd : left) {
        SCOPED_TRACE(hex(cmd));
        link.write(cmd);
        b.run_for(ms(5));
        auto t0 = b.now();
        auto s = open(link);
        EXPECT_LT(b.now() - t0, sec(1));
        EXPECT_EQ(info(s).id.revision, 5u);
    }
    EXPECT_EQ(b.chip.flash.words_programmed(), (256u - 32) / 32) << "nothing of the cut commands was programmed";
}

TEST(UploadSession, SetBaudMovesTheUartAndTheUploadGoesFaster) {
    Served b;
    BoardLink link(b, Port::usart3);
    auto s = open(link, {.set_baud = 921600});
    EXPECT_NEAR(b.uart(Port::usart3).baud(), 921600, 921600 * 0.01);
    EXPECT_EQ(link.baud(), 921600u);
    bytes img = app(8192);
    auto r = write(s, image_of(img), {.boot = false});
    EXPECT_EQ(verify(s, image_of(img), false), area_crc(img, capacity));
    // 8 KiB take 0.73 s at 115200 baud.
    EXPECT_LT(r.program.time, usec(200000));
}

TEST(UploadSession, ARateTheBoardRefusesLeavesTheLinkWhereItWas) {
    Served b;
    BoardLink link(b, Port::uart7);
    std::string what;
    EXPECT_EQ(exit_of([&] { open(link, {.set_baud = 1000}); }, &what), Exit::invalid);
    EXPECT_NE(what.find("stayed at 115200"), std::string::npos) << what;
    EXPECT_EQ(link.baud(), 115200u);
    auto s = open(link);
    EXPECT_EQ(info(s).id.revision, 5u);
}

namespace {

// What the uploader may send after a refusal: its resynchronisation (zero filler and
// OP_SYNC) and nothing else, no boot command above all.
void expect_only_resync(const std::optional<bytes> &after) {
    ASSERT_TRUE(after.has_value()) << "no refusal was read";
    ASSERT_FALSE(after->empty()) << "no resynchronisation";
    for (uint8_t c : *after) ASSERT_TRUE(c == 0x00 || c == 0x21 || c == 0x20) << "sent " << hex(*after);
}

// Stream offset of a byte of chunk k (0-based) in a write that starts at `base`: the
// checksum that compares, the erase command, then 255 bytes a full chunk (command, length,
// 252 data bytes, EOC).
size_t chunk_byte(size_t base, size_t k, size_t data_byte) { return base + 2 + 2 + k * 255 + 2 + data_byte; }

} // namespace

TEST(UploadFailure, ALostByteOnAUartStopsAtTheRefusedChunk) {
    Served b;
    BoardLink link(b, Port::uart7);
    auto s = open(link);
    size_t base = link.sent.size();
    link.line = [&](size_t i, uint8_t &) { return i != chunk_byte(base, 2, 17); };
    std::string what;
    EXPECT_EQ(exit_of([&] { write(s, image_of(app(5 * 252)), {}); }, &what), Exit::invalid);
    EXPECT_NE(what.find("chunk 3 of 5 (offset 0x000001F8, 252 bytes): device answered INVALID"), std::string::npos)
        << what;
    expect_only_resync(link.sent_after_first(0x13));
    b.run_for(ms(500));
    EXPECT_TRUE(b.returns.empty());
    EXPECT_EQ(area(b, 32), bytes(32, 0xFF));
    auto again = open(link);
    EXPECT_EQ(info(again).id.revision, 5u) << "the board is still there, in sync";
}

TEST(UploadFailure, AFlashFaultOverUsbStopsThePipelineBeforeAnyBoot) {
    Served b;
    BoardLink link(b, Port::usb);
    b.chip.flash.fail_word(app_base + 3 * 252 + 40); // a word that chunk 4 completes
    auto s = open(link);
    size_t base = link.sent.size();
    std::string what;
    EXPECT_EQ(exit_of([&] { write(s, image_of(app(10 * 252)), {}); }, &what), Exit::failed);
    EXPECT_NE(what.find("chunk 4 of 10 (offset 0x000002F4, 252 bytes): device answered FAILED"), std::string::npos)
        << what;
    expect_only_resync(link.sent_after_first(0x11));
    // The refusal came while later chunks were in flight.
    auto refusal = std::find_if(link.received.begin(), link.received.end(), [](auto &r) { return r.byte == 0x11; });
    ASSERT_NE(refusal, link.received.end());
    EXPECT_GT(refusal->sent_before, chunk_byte(base, 4, 0));
    b.run_for(ms(500));
    EXPECT_TRUE(b.returns.empty());
    EXPECT_EQ(area(b, 32), bytes(32, 0xFF));
}

TEST(UploadFailure, ABootPairIsNeverInFlightBehindAnotherChunk) {
    Served b;
    BoardLink link(b, Port::usb);
    bytes img = app(8 * 252);
    img[3 * 252 + 100] = 0x30; // chunk 4 holds the boot pair in its data
    img[3 * 252 + 101] = 0x20;
    img[7 * 252 + 251] = 0x30; // the last chunk ends in 0x30, which its EOC turns into the pair
    auto s = open(link);
    size_t base = link.sent.size();
    write(s, image_of(img), {.boot = false});
    EXPECT_EQ(verify(s, image_of(img), false), area_crc(img, capacity));
    // When such a chunk was sent, every chunk before it had been answered.
    for (size_t k : {3, 7}) {
        size_t start = chunk_byte(base, k, 0) - 2;
        size_t replies = size_t(std::count_if(link.received.begin(), link.received.end(), [&](auto &r) {
            return r.byte == 0x10 && r.sent_before <= start && r.sent_before > base;
        }));
        EXPECT_EQ(replies, k + 2) << "chunk " << k + 1 << " (compare, erase and " << k << " chunks answered)";
    }
}

TEST(UploadFailure, ACorruptedByteFailsTheCrcAndNothingBoots) {
    Served b;
    BoardLink link(b, Port::uart5);
    auto s = open(link);
    size_t base = link.sent.size();
    link.line = [&](size_t i, uint8_t &c) {
        if (i == chunk_byte(base, 1, 40)) c ^= 0x04;
        return true;
    };
    bytes img = app(3 * 252), seen = img;
    seen[252 + 40] ^= 0x04;
    std::string what;
    EXPECT_EQ(exit_of([&] { write(s, image_of(img), {}); }, &what), Exit::verify);
    EXPECT_NE(what.find(fmt::format("device reports 0x{:08X}, the image gives 0x{:08X}", area_crc(seen, capacity),
                                    area_crc(img, capacity))),
              std::string::npos)
        << what;
    // Nothing after the checksum but the syncs that break the upload off: a checksum and a
    // boot typed into the port later start nothing.
    const bytes checksum = {0x29, 0x20};
    auto after = std::find_end(link.sent.begin(), link.sent.end(), checksum.begin(), checksum.end()) + 2;
    expect_only_resync(bytes(after, link.sent.end()));
    b.send(Port::uart5, {0x29, 0x20});
    b.run_for(ms(500));
    b.send(Port::uart5, {0x30, 0x20});
    b.run_for(ms(500));
    EXPECT_EQ(b.returns.size(), 1u);
    EXPECT_EQ(area(b, 32), bytes(32, 0xFF));
}

TEST(UploadFailure, AnEraseThatFailsIsReportedAsSuch) {
    bytes old(3 * 128 * 1024, 0x00);
    Served b(0, with_area(old));
    b.chip.flash.fail_erase(3); // the area's third sector
    BoardLink link(b, Port::usart3);
    auto s = open(link);
    std::string what;
    EXPECT_EQ(exit_of([&] { write(s, image_of(app(600)), {}); }, &what), Exit::failed);
    EXPECT_NE(what.find("erase: device answered FAILED (12 11)"), std::string::npos) << what;
    expect_only_resync(link.sent_after_first(0x11));
}

TEST(UploadFailure, ADeviceThatStopsAnsweringIsNamedWithTheStep) {
    Served b;
    BoardLink link(b, Port::uart7);
    Recorder rec;
    Transport *one[] = {&link};
    Session s(one, {}, rec);
    size_t base = link.sent.size();
    link.line = [&](size_t i, uint8_t &) { return i < chunk_byte(base, 3, 0) - 2; };
    std::string what;
    auto t0 = b.now();
    EXPECT_EQ(exit_of([&] { write(s, image_of(app(6 * 252)), {}); }, &what), Exit::no_reply);
    auto program = std::find_if(rec.steps.begin(), rec.steps.end(), [](auto &e) { return e.step == "program"; });
    ASSERT_NE(program, rec.steps.end());
    EXPECT_GT(program->ended - program->began, usec(4000000)) << "the step ends when it was given up on";
    EXPECT_NE(what.find("chunk 4 of 6 (offset 0x000002F4, 252 bytes): no reply within"), std::string::npos) << what;
    // The chunk's deadline (its bytes, a late byte's second, the latency, the slack for a
    // loaded host) and a bounded attempt to resynchronise.
    EXPECT_LT(b.now() - t0, sec(8));
    EXPECT_TRUE(b.returns.empty());
}

// The same hang-up after the boot command and inside the program phase, each a power-on of
// its own (a test case, a process).
struct HangUp {
    const char *name;
    bool after_boot;
    Exit code;
};
class HangUpAt : public ::testing::TestWithParam<HangUp> {};

TEST_P(HangUpAt, AHangUpRightAfterTheBootCommandIsTheBoardLeavingNotALostPort) {
    const HangUp &c = GetParam();
    Served b;
    BoardLink link(b, Port::usb);
    auto s = open(link);
    size_t base = link.sent.size();
    uint8_t prev = 0;
    link.line = [&](size_t i, uint8_t &byte) {
        bool boot_pair = prev == 0x30 && byte == 0x20 && i > chunk_byte(base, 2, 0);
        if (c.after_boot ? boot_pair : i == chunk_byte(base, 1, 0)) link.hung_up = true;
        prev = byte;
        return true;
    };
    std::string what;
    EXPECT_EQ(exit_of([&] { write(s, image_of(app(3 * 252)), {}); }, &what), c.code) << what;
    link.hung_up = false;
    link.line = nullptr;
}

INSTANTIATE_TEST_SUITE_P(UploadFailure, HangUpAt,
                         ::testing::Values(HangUp{"after_the_boot_command", true, Exit::ok},
                                           HangUp{"in_the_program_phase", false, Exit::port}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(UploadFailure, AReplyHeldUpByALoadedHostIsWaitedFor) {
    Served b;
    BoardLink link(b, Port::uart7);
    auto s = open(link);
    size_t base = link.sent.size();
    // The third chunk's reply comes 2.5 s late: twice its own deadline.
    link.line = [&](size_t i, uint8_t &) {
        if (i == chunk_byte(base, 2, 252)) link.hold = usec(2500000);
        return true;
    };
    bytes img = app(5 * 252);
    write(s, image_of(img), {.boot = false});
    EXPECT_EQ(area(b, 5 * 252)[300], img[300]);
    EXPECT_EQ(verify(s, image_of(img), false), area_crc(img, capacity));
}

// A stop asked for (a signal) at three points of a write: before the board is found, while
// it erases, and in the middle of a chunk. The board is left in its loop each time, with no
// part-filled flash word, and the next write over the same power-on succeeds.
class UploadStop : public ::testing::TestWithParam<Port> {};

TEST_P(UploadStop, EndsWithTheBoardInItsLoopAndTheNextWriteSucceeds) {
    Served b;
    BoardLink link(b, GetParam());
    StopFlag stop{0};
    std::string what;

    stop = 2;
    EXPECT_EQ(exit_of([&] { open(link, {.stop = &stop}); }, &what), Exit(130));
    EXPECT_EQ(what, "stopped by SIGINT while looking for the board: nothing on the board was changed");

    struct Case {
        const char *name;
        size_t chunk, byte; // where in the write the signal comes
        const char *says;
    } cases[] = {
        {"while it erases", 0, size_t(-3), "after 0 of 3024 bytes (0 of 12 chunks)"},
        // Chunk 4 ends at 1008, 16 bytes into a flash word: the stop waits for 2016.
        {"inside chunk 4", 3, 100, "after 2016 of 3024 bytes (8 of 12 chunks)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes img = app(12 * 252, uint8_t(c.chunk)); // not the one the board holds already
        stop = 0;
        auto s = open(link, {.stop = &stop});
        size_t base = link.sent.size();
        link.line = [&](size_t i, uint8_t &) {
            if (i == chunk_byte(base, c.chunk, c.byte)) stop = 15;
            return true;
        };
        EXPECT_EQ(exit_of([&] { write(s, image_of(img), {}); }, &what), Exit(143));
        EXPECT_EQ(what, std::string("stopped by SIGTERM in the program phase ") + c.says +
                            ": the image on the board is not bootable until a write completes");
        link.line = nullptr;
        // Everything sent was answered: the board waits for a command, at once.
        auto t0 = b.now();
        EXPECT_EQ(link.sent.back(), 0x20);
        auto again = open(link);
        EXPECT_LT(b.now() - t0, ms(200));
        EXPECT_FALSE(write(again, image_of(img), {.boot = false}).already);
        EXPECT_EQ(verify(again, image_of(img), false), area_crc(img, capacity));
    }
    EXPECT_TRUE(b.returns.empty()) << "nothing booted";
}

INSTANTIATE_TEST_SUITE_P(, UploadStop, ::testing::Values(Port::uart7, Port::usb),
                         [](const auto &i) { return std::string(port_name(i.param)); });

TEST(UploadPowerCut, InTheMiddleOfAWriteLeavesNothingBootableAndTheNextWriteBoots) {
    bytes img = app(8192);
    auto first = power_cycle(sim::PowerOn{}, [&](Board &b) {
        b.power_on();
        BoardLink link(b, Port::uart7);
        auto s = open(link);
        b.chip.flash.power_cut_after(100, [&] { link.silent = true; });
        EXPECT_EQ(exit_of([&] { write(s, image_of(img), {}); }), Exit::no_reply);
        EXPECT_TRUE(b.chip.flash.power_cut());
        return bytes{};
    });
    ASSERT_TRUE(first.ok);
    bytes cut(first.after.flash.begin() + (app_base - sim::Flash::mem_base), first.after.flash.end());
    EXPECT_EQ(bytes(cut.begin(), cut.begin() + 32), bytes(32, 0xFF)) << "the image start is written last";
    EXPECT_EQ(bytes(cut.begin() + 32, cut.begin() + 64), bytes(img.begin() + 32, img.begin() + 64));
    EXPECT_EQ(bytes(cut.begin() + 4096, cut.begin() + 4128), bytes(32, 0xFF));

    sim::Handoff entered{};
    auto second = power_cycle(first.after, entered, [&](Board &b, sim::Handoff &h) {
        b.power_on(); // the image is refused: the board waits in the bootloader
        BoardLink link(b, Port::usb);
        auto s = open(link);
        write(s, image_of(img), {});
        b.run_for(ms(300));
        ASSERT_TRUE(b.chip.core.handoff.has_value());
        h = *b.chip.core.handoff;
    });
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(entered.entry, app_base + 0x101);
    EXPECT_EQ(entered.msp, 0x20001000u);
    EXPECT_EQ(bytes(second.after.flash.begin() + (app_base - sim::Flash::mem_base),
                    second.after.flash.begin() + (app_base - sim::Flash::mem_base) + long(img.size())),
              img);
}

TEST(UploadProgress, ABarForTheBytesAndASpinnerThroughTheWaits) {
    Recorder rec;
    bytes old(2 * 128 * 1024, 0x00);
    Served b(0, with_area(old));
    BoardLink link(b, Port::uart7);
    Transport *ports[] = {&link};
    Session s(ports, {}, rec);
    bytes img = app(10 * 252);
    write(s, image_of(img), {.boot = false});
    std::vector<std::string> names;
    for (auto &e : rec.steps) names.push_back(e.step);
    EXPECT_EQ(names, (std::vector<std::string>{"sync", "compare", "erase", "program", "checksum"}));
    auto &erase = rec.steps[2], &program = rec.steps[3];
    // Two sectors erased take over two seconds; the spinner moves through them.
    EXPECT_GT(erase.ended - erase.began, usec(2000000));
    EXPECT_GE(erase.updates, 20u);
    EXPECT_EQ(program.total, img.size());
    EXPECT_EQ(program.last, img.size());
    EXPECT_TRUE(program.monotonic);
    EXPECT_GE(program.updates, 10u);
}
