// The virtual USB host on the chip's full-speed OTG port.
//
// It sees the device once the OTG core's D+ pull-up is on (the firmware has powered the
// transceiver, the B-session is valid and DCTL.SDIS is clear) and the cable is attached. It
// then enumerates the device as a Linux host with its CDC-ACM driver does, and carries the
// serial data on bulk endpoints in 64-byte packets on 1 ms frames, within a full-speed frame's
// bandwidth. Tests can issue any control request, reset, suspend and resume the bus and pull
// the cable. Every transfer can be recorded as a usbmon pcap.
//
// The exchange with the device is transaction-level: one call per token, answered with the
// device's handshake (sim/usb_device.h). Everything runs in simulator events on the chip's
// clock. A transaction the device NAKs is tried again later in the same frame, as a host
// controller does, once the device has had a moment to serve its interrupt.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/chip.h"
#include "sim/usb_device.h"

namespace sim {

struct UsbSetup {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool in() const { return request_type & 0x80; }
    std::array<uint8_t, 8> bytes() const;
};

class UsbPcap;

class UsbHost {
  public:
    struct Control {
        enum class Status { pending, ok, stall, error, timeout, gone };
        UsbSetup setup;
        std::vector<uint8_t> data; // what was sent (OUT) or received (IN)
        Status status = Status::pending;
        Time completed = 0;
        bool done() const { return status != Status::pending; }
        bool ok() const { return status == Status::ok; }
        bool stalled() const { return status == Status::stall; }
    };
    using ControlRef = std::shared_ptr<const Control>;

    // One bus transaction, for tests that look at packets and frames.
    struct Packet {
        Time at;
        uint16_t frame;
        uint8_t ep; // with 0x80 for IN
        bool setup;
        size_t size;
        UsbDevice::Reply reply;
    };

    explicit UsbHost(Chip &chip);
    ~UsbHost();
    UsbHost(const UsbHost &) = delete;
    UsbHost &operator=(const UsbHost &) = delete;

    // Without timing the host skips its enumeration pauses (debounce, reset, recovery)
    // and packs as many packets into a frame as the device takes.
    bool timed = true;

    void attach(bool attached); // the cable; attached from the start
    bool connected() const { return connected_; }
    // The device's D+ pull-up: its transceiver on and not soft-disconnected.
    bool pulled_up() const { return device_.pullup(); }
    bool configured() const { return configuration_ != 0; }
    bool enumerated() const { return enumerated_; } // the whole sequence succeeded
    bool suspended() const { return suspended_; }
    uint8_t address() const { return address_; }
    uint16_t frame() const { return frame_; }

    // Queued behind the transfers in progress. reset() leaves the device in the default
    // state; enumerate() resets and runs the whole enumeration again.
    void reset();
    void enumerate();
    void suspend();
    void resume();

    ControlRef control_in(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length);
    ControlRef control_out(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                           const std::vector<uint8_t> &data = {});
    // Every control transfer since power-on, the enumeration's included.
    const std::vector<ControlRef> &log() const { return log_; }

    // The virtual serial port: host data goes out once the device is configured; data from
    // the device is available when a read completes (short packet or 128 bytes).
    void send(const std::vector<uint8_t> &bytes);
    size_t available() const { return rx_.size(); }
    std::vector<uint8_t> take();

    std::function<void(const Packet &)> on_packet;

    // Starts writing every transfer to a pcap of Linux usbmon records; false if the file
    // cannot be written.
    bool record_pcap(const std::string &path);

  private:
    enum class StepKind { reset, pause, control };
    struct Step {
        StepKind kind;
        bool enumeration = false;
        Time pause = 0;
        std::shared_ptr<Control> control;
        // Completes the setup from what enumeration learnt; false skips the request.
        std::function<bool(Control &)> build;
        std::function<bool(const Control &)> then; // false ends the enumeration
        uint64_t urb = 0;
        int stage = 0;   // setup, data, status
        size_t done = 0; // OUT data sent
        bool started = false;
        Time deadline = 0;
    };
    struct Urb {
        uint64_t id = 0;
        std::vector<uint8_t> data;
        size_t done = 0;
        bool submitted = false;
    };

    Time t(Time timed_value) const { return timed ? timed_value : 0; }
    void update_link();
    void lose_device();
    void schedule_frame(Time at);
    void run_frame();
    void run_slice();
    void run_steps(unsigned &budget);
    bool run_control(Step &s, unsigned &budget);
    void finish(Step &s, Control::Status status);
    void learn(const Control &c);
    void bus_reset_now();
    void queue_enumeration();
    Step &queue_control(const UsbSetup &setup, std::vector<uint8_t> data, bool enumeration);
    void parse_configuration(const std::vector<uint8_t> &d);

    bool bulk_ready() const;
    void run_bulk(unsigned &budget);
    bool bulk_out_packet(unsigned &budget);
    bool bulk_in_packet(unsigned &budget);
    void stop_bulk();

    UsbDevice::Reply device_setup(const std::array<uint8_t, 8> &pkt);
    UsbDevice::Reply device_out(uint8_t ep, const uint8_t *data, size_t n);
    UsbDevice::Reply device_in(uint8_t ep, std::vector<uint8_t> &pkt);
    void note(uint8_t ep, bool setup, size_t size, UsbDevice::Reply r);

    Chip &chip_;
    UsbDevice &device_;
    bool attached_ = true;
    bool connected_ = false, suspended_ = false, enumerated_ = false;
    uint8_t address_ = 0, next_address_ = 1, configuration_ = 0, ep0_max_ = 64;
    uint16_t frame_ = 0;
    Time frame_start_ = 0;
    unsigned budget_ = 0;        // bytes of bus time left in the frame
    bool held_off_ = false, moved_ = false; // in this slice of the frame: a NAK, an ACK
    Clock::EventId frame_event_ = 0, slice_event_ = 0, link_event_ = 0, idle_event_ = 0;
    std::deque<Step> steps_;
    Time steps_paused_until_ = 0;
    std::vector<ControlRef> log_;

    // What enumeration learnt: string indices, the configuration and the CDC interfaces.
    std::vector<uint8_t> device_descriptor_;
    uint16_t config_total_ = 0, lang_ = 0;
    uint8_t config_value_ = 0, comm_interface_ = 0, bulk_in_ = 0, bulk_out_ = 0;
    uint16_t bulk_in_max_ = 64, bulk_out_max_ = 64;

    std::deque<Urb> out_urbs_;
    Urb in_urb_;
    std::vector<uint8_t> rx_;
    uint64_t next_urb_ = 1;
    std::unique_ptr<UsbPcap> pcap_;
};

} // namespace sim
