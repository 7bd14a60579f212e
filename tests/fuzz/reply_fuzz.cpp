// SPDX-License-Identifier: Apache-2.0
// The uploader's side of the protocol against a hostile device: a UART link whose far end
// answers late, early, in pieces, wrongly or not at all, as the input says, and otherwise as
// a board does (the reference model of fuzz/protocol_model.h answers what the uploader
// sent). The uploader finds the board, identifies it, reads its details, writes (with
// read-back and boot), verifies and reads an image. Whatever the device says: no crash, no
// hang (its clock is virtual, and every step ends within its own deadlines), nothing
// escapes but the refusals the uploader reports (h7upload::Error), and it sends the boot
// command only after the device answered its checksum with the image's CRC.
//
// Input: chunks of the device's reply stream, each a header byte (bits 0-2: the delay
// before it, from 0 to 3 s; bit 3: set for bytes of the input, clear for the board's own
// answer; bits 4-7: how many bytes, 0 to 15, or for the board's answer 16 times that plus
// 16). When the input ends, the device answers as the board does.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "crc.h"
#include "error.h"
#include "fuzz/protocol_model.h"

using namespace h7upload;

namespace {

constexpr uint8_t OP_CHECKSUM = 0x29, OP_BOOT = 0x30;

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

class HostileDevice : public Transport {
  public:
    std::string name() const override { return "hostile"; }
    bool reliable() const override { return false; }
    usec now() override { return now_; }
    void set_baud(uint32_t b) override { baud_ = b; }
    uint32_t baud() const override { return baud_; }
    void discard_input() override { pending_.clear(); }

    void write(std::span<const uint8_t> data) override {
        // A command is what one write carries.
        if (data.size() >= 2 && data[0] == OP_BOOT && data[1] == 0x20 && !crc_confirmed_)
            broken("a boot without the image's CRC confirmed by the device");
        last_.assign(data.begin(), data.end());
        since_write_.clear();
        for (int b : board_.burst(1, h7fuzz::bytes(data.begin(), data.end())).reply)
            honest_.push_back(uint8_t(b == h7fuzz::any_byte ? 0 : b));
    }

    size_t read(std::span<uint8_t> buf, usec timeout) override {
        if (pending_.empty()) next_chunk(timeout);
        size_t n = std::min(buf.size(), pending_.size());
        if (n) std::memcpy(buf.data(), pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + long(n));
        since_write_.insert(since_write_.end(), buf.begin(), buf.begin() + long(n));
        if (n > 0 && since_write_.size() == 6 && since_write_[4] == 0x12 && since_write_[5] == 0x10)
            answered(word_at(since_write_.data()));
        return n;
    }

    explicit HostileDevice(const uint8_t *data, size_t size, const Image &image)
        : in_(data), end_(data + size), image_(image) {}

  private:
    static uint32_t word_at(const uint8_t *p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    // A word and OK: the capacity the uploader will lay the image out for, or a checksum.
    void answered(uint32_t word) {
        static const std::vector<uint8_t> capacity_item = {0x22, 0x04, 0x20}, checksum = {OP_CHECKSUM, 0x20};
        if (last_ == capacity_item) capacity_ = word;
        if (last_ != checksum) return;
        try {
            crc_confirmed_ = word == area_crc(image_.layout(capacity_), capacity_);
        } catch (const Error &) {
            crc_confirmed_ = false; // the image does not fit the area the device claimed
        }
    }

    // Lets time pass until the next chunk comes (it is then pending) or `timeout` is over. A
    // read takes a little time even when something is there, so no loop of reads stands still.
    void next_chunk(usec timeout) {
        static constexpr int64_t delay_us[8] = {0, 200, 2000, 20000, 100000, 400000, 1100000, 3000000};
        now_ += usec(10);
        if (in_ >= end_) {
            if (honest_.empty()) now_ += timeout;
            pending_.swap(honest_);
            return;
        }
        if (!waiting_) {
            delay_left_ = usec(delay_us[*in_ & 7]);
            waiting_ = true;
        }
        if (delay_left_ > timeout) {
            now_ += timeout;
            delay_left_ -= timeout;
            return;
        }
        now_ += delay_left_;
        waiting_ = false;
        uint8_t h = *in_++;
        if (h & 8) {
            size_t n = std::min(size_t(h >> 4), size_t(end_ - in_));
            pending_.assign(in_, in_ + n);
            in_ += n;
        } else {
            size_t n = std::min(16 * size_t(h >> 4) + 16, honest_.size());
            pending_.assign(honest_.begin(), honest_.begin() + long(n));
            honest_.erase(honest_.begin(), honest_.begin() + long(n));
        }
    }

    const uint8_t *in_, *end_;
    const Image &image_;
    usec now_{0}, delay_left_{0};
    bool waiting_ = false;
    uint32_t baud_ = 115200, capacity_ = 0;
    std::vector<uint8_t> pending_, since_write_, last_, honest_;
    h7fuzz::ProtocolModel board_;
    bool crc_confirmed_ = false;
};

template <class F> void refusal_allowed(F &&f) {
    try {
        f();
    } catch (const Error &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Image image = [] {
        std::vector<uint8_t> b(600);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
        const uint32_t words[8] = {0x20001000, app_base + 0x101, 1, 1, 1, 1, 1, 0};
        std::memcpy(b.data(), words, sizeof words);
        return make_image("raw binary", {{app_base, b}});
    }();
    HostileDevice device(data, size, image);
    QuietProgress quiet;
    SessionOptions opts;
    opts.sync_timeout = usec(3000000);
    Transport *ports[] = {&device};
    refusal_allowed([&] {
        Session s(ports, opts, quiet);
        refusal_allowed([&] { info(s); });
        refusal_allowed([&] { read(s, 0, 64); });
        refusal_allowed([&] { verify(s, image, true); });
        refusal_allowed([&] { write(s, image, {true, true}); });
    });
    return 0;
}
