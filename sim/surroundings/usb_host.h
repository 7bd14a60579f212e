// SPDX-License-Identifier: Apache-2.0
// The virtual USB host on the chip's full-speed OTG port:
// - It sees the device once the cable is attached and the OTG core's D+ pull-up is on (the
//   transceiver powered, the B-session valid, DCTL.SDIS clear).
// - It enumerates the device as a Linux host's CDC-ACM driver does, and carries the serial
//   data on the bulk endpoints in 64-byte packets on 1 ms frames, within a full-speed frame's
//   bandwidth. Every transfer can be recorded as a usbmon pcap.
// - Tests can issue any control request, reset, suspend and resume the bus, and pull the cable.
// - Underneath is a host controller: transfers (URBs) queue on their endpoints and go out as
//   packets on the frames, periodic ones first, then control, then the bulk endpoints in
//   turn. An outside USB stack (a remote Linux kernel over USB/IP) can use it in place of the
//   built-in enumeration and serial driver, as its own kernel uses a real USB/IP server's.
// - The exchange is transaction-level: one call a token, answered with the device's handshake
//   (sim/chip/usb_device.h), in simulator events on the chip's clock. A transaction
//   the device NAKs is tried again later in the same frame, as a host controller does, once
//   the device has had a moment to serve its interrupt.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/chip.h"
#include "sim/chip/usb_device.h"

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
    // One transfer as a host's USB stack hands it to its host controller (an URB): a control
    // transfer on endpoint 0, or a bulk or interrupt transfer queued on its endpoint.
    struct Transfer {
        enum class Type { control, bulk, interrupt };
        // killed: ended by its own driver (the port was unconfigured or reset); unlinked: taken
        // back by the submitter before it completed.
        enum class Status { pending, ok, stall, error, overflow, timeout, killed, unlinked, gone };
        Type type = Type::control;
        uint8_t ep = 0; // with 0x80 for IN; a control transfer's follows its setup
        UsbSetup setup;
        std::vector<uint8_t> data; // what was sent (OUT) or received (IN)
        size_t length = 0;         // bulk and interrupt IN: room for the data
        bool zero_packet = false;  // OUT of a whole number of packets: a zero-length one ends it
        unsigned interval = 1;     // interrupt: frames from one transaction to the next
        Status status = Status::pending;
        size_t actual = 0; // bytes moved: OUT acknowledged, IN received
        Time completed = 0;
        // Called once from the frame that completes it (not for a transfer unlinked or
        // refused at submission).
        std::function<void(const Transfer &)> on_done;
        bool done() const { return status != Status::pending; }
        bool ok() const { return status == Status::ok; }
        bool stalled() const { return status == Status::stall; }
        bool in() const { return ep & 0x80; }
    };
    using TransferRef = std::shared_ptr<const Transfer>;
    // The URB status a Linux host reports for it: 0 or a negative errno.
    static int32_t urb_status(Transfer::Status s);

    // An endpoint of the configuration descriptor last read from the device.
    struct Endpoint {
        Transfer::Type type;
        uint16_t max_packet;
    };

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

    // Hands the device to an outside host's USB stack (over USB/IP), which sends neither bus
    // resets nor SET_ADDRESS: this host then enumerates nothing and carries no serial port
    // itself. It resets the device and gives it `address` when it connects and at every
    // reset(), and carries whatever is submitted. Set before the device connects.
    void serve_outside(uint8_t address);

    void attach(bool attached); // the cable; attached from the start
    bool connected() const { return connected_; }
    // The device's D+ pull-up: its transceiver on and not soft-disconnected.
    bool pulled_up() const { return device_.pullup(); }
    bool configured() const { return configuration_ != 0; }
    bool enumerated() const { return enumerated_; } // the whole sequence succeeded
    uint8_t address() const { return address_; }
    uint8_t configuration() const { return configuration_; }
    uint16_t frame() const { return frame_; }
    std::optional<Endpoint> endpoint(uint8_t ep) const;

    // Queued behind the transfers in progress. reset() leaves the device in the default
    // state (addressed, when serving an outside host); enumerate() resets and runs the whole
    // enumeration again.
    void reset();
    void enumerate();
    void suspend();
    void resume();

    // Queues a transfer. With no device on the bus it is done at once, gone, and on_done is
    // not called.
    TransferRef submit(Transfer t);
    // Takes back a transfer that has not completed (true); it then never completes.
    bool unlink(const TransferRef &t);

    TransferRef control_in(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);
    TransferRef control_out(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                            const std::vector<uint8_t> &data = {});
    // Every control transfer since power-on, the enumeration's included.
    const std::vector<TransferRef> &log() const { return log_; }

    // The virtual serial port: host data goes out once the device is configured; data from
    // the device is available when a read completes (short packet or 128 bytes). Not while
    // serving an outside host.
    void send(const std::vector<uint8_t> &bytes);
    size_t available() const { return rx_.size(); }
    std::vector<uint8_t> take();

    std::function<void(const Packet &)> on_packet;

    // Starts writing every transfer to a pcap of Linux usbmon records; false if the file
    // cannot be written.
    bool record_pcap(const std::string &path);

  private:
    using Status = Transfer::Status;
    enum class StepKind { reset, pause, control };
    struct Step {
        StepKind kind;
        bool enumeration = false;
        Time pause = 0;
        std::shared_ptr<Transfer> control;
        // Completes the setup from what enumeration learnt; false skips the request.
        std::function<bool(Transfer &)> build;
        std::function<bool(const Transfer &)> then; // false ends the enumeration
        uint64_t urb = 0;
        int stage = 0;   // setup, data, status
        size_t done = 0; // OUT data sent
        bool started = false;
        Time timeout = 0; // 0: none (an outside stack times out on its own)
        Time deadline = 0;
    };
    // A bulk or interrupt transfer on its endpoint's queue.
    struct Queued {
        std::shared_ptr<Transfer> t;
        uint64_t urb = 0;
        size_t sent = 0;         // OUT bytes acknowledged
        size_t packets = 0;      // OUT packets acknowledged
        uint64_t next_frame = 0; // interrupt: its next transaction
    };

    Time t(Time timed_value) const { return timed ? timed_value : 0; }
    void update_link();
    void lose_device();
    void schedule_frame(Time at);
    void run_frame();
    void run_slice();
    void run_steps(unsigned &budget);
    bool run_control(Step &s, unsigned &budget);
    void finish(Step &s, Status status);
    void record_submit(uint64_t urb, const Transfer &t);
    void complete(Transfer &t, uint64_t urb, Status status, uint32_t moved);
    void learn(const Transfer &c);
    void read_configuration(const std::vector<uint8_t> &d);
    void bus_reset_now();
    void queue_enumeration();
    void queue_addressing();
    void queue_reset();
    Step &queue_control(std::shared_ptr<Transfer> c, bool enumeration, Time timeout);
    Step &queue_control(const UsbSetup &setup, std::vector<uint8_t> data, bool enumeration);

    uint16_t max_packet(uint8_t ep) const;
    void run_interrupts(unsigned &budget);
    void run_bulk(unsigned &budget);
    bool transact(std::deque<Queued> &queue, unsigned &budget);
    bool out_packet(std::deque<Queued> &queue, unsigned &budget);
    bool in_packet(std::deque<Queued> &queue, unsigned &budget);
    void end_queue(uint8_t ep, Status status);

    bool port_ready() const;
    void serve_port();
    void start_read();
    void stop_port();

    UsbDevice::Reply device_setup(const std::array<uint8_t, 8> &pkt);
    UsbDevice::Reply device_out(uint8_t ep, const uint8_t *data, size_t n);
    UsbDevice::Reply device_in(uint8_t ep, std::vector<uint8_t> &pkt);
    void note(uint8_t ep, bool setup, size_t size, UsbDevice::Reply r);

    Chip &chip_;
    UsbDevice &device_;
    bool attached_ = true;
    bool connected_ = false, suspended_ = false, enumerated_ = false;
    bool outside_ = false;
    uint8_t address_ = 0, next_address_ = 1, configuration_ = 0, ep0_max_ = 64;
    uint16_t frame_ = 0;
    uint64_t frames_ = 0; // since power-on, for the interrupt endpoints' intervals
    Time frame_start_ = 0;
    unsigned budget_ = 0;                   // bytes of bus time left in the frame
    bool held_off_ = false, moved_ = false; // in this slice of the frame: a NAK, an ACK
    Clock::EventId frame_event_ = 0, slice_event_ = 0, link_event_ = 0, idle_event_ = 0;
    std::deque<Step> steps_;
    Time steps_paused_until_ = 0;
    std::vector<TransferRef> log_;
    std::map<uint8_t, std::deque<Queued>> queues_; // by endpoint address
    std::map<uint8_t, Endpoint> endpoints_;

    // What enumeration learnt: string indices, the configuration and the CDC interfaces.
    std::vector<uint8_t> device_descriptor_;
    uint16_t config_total_ = 0, lang_ = 0;
    uint8_t config_value_ = 0, comm_interface_ = 0, bulk_in_ = 0, bulk_out_ = 0;

    // The serial port: host data not yet submitted, a read in flight, data read.
    std::deque<std::vector<uint8_t>> tx_;
    bool reading_ = false;
    std::vector<uint8_t> rx_;
    uint64_t next_urb_ = 1;
    std::unique_ptr<UsbPcap> pcap_;
};

} // namespace sim
