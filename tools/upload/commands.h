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
    std::optional<uint32_t> board_type;
    bool force = false; // write even when the board type or the image's start disagrees
};

class Session {
  public:
    // Finds the board on one of the ports, identifies it (refusing a protocol revision
    // other than 5) and then moves to opts.set_baud.
    Session(std::span<Transport *const> ports, const SessionOptions &opts, Progress &progress);

    Device &device() { return *device_; }
    const Identity &identity() const { return id_; }
    const SessionOptions &options() const { return opts_; }
    Progress &progress() { return progress_; }
    // Throws Error(Exit::board_type) when --board-type names another board, unless --force.
    void check_board_type() const;
    // Runs a step that talks to the device; after a refusal or a silence it leaves the
    // device waiting for a command (resynchronised) before the error goes on.
    template <class F> auto guard(F &&f) -> decltype(f()) {
        try {
            return f();
        } catch (const Error &e) {
            if (e.code == Exit::failed || e.code == Exit::invalid || e.code == Exit::no_reply) recover();
            throw;
        }
    }

  private:
    void recover();

    SessionOptions opts_;
    Progress &progress_;
    std::unique_ptr<Device> device_;
    Identity id_;
};

BoardDetails info(Session &s);

struct WriteOptions {
    bool boot = true;
    bool read_back = false;
};
struct WriteResult {
    uint64_t bytes = 0; // programmed, trailing erased words left out
    uint32_t crc = 0;
    Device::Phase program;
};
WriteResult write(Session &s, const Image &image, const WriteOptions &opts);
// Returns the CRC that matched.
uint32_t verify(Session &s, const Image &image, bool read_back);
std::vector<uint8_t> read(Session &s, std::optional<uint32_t> length);
void erase(Session &s);
void boot(Session &s);

} // namespace h7upload
