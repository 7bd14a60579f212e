// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <algorithm>

#include <fmt/core.h>

#include "crc.h"
#include "reboot.h"

namespace h7upload {

using namespace wire;

namespace {

// The bootloader keeps the first 32 bytes back until the boot command.
constexpr size_t held_back = 32;

// Stops at the first byte that differs and throws, so the address in the message is the lowest
// mismatch at or after `from`. `got` must hold at least want.size() bytes, since the same index is
// used on both without a check.
void compare(std::span<const uint8_t> want, std::span<const uint8_t> got, size_t from) {
    for (size_t i = from; i < want.size(); ++i) {
        if (want[i] == got[i]) continue;
        std::string hint =
            i < held_back && got[i] == 0xFF ? " (the first 32 bytes reach the flash with the boot command)" : "";
        throw Error(Exit::verify,
                    fmt::format("read-back: byte at 0x{:08X} is 0x{:02X} on the device, 0x{:02X} in the image{}",
                                app_base + i, got[i], want[i], hint));
    }
}

// The boot command, then a look whether the board left its loop. It comes back when the
// hand-off refuses the image: the first 32 bytes reach the flash only at the end of one
// unbroken upload, so an upload cut off (or ended by another session) leaves none; or, when
// `refusal` says why, an image written with --force past that refusal.
void start(Device &d, std::string_view refusal = {}) {
    if (!d.boot()) return; // the port hung up behind the board
    if (d.still_in_loop())
        throw Error(Exit::not_started,
                    fmt::format("boot: the board did not start the application and is back in its bootloader: {}",
                                refusal.empty() ? "the image on it is not complete; write it in full"
                                                : fmt::format("{} (written with --force)", refusal)));
}

// The board reads from its read offset on, which a device-info query sets back to 0.
std::vector<uint8_t> read_from_start(Device &d, uint32_t length, std::string_view step = "read") {
    d.device_info(DEVINFO_PROTOCOL_REVISION);
    return d.read(length, step);
}

std::array<uint32_t, 3> read_uid(Device &d) {
    std::array<uint32_t, 3> uid{};
    for (uint32_t i = 0; i < 3; ++i) uid[i] = d.read_serial(4 * i);
    return uid;
}

// The board's CRC when it holds the image all but its first 32 bytes: an upload that ended
// without its boot command, as write --no-boot leaves it.
uint32_t uncommitted_crc(std::span<const uint8_t> area, uint32_t capacity) {
    std::vector<uint8_t> a(area.begin(), area.end());
    std::fill_n(a.begin(), std::min(held_back, a.size()), uint8_t(0xFF));
    return area_crc(a, capacity);
}

const char *const uncommitted =
    "the board holds the image but for its first 32 bytes, which reach the flash only with the boot "
    "command of the write that uploads them";

// The second CRC is worked out only after a mismatch, to tell an upload that was never committed
// from plain wrong contents; both cases end in Exit::verify.
void check_crc(uint32_t device, uint32_t image, std::span<const uint8_t> area, uint32_t capacity) {
    if (device == image) return;
    std::string why =
        device == uncommitted_crc(area, capacity)
            ? fmt::format(": {} (as write --no-boot leaves it); write it again without --no-boot", uncommitted)
            : "";
    throw Error(Exit::verify,
                fmt::format("checksum: device reports 0x{:08X}, the image gives 0x{:08X}{}", device, image, why));
}

} // namespace

Session::Session(std::span<Transport *const> ports, const SessionOptions &opts, Progress &progress)
    : opts_(opts), progress_(progress) {
    // Filled by find_board while it waits and needed only for the diagnosis: no_board_error reads
    // one entry for each port.
    std::vector<Heard> heard;
    size_t at = 0;
    try {
        at = find_board(ports, opts.sync_timeout, progress, opts.latency, opts.stop, &heard);
    } catch (const Error &e) {
        if (e.code != Exit::no_board) throw;
        if (opts.reboot_baud) throw reboot_failed(ports, *opts.reboot_baud, opts.sync_timeout);
        throw no_board_error(ports, heard, opts.sync_timeout, progress, opts.latency, opts.stop);
    }
    device_ = std::make_unique<Device>(*ports[at], progress, opts.latency, opts.stop);
    device_->set_window(opts.window);
    if (ports.size() > 1) progress.note(fmt::format("board on {}", ports[at]->name()));
    guard([&] {
        auto &d = *device_;
        id_.revision = d.device_info(DEVINFO_PROTOCOL_REVISION);
        // Checked before the other fields are asked for, so a board with another revision gets no
        // further queries and no change of rate.
        if (id_.revision != PROTOCOL_REVISION)
            throw Error(Exit::revision, fmt::format("device info: protocol revision {}, this uploader speaks {}",
                                                    id_.revision, PROTOCOL_REVISION));
        id_.board_type = d.device_info(DEVINFO_BOARD_TYPE);
        id_.board_revision = d.device_info(DEVINFO_BOARD_REVISION);
        id_.capacity = d.device_info(DEVINFO_IMAGE_CAPACITY);
        id_.external_flash = d.device_info(DEVINFO_EXTERNAL_FLASH_SIZE);
        // The rate moves last because a constructor that throws runs no destructor, and the
        // destructor is what moves it back. The old rate is read first; a nonzero moved_from_
        // marks the link as moved.
        if (opts.set_baud && opts.set_baud != d.link().baud()) {
            uint32_t from = d.link().baud();
            d.set_baud(opts.set_baud);
            moved_from_ = from;
        }
    });
}

Session::~Session() {
    // Restoring needs a bootloader that still listens, so it is skipped when the rate never moved,
    // the board was lost or it has left its loop.
    if (!moved_from_ || lost_ || device_->left_loop()) return;
    try {
        device_->restore_baud(moved_from_);
    } catch (const Error &e) {
        // An Error must end here, as an exception leaving a destructor terminates the program; the
        // user is told which rate may still reach the board.
        progress_.note(fmt::format("the board may still be at {} baud (use -b {} to reach it): {}", opts_.set_baud,
                                   opts_.set_baud, e.what()));
    }
}

void Session::check_board_type() const {
    if (opts_.board_type && *opts_.board_type != id_.board_type && !opts_.force)
        throw Error(
            Exit::board_type,
            fmt::format(
                "board type: the board is type {} (0x{:X}), --board-type asks for {} (0x{:X}); --force overrides",
                id_.board_type, id_.board_type, *opts_.board_type, *opts_.board_type));
}

// In microseconds: if one exchange came to 30000, the budget would be 2000000 + 4 * 30000 =
// 2120000, or 2.12 s.
usec Session::recovery_budget() const {
    // The device's longest wait for a late byte is a second; allow two and a few attempts.
    return usec(2000000) + 4 * device_->timing().exchange(258, 4);
}

bool Session::recover() { return device_->resync(recovery_budget()); }

bool Session::break_upload(Exit why) {
    // With the port gone, && stops before the device is touched. guard() stores the negated result
    // in lost_, which keeps the destructor from trying to restore the rate.
    bool done = why != Exit::port && device_->break_upload(recovery_budget());
    if (done) progress_.note("the upload on the board is broken off (OP_SYNC answered): no boot starts any of it");
    else
        progress_.note(fmt::format("the upload on the board could not be broken off ({}): reset the board or write "
                                   "again before anything else talks to it",
                                   why == Exit::port ? "the port is gone" : "OP_SYNC unanswered"));
    return done;
}

BoardDetails info(Session &s) {
    return s.guard([&] {
        auto &d = s.device();
        BoardDetails b;
        b.id = s.identity();
        b.chip_id = d.chip_id();
        b.chip_text = d.chip_text();
        b.uid = read_uid(d);
        b.otp = d.read_otp(0);
        return b;
    });
}

std::string serial_string(const std::array<uint32_t, 3> &uid) {
    std::string out;
    // Takes the low byte of each word first: 0x0039001C becomes "1C003900".
    for (uint32_t w : uid)
        for (int i = 0; i < 4; ++i) out += fmt::format("{:02X}", (w >> (8 * i)) & 0xFF);
    return out;
}

std::string read_serial_string(Session &s) {
    return s.guard([&] { return serial_string(read_uid(s.device())); });
}

WriteResult write(Session &s, const Image &image, const WriteOptions &opts) {
    uint32_t capacity = s.identity().capacity;
    auto area = image.layout(capacity);
    check_startable(area, capacity, s.options().force);
    // Kept for start(), which quotes it if the board comes back to its bootloader; when it is
    // empty, start() blames an incomplete image instead.
    std::string refusal = area.size() < 32 ? "the image is shorter than a vector table" : start_refusal(area, capacity);
    s.check_board_type();
    // Erased flash already holds the trailing 0xFF words; the CRC still covers them.
    size_t used = area.size();
    // Drops whole 4-byte words only: 48 bytes whose last 8 are 0xFF shrink to 40, while a last
    // word of FF FF FF 00 stays. Trimming ends once 32 bytes or fewer remain.
    while (used > held_back && used >= 4 &&
           std::all_of(area.begin() + long(used - 4), area.begin() + long(used), [](uint8_t b) { return b == 0xFF; }))
        used -= 4;
    auto body = std::span<const uint8_t>(area).first(used);
    uint32_t expected = area_crc(area, capacity);

    return s.guard([&] {
        auto &d = s.device();
        WriteResult r;
        // With force no CRC is asked for and the 0 is only a filler; a real CRC can also be 0, so
        // the tests below look at force again.
        uint32_t held = s.options().force ? 0 : d.checksum(capacity, "compare");
        if (!s.options().force && held == expected) {
            r.crc = expected;
            r.already = true;
        } else {
            if (!s.options().force && held == uncommitted_crc(area, capacity))
                s.progress().note(fmt::format("{}: writing it in full", uncommitted));
            // Programming relies on this erase: the trimmed words are not sent and must already
            // read 0xFF, or the checksum over the whole area fails.
            d.erase(capacity);
            d.program(body, capacity - body.size());
            r = {used, d.checksum(capacity), d.last_program()};
            // A mismatch throws before start() is reached, so guard() can break the upload off and
            // the first 32 bytes are not committed.
            check_crc(r.crc, expected, area, capacity);
        }
        if (opts.read_back) {
            // What was just written holds its first 32 bytes back until the boot command.
            compare(body, read_from_start(d, uint32_t(body.size()), "read-back"), r.already ? 0 : held_back);
        }
        // Booting comes last, since the board then leaves the loop that answers the read-back. It
        // also runs when nothing was written, so repeating a write still starts the application.
        if (opts.boot) start(d, refusal);
        else d.upload_checked();
        return r;
    });
}

uint32_t verify(Session &s, const Image &image, bool read_back) {
    uint32_t capacity = s.identity().capacity;
    auto area = image.layout(capacity);
    s.check_board_type();
    return s.guard([&] {
        auto &d = s.device();
        uint32_t crc = d.checksum(capacity);
        // Throws on a mismatch, so the read-back runs only on a board whose checksum already
        // agrees.
        check_crc(crc, area_crc(area, capacity), area, capacity);
        if (read_back) {
            compare(area, read_from_start(d, uint32_t(area.size()), "read-back"), 0);
        }
        return crc;
    });
}

std::vector<uint8_t> read(Session &s, uint32_t offset, std::optional<uint32_t> length) {
    uint32_t capacity = s.identity().capacity;
    // Must precede the subtraction below, which would wrap for an offset past the end. An offset
    // equal to the capacity passes and by default asks for zero bytes.
    if (offset > capacity)
        throw Error(Exit::fit,
                    fmt::format("read: offset {} (0x{:X}) lies beyond the application area, which holds {} bytes",
                                offset, offset, capacity));
    // 64 bits keep the sum from wrapping: offset 0x100 with length 0xFFFFFFFF gives 0x1000000FF
    // and is refused, where 32 bits would give 0xFF.
    uint64_t n = length.value_or(capacity - offset);
    if (offset + n > capacity)
        throw Error(Exit::fit, fmt::format("read: {} bytes from offset {} asked, the application area holds {}", n,
                                           offset, capacity));
    return s.guard([&] {
        // For offset 100 and length 20 this asks the board for 120 bytes, and the copy below
        // leaves out the first 100.
        auto data = read_from_start(s.device(), uint32_t(offset + n));
        return std::vector<uint8_t>(data.begin() + offset, data.end());
    });
}

void erase(Session &s) {
    s.check_board_type();
    s.guard([&] { s.device().erase(s.identity().capacity); });
}

void boot(Session &s) {
    s.check_board_type();
    // No refusal text is passed here, so a board that comes back is reported as holding an
    // incomplete image.
    s.guard([&] { start(s.device()); });
}

} // namespace h7upload
