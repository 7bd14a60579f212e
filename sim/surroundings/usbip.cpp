// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/usbip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "sim/surroundings/tcp_listener.h"

namespace sim {

namespace {

// The protocol as Linux's usbip tools and vhci-hcd speak it: big-endian headers, the setup
// packet inside in USB's own little-endian order.
constexpr uint16_t usbip_version = 0x0111;
constexpr uint16_t OP_REQ_DEVLIST = 0x8005, OP_REP_DEVLIST = 0x0005, OP_REQ_IMPORT = 0x8003, OP_REP_IMPORT = 0x0003;
constexpr uint32_t CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4;
constexpr uint32_t ST_OK = 0, ST_NA = 1, ST_DEV_BUSY = 2, ST_NODEV = 4;
constexpr uint32_t URB_ZERO_PACKET = 0x40, USB_SPEED_FULL = 2;
constexpr size_t op_header = 8, busid_size = 32, urb_header = 48, path_size = 256;

// Room for one whole OUT URB behind what is still being parsed.
constexpr size_t input_room = UsbipServer::max_transfer + 2 * urb_header;
// Connections that have not imported yet: a client's import comes at once, so one that has
// sent nothing gives its place to the next, and none keeps one for long.
constexpr size_t max_requests = 4;
constexpr Time poll_period = ms(1), request_time_limit = sec(2), cable_out = ms(50);

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}
void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put_text(std::vector<uint8_t> &b, const std::string &s, size_t size) {
    size_t n = std::min(s.size(), size - 1);
    b.insert(b.end(), s.begin(), s.begin() + long(n));
    b.insert(b.end(), size - n, 0);
}

std::vector<uint8_t> op_reply(uint16_t code, uint32_t status) {
    std::vector<uint8_t> b;
    put16(b, usbip_version);
    put16(b, code);
    put32(b, status);
    return b;
}

// A RET_SUBMIT or RET_UNLINK header: 48 bytes, the device id, direction and endpoint 0.
std::vector<uint8_t> ret_header(uint32_t command, uint32_t seqnum, int32_t status, uint32_t actual = 0) {
    std::vector<uint8_t> b;
    for (uint32_t v : {command, seqnum, 0u, 0u, 0u, uint32_t(status), actual}) put32(b, v);
    b.resize(urb_header, 0);
    return b;
}

std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// A client's text for a line of our own: what is not printable ASCII (a newline that would
// forge a line, a terminal's escape sequence) as \xNN.
std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string too_long(uint32_t length) {
    return "URB of " + std::to_string(length) + " bytes: at most " + std::to_string(UsbipServer::max_transfer);
}

} // namespace

struct UsbipServer::Connection {
    int fd = -1;
    std::string peer;
    bool urbs = false;        // imported: URB traffic from here on
    std::vector<uint8_t> in;  // received, not yet taken
    uint64_t skip = 0;        // payload of a refused URB still to come, to be dropped
    std::vector<uint8_t> out; // replies not yet sent
    size_t out_pos = 0;
    bool closing = false; // closes once its replies are out
    bool closed = false;
    bool heard = false; // a byte has come
    Time opened = 0;
};

UsbipServer::UsbipServer(Chip &chip, UsbHost &host, const std::string &address, uint16_t port)
    : chip_(chip), host_(host) {
    TcpListener l = listen_tcp(address, port, "usbip");
    listener_ = l.fd;
    address_ = l.address;
    host_.serve_outside(uint8_t(device));
    poll_event_ = chip_.clock.after(poll_period, [this] { poll(); });
}

UsbipServer::~UsbipServer() {
    for (Clock::EventId id : {poll_event_, replug_event_})
        if (id) chip_.clock.cancel(id);
    // Nothing taken back may call into this server later.
    for (auto &[seq, t] : pending_) host_.unlink(t);
    if (probe_) host_.unlink(probe_);
    for (auto &c : requests_)
        if (c && !c->closed) ::close(c->fd);
    if (client_ && !client_->closed) ::close(client_->fd);
    ::close(listener_);
}

size_t UsbipServer::backlog() const { return client_ ? client_->out.size() - client_->out_pos : 0; }

std::vector<int> UsbipServer::sockets() const {
    std::vector<int> fds = {listener_};
    for (const auto &c : requests_)
        if (c && !c->closed) fds.push_back(c->fd);
    if (client_ && !client_->closed) fds.push_back(client_->fd);
    return fds;
}

void UsbipServer::poll() {
    poll_event_ = chip_.clock.after(poll_period, [this] { poll(); });
    accept_clients();
    Time now = chip_.clock.now();
    for (size_t i = 0; i < requests_.size(); ++i) {
        Connection *c = requests_[i].get();
        if (c && !c->closing && now - c->opened >= request_time_limit) refuse(*c, "no import within 2 s");
        if (c) serve(*c); // an import moves it to client_
    }
    std::erase_if(requests_, [](const auto &c) { return !c || c->closed; });
    if (client_ && !client_->closed) {
        submit_waiting(*client_);
        serve(*client_);
    }
    if (client_ && !client_->closed && !host_.connected()) close(*client_); // off the bus
    if (client_ && client_->closed) detach();
    probe();
}

void UsbipServer::accept_clients() {
    for (;;) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->peer = endpoint_of(sa);
        c->opened = chip_.clock.now();
        // Replies at once, and no more in the kernel's buffers than the bus carries in a
        // tenth of a second: a slow client is held back by the server's own bounds.
        int one = 1, buffer = 64 * 1024;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (requests_.size() >= max_requests && !make_room()) {
            refuse(*c, "too many connections waiting");
            ::close(fd);
            continue;
        }
        requests_.push_back(std::move(c));
    }
}

// Replies out, input in as far as the bounds allow, the commands it completes taken.
void UsbipServer::serve(Connection &c) {
    flush(c);
    if (!parse(c)) return; // what waited for URBs in flight to complete
    // A few reads a turn at most: a client that never stops sending must not keep the
    // simulation here. 64 KiB a millisecond is far beyond what the bus carries.
    for (int reads = 0;
         reads < 4 && !c.closing && !c.closed && c.out.size() - c.out_pos < max_backlog && c.in.size() < input_room;
         ++reads) {
        uint8_t buf[16384];
        ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, input_room - c.in.size()), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n <= 0) {
            if (!c.in.empty() || c.skip) refuse(c, "closed the connection in the middle of a command");
            close(c);
            return;
        }
        c.in.insert(c.in.end(), buf, buf + n);
        c.heard = true;
        if (!parse(c)) break;
    }
    flush(c);
}

// Takes every whole command from the input; false once the connection is closing.
bool UsbipServer::parse(Connection &c) {
    size_t at = 0;
    while (!c.closing) {
        if (c.skip) {
            size_t k = size_t(std::min<uint64_t>(c.skip, c.in.size() - at));
            c.skip -= k;
            at += k;
            if (c.skip) break;
        }
        const uint8_t *p = c.in.data() + at;
        size_t n = c.in.size() - at;
        size_t used = c.urbs ? take_urb(c, p, n) : take_request(c, p, n);
        if (!used || c.closing) break;
        at += used;
    }
    c.in.erase(c.in.begin(), c.in.begin() + long(std::min(at, c.in.size())));
    return !c.closing;
}

// A request before the import: the bytes it took, 0 while it is not all there.
size_t UsbipServer::take_request(Connection &c, const uint8_t *p, size_t n) {
    if (n < op_header) return 0;
    uint16_t version = be16(p), code = be16(p + 2);
    if (version != usbip_version) {
        refuse(c, "not a USB/IP request (version " + hex(version, 4) + ")");
        return n;
    }
    if (code == OP_REQ_DEVLIST) {
        send(c, device_list());
        c.closing = true;
        return op_header;
    }
    if (code != OP_REQ_IMPORT) {
        refuse(c, "unknown request " + hex(code, 4));
        return n;
    }
    if (n < op_header + busid_size) return 0;
    const char *id = reinterpret_cast<const char *>(p + op_header);
    import(c, std::string(id, strnlen(id, busid_size)));
    return op_header + busid_size;
}

// A command of an attached client, with its OUT data: the bytes it took, 0 while it is not
// all there.
size_t UsbipServer::take_urb(Connection &c, const uint8_t *p, size_t n) {
    if (n < urb_header) return 0;
    uint32_t command = be32(p), direction = be32(p + 12), length = be32(p + 24);
    uint32_t packets = be32(p + 32);
    if (command == CMD_UNLINK) {
        unlink(c, p);
        return urb_header;
    }
    if (command != CMD_SUBMIT) {
        refuse(c, "unknown command " + std::to_string(command));
    } else if (direction > 1) {
        refuse(c, "URB with direction " + std::to_string(direction));
    } else if (packets != 0 && packets != 0xFFFFFFFF) {
        refuse(c, "isochronous URB: the device has no isochronous endpoint");
    } else if (direction == 0 && length > max_transfer) {
        refuse_urb(c, be32(p + 4), EMSGSIZE, too_long(length));
        c.skip = length; // its data is dropped as it comes
        return urb_header;
    } else {
        size_t payload = direction == 0 ? length : 0;
        if (n < urb_header + payload) return 0;
        if (pending_.size() < max_pending && waiting_.empty()) {
            submit(c, p, p + urb_header);
        } else {
            // Beyond max_pending the URB waits its turn, as behind a host controller's full
            // queue, while the stream goes on: an unlink behind it is read and served at once.
            // Beyond max_waiting the client waits too.
            if (waiting_.size() >= max_waiting) return 0;
            waiting_.emplace_back(p, p + urb_header + payload);
        }
        return urb_header + payload;
    }
    return n;
}

// The answer to OP_REQ_DEVLIST: the device, if it can be imported, with its interfaces.
std::vector<uint8_t> UsbipServer::device_list() const {
    std::vector<uint8_t> r = op_reply(OP_REP_DEVLIST, ST_OK);
    put32(r, exportable_ ? 1 : 0);
    if (!exportable_) return r;
    std::vector<uint8_t> d = device_record();
    r.insert(r.end(), d.begin(), d.end());
    const std::vector<uint8_t> &cfg = configuration_;
    for (size_t i = 0; i + 2 <= cfg.size() && cfg[i] >= 2 && i + cfg[i] <= cfg.size(); i += cfg[i])
        if (cfg[i + 1] == 4 && cfg[i] >= 9 && cfg[i + 3] == 0) // alternate setting 0
            r.insert(r.end(), {cfg[i + 5], cfg[i + 6], cfg[i + 7], 0});
    return r;
}

void UsbipServer::import(Connection &c, const std::string &id) {
    uint32_t status = ST_OK;
    std::string why;
    if (id != busid) {
        status = ST_NODEV;
        why = "no device " + printable(id);
    } else if (client_) {
        status = ST_DEV_BUSY;
        why = std::string(busid) + " is attached to " + client_->peer;
    } else if (!exportable_) {
        status = ST_NA;
        why = "the device is not on the bus";
    }
    std::vector<uint8_t> r = op_reply(OP_REP_IMPORT, status);
    if (status != ST_OK) {
        send(c, r);
        refuse(c, "import refused: " + why);
        return;
    }
    std::vector<uint8_t> d = device_record();
    r.insert(r.end(), d.begin(), d.end());
    for (auto &owner : requests_)
        if (owner.get() == &c) client_ = std::move(owner);
    c.urbs = true;
    host_.reset(); // a new plug-in: reset and addressed before the kernel's first request
    send(c, r);
    if (on_attach) on_attach(c.peer);
}

void UsbipServer::submit(Connection &c, const uint8_t *h, const uint8_t *payload) {
    uint32_t seqnum = be32(h + 4), devid = be32(h + 8), direction = be32(h + 12);
    uint32_t ep = be32(h + 16), flags = be32(h + 20), length = be32(h + 24);
    uint32_t interval = be32(h + 36);
    const uint8_t *setup = h + 40;
    if (devid != (bus << 16 | device)) return refuse_urb(c, seqnum, ENODEV, "URB for device " + hex(devid, 8));
    if (pending_.count(seqnum))
        return refuse_urb(c, seqnum, EINVAL, "URB " + std::to_string(seqnum) + " is already in flight");
    UsbHost::Transfer t;
    bool out = direction == 0;
    if (ep == 0) {
        t.setup = {setup[0], setup[1], le16(setup + 2), le16(setup + 4), le16(setup + 6)};
        if (length != t.setup.length)
            return refuse_urb(c, seqnum, EINVAL,
                              "control URB of " + std::to_string(length) + " bytes for a wLength of " +
                                  std::to_string(t.setup.length));
        // The header's direction decided whether data followed it; a setup packet that
        // says otherwise would have its data stage read beyond what came.
        if (length != 0 && t.setup.in() == out)
            return refuse_urb(c, seqnum, EINVAL,
                              std::string("control URB ") + (out ? "OUT" : "IN") +
                                  " against the direction of its setup packet");
        out = !t.setup.in();
    } else {
        uint8_t address = uint8_t((ep & 0x0F) | (out ? 0 : 0x80));
        auto e = ep < 16 ? host_.endpoint(address) : std::nullopt;
        if (!e) return refuse_urb(c, seqnum, ENOENT, "no endpoint " + (ep < 16 ? hex(address, 2) : std::to_string(ep)));
        if (length > max_transfer) return refuse_urb(c, seqnum, EMSGSIZE, too_long(length));
        t.type = e->type;
        t.ep = address;
        t.length = out ? 0 : length;
        t.zero_packet = flags & URB_ZERO_PACKET;
        t.interval = interval;
    }
    if (out) t.data.assign(payload, payload + length);
    t.on_done = [this, seqnum](const UsbHost::Transfer &done) {
        if (pending_.erase(seqnum)) reply_submit(seqnum, done);
    };
    TransferRef ref = host_.submit(std::move(t));
    if (ref->done()) reply_submit(seqnum, *ref);
    else pending_[seqnum] = ref;
}

void UsbipServer::unlink(Connection &c, const uint8_t *h) {
    uint32_t seqnum = be32(h + 4), target = be32(h + 20);
    int32_t status = 0; // already completed, or never seen: nothing to take back
    auto it = pending_.find(target);
    auto queued = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto &w) { return be32(&w[4]) == target; });
    if (it != pending_.end()) {
        host_.unlink(it->second);
        pending_.erase(it);
        status = -ECONNRESET;
    } else if (queued != waiting_.end()) {
        waiting_.erase(queued);
        status = -ECONNRESET;
    }
    send(c, ret_header(RET_UNLINK, seqnum, status));
}

void UsbipServer::submit_waiting(Connection &c) {
    while (!waiting_.empty() && pending_.size() < max_pending && !c.closed) {
        std::vector<uint8_t> urb = std::move(waiting_.front());
        waiting_.pop_front();
        submit(c, urb.data(), urb.data() + urb_header);
    }
}

bool UsbipServer::make_room() {
    auto idle = std::find_if(requests_.begin(), requests_.end(),
                             [](const auto &r) { return r && !r->heard && !r->closing && !r->closed; });
    if (idle == requests_.end()) return false;
    refuse(**idle, "nothing sent, and another connection waits");
    close(**idle);
    requests_.erase(idle);
    return true;
}

void UsbipServer::refuse_urb(Connection &c, uint32_t seqnum, int error, const std::string &why) {
    if (on_refusal) on_refusal("usbip " + c.peer + ": " + why + ": refused");
    send(c, ret_header(RET_SUBMIT, seqnum, -error));
}

void UsbipServer::reply_submit(uint32_t seqnum, const UsbHost::Transfer &t) {
    if (!client_ || client_->closed) return;
    std::vector<uint8_t> r = ret_header(RET_SUBMIT, seqnum, UsbHost::urb_status(t.status), uint32_t(t.actual));
    if (t.in()) r.insert(r.end(), t.data.begin(), t.data.begin() + long(t.actual));
    send(*client_, r);
}

void UsbipServer::send(Connection &c, const std::vector<uint8_t> &bytes) {
    if (c.closed) return;
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    flush(c);
}

void UsbipServer::flush(Connection &c) {
    while (!c.closed && c.out_pos < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out_pos += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        close(c); // the peer is gone
        return;
    }
    c.out.clear();
    c.out_pos = 0;
    if (c.closing) close(c);
}

void UsbipServer::refuse(Connection &c, const std::string &why) {
    if (on_refusal) on_refusal("usbip " + c.peer + ": " + why + ": closed");
    c.closing = true;
    c.in.clear();
    c.skip = 0;
}

// Closing is all that happens here: a client's detach follows in poll(), outside of any
// reply in progress.
void UsbipServer::close(Connection &c) {
    if (c.closed) return;
    ::close(c.fd);
    c.closed = true;
}

// The client went: the cable comes out, and goes back in after a pause, long enough for the
// device to see the bus idle, so that the next import finds a device that was plugged in
// anew. The URBs in flight go with the cable; nothing more is said about them.
void UsbipServer::detach() {
    pending_.clear();
    waiting_.clear();
    client_.reset();
    host_.attach(false);
    replug_event_ = chip_.clock.after(cable_out, [this] {
        replug_event_ = 0;
        host_.attach(true);
    });
    if (on_detach) on_detach();
}

// What the server's own kernel would learn before exporting a device: its device and whole
// configuration descriptors, read once the device is on the bus with its address.
void UsbipServer::probe() {
    if (!host_.connected()) {
        exportable_ = probing_ = false;
        probe_.reset();
        return;
    }
    if (exportable_ || probing_ || host_.address() != device) return;
    probing_ = true;
    auto read = [this](uint8_t type, uint16_t length, auto then) {
        UsbHost::Transfer t;
        t.setup = {0x80, 6, uint16_t(type << 8), 0, length};
        t.on_done = [this, then](const UsbHost::Transfer &r) {
            probe_.reset();
            if (r.ok()) then(r.data);
            else probing_ = false; // tried again at the next turn
        };
        probe_ = host_.submit(std::move(t));
    };
    read(1, 18, [this, read](const std::vector<uint8_t> &d) {
        if (d.size() != 18) return void(probing_ = false);
        device_descriptor_ = d;
        read(2, 9, [this, read](const std::vector<uint8_t> &head) {
            if (head.size() < 4) return void(probing_ = false);
            read(2, le16(&head[2]), [this](const std::vector<uint8_t> &cfg) {
                configuration_ = cfg;
                probing_ = false;
                exportable_ = cfg.size() >= 9;
            });
        });
    });
}

// The 312-byte record of the exported device, as the device list and the import give it.
std::vector<uint8_t> UsbipServer::device_record() const {
    const std::vector<uint8_t> &d = device_descriptor_;
    std::vector<uint8_t> r;
    put_text(r, "/sys/devices/platform/h7boot-sim/usb1/" + std::string(busid), path_size);
    put_text(r, busid, busid_size);
    put32(r, bus);
    put32(r, device);
    put32(r, USB_SPEED_FULL);
    put16(r, le16(&d[8]));
    put16(r, le16(&d[10]));
    put16(r, le16(&d[12]));
    r.insert(r.end(), {d[4], d[5], d[6], host_.configuration(), d[17], configuration_[4]});
    return r;
}

} // namespace sim
