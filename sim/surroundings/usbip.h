// SPDX-License-Identifier: Apache-2.0
// The board's USB device on a real USB stack: a USB/IP server. A Linux kernel's vhci-hcd
// imports the device (bus id 1-1, `usbip attach`) and its own USB core and class drivers
// use it as plugged in: the board becomes a /dev/ttyACMn there.
//
// The virtual host is the server's host controller. The kernel's URBs queue on its
// endpoints and reach the device as packets on the device's own 1 ms frames, with the NAKs
// of a device that has nothing yet; the server only translates. It gives the device the
// bus reset and address that vhci answers on its own, reads the descriptors it exports, and
// pulls the cable when the client goes (a new import is a new plug-in).
//
// Sockets never hold up the simulation: they are non-blocking and served from an event on
// the chip's clock every millisecond. Input is taken only while the replies waiting for a
// slow client stay within bounds and the client has fewer than max_pending URBs in flight
// and max_waiting more queued behind them; an unlink is never queued behind them. An URB
// beyond max_transfer bytes, and whatever else breaks the protocol, is refused with one line,
// in which what the client sent is escaped. A connection that has not imported within 2 s
// is closed, and one that has sent nothing gives its place to a new one once four wait.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/surroundings/usb_host.h"

namespace sim {

class UsbipServer {
  public:
    static constexpr size_t max_pending = 64, max_waiting = 64;
    static constexpr size_t max_transfer = 65536;
    // Replies held for a client that does not read, before its input waits too.
    static constexpr size_t max_backlog = 256 * 1024;
    // The device as the kernel names it: bus 1, device 2 (its USB address), port 1.
    static constexpr uint32_t bus = 1, device = 2;
    static constexpr const char *busid = "1-1";

    // Listens on address:port (an IPv4 or IPv6 address; port 0: a free one). Throws
    // std::system_error when it cannot. Sets the host to serve the outside stack.
    UsbipServer(Chip &chip, UsbHost &host, const std::string &address, uint16_t port);
    ~UsbipServer();
    UsbipServer(const UsbipServer &) = delete;
    UsbipServer &operator=(const UsbipServer &) = delete;

    // Where it listens, as "127.0.0.1:3240" or "[::1]:3240".
    const std::string &address() const { return address_; }
    bool attached() const { return client_ != nullptr; }
    // The device is on the bus with its descriptors read: it can be imported.
    bool exportable() const { return exportable_; }
    // Bytes of replies waiting for the attached client to take them.
    size_t backlog() const;
    // The listening socket and every connection's, for a pacer to wake on (poll() reads them).
    std::vector<int> sockets() const;

    std::function<void(const std::string &peer)> on_attach;
    std::function<void()> on_detach;
    // One line for each request or URB refused and each client dropped for what it sent.
    std::function<void(const std::string &line)> on_refusal;

  private:
    struct Connection;
    using TransferRef = UsbHost::TransferRef;

    void poll();
    void accept_clients();
    void serve(Connection &c);
    bool parse(Connection &c);
    size_t take_request(Connection &c, const uint8_t *p, size_t n);
    size_t take_urb(Connection &c, const uint8_t *p, size_t n);
    void submit(Connection &c, const uint8_t *header, const uint8_t *payload);
    void unlink(Connection &c, const uint8_t *header);
    void submit_waiting(Connection &c);
    // Closes the oldest connection that has sent nothing; false if there is none.
    bool make_room();
    void refuse_urb(Connection &c, uint32_t seqnum, int error, const std::string &why);
    void reply_submit(uint32_t seqnum, const UsbHost::Transfer &t);
    void import(Connection &c, const std::string &busid);
    void send(Connection &c, const std::vector<uint8_t> &bytes);
    void flush(Connection &c);
    void refuse(Connection &c, const std::string &why);
    void close(Connection &c);
    void detach();
    void probe();
    std::vector<uint8_t> device_list() const;
    std::vector<uint8_t> device_record() const;

    Chip &chip_;
    UsbHost &host_;
    int listener_ = -1;
    std::string address_;
    Clock::EventId poll_event_ = 0, replug_event_ = 0;
    std::vector<std::unique_ptr<Connection>> requests_; // before an import
    std::unique_ptr<Connection> client_;
    std::map<uint32_t, TransferRef> pending_;  // the client's URBs by sequence number
    std::deque<std::vector<uint8_t>> waiting_; // URBs (header and data) beyond max_pending
    bool probing_ = false, exportable_ = false;
    std::vector<uint8_t> device_descriptor_, configuration_;
    TransferRef probe_;
};

} // namespace sim
