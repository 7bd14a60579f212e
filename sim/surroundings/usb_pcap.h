// SPDX-License-Identifier: Apache-2.0
// A capture file of USB transfers as Linux usbmon records them: pcap with link type 220,
// each record the 64-byte header of the mmapped interface and the captured data. Wireshark
// and tshark dissect it like a capture taken on a Linux host.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/clock.h"

namespace sim {

class UsbPcap {
  public:
    enum class Transfer : uint8_t { isochronous = 0, interrupt = 1, control = 2, bulk = 3 };
    // An URB event: 'S' when the host submits it, 'C' when it completes.
    struct Event {
        uint64_t urb = 0;
        char kind = 'S';
        Transfer transfer = Transfer::control;
        uint8_t ep = 0; // with 0x80 for IN
        uint8_t device = 0;
        std::optional<std::array<uint8_t, 8>> setup; // control submissions only
        int32_t status = 0;                          // 0 or a negative errno
        uint32_t length = 0;                         // asked for ('S') or transferred ('C')
        std::vector<uint8_t> data;                   // what the capture holds
    };

    // URB status codes (negative errno values).
    static constexpr int32_t in_progress = -115, no_entry = -2, broken_pipe = -32, protocol_error = -71, overflow = -75,
                             connection_reset = -104, shut_down = -108;

    // Null if the file cannot be written.
    static std::unique_ptr<UsbPcap> create(const std::string &path);
    ~UsbPcap();

    void write(const Event &e, Time at);

  private:
    explicit UsbPcap(std::FILE *f) : f_(f) {}
    std::FILE *f_;
};

} // namespace sim
