// SPDX-License-Identifier: Apache-2.0
// USB control traffic from the virtual host to a board that stays in its command loop, every
// input from a fresh power-on (fuzz/fresh.h): setup packets with any request, value, index
// and length (with data for those that carry it), bus resets, re-enumeration, suspend and
// resume, the cable pulled and put back. Whatever came: no crash and no access outside mapped
// memory (the bus aborts on one); a new enumeration afterwards is byte for byte the board's
// first one (every request, every descriptor, every status; only the address differs); and
// the virtual serial port still carries the protocol (OP_SYNC is answered).
//
// Script: a byte below 0xF8 is the request type of a control transfer, followed by its
// request, value, index and length (little-endian) and, for a host-to-device request, that
// many data bytes (at most 255); F8 bus reset, F9 re-enumeration, FA suspend, FB resume,
// FC cable out, FD cable in, FE time passes (the next byte, in milliseconds), FF a sync on the
// serial port.
#include <string>

#include "fuzz/fresh.h"
#include "harness/board.h"

using namespace h7test;
using h7fuzz::broken;
using Control = sim::UsbHost::Transfer;

namespace {

constexpr uint8_t SET_ADDRESS = 5;

// A control transfer as the oracle compares it: the address is the host's to choose.
std::string transfer(const Control &c) {
    auto setup = c.setup;
    if (setup.request_type == 0 && setup.request == SET_ADDRESS) setup.value = 0;
    auto b = setup.bytes();
    return hex(bytes(b.begin(), b.end())) + " -> " + std::to_string(int(c.status)) + " " + hex(c.data);
}

class Script {
  public:
    Script(Board &b, const uint8_t *data, size_t size) : b_(b), in_(data), end_(data + size) {}

    void run() {
        b_.usb.timed = false;
        b_.power_on();
        b_.run_until(sec(5), [&] { return b_.usb.enumerated(); });
        if (!b_.usb.enumerated()) broken("the board did not enumerate");
        for (const auto &c : b_.usb.log()) first_.push_back(transfer(*c));
        while (in_ < end_) step(*in_++);
        check();
    }

  private:
    int byte() { return in_ < end_ ? *in_++ : 0; }
    uint16_t word() {
        int lo = byte();
        return uint16_t(lo | byte() << 8);
    }

    void step(uint8_t op) {
        sim::UsbHost &usb = b_.usb;
        switch (op) {
        case 0xF8: usb.reset(); break;
        case 0xF9: usb.enumerate(); break;
        case 0xFA: usb.suspend(); break;
        case 0xFB: usb.resume(); break;
        case 0xFC: usb.attach(false); break;
        case 0xFD: usb.attach(true); break;
        case 0xFE: b_.run_for(ms(byte())); return;
        case 0xFF: usb.send({0x21, 0x20}); break;
        default: {
            uint8_t request = uint8_t(byte());
            uint16_t value = word(), index = word(), length = word();
            sim::UsbHost::TransferRef c;
            if (op & 0x80) {
                c = usb.control_in(op, request, value, index, length);
            } else {
                size_t n = std::min<size_t>({length, 255, size_t(end_ - in_)});
                c = usb.control_out(op, request, value, index, bytes(in_, in_ + n));
                in_ += n;
            }
            b_.run_until(b_.now() + ms(500), [&] { return c->done(); });
            return;
        }
        }
        b_.run_for(ms(20));
    }

    void check() {
        sim::UsbHost &usb = b_.usb;
        usb.attach(true);
        usb.resume();
        b_.run_for(sec(2)); // what the script left queued, and a command it left unfinished
        usb.take();
        size_t from = usb.log().size();
        usb.enumerate();
        const auto &log = usb.log();
        auto finished = [&] { return log.size() >= from + first_.size() && log.back()->done() && usb.enumerated(); };
        b_.run_until(b_.now() + sec(5), finished);
        if (!finished()) broken("the board no longer enumerates");
        b_.run_for(ms(200)); // serial data the script queued while the device was not configured
        usb.take();
        if (log.size() - from != first_.size()) broken("a new enumeration takes other requests");
        for (size_t i = 0; i < first_.size(); ++i) {
            std::string now = transfer(*log[from + i]);
            if (now != first_[i]) broken(("enumeration differs: " + now + ", at first " + first_[i]).c_str());
        }
        usb.send({0x21, 0x20});
        b_.run_until(b_.now() + ms(200), [&] { return usb.available() >= 2; });
        if (hex(usb.take()) != "12 10") broken("the serial port no longer answers OP_SYNC");
    }

    Board &b_;
    const uint8_t *in_, *end_;
    std::vector<std::string> first_;
};

Board *pristine; // built before the zygote, never powered on there

void run_script(const uint8_t *data, size_t size) { Script(*pristine, data, size).run(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pristine = new Board(staying());
    h7fuzz::start_zygote(run_script);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    h7fuzz::run_fresh(data, size);
    return 0;
}
