// SPDX-License-Identifier: Apache-2.0
// The command loop as its host sees it, for the fuzz oracle: a reference model written from
// the protocol's rules (framing, gate, endings, programming with the held-back first flash
// word and the 32-byte write buffer, one upload committed whole) and not from the firmware's
// code. Given a burst of bytes that reaches the board while it waits for a command, it says
// the exact replies the board owes, what the application area then holds, which boots
// write the held-back block, and whether the board hands off.
//
// The board is one that stays in its loop without a time-out (the stay request) and has no
// flash faults. A burst is read as the board reads it: all of its bytes are there at once,
// so an argument that is missing at its end is missing for good (the command waits out its
// time-out and is refused). Ports: before the first OK reply every port is read; after it
// only the port it came on (bytes on the others are never read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace h7fuzz {

using h7test::bytes;

constexpr uint32_t app_base = 0x08020000, capacity = 0x1E0000;
constexpr int any_byte = -1;

struct Expected {
    std::vector<int> reply;   // the bytes owed, any_byte where the value is the chip's own
    unsigned commits = 0;     // boots in the burst that write the held-back block
    bool leaves_loop = false; // a boot left the loop
    bool hands_off = false;   // and the image it left behind is started
    bool silent_tail = false; // the burst ends in bytes that draw no reply
};

class ProtocolModel {
  public:
    ProtocolModel();

    Expected burst(unsigned port, const bytes &data);

    // The application area's cells as they must be, and whether sector i (of 128 KiB) holds
    // a programmed word.
    const bytes &area() const { return area_; }
    bool sector_programmed(unsigned i) const { return programmed_sectors_ >> i & 1; }
    bool handed_off() const { return gone_; }
    // The port the board reads (-1: every port).
    int locked_port() const { return locked_; }

  private:
    enum class Ending { ok, invalid, failed, own, leave };
    // The upload rule: the held-back block is written only after an erase that took the OK
    // ending, program commands with no refusal (INVALID or FAILED ending) and no sync since
    // the first of them, and a checksum that the host sent once it had the last one's reply:
    // in a later burst (one in the same burst was there before that reply went out). Until
    // the next erase, a broken upload keeps nothing held back.
    struct Upload {
        bool erased = false, programmed = false, broken = false, checked = false;
        bool programmed_in_burst = false; // a program command took the OK ending in this burst
        bool committable() const { return erased && programmed && !broken && checked; }
    } upload_;
    void after(uint8_t op, Ending e, bool committable_before);

    struct Reader;
    Ending command(uint8_t op, Reader &in, Expected &e);
    Ending erase(Reader &in, bool force);
    Ending program(Reader &in);
    Ending read(Reader &in, Expected &e);
    Ending checksum(Reader &in, Expected &e);
    Ending device_info(Reader &in, Expected &e);
    Ending boot(Reader &in, Expected &e);
    void new_call();
    bool gate_open() const;

    // The area below the protocol: the write buffer and the driver's flash-word rule.
    bool write_flash_word(uint32_t offset, const uint8_t *data);
    bool flush();
    bool write_buffer(uint32_t offset, const uint8_t *data, uint32_t words);
    bool startable() const;

    bytes area_;
    // Which sectors hold a programmed word, and where the last programmed byte ends: the
    // rest of the area is erased.
    uint16_t programmed_sectors_ = 0;
    uint32_t programmed_end_ = 0;
    // Write buffer: the flash word being collected (bytes, 0xFF where not supplied).
    uint8_t buf_[32];
    uint32_t buf_offset_ = 0, buf_words_ = 0;

    int locked_ = -1;
    bool gone_ = false;

    // Loop state, one set per call of the loop.
    bool sync_seen_ = false;
    uint8_t devinfo_ = 0;
    uint32_t program_offset_ = capacity, read_offset_ = 0;
    uint8_t held_[32];
};

// One reply stream against the model's: empty if they agree, else what differs.
std::string reply_mismatch(const std::vector<int> &expected, const bytes &got);

} // namespace h7fuzz
