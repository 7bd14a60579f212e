// SPDX-License-Identifier: Apache-2.0
// The uploader's commands over a session with one board.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "image.h"
#include "progress.h"
#include "protocol.h"
#include "transport.h"

namespace h7upload {

struct Identity {
    uint32_t revision = 0, board_type = 0, board_revision = 0, capacity = 0, external_flash = 0;
};

struct BoardDetails {
    Identity id;
    uint32_t chip_id = 0;
    std::string chip_text;
    std::array<uint32_t, 3> uid{};
    uint32_t otp = 0;
};

struct SessionOptions {
    usec sync_timeout{10000000};
    usec latency{100000};
    uint32_t set_baud = 0; // 0: keep the rate
    size_t window = 0;     // chunks in flight (Device::set_window)
    std::optional<uint32_t> board_type;
    bool force = false;             // write even when the board type or the image's start disagrees
    const StopFlag *stop = nullptr; // see Device
    // The application was asked for the bootloader (at this rate on a UART): a sync that no
    // board answers is an application that did not come back as one.
    std::optional<uint32_t> reboot_baud;
};

class Session {
  public:
    // Finds the board on one of the ports, identifies it (refusing a protocol revision
    // other than 5) and then moves to opts.set_baud.
    Session(std::span<Transport *const> ports, const SessionOptions &opts, Progress &progress);
    // A board moved to --set-baud goes back to the rate it had, unless it left its loop.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Device &device() { return *device_; }
    const Identity &identity() const { return id_; }
    const SessionOptions &options() const { return opts_; }
    Progress &progress() { return progress_; }
    // Throws Error(Exit::board_type) when --board-type names another board, unless --force.
    void check_board_type() const;
    // Runs a step that talks to the device; after a refusal or a silence it leaves the
    // device waiting for a command (resynchronised) before the error goes on. Whatever ends
    // a step after the first program command (a mismatch, a stop, a failure) first breaks
    // off the upload on the board, and says whether it could.
    template <class F> auto guard(F &&f) -> decltype(f()) {
        try {
            return f();
        } catch (const Error &e) {
            if (device_->upload_open()) lost_ = !break_upload(e.code);
            else if (e.code == Exit::failed || e.code == Exit::invalid || e.code == Exit::no_reply) lost_ = !recover();
            lost_ = lost_ || e.code == Exit::port;
            throw;
        }
    }

  private:
    usec recovery_budget() const;
    bool recover();
    // After an error with status `why`.
    bool break_upload(Exit why);

    SessionOptions opts_;
    Progress &progress_;
    std::unique_ptr<Device> device_;
    Identity id_;
    uint32_t moved_from_ = 0; // the rate before --set-baud moved the link
    bool lost_ = false;       // the board stopped answering, or the port went away
};

BoardDetails info(Session &s);
// The board's unique ID as the USB serial-number string shows it: its 12 bytes in address
// order as 24 upper-case hexadecimal digits.
std::string serial_string(const std::array<uint32_t, 3> &uid);
std::string read_serial_string(Session &s);

struct WriteOptions {
    bool boot = true;
    bool read_back = false;
};
struct WriteResult {
    uint64_t bytes = 0; // programmed, trailing erased words left out
    uint32_t crc = 0;
    Device::Phase program;
    bool already = false; // the board held the image: nothing erased or programmed
};
// Unless the session's force is set, first compares the board's CRC of the whole area with
// the image's (padded with 0xFF to the area's end): when they match, nothing is erased or
// programmed and the board is only booted (or left as it is, without opts.boot).
WriteResult write(Session &s, const Image &image, const WriteOptions &opts);
// Returns the CRC that matched.
uint32_t verify(Session &s, const Image &image, bool read_back);
// `length` bytes (to the area's end if not given) from `offset` of the area. The board
// reads only from the start on: the bytes before the offset are read and dropped.
std::vector<uint8_t> read(Session &s, uint32_t offset, std::optional<uint32_t> length);
void erase(Session &s);
void boot(Session &s);

} // namespace h7upload
