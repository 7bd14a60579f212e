// SPDX-License-Identifier: Apache-2.0
// The device end of a USB cable, as a host drives it: one call per bus event or token,
// answered with the device's handshake. The virtual host (sim/surroundings/usb_host.h) drives the chip's
// OTG core (sim/chip/models/otg_fs.h) through it, and sets link_changed; the USB/IP server
// (sim/surroundings/usbip.h) reaches the device through the virtual host, as its host controller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class UsbDevice {
  public:
    // none: no answer at all (wrong address, endpoint not enabled).
    enum class Reply { ack, nak, stall, none };
    virtual ~UsbDevice() = default;
    virtual void bus_reset() = 0;
    virtual void bus_suspend() = 0; // the bus went idle
    virtual void bus_resume() = 0;
    virtual void sof(uint16_t frame) = 0;
    virtual Reply setup(uint8_t address, const std::array<uint8_t, 8> &packet) = 0;
    // The data packets carry the PID the device expects: the host keeps the toggle in step.
    virtual Reply out(uint8_t address, uint8_t ep, const uint8_t *data, size_t n) = 0;
    // On ack, packet holds the data packet the device sent.
    virtual Reply in(uint8_t address, uint8_t ep, std::vector<uint8_t> &packet) = 0;

    // Added for a device that models its side of the connection: a host sees the device on
    // the bus only while its D+ pull-up is on, and the device calls link_changed whenever
    // that may have changed. The cable's VBUS reaches the device through vbus().
    virtual bool pullup() const { return true; }
    virtual void vbus(bool) {}
    std::function<void()> link_changed;
};

} // namespace sim
