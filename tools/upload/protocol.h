// SPDX-License-Identifier: Apache-2.0
// The host side of the upload protocol: reply deadlines sized from the chip's worst cases and
// the line rate, and the commands as calls on one board port.
//
// The framing has no checksum: after a lost or late byte the device reads every byte
// already sent as commands. Every command but OP_PROGRAM is therefore alone in flight.
// Programming keeps a window of chunks in flight, so the wire carries the next chunk while
// the device programs one: on a UART two (what the device's 512-byte input queue holds:
// two commands of at most 255 bytes), over USB, which checks and retries its transfers,
// eight. A chunk whose bytes hold the boot pair (0x30 0x20) only goes when nothing is in
// flight before it: whatever the device makes of in-flight bytes after a refusal, it
// cannot be a boot.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootloader/bl_protocol_wire.h"
#include "diagnosis.h"
#include "progress.h"
#include "stop.h"
#include "transport.h"

namespace h7upload {

// Chunks in flight at most: what the device's UART input queue (512 bytes) and its USB
// receive buffers hold.
constexpr size_t uart_window = 2, usb_window = 8;

// Worst cases of the chip behind the protocol.
namespace chip {
constexpr usec sector_erase{2200000};
constexpr uint32_t sector_size = 128 * 1024;
// One 32-byte flash word at the driver's 32-bit parallelism: 130 us typical, twice that
// at worst.
constexpr usec flash_word_program{260};
// The bitwise CRC (eight shift-and-xor steps a byte, tens of cycles) and the blank check
// read the area through the flash at 400 MHz: 100 cycles a byte bounds both.
constexpr double area_scan_us_per_byte = 0.25;

usec erase_time(uint32_t capacity);    // every sector erased, then the blank check
usec checksum_time(uint32_t capacity); // write-buffer flush, then the CRC
usec program_time(size_t bytes);       // bytes spread over the flash words they touch
} // namespace chip

struct Timing {
    uint32_t baud = 115200;
    bool usb = false;
    // Delays outside the wire and the chip: host scheduling, serial drivers, USB adapters'
    // latency timers, a simulator on a loaded machine.
    usec latency{100000};
    // How much later than its deadline a reply is still waited for. A loaded host (or a
    // simulated board sharing it) can hold a reply up for seconds; waiting costs nothing
    // while the board works, while giving up on a board that answers leaves it mid-command
    // and the upload failed.
    usec slack{3000000};

    // Time `bytes` take on the link (10 bits a byte; USB: one 64-byte packet a 1 ms frame).
    usec wire(size_t bytes) const;
    // Deadline, counted from the moment the command is sent, for its reply: the command and
    // the reply on the wire, the device's work, and the longest time-out the device may sit
    // out over a late byte before it refuses the command.
    usec exchange(size_t sent, size_t reply, usec work = {}, usec device_wait = {}) const;
};

std::string hex_bytes(std::span<const uint8_t> b);
// A duration as the errors give it: "2.50 s".
std::string seconds_text(usec d);

// A program command's place in the area.
struct Chunk {
    size_t off, len;
};
// How `image` goes out in chunks. After a length byte garbled or lost on a line the board
// takes a shorter chunk where the data hold an EOC and reads the rest as commands. Its rule
// makes a checksum among them check nothing; besides, no chunk goes out whose data, with
// its EOC, hold a checksum pair (0x29 0x20) and behind it a boot pair (0x30 0x20), as 252
// bytes of ordinary Thumb code can: it is cut at the last 4-byte boundary that leaves no
// such pairs, or, the image's last chunk, runs on into erased bytes behind the image (at
// most `room` of them) where only that parts them. Where nothing does (the pairs in one
// word of the image), it goes out as it is and the board's rule alone holds. A chunk whose
// last byte is OP_BOOT (the pair made by its EOC) is cut shorter where the image goes on, as
// it would otherwise go out alone.
std::vector<Chunk> plan_chunks(std::span<const uint8_t> image, size_t room);

// A stop asked for through `stop` (a signal's number) takes effect before the next command
// and, in the program phase, at the first chunk boundary that is also a flash-word
// boundary, so the board holds no part-filled word of the image; what is in flight is
// answered first. The board is then waiting for a command, and the call throws an Error
// with the status 128 + the signal's number.
class Device {
  public:
    Device(Transport &link, Progress &progress, usec latency = usec(100000), const StopFlag *stop = nullptr);

    // Chunks in flight while programming: at most the link's window (above), at least 1
    // (stop and wait); 0, the default, is the link's window.
    void set_window(size_t chunks) { window_ = chunks; }
    size_t window() const;

    Transport &link() { return link_; }
    const Timing &timing() const { return timing_; }

    void sync();
    uint32_t device_info(uint8_t item);
    uint32_t chip_id();
    std::string chip_text();
    uint32_t read_serial(uint32_t offset);
    uint32_t read_otp(uint32_t index);
    void erase(uint32_t capacity);
    // Programs `image` from offset 0 in chunks (plan_chunks; `room`: the erased bytes behind
    // it in the area), after an erase; shows a bar.
    void program(std::span<const uint8_t> image, size_t room = 0);
    // `length` bytes from the device's read offset (0 after any device-info query).
    std::vector<uint8_t> read(uint32_t length, std::string_view step = "read");
    uint32_t checksum(uint32_t capacity, std::string_view step = "checksum");
    // Moves the link to `baud` on both ends and checks it with a sync.
    void set_baud(uint32_t baud);
    // Sends the boot command. True when the board answered it; false when the port hung
    // up once the command was out: that is the board leaving its loop (a USB device that
    // resets, a simulated board that ends at the hand-off), not a lost port.
    bool boot();
    // After a boot command: whether the board is back in its command loop (the hand-off
    // refused the image) rather than gone into the application.
    bool still_in_loop();
    // The boot command was sent and the board did not come back to its loop.
    bool left_loop() const { return left_loop_; }
    // set_baud() even while a stop is asked for: puts a board back where the run found it.
    void restore_baud(uint32_t baud);

    // Brings the device back to waiting for a command (see find_board); false if it did
    // not answer within `budget`.
    bool resync(usec budget);
    bool resync(usec budget, Progress &shown);
    // From the first program command until a boot, an erase or a sync: the board holds an
    // upload that a checksum and a boot from anyone could still commit.
    bool upload_open() const { return upload_open_; }
    // The upload is whole and checked: a boot may commit it, from this run or a later one.
    void upload_checked() { upload_open_ = false; }
    // Ends it with the resynchronisation's syncs, even while a stop is asked for (it is what
    // makes the stop safe); false if the board did not answer within `budget`.
    bool break_upload(usec budget);

    // Wire bytes and time of the last program(), for rate measurements.
    struct Phase {
        uint64_t bytes = 0;
        usec time{};
    };
    const Phase &last_program() const { return program_stats_; }

  private:
    // A command and its reply, after a look whether a stop was asked for.
    std::vector<uint8_t> exchange(std::string_view step, std::span<const uint8_t> cmd, size_t data, usec budget);
    // The same without the look, for the chunks (see program()).
    std::vector<uint8_t> transact(std::string_view step, std::span<const uint8_t> cmd, size_t data, usec budget);
    std::vector<uint8_t> receive(std::string_view step, size_t data, usec budget);
    std::vector<uint8_t> collect(std::string_view step, size_t min_data, usec budget, bool text);
    void program_chunks(std::span<const uint8_t> image, const std::vector<Chunk> &plan);
    void wait(usec d);
    void tick();
    bool stopping() const { return stop_ && stop_->load() != 0; }
    [[noreturn]] void stopped(const std::string &where) const;

    Transport &link_;
    Progress &progress_;
    Timing timing_;
    uint64_t shown_ = 0; // progress of the step under way
    Phase program_stats_;
    const StopFlag *stop_;
    bool area_changed_ = false; // an erase or a chunk has been sent
    bool upload_open_ = false;
    bool left_loop_ = false;
    size_t window_ = 0;
};

// Sends OP_SYNC on every port until one answers, first dropping stale input. A port that
// stays silent gets a run of zero bytes before each further OP_SYNC: it completes any
// command a board was left in without performing it (every command needs an EOC, 0x20),
// and is ignored by a board that waits for a command. A port is taken once a second
// OP_SYNC on a quiet line is answered with exactly RSP_SYNC RSP_OK. Returns its index, or
// throws Error(Exit::no_board) after `timeout` (a stop asked for through `stop` ends the
// search before that).
// With `heard`, it records there what went out on each port and what came back.
size_t find_board(std::span<Transport *const> ports, usec timeout, Progress &progress, usec latency = usec(100000),
                  const StopFlag *stop = nullptr, std::vector<Heard> *heard = nullptr);

} // namespace h7upload
