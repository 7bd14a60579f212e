// SPDX-License-Identifier: Apache-2.0
// Host traffic on the ports of a board that stays in its command loop, every input from a
// fresh power-on (fuzz/fresh.h), against a reference model of the protocol
// (fuzz/protocol_model.h).
//
// An input is a script for a host, from a careful one to a hostile one: bursts of raw bytes
// on any port, and well-formed commands, among them program chunks that take the next bytes
// of an image, so that a few input bytes make an upload of realistic length. Each burst
// reaches the board while it waits for a command. After every burst: the replies are exactly
// those the model owes (so they parse as status pairs and nothing else comes); the first
// flash word of the area is written only by a boot that ends one unbroken, checked upload;
// the board hands off only when the model starts the image. At the end: the area holds what
// the model says, the bootloader's page is untouched, and the board still answers OP_SYNC.
//
// Script: the first byte sizes the image (1 KiB to 64 KiB) and seeds its bytes; then tokens:
//   00-3F  raw burst of (t + 1) bytes          40-43  following bursts on port t & 3
//   44 sync   45 the three gate items   46 erase   47 erase all   48 checksum   49 boot
//   4A read (n: 4 * (n & 63) bytes)   4B device info (n: item)   4C set baud (4 bytes)
//   4D identity query (n: chip id, text, serial or OTP word)   4E a chunk cut short after
//   n data bytes   4F a chunk whose length byte reads n for 252   50 the rest of the image
//   80-BF  one chunk of 4 * (t & 63) bytes     C0-FF  (t & 63) + 1 chunks of 252 bytes
// An erase token starts the host's image over; bytes past its end are 0xFF.
#include <cstdio>
#include <string>

#include "fuzz/fresh.h"
#include "fuzz/protocol_model.h"
#include "harness/board.h"

using namespace h7test;
using h7fuzz::broken;

namespace {

constexpr uint32_t first_word = 0x08020000;
constexpr size_t chunk = 252;

class Script {
  public:
    Script(Board &b, h7fuzz::ProtocolModel &model, const uint8_t *data, size_t size)
        : b_(b), model_(model), in_(data), end_(data + size) {}

    void run() {
        start();
        if (in_ < end_) {
            uint8_t s = *in_++;
            image_ = startable_image(1024 * (1 + (s & 0x3F)), s);
        } else {
            image_ = startable_image(1024, 0);
        }
        while (in_ < end_ && !model_.handed_off()) token(*in_++);
        finish();
    }

  private:
    void start() {
        b_.usb.timed = false;
        for (Port p : {Port::uart7, Port::uart5, Port::usart3}) b_.uart(p).timed = false;
        b_.chip.flash.on_operation([this](const sim::Flash::Operation &op) {
            if (op.page == 0) broken("the bootloader's page was erased or written");
            touched_pages_ |= 1u << op.page;
            if (op.kind == sim::Flash::Operation::program && op.address == first_word) ++first_word_writes_;
        });
        b_.power_on();
        b_.run_until(sec(5), [&] { return b_.usb.configured(); });
        if (!b_.usb.configured()) broken("the board did not come up on USB");
    }

    int arg() { return in_ < end_ ? *in_++ : 0; }

    void token(uint8_t t) {
        if (t < 0x40) {
            size_t n = std::min<size_t>(size_t(t) + 1, size_t(end_ - in_));
            bytes raw(in_, in_ + n);
            in_ += n;
            send(raw);
        } else if (t < 0x44) {
            port_ = t & 3;
        } else if (t >= 0x80) {
            size_t k = t >= 0xC0 ? (t & 0x3F) + 1u : 1;
            for (size_t i = 0; i < k && !model_.handed_off(); ++i)
                send(next_chunk(t >= 0xC0 ? chunk : 4u * (t & 0x3F)));
        } else {
            command(t);
        }
    }

    void command(uint8_t t) {
        switch (t) {
        case 0x44: send({0x21, 0x20}); break;
        case 0x45: send({0x22, 0x01, 0x20, 0x22, 0x02, 0x20, 0x22, 0x04, 0x20}); break;
        case 0x46:
        case 0x47:
            host_at_ = 0;
            send({uint8_t(t == 0x46 ? 0x23 : 0x40), 0x20});
            break;
        case 0x48: send({0x29, 0x20}); break;
        case 0x49: send({0x30, 0x20}); break;
        case 0x4A: send({0x28, uint8_t(4 * (arg() & 63)), 0x20}); break;
        case 0x4B: send({0x22, uint8_t(arg()), 0x20}); break;
        case 0x4C: {
            bytes c = {0x33};
            for (int i = 0; i < 4; ++i) c.push_back(uint8_t(arg()));
            c.push_back(0x20);
            send(c);
            break;
        }
        case 0x4D: {
            int q = arg();
            if (q % 4 < 2) send({uint8_t(q % 4 ? 0x2E : 0x2C), 0x20});
            else send({uint8_t(q % 4 == 2 ? 0x2B : 0x2A), uint8_t(q & 0x0C), 0, 0, 0, 0x20});
            break;
        }
        case 0x4E: { // the host stopped inside a chunk
            bytes c = next_chunk(chunk);
            c.resize(2 + size_t(arg()) % chunk);
            send(c);
            break;
        }
        case 0x4F: { // a length byte garbled on the line
            bytes c = next_chunk(chunk);
            c[1] = uint8_t(arg());
            send(c);
            break;
        }
        case 0x50:
            while (host_at_ < image_.size() && !model_.handed_off()) send(next_chunk(chunk));
            break;
        default: break;
        }
    }

    // OP_PROGRAM with the host's next `n` image bytes.
    bytes next_chunk(size_t n) {
        bytes c = {0x27, uint8_t(n)};
        for (size_t i = 0; i < n; ++i, ++host_at_) c.push_back(host_at_ < image_.size() ? image_[host_at_] : 0xFF);
        c.push_back(0x20);
        return c;
    }

    void send(const bytes &data) { deliver(port_, data); }

    void deliver(unsigned port, const bytes &data) {
        h7fuzz::Expected e = model_.burst(port, data);
        uint64_t writes = first_word_writes_;
        Port p = all_ports[port];
        b_.send(p, data);
        b_.run_until(b_.now() + sec(60), [&] { return b_.available(p) >= e.reply.size(); });
        // A boot's pause and what follows it; bytes that draw no reply, read before the next
        // burst comes.
        if (e.leaves_loop || e.silent_tail) b_.run_for(ms(e.leaves_loop ? 150 : 3));
        bytes got = b_.take(p);
        if (first_word_writes_ - writes > e.commits)
            broken("the first flash word was written without an unbroken upload");
        if (std::string m = h7fuzz::reply_mismatch(e.reply, got); !m.empty()) broken(m.c_str());
        bool handed_off = b_.runner.state() == sim::HostFirmwareThread::State::handed_off;
        if (handed_off != e.hands_off)
            broken(handed_off ? "a hand-off that the model does not start"
                              : "no hand-off into an image that one unbroken upload wrote");
        if (b_.runner.ended() && !handed_off) broken("the firmware returned from main");
    }

    void finish() {
        if (!model_.handed_off()) {
            unsigned port = model_.locked_port() >= 0 ? unsigned(model_.locked_port()) : port_;
            deliver(port, {0x21, 0x20});
            if (model_.handed_off()) return;
        }
        for (Port p : all_ports)
            if (!b_.take(p).empty()) broken("bytes came that no command asked for");
        // The cells change only through the controller's operations: a page none touched is
        // still erased, as the fresh board's flash was. The bootloader's page is one of them.
        const auto &cells = b_.chip.flash.cells();
        const bytes &area = model_.area();
        constexpr size_t page = 0x20000;
        for (unsigned i = 0; i < 15; ++i) {
            bool touched = touched_pages_ >> (i + 1) & 1;
            if (!touched && !model_.sector_programmed(i)) continue;
            if (!std::equal(area.begin() + i * page, area.begin() + (i + 1) * page, cells.begin() + (i + 1) * page))
                broken("the application area differs from the reference model");
        }
    }

    Board &b_;
    h7fuzz::ProtocolModel &model_;
    const uint8_t *in_, *end_;
    bytes image_;
    size_t host_at_ = 0;
    unsigned port_ = 1; // UART7
    uint64_t first_word_writes_ = 0;
    uint32_t touched_pages_ = 0; // of the flash, by an erase or a programmed word
};

// Built before the zygote is made, never powered on there: each input's child powers on a
// copy of the board and starts from a copy of the model, both as they are here (and the
// copies of their large blank areas cost only the pages the input writes).
struct Pristine {
    Board board{staying()};
    h7fuzz::ProtocolModel model;
};
Pristine *pristine;

void run_script(const uint8_t *data, size_t size) { Script(pristine->board, pristine->model, data, size).run(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pristine = new Pristine;
    h7fuzz::start_zygote(run_script);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    h7fuzz::run_fresh(data, size);
    return 0;
}
