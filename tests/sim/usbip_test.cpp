// SPDX-License-Identifier: Apache-2.0
// The USB/IP server as a kernel's vhci-hcd meets it, without the kernel: a client on a
// loopback socket speaks the protocol byte by byte to the whole board (bootloader, USB stack,
// simulated controller) in virtual time. Socket traffic on loopback is done when send()
// returns, so each exchange is as deterministic as the board.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "harness/board.h"
#include "sim/surroundings/usbip.h"

using namespace h7test;

namespace {

constexpr uint32_t RET_SUBMIT = 3, RET_UNLINK = 4, URB_ZERO_PACKET = 0x40;
constexpr uint32_t our_devid = 0x00010002;

void put32(bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t get32(const bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

bytes op_request(uint16_t code, const std::string &busid = {}) {
    bytes b(busid.empty() ? 8 : 8 + 32, 0);
    b[0] = 0x01;
    b[1] = 0x11;
    b[2] = uint8_t(code >> 8);
    b[3] = uint8_t(code);
    std::copy(busid.begin(), busid.end(), b.begin() + 8);
    return b;
}

struct Urb {
    uint32_t seqnum;
    uint32_t ep = 0;
    bool in = true;
    uint32_t length = 0;
    bytes setup = bytes(8, 0);
    bytes data;
    uint32_t flags = 0;
    uint32_t devid = our_devid;
    uint32_t packets = 0;
};

bytes cmd_submit(const Urb &u) {
    bytes b;
    for (uint32_t v : {1u, u.seqnum, u.devid, u.in ? 1u : 0u, u.ep, u.flags, u.length, 0u, u.packets, 0u}) put32(b, v);
    b.insert(b.end(), u.setup.begin(), u.setup.end());
    b.insert(b.end(), u.data.begin(), u.data.end());
    return b;
}

bytes cmd_unlink(uint32_t seqnum, uint32_t target) {
    bytes b;
    for (uint32_t v : {2u, seqnum, our_devid, 0u, 0u, target}) put32(b, v);
    b.resize(48, 0);
    return b;
}

bytes setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    auto s = sim::UsbSetup{type, request, value, index, length}.bytes();
    return bytes(s.begin(), s.end());
}

Urb control_in(uint32_t seqnum, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {seqnum, 0, true, length, setup_packet(type, request, value, index, length)};
}

Urb control_out(uint32_t seqnum, uint8_t type, uint8_t request, uint16_t value, uint16_t index = 0,
                const bytes &data = {}) {
    Urb u{seqnum, 0, false, uint32_t(data.size())};
    u.setup = setup_packet(type, request, value, index, uint16_t(data.size()));
    u.data = data;
    return u;
}

Urb bulk_in(uint32_t seqnum, uint32_t length = 128) { return {seqnum, 1, true, length}; }
Urb bulk_out(uint32_t seqnum, const bytes &data, uint32_t flags = 0) {
    return {seqnum, 1, false, uint32_t(data.size()), bytes(8, 0), data, flags};
}

struct Ret {
    uint32_t command = 0, seqnum = 0;
    int32_t status = 0;
    uint32_t actual = 0;
    bytes data;
};

// A USB/IP client on the board's server, run in the board's virtual time.
class Client {
  public:
    Client(Board &b, const sim::UsbipServer &server) : b_(b) {
        std::string address = server.address();
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(std::stoi(address.substr(address.rfind(':') + 1))));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Each send goes out at once, as vhci sends: no wall-clock wait for an ACK. Small
        // buffers, so that a client that stops reading fills them soon.
        int one = 1, buffer = 16384;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    ~Client() { hang_up(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void send(const bytes &data) {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    }
    void submit(const Urb &u) {
        if (u.in) expect_in(u.seqnum);
        send(cmd_submit(u));
    }
    // The RET_SUBMIT of this URB carries its IN data.
    void expect_in(uint32_t seqnum) { in_.insert(seqnum); }
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    // Runs the board until n bytes have come or the time is up; what came, at most n.
    bytes read(size_t n, Time within = ms(50)) {
        b_.run_until(b_.now() + within, [&] { return pull() >= n; });
        pull();
        size_t k = std::min(n, got_.size());
        bytes out(got_.begin(), got_.begin() + long(k));
        got_.erase(got_.begin(), got_.begin() + long(k));
        return out;
    }
    // The next RET_SUBMIT or RET_UNLINK, with the data of an IN URB.
    std::optional<Ret> ret(Time within = ms(50)) {
        Time end = b_.now() + within;
        bytes h = read(48, within);
        if (h.size() < 48) return std::nullopt;
        Ret r{get32(h, 0), get32(h, 4), int32_t(get32(h, 20)), get32(h, 24)};
        if (r.command == RET_SUBMIT && in_.count(r.seqnum) && r.actual)
            r.data = read(r.actual, end - std::min(end, b_.now()) + 1);
        return r;
    }
    // The server closed the connection within the time.
    bool closed(Time within = ms(50)) {
        b_.run_until(b_.now() + within, [&] { return pull(), eof_; });
        return eof_;
    }

    // Imports the board (bus 1, port 1): the reply's status, and the device record when it
    // is 0.
    uint32_t import(bytes *record = nullptr) {
        send(op_request(0x8003, "1-1"));
        bytes h = read(8);
        if (h.size() < 8) return 0xFFFFFFFF;
        uint32_t status = get32(h, 4);
        bytes r = status == 0 ? read(312) : bytes();
        if (record) *record = r;
        return status;
    }

  private:
    size_t pull() {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got_.insert(got_.end(), buf, buf + n);
                continue;
            }
            if (n == 0) eof_ = true;
            return got_.size();
        }
    }

    Board &b_;
    int fd_ = -1;
    bytes got_;
    bool eof_ = false;
    std::set<uint32_t> in_;
};

// The whole board with its USB device exported, on the bus and read by the server.
struct ExportedBoard {
    Board b;
    sim::UsbipServer server{b.chip, b.usb, "127.0.0.1", 0};
    std::vector<std::string> refusals;

    ExportedBoard() {
        server.on_refusal = [this](const std::string &line) { refusals.push_back(line); };
        b.power_on();
        b.run_until(b.now() + sec(3), [&] { return server.exportable(); });
        EXPECT_TRUE(server.exportable());
    }

    // An imported client, with the board configured as cdc_acm leaves it when the tty opens.
    std::unique_ptr<Client> attach(bool configure = true) {
        auto c = std::make_unique<Client>(b, server);
        EXPECT_EQ(c->import(), 0u);
        if (!configure) return c;
        c->submit(control_out(1, 0x00, 9, 1));
        c->submit(control_out(2, 0x21, 0x22, 3));
        for (uint32_t seq : {1u, 2u}) {
            auto r = c->ret(ms(100));
            EXPECT_TRUE(r && r->status == 0 && r->seqnum == seq);
        }
        return c;
    }
};

const bytes get_sync = {0x21, 0x20}, in_sync_ok = {0x12, 0x10};

bytes repeated(const bytes &b, size_t n) {
    bytes out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

TEST(Usbip, TheDeviceListAndTheImportDescribeTheBoardOnBus1Port1) {
    ExportedBoard x;
    Client lister(x.b, x.server);
    lister.send(op_request(0x8005));
    bytes list = lister.read(8 + 4 + 312 + 2 * 4);
    ASSERT_EQ(list.size(), 8u + 4 + 312 + 8);
    EXPECT_EQ(hex(bytes(list.begin(), list.begin() + 12)), "01 11 00 05 00 00 00 00 00 00 00 01");
    bytes record(list.begin() + 12, list.begin() + 12 + 312);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&record[256])), "1-1");
    // bus 1, device 2, full speed; VID, PID, bcdDevice; class 2/0/0, unconfigured, one
    // configuration, two interfaces: communications (ACM) and data.
    EXPECT_EQ(hex(bytes(record.begin() + 288, record.end())),
              "00 00 00 01 00 00 00 02 00 00 00 02 12 09 00 01 02 00 02 00 00 00 01 02");
    EXPECT_EQ(hex(bytes(list.end() - 8, list.end())), "02 02 01 00 0A 00 00 00");
    EXPECT_TRUE(lister.closed());

    Client importer(x.b, x.server);
    bytes imported;
    EXPECT_EQ(importer.import(&imported), 0u);
    EXPECT_EQ(imported, record);
    EXPECT_TRUE(x.server.attached());
    EXPECT_TRUE(x.refusals.empty());
}

// The device end as the kernel's enumeration reads it: replies no longer than wLength, the
// descriptors the board has, and a stall (-EPIPE) for what a full-speed USB 1.1 device
// does not have.
TEST(UsbipUrb, ControlRepliesAreTruncatedToWLengthAndStallsAreEpipe) {
    ExportedBoard x;
    auto c = x.attach(false);
    struct Case {
        const char *what;
        uint8_t type, request;
        uint16_t value, index, length;
        int32_t status;
        size_t actual;
        const char *starts;
    };
    const Case cases[] = {
        {"device, 64 asked", 0x80, 6, 0x0100, 0, 64, 0, 18, "12 01 10 01"},
        {"device, 8 asked", 0x80, 6, 0x0100, 0, 8, 0, 8, "12 01 10 01 02 00 00 40"},
        {"configuration, 9 asked", 0x80, 6, 0x0200, 0, 9, 0, 9, "09 02 43 00 02 01 00 C0 32"},
        {"configuration, 255 asked", 0x80, 6, 0x0200, 0, 255, 0, 67, "09 02 43 00"},
        {"device qualifier", 0x80, 6, 0x0600, 0, 10, -EPIPE, 0, ""},
        {"languages", 0x80, 6, 0x0300, 0, 255, 0, 4, "04 03 09 04"},
        {"product string", 0x80, 6, 0x0302, 0x0409, 255, 0, 40, "28 03 51 00"},
        {"product string, 2 asked", 0x80, 6, 0x0302, 0x0409, 2, 0, 2, "28 03"},
        {"vendor request", 0xC0, 1, 0, 0, 4, -EPIPE, 0, ""},
    };
    uint32_t seq = 100;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c->submit(control_in(++seq, k.type, k.request, k.value, k.index, k.length));
        auto r = c->ret(ms(100));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, RET_SUBMIT);
        EXPECT_EQ(r->seqnum, seq);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->actual, k.actual);
        EXPECT_EQ(hex(r->data).rfind(k.starts, 0), 0u) << hex(r->data);
    }
    // SET_CONFIGURATION goes through: the device is configured by the remote host.
    c->submit(control_out(++seq, 0x00, 9, 1));
    auto r = c->ret(ms(100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_TRUE(x.b.usb.configured());
    EXPECT_TRUE(x.refusals.empty());
}

// cdc_acm keeps 16 reads of 128 bytes pending while the tty is open. They are held while
// the board has nothing (the device NAKs), complete in the order they came with what the
// board sent, and a read shorter than the device's packet overflows rather than take more.
TEST(UsbipUrb, HeldReadsCompleteInOrderAndNeverBeyondTheirLength) {
    ExportedBoard x;
    auto c = x.attach();
    for (uint32_t seq = 10; seq < 26; ++seq) c->submit(bulk_in(seq));
    EXPECT_FALSE(c->ret(ms(100))) << "a read completed with nothing sent";

    // Forty syncs, each answered RSP_SYNC RSP_OK as the loop gets to it.
    c->submit(bulk_out(30, repeated(get_sync, 40)));
    bytes answers;
    uint32_t next = 10;
    while (auto r = c->ret(ms(100))) {
        if (r->seqnum == 30) {
            EXPECT_EQ(r->status, 0);
            EXPECT_EQ(r->actual, 80u);
            continue;
        }
        EXPECT_EQ(r->seqnum, next++);
        EXPECT_EQ(r->status, 0);
        EXPECT_LE(r->actual, 128u);
        answers.insert(answers.end(), r->data.begin(), r->data.end());
    }
    EXPECT_EQ(answers, repeated(in_sync_ok, 40));
    EXPECT_LT(next, 26u) << "every read was used: the test shows no held read";

    // The rest stay held; a read of one byte meets a packet of two.
    for (uint32_t seq = next; seq < 26; ++seq) c->send(cmd_unlink(200 + seq, seq));
    for (uint32_t seq = next; seq < 26; ++seq) EXPECT_TRUE(c->ret());
    c->submit(bulk_in(40, 1));
    c->submit(bulk_out(41, get_sync));
    std::map<uint32_t, Ret> rets;
    while (auto r = c->ret(ms(100))) rets[r->seqnum] = *r;
    ASSERT_EQ(rets.count(40), 1u);
    EXPECT_EQ(rets[40].status, -EOVERFLOW);
    EXPECT_LE(rets[40].actual, 1u);
    EXPECT_TRUE(x.refusals.empty());
}

// OUT URBs arrive whole; the device gets them in packets of at most 64 bytes, a zero-length
// one closing a whole number of packets only where the URB asks (URB_ZERO_PACKET), no
// more than a full-speed frame carries in any frame.
TEST(UsbipUrb, OutUrbsGoOutAsFullSpeedPackets) {
    ExportedBoard x;
    auto c = x.attach();
    std::vector<size_t> sizes;
    std::map<uint16_t, int> per_frame;
    x.b.usb.on_packet = [&](const sim::UsbHost::Packet &p) {
        if (p.ep != 0x01 || p.reply != sim::UsbDevice::Reply::ack) return;
        sizes.push_back(p.size);
        ++per_frame[p.frame];
    };
    struct Case {
        size_t length;
        uint32_t flags;
        std::vector<size_t> packets;
    };
    const Case cases[] = {
        {128, URB_ZERO_PACKET, {64, 64, 0}},
        {128, 0, {64, 64}},
        {100, URB_ZERO_PACKET, {64, 36}},
        {0, 0, {0}},
    };
    uint32_t seq = 50;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.length);
        sizes.clear();
        // Bytes the loop ignores: no command starts with 0x00.
        c->submit(bulk_out(++seq, bytes(k.length, 0x00), k.flags));
        auto r = c->ret(ms(100));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seqnum, seq);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->actual, k.length);
        EXPECT_EQ(sizes, k.packets);
    }
    per_frame.clear();
    c->submit(bulk_out(++seq, bytes(1280, 0x00)));
    ASSERT_TRUE(c->ret(ms(100)));
    int most = 0;
    for (auto &[frame, n] : per_frame) most = std::max(most, n);
    EXPECT_LE(most, 19);
    EXPECT_GE(per_frame.size(), 2u);
}

// Closing the tty unlinks every URB cdc_acm holds: a pending one is dropped, answered
// -ECONNRESET and never completed; one that completed already, or was never seen, is
// answered 0.
TEST(UsbipUnlink, PendingIsDroppedCompletedIsAcknowledged) {
    ExportedBoard x;
    auto c = x.attach();
    c->submit(bulk_in(10));
    c->submit(bulk_in(11));
    c->send(cmd_unlink(12, 10));
    auto r = c->ret();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, RET_UNLINK);
    EXPECT_EQ(r->seqnum, 12u);
    EXPECT_EQ(r->status, -ECONNRESET);

    // The board's answer goes to the read that is still there, and only to it.
    c->submit(bulk_out(13, get_sync));
    std::vector<uint32_t> order;
    while (auto k = c->ret(ms(100))) {
        order.push_back(k->seqnum);
        if (k->seqnum == 11) {
            EXPECT_EQ(k->data, in_sync_ok);
        }
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{13, 11}));

    c->send(cmd_unlink(14, 11));  // completed
    c->send(cmd_unlink(15, 999)); // never submitted
    for (uint32_t seq : {14u, 15u}) {
        auto k = c->ret();
        ASSERT_TRUE(k);
        EXPECT_EQ(k->command, RET_UNLINK);
        EXPECT_EQ(k->seqnum, seq);
        EXPECT_EQ(k->status, 0);
    }
    EXPECT_TRUE(x.refusals.empty());
}

// The close of a tty behind a full queue, as one real kernel run in 48 hung: cdc_acm's reads
// fill the 64 places, its DTR drop (SET_CONTROL_LINE_STATE 0) waits behind them, and the
// kernel, its control time-out over, unlinks that request. The unlink is read and answered
// at once, and the request never completes; a request left waiting goes out once a place is
// free.
TEST(UsbipUnlink, ARequestWaitingBehindAFullQueueIsCancelledAtOnce) {
    ExportedBoard x;
    auto c = x.attach();
    const uint32_t reads = uint32_t(sim::UsbipServer::max_pending);
    for (uint32_t seq = 100; seq < 100 + reads; ++seq) c->submit(bulk_in(seq));
    c->submit(control_out(300, 0x21, 0x22, 0)); // the DTR drop, the 65th
    x.b.run_for(ms(10));
    c->send(cmd_unlink(301, 300));
    auto r = c->ret(ms(5));
    ASSERT_TRUE(r) << "the unlink is read behind the waiting request";
    EXPECT_EQ(r->command, RET_UNLINK);
    EXPECT_EQ(r->seqnum, 301u);
    EXPECT_EQ(r->status, -ECONNRESET);
    EXPECT_FALSE(c->ret(ms(50))) << "the cancelled request is never answered";

    c->submit(control_out(302, 0x21, 0x22, 0));
    c->send(cmd_unlink(303, 100)); // a read gives its place
    std::vector<uint32_t> order;
    while (auto k = c->ret(ms(50))) order.push_back(k->seqnum);
    EXPECT_EQ(order, (std::vector<uint32_t>{303, 302}));
}

// A detach is a cable pull: the board sees its bus go, the server plugs it back in, and a
// new import is a new plug-in that the next client enumerates from the start.
TEST(UsbipDetach, IsACablePullAndTheNextImportEnumeratesAfresh) {
    ExportedBoard x;
    auto c = x.attach();
    c->submit(bulk_in(10));
    c->submit(bulk_out(11, bytes(1280, 0x00))); // in flight when the client goes
    x.b.run_for(ms(1));
    c->hang_up();
    x.b.run_until(x.b.now() + ms(20), [&] { return !x.b.usb.connected(); });
    EXPECT_FALSE(x.b.usb.connected());
    EXPECT_FALSE(x.server.attached());
    x.b.run_until(x.b.now() + sec(1), [&] { return x.server.exportable(); });
    ASSERT_TRUE(x.server.exportable());
    EXPECT_FALSE(x.b.usb.configured());

    auto again = x.attach();
    again->submit(bulk_in(20));
    again->submit(bulk_out(21, get_sync));
    bytes answer;
    while (auto r = again->ret(ms(100)))
        if (r->seqnum == 20) answer = r->data;
    EXPECT_EQ(answer, in_sync_ok);
    EXPECT_TRUE(x.refusals.empty());
}

namespace {

// What a client sends that the server refuses, and how: a RET_SUBMIT with an error (the
// connection goes on), an import reply with a status, or a closed connection. Each refusal
// is one line.
struct BadInput {
    const char *name;
    bool attached; // sent by an imported client
    bytes input;
    int32_t status; // RET_SUBMIT status or import status; 0: the connection is closed
    const char *line;
};

void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

bytes command_header(uint32_t command) {
    bytes b;
    put32(b, command);
    b.resize(48, 0);
    return b;
}

Urb with(Urb u, void (*change)(Urb &)) {
    change(u);
    return u;
}

const BadInput bad_inputs[] = {
    {"Garbage", false, {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, 0, "not a USB/IP request"},
    {"UnknownRequest", false, op_request(0x8007), 0, "unknown request 0x8007"},
    {"NoSuchBusId", false, op_request(0x8003, "2-1"), 4, "no device 2-1"},
    // A newline that would forge a line of its own, and a terminal's escape sequence.
    {"BusIdWithControls", false, op_request(0x8003, "1-1\nusbip 1.2.3.4:5 \x1b[2J"), 4,
     "no device 1-1\\x0Ausbip 1.2.3.4:5 \\x1B[2J: closed"},
    {"UnknownCommand", true, command_header(7), 0, "unknown command 7"},
    {"InBeyondTheLimit", true, cmd_submit(bulk_in(9, 1 << 20)), -EMSGSIZE, "at most 65536"},
    {"ControlLengthNotWLength", true,
     cmd_submit(with(control_in(9, 0x80, 6, 0x0100, 0, 18), [](Urb &u) { u.length = 64; })), -EINVAL,
     "for a wLength of 18"},
    // The header says IN, so no data follows; the setup packet says OUT with 64 bytes.
    {"ControlDirectionNotTheSetups", true,
     cmd_submit(with(control_out(9, 0x21, 0x20, 0, 0, bytes(64, 0)),
                     [](Urb &u) {
                         u.in = true;
                         u.data.clear();
                     })),
     -EINVAL, "the direction of its setup packet"},
    {"NoSuchEndpoint", true, cmd_submit(with(bulk_in(9), [](Urb &u) { u.ep = 5; })), -ENOENT, "no endpoint 0x85"},
    {"OtherDevice", true, cmd_submit(with(bulk_in(9), [](Urb &u) { u.devid = 0x00010003; })), -ENODEV,
     "device 0x00010003"},
    {"Isochronous", true, cmd_submit(with(bulk_in(9), [](Urb &u) { u.packets = 8; })), 0, "isochronous"},
};

} // namespace

class UsbipRefusal : public ::testing::TestWithParam<BadInput> {};

TEST_P(UsbipRefusal, OneLineAndTheBoardGoesOn) {
    const BadInput &k = GetParam();
    ExportedBoard x;
    std::unique_ptr<Client> c = k.attached ? x.attach() : std::make_unique<Client>(x.b, x.server);
    c->send(k.input);
    if (k.status == 0) {
        EXPECT_TRUE(c->closed());
    } else if (!k.attached) {
        bytes h = c->read(8);
        ASSERT_EQ(h.size(), 8u);
        EXPECT_EQ(int32_t(get32(h, 4)), k.status);
        EXPECT_TRUE(c->closed());
    } else {
        auto r = c->ret();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seqnum, 9u);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->actual, 0u);
        EXPECT_FALSE(c->closed(ms(5)));
    }
    ASSERT_EQ(x.refusals.size(), 1u);
    EXPECT_NE(x.refusals[0].find(k.line), std::string::npos) << x.refusals[0];
    EXPECT_TRUE(std::all_of(x.refusals[0].begin(), x.refusals[0].end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7F;
    })) << x.refusals[0];

    // Whatever came, the board goes on and takes a client that speaks properly.
    if (c->closed(0) || !k.attached) {
        c.reset();
        x.b.run_until(x.b.now() + sec(1), [&] { return x.server.exportable(); });
        c = x.attach();
    }
    c->submit(control_in(77, 0x80, 6, 0x0100, 0, 18));
    auto r = c->ret(ms(100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actual, 18u);
}

INSTANTIATE_TEST_SUITE_P(Usbip, UsbipRefusal, ::testing::ValuesIn(bad_inputs),
                         [](const auto &p) { return std::string(p.param.name); });

// Connections that send nothing give their places to the next: with five open, a sixth imports
// at once; and one that never imports is closed within 2 s.
TEST(UsbipRefusal, IdleConnectionsNeitherStarveAnImportNorStay) {
    ExportedBoard x;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<Client>(x.b, x.server));
        x.b.run_for(ms(2));
    }
    Client real(x.b, x.server);
    EXPECT_EQ(real.import(), 0u);
    real.submit(control_in(5, 0x80, 6, 0x0100, 0, 18));
    auto r = real.ret(ms(100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actual, 18u);
    // The two oldest made room (for the fifth and for the import); the rest go at 2 s.
    EXPECT_TRUE(idle[0]->closed(0) && idle[1]->closed(0));
    EXPECT_FALSE(idle[2]->closed(0));
    EXPECT_TRUE(idle[4]->closed(sec(2)));
    ASSERT_EQ(x.refusals.size(), 5u);
    EXPECT_NE(x.refusals[0].find("nothing sent, and another connection waits: closed"), std::string::npos)
        << x.refusals[0];
    EXPECT_NE(x.refusals[4].find("no import within 2 s: closed"), std::string::npos) << x.refusals[4];
}

TEST(UsbipRefusal, ASecondClientIsTurnedAwayWhileTheFirstGoesOn) {
    ExportedBoard x;
    auto first = x.attach();
    Client second(x.b, x.server);
    EXPECT_EQ(second.import(), 2u); // busy
    EXPECT_TRUE(second.closed());
    ASSERT_EQ(x.refusals.size(), 1u);
    EXPECT_NE(x.refusals[0].find("is attached to 127.0.0.1:"), std::string::npos);
    first->submit(control_in(5, 0x80, 6, 0x0100, 0, 18));
    auto r = first->ret(ms(100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actual, 18u);
}

// An OUT URB beyond the limit is refused and its data dropped as it comes, so the stream
// stays in step: the URB after it is served.
TEST(UsbipRefusal, OutBeyondTheLimitIsSkippedAndTheNextUrbServed) {
    ExportedBoard x;
    auto c = x.attach();
    c->submit(bulk_out(9, bytes(70000, 0x00)));
    c->submit(control_in(10, 0x80, 6, 0x0100, 0, 18));
    auto refused = c->ret(ms(100));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->seqnum, 9u);
    EXPECT_EQ(refused->status, -EMSGSIZE);
    auto next = c->ret(ms(100));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seqnum, 10u);
    EXPECT_EQ(next->actual, 18u);
    EXPECT_EQ(x.refusals.size(), 1u);
}

// A client that goes in the middle of a command: one line, and the cable pull of any
// detach.
TEST(UsbipRefusal, ClosedInTheMiddleOfACommandIsADetach) {
    ExportedBoard x;
    auto c = x.attach();
    c->submit(bulk_in(10));
    bytes half = cmd_submit(bulk_out(11, bytes(64, 0x00)));
    half.resize(70);
    c->send(half);
    c->hang_up();
    x.b.run_until(x.b.now() + ms(20), [&] { return !x.b.usb.connected(); });
    EXPECT_FALSE(x.b.usb.connected());
    ASSERT_EQ(x.refusals.size(), 1u);
    EXPECT_NE(x.refusals[0].find("in the middle of a command"), std::string::npos);
    x.b.run_until(x.b.now() + sec(1), [&] { return x.server.exportable(); });
    auto again = x.attach();
    EXPECT_TRUE(x.server.attached());
}

// A client that stops reading holds the server back: it takes no more input once the
// replies waiting for the client pile up, the simulation goes on meanwhile, and when the
// client reads again every command it sent is answered, in order. (Unlinks of URBs never
// seen are answered at once, without the bus, so replies pile up as fast as they are asked.)
TEST(UsbipServer, ASlowClientIsHeldBackWithoutLossOrStall) {
    ExportedBoard x;
    auto c = x.attach();
    uint32_t sent = 0;
    bytes rest; // what did not fit of the command being sent when the buffers filled up
    size_t most = 0;
    int rounds_held = 0;
    Time start = x.b.now();
    auto push = [&] { // as much of `rest` as the client's buffer takes
        ssize_t n = ::send(c->fd(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        rest.erase(rest.begin(), rest.begin() + std::max<ssize_t>(n, 0));
    };
    while (rounds_held < 20 && x.b.now() - start < sec(2)) {
        if (!rest.empty()) push();
        for (int i = 0; i < 200 && rest.empty(); ++i) { // what the client's buffer takes
            rest = cmd_unlink(1000 + sent++, 999999);
            push();
        }
        x.b.run_for(ms(1));
        most = std::max(most, x.server.backlog());
        rounds_held += x.server.backlog() >= sim::UsbipServer::max_backlog;
    }
    EXPECT_EQ(rounds_held, 20) << "the replies never piled up";
    // At most what one read brings (an OUT URB's worth of commands) beyond the bound.
    EXPECT_LE(most, sim::UsbipServer::max_backlog + sim::UsbipServer::max_transfer + 96);
    Time before = x.b.now();
    x.b.run_for(sec(1));
    EXPECT_EQ(x.b.now(), before + sec(1));

    uint32_t answered = 0;
    while (auto r = c->ret(ms(10))) {
        if (!rest.empty()) c->send(rest); // there is room again
        rest.clear();
        ASSERT_EQ(r->seqnum, 1000 + answered);
        EXPECT_EQ(r->command, RET_UNLINK);
        ++answered;
    }
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(x.server.backlog(), 0u);
    EXPECT_TRUE(x.refusals.empty());
}
