// SPDX-License-Identifier: Apache-2.0
#include "protocol.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "error.h"

namespace h7upload {

using namespace wire;

namespace chip {

// Talks to a device over a Transport in commands that end in EOC and replies that end in a
// two-byte status. find_board works out which port answers; Device::exchange then checks for a
// stop request and hands over to transact, which drops stale input, writes the command and lets
// collect read and judge the reply. Anything but OK becomes an Error whose code tells a refusal
// from silence. Deadlines come from Timing, whose baud has to match the link's, and area_changed_
// decides what a stop message says about the board.
usec erase_time(uint32_t capacity) {
    // A partly used sector counts as a whole one. Widening to 64 bits first keeps the addition
    // from wrapping for a capacity near the 32-bit limit.
    uint64_t sectors = (uint64_t(capacity) + sector_size - 1) / sector_size;
    return sector_erase * int64_t(sectors) + usec(int64_t(double(capacity) * area_scan_us_per_byte));
}

usec checksum_time(uint32_t capacity) {
    return flash_word_program + usec(int64_t(double(capacity) * area_scan_us_per_byte));
}

// For 252 bytes this allows 252 / 32 + 2 = 9 word times.
usec program_time(size_t bytes) {
    // An unaligned run touches one word more than its length fills; the flush one more.
    return flash_word_program * int64_t(bytes / 32 + 2);
}

} // namespace chip

namespace {

constexpr usec ms(int64_t v) { return usec(v * 1000); }
// Granularity of the waits, so the spinner moves.
constexpr usec slice = ms(100);
// The device polls all four ports for each argument byte until the first accepted
// command locks it to one.
constexpr int64_t unlocked_ports = 4;
// The flash programming unit; the board's write buffer collects one of them.
constexpr size_t flash_word = 32;
// The windows hold what waits in the device, not behind a round trip. USB: three of the
// device's four 768-byte receive buffers (the fourth is the one it reads from); a full
// device holds the host off with NAKs. UART: the chunk being programmed is out of the
// 512-byte input queue, which then holds the next one and, after the reply, the one after.
static_assert(usb_window * (MAX_CHUNK + 3) <= 3 * 768);
static_assert(uart_window * (MAX_CHUNK + 3) <= 512);
// Longer than any command the device may be half-way through (OP_PROGRAM: length, 252
// data bytes, EOC).
constexpr size_t sync_filler = 256;
// The device sleeps 5 ms after its OP_SET_BAUD reply before it switches; twice that.
constexpr usec baud_switch = ms(10);
// The device sleeps 100 ms after its OP_BOOT reply before it leaves the loop; half again.
constexpr usec post_boot_wait = ms(150);

const std::array<uint8_t, 2> sync_cmd = {OP_SYNC, EOC};

// Least significant byte first, whatever the host's order: 0x01020304 goes out as 04 03 02 01.
std::array<uint8_t, 4> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Does not check the length, so the caller must hold at least four bytes from `at`. Each byte is
// widened before the shift because a top byte of 0x80 or more would not fit a signed int.
uint32_t rd32(std::span<const uint8_t> b, size_t at = 0) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The size must be exactly two, since in a longer reply the same two bytes may be data.
bool is_refusal(std::span<const uint8_t> b) {
    return b.size() == 2 && b[0] == RSP_SYNC && (b[1] == RSP_FAILED || b[1] == RSP_INVALID);
}

bool ends_ok(std::span<const uint8_t> b) { return b.size() >= 2 && b[b.size() - 2] == RSP_SYNC && b.back() == RSP_OK; }

// Scans the framed command and not just the data, so it also finds a pair made of a last data byte
// equal to OP_BOOT and the closing EOC.
bool has_boot_pair(std::span<const uint8_t> cmd) {
    for (size_t i = 0; i + 1 < cmd.size(); ++i)
        if (cmd[i] == OP_BOOT && cmd[i + 1] == EOC) return true;
    return false;
}

// The chunk's bytes of `image`, 0xFF past its end.
std::vector<uint8_t> program_cmd(std::span<const uint8_t> image, Chunk chunk) {
    std::vector<uint8_t> c;
    c.reserve(chunk.len + 3);
    c.push_back(OP_PROGRAM);
    c.push_back(uint8_t(chunk.len));
    size_t end = std::min(image.size(), chunk.off + chunk.len);
    c.insert(c.end(), image.begin() + long(chunk.off), image.begin() + long(end));
    c.resize(chunk.len + 2, 0xFF);
    c.push_back(EOC);
    return c;
}

// Whether the chunk's data read as commands could hold a checksum and then a boot: the pair
// 0x29 0x20 and, behind it, 0x30 0x20, the EOC behind the data counted.
bool checksum_then_boot(std::span<const uint8_t> image, Chunk chunk) {
    auto at = [&](size_t i) -> uint8_t {
        if (i == chunk.len) return EOC;
        return chunk.off + i < image.size() ? image[chunk.off + i] : 0xFF;
    };
    bool checksum = false;
    for (size_t i = 0; i < chunk.len; ++i) {
        if (at(i + 1) != EOC) continue;
        if (at(i) == OP_CHECKSUM) checksum = true;
        else if (checksum && at(i) == OP_BOOT) return true;
    }
    return false;
}

// Whether the chunk's last byte is OP_BOOT: with its EOC, the command holds the boot pair.
bool ends_in_boot(std::span<const uint8_t> image, Chunk chunk) {
    size_t last = chunk.off + chunk.len - 1;
    return (last < image.size() ? image[last] : 0xFF) == OP_BOOT;
}

std::string program_position(size_t done, size_t total, size_t k, size_t count) {
    return fmt::format("in the program phase after {} of {} bytes ({} of {} chunks)", done, total, k, count);
}

// The error a stop by signal `sig` ends the work with.
Error stop_error(int sig, std::string_view where, bool area_changed) {
    return Error(Exit(128 + sig),
                 fmt::format("stopped by {} {}: {}", signal_name(sig), where,
                             area_changed ? "the image on the board is not bootable until a write completes"
                                          : "nothing on the board was changed"));
}

std::string chunk_step(size_t k, size_t count, size_t off, size_t len) {
    return fmt::format("program: chunk {} of {} (offset 0x{:08X}, {} bytes)", k + 1, count, off, len);
}

// The deadline for a chunk's reply: its bytes, the flash words it fills, and the device's
// one-second wait for a late data byte.
usec chunk_budget(const Timing &t, size_t len) { return t.exchange(len + 3, 2, chip::program_time(len), ms(1000)); }

void drain_for(Transport &t, usec d) {
    uint8_t buf[256];
    for (auto until = t.now() + d; t.now() < until;) t.read(buf, until - t.now());
}

// Reads until nothing has come for `quiet`; false if the line never went quiet.
bool settle(Transport &t, usec quiet, usec limit) {
    uint8_t buf[256];
    auto give_up = t.now() + limit;
    for (auto last = t.now(); t.now() < give_up;) {
        if (t.read(buf, std::min(quiet, give_up - t.now())) > 0) last = t.now();
        else if (t.now() - last >= quiet) return true;
    }
    return false;
}

// OP_SYNC answered within `within` with exactly RSP_SYNC RSP_OK.
bool answers_sync(Transport &t, usec within) {
    t.write(sync_cmd);
    std::vector<uint8_t> got;
    uint8_t buf[2];
    for (auto until = t.now() + within; got.size() < 2 && t.now() < until;) {
        // Asks for no more than the bytes still missing, so anything after the pair stays unread.
        // A wrong first byte is not skipped; it makes the comparison fail.
        size_t n = t.read(std::span(buf).first(2 - got.size()), until - t.now());
        got.insert(got.end(), buf, buf + n);
    }
    return got == std::vector<uint8_t>{RSP_SYNC, RSP_OK};
}

// A second OP_SYNC on a quiet line, answered with exactly RSP_SYNC RSP_OK.
bool confirm(Transport &t, const Timing &tm) {
    // The silence has to last at least as long as a reply takes to arrive, so late answers to
    // earlier syncs are read away and cannot pass for the answer to the new one.
    usec quiet = tm.exchange(0, 2);
    if (!settle(t, quiet, 4 * quiet)) return false;
    return answers_sync(t, tm.exchange(2, 2, {}, ms(2) * unlocked_ports));
}

} // namespace

std::vector<Chunk> plan_chunks(std::span<const uint8_t> image, size_t room) {
    std::vector<Chunk> plan;
    for (size_t off = 0; off < image.size();) {
        size_t whole = std::min(MAX_CHUNK, image.size() - off);
        Chunk c{off, whole};
        while (c.len > 4 && checksum_then_boot(image, c)) c.len -= 4;
        // Only erased bytes behind the image's last word can part its pairs.
        size_t most = std::min(MAX_CHUNK, image.size() - off + room);
        for (size_t pad = 4; checksum_then_boot(image, c) && whole + pad <= most; pad += 4) c.len = whole + pad;
        if (checksum_then_boot(image, c)) c.len = whole; // nothing parts them
        // A boot pair that only the EOC makes would send the chunk alone; a shorter one keeps
        // the window full (not at the image's end, where the bytes cut off end the same way).
        Chunk shorter = c;
        while (shorter.len > 4 && ends_in_boot(image, shorter)) shorter.len -= 4;
        if (c.off + c.len < image.size() && !ends_in_boot(image, shorter) && !checksum_then_boot(image, shorter))
            c = shorter;
        plan.push_back(c);
        off += c.len;
    }
    return plan;
}

std::string seconds_text(usec d) { return fmt::format("{:.2f} s", double(d.count()) / 1e6); }

std::string hex_bytes(std::span<const uint8_t> b) {
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
    return s;
}

usec Timing::wire(size_t bytes) const {
    // Counts one millisecond per started 64-byte packet plus one more: 256 bytes give 4 + 1 = 5
    // ms. The baud rate plays no part.
    if (usb) return ms(int64_t((bytes + 63) / 64 + 1));
    // A serial byte takes ten bits with its start and stop bits, and the division rounds up: 2
    // bytes at 115200 baud give 174 us. baud must not be zero.
    return usec(int64_t((uint64_t(bytes) * 10 * 1000000 + baud - 1) / baud));
}

usec Timing::exchange(size_t sent, size_t reply, usec work, usec device_wait) const {
    return wire(sent) + work + device_wait + wire(reply) + latency;
}

Device::Device(Transport &link, Progress &progress, usec latency, const StopFlag *stop)
    : link_(link), progress_(progress), timing_{link.baud(), link.reliable(), latency}, stop_(stop) {}

// Reads stop_ without testing it, so callers come here only once a stop has been seen.
void Device::stopped(const std::string &where) const { throw stop_error(stop_->load(), where, area_changed_); }

void Device::tick() { progress_.update(shown_, link_.now()); }

void Device::wait(usec d) { drain_for(link_, d); }

std::vector<uint8_t> Device::collect(std::string_view step, size_t min_data, usec budget, bool text) {
    std::vector<uint8_t> got;
    budget += timing_.slack;
    auto deadline = link_.now() + budget;
    auto need = [&]() -> size_t {
        if (!text) return min_data + 2;
        return got.size() < 4 ? 6 : 4 + std::min<size_t>(rd32(got), 256) + 2;
    };
    bool refusal_seen = false;
    while (got.size() < need()) {
        auto now = link_.now();
        if (now >= deadline) break;
        if (need() > 2 && is_refusal(got) && !refusal_seen) {
            // A refusal carries no data; unless the rest of a reply follows at once, it was one.
            refusal_seen = true;
            deadline = std::min(deadline, now + timing_.wire(need() - 2) + timing_.latency);
        }
        uint8_t buf[512];
        size_t room = std::min(sizeof buf, need() - got.size());
        size_t n = link_.read(std::span(buf).first(room), std::min(slice, deadline - now));
        got.insert(got.end(), buf, buf + n);
        tick();
    }
    if (got.size() == need() && ends_ok(got) && !(text && rd32(got) > 256)) {
        got.resize(got.size() - 2);
        return got;
    }
    if (is_refusal(got)) {
        bool failed = got[1] == RSP_FAILED;
        throw Error(failed ? Exit::failed : Exit::invalid,
                    fmt::format("{}: device answered {} ({}), expected OK ({:02X} {:02X})", step,
                                failed ? "FAILED" : "INVALID", hex_bytes(got), RSP_SYNC, RSP_OK));
    }
    std::string expected = fmt::format("{}{:02X} {:02X}",
                                       text       ? "a length word, the text and "
                                       : min_data ? fmt::format("{} data bytes and ", min_data)
                                                  : "",
                                       RSP_SYNC, RSP_OK);
    if (got.size() == need())
        throw Error(Exit::invalid, fmt::format("{}: not a reply: {}; expected {}", step, hex_bytes(got), expected));
    if (got.empty())
        throw Error(Exit::no_reply,
                    fmt::format("{}: no reply within {}; expected {}", step, seconds_text(budget), expected));
    throw Error(Exit::no_reply, fmt::format("{}: incomplete reply within {}: {}; expected {}", step,
                                            seconds_text(budget), hex_bytes(got), expected));
}

std::vector<uint8_t> Device::receive(std::string_view step, size_t data, usec budget) {
    return collect(step, data, budget, false);
}

std::vector<uint8_t> Device::exchange(std::string_view step, std::span<const uint8_t> cmd, size_t data, usec budget) {
    // Looks for a stop before anything is written, so a command already sent still gets its reply
    // read.
    if (stopping()) stopped(fmt::format("before {}", step));
    return transact(step, cmd, data, budget);
}

std::vector<uint8_t> Device::transact(std::string_view step, std::span<const uint8_t> cmd, size_t data, usec budget) {
    link_.discard_input(); // anything unread now is a late answer to something already given up on
    link_.write(cmd);
    return receive(step, data, budget);
}

void Device::sync() {
    exchange("sync", sync_cmd, 0, timing_.exchange(2, 2, {}, ms(2) * unlocked_ports));
    upload_open_ = false;
}

uint32_t Device::device_info(uint8_t item) {
    const uint8_t cmd[] = {OP_DEVICE_INFO, item, EOC};
    return rd32(exchange(fmt::format("device info item {}", item), cmd, 4, timing_.exchange(3, 6, {}, ms(1000))));
}

uint32_t Device::chip_id() {
    const uint8_t cmd[] = {OP_CHIP_ID, EOC};
    return rd32(exchange("chip id", cmd, 4, timing_.exchange(2, 6, {}, ms(2))));
}

std::string Device::chip_text() {
    const uint8_t cmd[] = {OP_CHIP_TEXT, EOC};
    link_.discard_input();
    // Writes directly instead of going through exchange because the reply's length is known only
    // once its first word is in. The budget covers the longest accepted text, 256 bytes.
    link_.write(cmd);
    auto r = collect("chip text", 0, timing_.exchange(2, 4 + 256 + 2, {}, ms(2)), true);
    // Skips the length word; collect has already removed the status.
    return std::string(r.begin() + 4, r.end());
}

uint32_t Device::read_serial(uint32_t offset) {
    auto w = le32(offset);
    const uint8_t cmd[] = {OP_READ_SERIAL, w[0], w[1], w[2], w[3], EOC};
    return rd32(exchange(fmt::format("unique id word at {}", offset), cmd, 4, timing_.exchange(6, 6, {}, ms(100))));
}

uint32_t Device::read_otp(uint32_t index) {
    auto w = le32(index);
    const uint8_t cmd[] = {OP_READ_OTP, w[0], w[1], w[2], w[3], EOC};
    return rd32(exchange(fmt::format("otp word {}", index), cmd, 4, timing_.exchange(6, 6, {}, ms(100))));
}

void Device::erase(uint32_t capacity) {
    Step s(progress_, "erase", 0, link_);
    shown_ = 0;
    const uint8_t cmd[] = {OP_ERASE, EOC};
    if (stopping()) stopped("before erase");
    area_changed_ = true;
    upload_open_ = false;
    exchange("erase", cmd, 0, timing_.exchange(2, 2, chip::erase_time(capacity), ms(2)));
    s.end();
}

uint32_t Device::checksum(uint32_t capacity, std::string_view step) {
    Step s(progress_, step, 0, link_);
    shown_ = 0;
    const uint8_t cmd[] = {OP_CHECKSUM, EOC};
    auto r = exchange(step, cmd, 4, timing_.exchange(2, 6, chip::checksum_time(capacity), ms(2)));
    s.end();
    return rd32(r);
}

std::vector<uint8_t> Device::read(uint32_t length, std::string_view step) {
    Step s(progress_, step, length, link_);
    std::vector<uint8_t> out;
    out.reserve(length);
    for (shown_ = 0; out.size() < length;) {
        // Requests are rounded up to a multiple of four: with 10 bytes left, 12 are asked for, and
        // the resize after the loop drops the two extra.
        auto len = uint8_t(std::min<size_t>(MAX_CHUNK, (length - out.size() + 3) & ~size_t(3)));
        const uint8_t cmd[] = {OP_READ, len, EOC};
        auto r = exchange(fmt::format("{}: {} bytes at offset 0x{:08X}", step, len, out.size()), cmd, len,
                          timing_.exchange(3, len + 2u, {}, ms(50)));
        out.insert(out.end(), r.begin(), r.end());
        shown_ = std::min<size_t>(out.size(), length);
        tick();
    }
    out.resize(length);
    s.end();
    return out;
}

size_t Device::window() const {
    size_t most = link_.reliable() ? usb_window : uart_window;
    return window_ ? std::min(window_, most) : most;
}

void Device::program(std::span<const uint8_t> image, size_t room) {
    Step s(progress_, "program", image.size(), link_);
    shown_ = 0;
    program_stats_ = {};
    area_changed_ = true;
    upload_open_ = true;
    auto start = link_.now();
    program_chunks(image, plan_chunks(image, room));
    program_stats_.time = link_.now() - start;
    s.end();
}

void Device::program_chunks(std::span<const uint8_t> image, const std::vector<Chunk> &plan) {
    const size_t most = window();
    std::deque<size_t> inflight; // indices into plan
    std::optional<Error> failure;
    size_t next = 0;
    link_.discard_input();
    for (;;) {
        while (!failure && next < plan.size() && inflight.size() < most) {
            if (stopping() && plan[next].off % flash_word == 0) break;
            auto cmd = program_cmd(image, plan[next]);
            if (!inflight.empty() && has_boot_pair(cmd)) break;
            link_.write(cmd);
            program_stats_.bytes += cmd.size();
            inflight.push_back(next++);
        }
        if (inflight.empty()) break;
        size_t k = inflight.front();
        Chunk c = plan[k];
        inflight.pop_front();
        try {
            receive(chunk_step(k, plan.size(), c.off, c.len), 0, chunk_budget(timing_, c.len));
            shown_ = std::min(image.size(), c.off + c.len);
            tick();
        } catch (const Error &e) {
            // Send nothing more; the replies to what is in flight are read and dropped.
            if (!failure) failure = e;
            if (e.code == Exit::no_reply || e.code == Exit::port) break;
        }
    }
    if (failure) throw *failure;
    if (next < plan.size()) stopped(program_position(plan[next].off, image.size(), next, plan.size()));
}

void Device::set_baud(uint32_t baud) {
    uint32_t old = link_.baud();
    auto w = le32(baud);
    const uint8_t cmd[] = {OP_SET_BAUD, w[0], w[1], w[2], w[3], EOC};
    // One step on the display, the resynchronisation at the new rate inside it.
    Step step(progress_, "set baud", 0, link_);
    QuietProgress inside;
    auto resync = [&](usec budget) { return this->resync(budget, inside); };
    exchange("set baud", cmd, 0, timing_.exchange(6, 2, {}, ms(100)));
    wait(baud_switch);
    link_.set_baud(baud);
    timing_.baud = baud;
    link_.discard_input();
    // Room for ten resynchronisation attempts at either rate.
    usec budget = 10 * timing_.exchange(sync_filler + 2, 4, {}, ms(2) * unlocked_ports);
    if (resync(budget)) return step.end();
    link_.set_baud(old);
    timing_.baud = old;
    if (resync(budget))
        throw Error(Exit::invalid,
                    fmt::format("set baud: the device stayed at {} baud and did not take {}", old, baud));
    throw Error(Exit::no_reply, fmt::format("set baud: no answer at {} baud after the change, nor at {}", baud, old));
}

void Device::restore_baud(uint32_t baud) {
    const StopFlag *stop = std::exchange(stop_, nullptr);
    try {
        // A board back in its loop after a boot command takes OP_SET_BAUD only once the
        // session is opened again.
        sync();
        for (uint8_t item : {DEVINFO_PROTOCOL_REVISION, DEVINFO_BOARD_TYPE, DEVINFO_IMAGE_CAPACITY}) device_info(item);
        set_baud(baud);
    } catch (...) {
        stop_ = stop;
        throw;
    }
    stop_ = stop;
}

bool Device::boot() {
    const uint8_t cmd[] = {OP_BOOT, EOC};
    upload_open_ = false; // the board leaves its loop, or comes back into a new call of it
    try {
        exchange("boot", cmd, 0, timing_.exchange(2, 2, 2 * chip::flash_word_program, ms(1000)));
        left_loop_ = true;
        return true;
    } catch (const Error &e) {
        if (e.code != Exit::port) throw;
        left_loop_ = true;
        return false;
    }
}

bool Device::still_in_loop() {
    try {
        // The board sleeps 100 ms after its reply before it leaves the loop; an OP_SYNC is
        // answered only by a loop it came back to.
        wait(post_boot_wait);
        link_.discard_input();
        // Half a second more for a board that lags, as a simulated one on a loaded host can.
        left_loop_ = !answers_sync(link_, timing_.exchange(2, 2, ms(500), ms(2) * unlocked_ports));
        return !left_loop_;
    } catch (const Error &e) {
        if (e.code != Exit::port) throw;
        return false; // hung up: gone
    }
}

bool Device::resync(usec budget) { return resync(budget, progress_); }

bool Device::break_upload(usec budget) {
    const StopFlag *stop = std::exchange(stop_, nullptr);
    bool done = resync(budget);
    stop_ = stop;
    return done;
}

bool Device::resync(usec budget, Progress &shown) {
    Transport *one[] = {&link_};
    try {
        find_board(one, budget, shown, timing_.latency, stop_);
        upload_open_ = false;
        return true;
    } catch (const Error &) {
        return false;
    }
}

size_t find_board(std::span<Transport *const> ports, usec timeout, Progress &progress, usec latency,
                  const StopFlag *stop, std::vector<Heard> *heard_out) {
    if (ports.empty()) throw Error(Exit::usage, "no port given");
    Transport &clock = *ports[0];
    std::vector<Timing> tm;
    for (auto *p : ports) tm.push_back({p->baud(), p->reliable(), latency});
    std::vector<uint8_t> flushed(sync_filler, 0x00);
    flushed.insert(flushed.end(), sync_cmd.begin(), sync_cmd.end());

    Step step(progress, "sync", 0, clock);
    std::vector<std::optional<Error>> dead(ports.size());
    auto alive = [&] { return std::any_of(dead.begin(), dead.end(), [](auto &d) { return !d; }); };
    auto guarded = [&](size_t i, auto &&fn) {
        try {
            return fn();
        } catch (const Error &e) {
            if (e.code != Exit::port) throw;
            dead[i] = e; // a port that failed is left out; the others go on
            return decltype(fn()){};
        }
    };
    for (size_t i = 0; i < ports.size(); ++i)
        guarded(i, [&] {
            ports[i]->discard_input();
            return true;
        });
    if (heard_out) heard_out->assign(ports.size(), {});

    auto start = clock.now();
    std::vector<std::vector<uint8_t>> heard(ports.size());
    for (unsigned attempt = 0; alive(); ++attempt) {
        if (stop && stop->load()) throw stop_error(stop->load(), "while looking for the board", false);
        usec window{};
        for (size_t i = 0; i < ports.size(); ++i) {
            if (dead[i]) continue;
            std::span<const uint8_t> msg =
                attempt ? std::span<const uint8_t>(flushed) : std::span<const uint8_t>(sync_cmd);
            heard[i].clear();
            guarded(i, [&] {
                ports[i]->write(msg);
                return true;
            });
            if (heard_out) (*heard_out)[i].sent(msg);
            window = std::max(window, tm[i].exchange(msg.size(), 4, {}, ms(2) * unlocked_ports));
        }
        size_t live = size_t(std::count_if(dead.begin(), dead.end(), [](auto &d) { return !d; }));
        for (auto until = clock.now() + window; alive() && clock.now() < until;) {
            for (size_t i = 0; i < ports.size(); ++i) {
                if (dead[i]) continue;
                uint8_t buf[64];
                usec wait = live == 1 ? until - clock.now() : std::min(ms(2), until - clock.now());
                size_t n = guarded(i, [&] { return ports[i]->read(buf, std::max(wait, usec(0))); });
                heard[i].insert(heard[i].end(), buf, buf + n);
                if (heard_out && n) (*heard_out)[i].got(std::span(buf).first(n));
                if (heard[i].size() > 64) heard[i].erase(heard[i].begin(), heard[i].end() - 2);
                if (ends_ok(heard[i])) {
                    if (guarded(i, [&] { return confirm(*ports[i], tm[i]); })) {
                        step.end();
                        return i;
                    }
                    heard[i].clear();
                }
            }
            step.update(0);
        }
        if (clock.now() - start >= timeout) break;
    }
    if (!alive()) throw *dead[0];
    std::string names;
    for (auto *p : ports) names += (names.empty() ? "" : ", ") + p->name();
    throw Error(Exit::no_board, fmt::format("sync: no board answered on {} within {}", names, seconds_text(timeout)));
}

} // namespace h7upload
