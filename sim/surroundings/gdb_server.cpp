// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/gdb_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "sim/surroundings/tcp_listener.h"

namespace sim {

namespace {

using Stop = EmulatedM7::Stop;

constexpr Time poll_period = ms(1);
// GDB's numbers of the signals a stop reports.
constexpr unsigned sigint = 2, sigill = 4, sigtrap = 5, sigbus = 10, sigsegv = 11;
// The longest one poll() in serve_halted waits, in wall-clock milliseconds, whereas poll_period
// counts simulated time.
constexpr int idle_ms = 50;
// Limits each wait for room in the socket, not a whole reply: send_output starts a new wait
// whenever the client has taken some bytes and the socket is full again.
constexpr int send_timeout_ms = 2000;

// Errors as GDB reads them: a malformed request, and memory that cannot be reached.
const std::string bad_request = "E01", no_memory = "E0E";

// The registers in the order of the target description (and of the g packet).
struct Register {
    const char *name;
    int id; // the emulator's
    // The width also fixes the size in packets: bits / 8 bytes, so 8 hex digits for a 32-bit
    // register and 16 for a 64-bit one.
    unsigned bits;
    const char *type;
};
// The position in this table is the register's number: target_xml publishes it as regnum, p and P
// look it up, and g and G walk the table in order. Adding or moving an entry renumbers those after
// it, so first_system, first_vfp and pc_number must be changed with it. As it stands, a g reply is
// 24 registers of 4 bytes and 16 of 8, 224 bytes or 448 hex digits.
constexpr Register registers[] = {
    {"r0", UC_ARM_REG_R0, 32, "uint32"},
    {"r1", UC_ARM_REG_R1, 32, "uint32"},
    {"r2", UC_ARM_REG_R2, 32, "uint32"},
    {"r3", UC_ARM_REG_R3, 32, "uint32"},
    {"r4", UC_ARM_REG_R4, 32, "uint32"},
    {"r5", UC_ARM_REG_R5, 32, "uint32"},
    {"r6", UC_ARM_REG_R6, 32, "uint32"},
    {"r7", UC_ARM_REG_R7, 32, "uint32"},
    {"r8", UC_ARM_REG_R8, 32, "uint32"},
    {"r9", UC_ARM_REG_R9, 32, "uint32"},
    {"r10", UC_ARM_REG_R10, 32, "uint32"},
    {"r11", UC_ARM_REG_R11, 32, "uint32"},
    {"r12", UC_ARM_REG_R12, 32, "uint32"},
    {"sp", UC_ARM_REG_SP, 32, "data_ptr"},
    {"lr", UC_ARM_REG_LR, 32, "uint32"},
    {"pc", UC_ARM_REG_PC, 32, "code_ptr"},
    {"xpsr", UC_ARM_REG_XPSR, 32, "uint32"},
    // m-system
    {"msp", UC_ARM_REG_MSP, 32, "data_ptr"},
    {"psp", UC_ARM_REG_PSP, 32, "data_ptr"},
    {"primask", UC_ARM_REG_PRIMASK, 32, "uint32"},
    {"basepri", UC_ARM_REG_BASEPRI, 32, "uint32"},
    {"faultmask", UC_ARM_REG_FAULTMASK, 32, "uint32"},
    {"control", UC_ARM_REG_CONTROL, 32, "uint32"},
    // vfp
    {"d0", UC_ARM_REG_D0, 64, "ieee_double"},
    {"d1", UC_ARM_REG_D1, 64, "ieee_double"},
    {"d2", UC_ARM_REG_D2, 64, "ieee_double"},
    {"d3", UC_ARM_REG_D3, 64, "ieee_double"},
    {"d4", UC_ARM_REG_D4, 64, "ieee_double"},
    {"d5", UC_ARM_REG_D5, 64, "ieee_double"},
    {"d6", UC_ARM_REG_D6, 64, "ieee_double"},
    {"d7", UC_ARM_REG_D7, 64, "ieee_double"},
    {"d8", UC_ARM_REG_D8, 64, "ieee_double"},
    {"d9", UC_ARM_REG_D9, 64, "ieee_double"},
    {"d10", UC_ARM_REG_D10, 64, "ieee_double"},
    {"d11", UC_ARM_REG_D11, 64, "ieee_double"},
    {"d12", UC_ARM_REG_D12, 64, "ieee_double"},
    {"d13", UC_ARM_REG_D13, 64, "ieee_double"},
    {"d14", UC_ARM_REG_D14, 64, "ieee_double"},
    {"d15", UC_ARM_REG_D15, 64, "ieee_double"},
    {"fpscr", UC_ARM_REG_FPSCR, 32, "uint32"},
};
// Where the second and third features start: 0 to 16 are r0 to xpsr, 17 to 22 are msp to control,
// and 23 to 39 are d0 to fpscr.
constexpr size_t first_system = 17, first_vfp = 23;
constexpr size_t pc_number = 15;

std::string target_xml() {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                      "<target version=\"1.0\">\n<architecture>armv7e-m</architecture>\n";
    // Writes the registers of the half-open range [from, to). The three calls below use adjoining
    // ranges, so each register is described exactly once.
    auto feature = [&](const char *name, size_t from, size_t to, const char *group) {
        xml += std::string("<feature name=\"") + name + "\">\n";
        for (size_t i = from; i < to; ++i) {
            const Register &r = registers[i];
            xml += std::string("<reg name=\"") + r.name + "\" bitsize=\"" + std::to_string(r.bits) + "\" regnum=\"" +
                   std::to_string(i) + "\" type=\"" + r.type + "\" group=\"" + group + "\"/>\n";
        }
        xml += "</feature>\n";
    };
    feature("org.gnu.gdb.arm.m-profile", 0, first_system, "general");
    feature("org.gnu.gdb.arm.m-system", first_system, first_vfp, "system");
    feature("org.gnu.gdb.arm.vfp", first_vfp, std::size(registers), "float");
    return xml + "</target>\n";
}

// Accepts only a string that is a hex number from end to end and fits 32 bits. "1f" gives 31,
// while "", "0x1f", "1g" and "100000000" give nullopt.
std::optional<uint32_t> hex_number(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "ADDR,LENGTH" and what follows the first `end` after them (or the rest).
struct Span {
    uint32_t addr, len;
    std::string rest;
};
// With `end` left at '\0' the length runs to the end of the string and `rest` stays empty. With an
// `end`, its absence makes the request malformed. For example "20000000,2:beef" with ':' gives
// addr 0x20000000, len 2 and rest "beef".
std::optional<Span> span(const std::string &args, char end = '\0') {
    size_t comma = args.find(',');
    if (comma == std::string::npos) return std::nullopt;
    // The first `end` after the comma is the separator; later ones belong to `rest`, which matters
    // for binary data that may hold the same byte.
    size_t stop = end ? args.find(end, comma) : args.size();
    if (stop == std::string::npos) return std::nullopt;
    auto addr = hex_number(std::string_view(args).substr(0, comma));
    auto len = hex_number(std::string_view(args).substr(comma + 1, stop - comma - 1));
    if (!addr || !len) return std::nullopt;
    return Span{*addr, *len, end ? args.substr(stop + 1) : std::string()};
}

std::string to_hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The inverse of to_hex. An odd number of digits is refused, and an empty string is a valid, empty
// result, so callers check the length they need themselves.
std::optional<std::vector<uint8_t>> from_hex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<uint8_t> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
        // from_chars stops without an error at a bad second digit, as in "1g", so the end pointer
        // has to be checked as well.
        if (ec != std::errc() || p != s.data() + 2 * i + 2) return std::nullopt;
    }
    return out;
}

// No "0x" and no leading zeros, as packet fields want it; memory_map adds the prefix for its XML
// attributes.
std::string hex32(uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// The signal GDB shows for a fault of the core.
unsigned fault_signal(const CpuFault &f) {
    switch (f.kind) {
    case CpuFault::Kind::bus:
    case CpuFault::Kind::unmapped: return sigbus;
    case CpuFault::Kind::undefined:
    case CpuFault::Kind::invalid_state: return sigill;
    case CpuFault::Kind::breakpoint: return sigtrap;
    case CpuFault::Kind::fetch:
    case CpuFault::Kind::other: break;
    }
    return sigsegv;
}

// Builds a stop reply that names the only thread, 1. `more` must be whole "name:value;" pairs:
// signal 5 with "watch:20000010;" gives "T05thread:1;watch:20000010;".
std::string with_signal(unsigned signal, const std::string &more = {}) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "T%02x", signal);
    return buf + ("thread:1;" + more);
}

} // namespace

// last_stop_ starts as a SIGTRAP stop so that a client asking '?' before the core has ever run
// gets a valid answer.
GdbServer::GdbServer(Chip &chip, EmulatedM7 &cpu, const std::string &address, uint16_t port)
    : chip_(chip), cpu_(cpu), last_stop_(with_signal(sigtrap)) {
    TcpListener l = listen_tcp(address, port, "gdb");
    listener_ = l.fd;
    address_ = l.address;
}

GdbServer::~GdbServer() {
    // The pending event's callback holds `this`, so it must not outlive the server on the chip's
    // clock.
    if (poll_event_) chip_.clock.cancel(poll_event_);
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
}

void GdbServer::run(bool halted) {
    halted_ = halted;
    // Armed once here; from then on poll_running arms its own successor, also across halts, when
    // the event simply waits with simulated time.
    poll_event_ = chip_.clock.after(poll_period, [this] { poll_running(); });
    for (;;) {
        if (halted_) {
            if (on_halt) on_halt();
            serve_halted();
            if (on_resume) on_resume();
        }
        // Resume::kill and faulted_ are looked at only after serve_halted has returned, so a
        // client can inspect a faulted core first, and `monitor reset` can clear faulted_ and let
        // the loop go on.
        if (resume_ == Resume::kill) return;
        if (faulted_) {
            // The core cannot go on from a fault: its handlers are not run.
            if (on_fault_resumed) on_fault_resumed();
            return;
        }
        // Taking the request out leaves none for the next halt, whose loop runs only while resume_
        // is none. When the run starts unhalted there is no request either, and none means run,
        // not step.
        Resume how = std::exchange(resume_, Resume::none);
        stopped(how == Resume::step ? cpu_.step() : cpu_.run_until(forever));
    }
}

void GdbServer::stopped(Stop stop) {
    // The reason is consumed here so that it explains this stop only and not a later breakpoint or
    // fault.
    Halt why = std::exchange(halt_, Halt::none);
    if (stop == Stop::fault) faulted_ = true;
    if (why == Halt::gone) {
        // Its breakpoints and watchpoints go with the client.
        cpu_.clear_debug_points();
        breakpoint_kinds_.clear();
    }
    // A fault halts even without a client, since the core cannot continue; serve_halted then waits
    // for somebody to attach and look.
    if (client_ < 0 && !faulted_) return; // nobody to stop for: the core runs on
    // A stop asked for by Ctrl-C is reported as SIGINT, "T02thread:1;". One caused by a client
    // attaching goes through stop_reply's default and reads as SIGTRAP.
    last_stop_ = stop == Stop::stopped && why != Halt::attach ? with_signal(sigint) : stop_reply(stop);
    halted_ = true;
    // Only a client with an outstanding continue or step is owed a reply. One that has just
    // attached asks with '?' and gets last_stop_ from answer().
    if (waiting_) {
        waiting_ = false;
        framing_.reply(last_stop_);
        send_output();
    }
}

std::string GdbServer::stop_reply(Stop stop) const {
    switch (stop) {
    case Stop::breakpoint: {
        // The keys are stored with bit 0 cleared, so the PC is masked the same way before the
        // lookup. An address without an entry, such as that of a BKPT in the program, is reported
        // as swbreak.
        auto kind = breakpoint_kinds_.find(cpu_.reg(UC_ARM_REG_PC) & ~1u);
        bool hardware = kind != breakpoint_kinds_.end() && kind->second == '1';
        return with_signal(sigtrap, hardware ? "hwbreak:;" : "swbreak:;");
    }
    case Stop::watchpoint: {
        // Relies on the core holding a watch hit whenever it reports Stop::watchpoint; the fault
        // case below relies on cpu_.fault() in the same way.
        const auto &hit = *cpu_.watch_hit();
        const char *what = hit.kind == EmulatedM7::Watch::write  ? "watch"
                           : hit.kind == EmulatedM7::Watch::read ? "rwatch"
                                                                 : "awatch";
        return with_signal(sigtrap, std::string(what) + ":" + hex32(hit.addr) + ";");
    }
    case Stop::fault: return with_signal(fault_signal(*cpu_.fault()));
    default: return with_signal(sigtrap);
    }
}

void GdbServer::run_ended(int status) {
    if (!waiting_ || client_ < 0) return;
    char buf[8];
    // The packet has room for two hex digits, so only the low byte of the status is sent: 256
    // becomes "W00" and -1 becomes "Wff".
    std::snprintf(buf, sizeof buf, "W%02x", unsigned(status) & 0xFF);
    framing_.reply(buf);
    send_output();
}

void GdbServer::serve_halted() {
    // halted_ is already true here, so handle() acts on these packets instead of holding them
    // again. They go before anything new is read, which keeps the client's order.
    for (const std::string &p : std::exchange(held_, {})) handle({gdb::Framing::Input::packet, p});
    send_output();
    while (halted_ && resume_ == Resume::none) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}};
        // The client sits in the second slot so that the count alone leaves it out when there is
        // none; fds[1] is therefore read only after checking client_.
        int n = ::poll(fds, client_ >= 0 ? 2 : 1, idle_ms);
        // The client first: one that has just gone makes room for the one that comes.
        if (n > 0 && client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_client())
            drop_client(); // the core stays halted for the next client
        if (n > 0 && (fds[0].revents & POLLIN)) accept_client();
        if (on_idle) on_idle();
    }
    // From here on handle() treats the core as running: packets are held and an interrupt stops
    // it.
    halted_ = false;
}

void GdbServer::poll_running() {
    // Rearmed before anything else because the function returns from several places, and a path
    // without a next event would leave the sockets unwatched for the rest of the run.
    poll_event_ = chip_.clock.after(poll_period, [this] { poll_running(); });
    if (client_ < 0) {
        if (accept_client()) {
            // The reason is set before stop() so that stopped() finds it once the emulator has
            // returned; the core is not halted inside this callback.
            halt_ = Halt::attach;
            cpu_.stop();
        }
        return;
    }
    pollfd fd = {client_, POLLIN, 0};
    // A timeout of 0 only asks for what is there already, so a silent client does not hold up the
    // simulation.
    if (::poll(&fd, 1, 0) > 0 && !read_client()) {
        drop_client();
        if (halt_ == Halt::none) halt_ = Halt::gone;
        cpu_.stop(); // its breakpoints are removed outside the emulator
        return;
    }
    accept_client(); // refuses a second one
}

bool GdbServer::accept_client() {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (client_ >= 0) {
        ::close(fd); // one client at a time
        return false;
    }
    int one = 1;
    // The protocol is a chain of small requests and replies, which Nagle's algorithm would delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    framing_.reset();
    cpu_.debugger_attached = true;
    if (on_event) on_event("attached " + endpoint_of(sa));
    return true;
}

void GdbServer::drop_client() {
    ::close(client_);
    client_ = -1;
    // Otherwise the next stop would send an unasked reply to whichever client came next.
    waiting_ = false;
    cpu_.debugger_attached = false;
    // Only a halted core may have its debug points removed here. For a running one poll_running
    // sets Halt::gone, and stopped() removes them once the emulator has returned.
    if (halted_) {
        cpu_.clear_debug_points();
        breakpoint_kinds_.clear();
    }
    if (on_event) on_event("detached");
}

bool GdbServer::read_client() {
    // Until nothing more is there, so that an end of the connection is seen with its last
    // bytes; a bounded number of reads a turn, so that a client that never stops sending
    // does not keep the run from its housekeeping.
    for (int reads = 0; reads < 64; ++reads) {
        uint8_t buf[4096];
        ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        // Having nothing to read, or being interrupted, means the connection is still open; any
        // other error counts as its end.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0) return false;
        for (const auto &in : framing_.feed(buf, size_t(n))) {
            handle(in);
            // handle() has already closed the connection, so this reports true to keep the caller
            // from dropping the client a second time.
            if (client_ < 0) return true; // detached
        }
        send_output();
    }
    return true;
}

void GdbServer::handle(const gdb::Framing::Input &in) {
    if (in.kind == gdb::Framing::Input::interrupt) {
        // All-stop: it only means something while the core runs for the client.
        if (!halted_) {
            halt_ = Halt::interrupt;
            cpu_.stop();
        }
        return;
    }
    if (in.kind == gdb::Framing::Input::too_long) return framing_.reply(bad_request);
    if (!halted_) {
        // Nothing changes under the running emulator: the rest waits for the core to stop.
        held_.push_back(in.data);
        return;
    }
    // Packets that move the core are sorted out first; everything else is answered at once through
    // answer().
    Resume r = resumption(in.data);
    if (r == Resume::none) {
        framing_.reply(answer(in.data));
        // Acknowledgements are switched off only after the OK is queued, because the request
        // itself still belongs to the mode with them.
        if (in.data == "QStartNoAckMode") framing_.no_ack();
        return;
    }
    resume_ = r;
    // Continue and step get no reply now: stopped() sends it when the core halts again. Detach and
    // kill expect no stop reply.
    waiting_ = r == Resume::run || r == Resume::step;
    if (r == Resume::detach) {
        framing_.reply("OK");
        // The OK has to leave before drop_client() closes the socket.
        send_output();
        cpu_.clear_debug_points();
        breakpoint_kinds_.clear();
        drop_client();
        // After a detach the core goes on like an ordinary continue, so run() needs no case for
        // it.
        resume_ = Resume::run;
    } else if (r == Resume::kill && in.data != "k") {
        framing_.reply("OK");
    }
}

// Besides classifying the packet, this sets the PC when a c, s, C or S carries an address, so it
// must be called once per packet and only while the core is halted.
GdbServer::Resume GdbServer::resumption(const std::string &p) {
    auto at_address = [&](size_t from) {
        // "c ADDR" / "s ADDR": go on from ADDR.
        if (auto a = hex_number(std::string_view(p).substr(from)); a && p.size() > from)
            cpu_.set_reg(UC_ARM_REG_PC, *a | 1);
    };
    if (p == "D" || p.rfind("D;", 0) == 0) return Resume::detach;
    if (p == "k" || p.rfind("vKill", 0) == 0) return Resume::kill;
    if (p[0] == 'c' || p[0] == 's') {
        at_address(1);
        return p[0] == 'c' ? Resume::run : Resume::step;
    }
    if ((p[0] == 'C' || p[0] == 'S') && p.size() >= 3) { // the signal is not delivered
        // The address follows the signal, as in "C05;8000100"; without a ';' the core goes on from
        // where it is.
        size_t semi = p.find(';');
        if (semi != std::string::npos) at_address(semi + 1);
        return p[0] == 'C' ? Resume::run : Resume::step;
    }
    if (p.rfind("vCont;", 0) == 0) {
        // The first action for our one thread (or for all of them) is the one.
        size_t at = 6;
        while (at < p.size()) {
            size_t end = p.find(';', at);
            std::string action = p.substr(at, end == std::string::npos ? end : end - at);
            size_t colon = action.find(':');
            std::string thread = colon == std::string::npos ? "" : action.substr(colon + 1);
            // An action without a thread applies to all. In "vCont;c:2;s" the first action names
            // another thread and is passed over, and the second gives a step.
            if (thread.empty() || thread == "-1" || thread == "1" || thread == "p1.1" || thread == "p1.-1") {
                if (action[0] == 'c' || action[0] == 'C') return Resume::run;
                if (action[0] == 's' || action[0] == 'S') return Resume::step;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return Resume::none;
}

void GdbServer::send_output() {
    std::string out = framing_.take_output();
    size_t sent = 0;
    while (client_ >= 0 && sent < out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // by default end the whole process.
        ssize_t n = ::send(client_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        pollfd fd = {client_, POLLOUT, 0};
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && ::poll(&fd, 1, send_timeout_ms) > 0) continue;
        return; // a client that takes nothing: the next read finds it gone
    }
}

std::string GdbServer::answer(const std::string &p) {
    if (p.empty()) return "";
    switch (p[0]) {
    case '?': return last_stop_;
    case 'g': return read_registers();
    case 'G': return write_registers(p.substr(1));
    case 'p': return read_register(p.substr(1));
    case 'P': return write_register(p.substr(1));
    case 'm': return read_memory(p.substr(1));
    case 'M': return write_memory(p.substr(1), false);
    case 'X': return write_memory(p.substr(1), true);
    case 'Z':
    case 'z': return breakpoint(p[0] == 'Z', p.substr(1));
    case 'H':
    case 'T': // the one thread, alive
        return "OK";
    case 'q': return query(p);
    // This only gives the reply; handle() changes the framing.
    case 'Q': return p == "QStartNoAckMode" ? "OK" : "";
    case 'v': return v_packet(p);
    default: return "";
    }
}

std::string GdbServer::query(const std::string &p) {
    auto starts = [&](const char *prefix) { return p.rfind(prefix, 0) == 0; };
    if (starts("qSupported"))
        return "PacketSize=" + hex32(gdb::Framing::max_data) +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;"
               "hwbreak+;vContSupported+";
    if (p == "qAttached") return "1"; // quitting GDB detaches, the run goes on
    if (p == "qC") return "QC1";
    // The thread list is this one entry, and the "l" that answers qsThreadInfo ends it. The 1 must
    // match the "thread:1" of the stop replies.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts("qSymbol")) return "OK";
    if (starts("qRcmd,")) return monitor(p.substr(6));
    std::string doc, args;
    if (starts("qXfer:features:read:target.xml:")) {
        doc = target_xml();
        args = p.substr(std::string("qXfer:features:read:target.xml:").size());
    } else if (starts("qXfer:memory-map:read::")) {
        doc = memory_map();
        args = p.substr(std::string("qXfer:memory-map:read::").size());
    } else if (starts("qXfer:")) {
        return "E00"; // an annex we do not have
    } else {
        return "";
    }
    auto s = span(args);
    // An offset equal to the document's size is allowed and yields an empty last part; a larger
    // one would make substr throw.
    if (!s || s->addr > doc.size()) return bad_request;
    std::string part = doc.substr(s->addr, s->len);
    // 'm' says more follows and 'l' that this is the last part. For a 5000-byte document, "0,fff"
    // returns 'm' with 4095 bytes, and "fff,fff" returns 'l' with the remaining 905.
    return (s->addr + part.size() < doc.size() ? "m" : "l") + part;
}

std::string GdbServer::v_packet(const std::string &p) {
    if (p == "vCont?") return "vCont;c;C;s;S";
    if (p.rfind("vFlashErase:", 0) == 0) return flash_erase(p.substr(12));
    if (p.rfind("vFlashWrite:", 0) == 0) return flash_write(p.substr(12));
    // Nothing is left to do here, as flash_erase and flash_write act on the flash as their packets
    // arrive.
    if (p == "vFlashDone") return "OK";
    return "";
}

std::string GdbServer::read_registers() {
    std::string out;
    for (const Register &r : registers) {
        uint64_t v = r.bits == 64 ? cpu_.reg64(r.id) : cpu_.reg(r.id);
        // GDB gets the plain instruction address; the functions that write the PC put the Thumb
        // bit back.
        if (r.id == UC_ARM_REG_PC) v &= ~1ull;
        uint8_t bytes[8];
        // Registers travel in the target's little-endian byte order, so 0x08000100 is sent as
        // "00010008".
        for (unsigned i = 0; i < r.bits / 8; ++i) bytes[i] = uint8_t(v >> (8 * i));
        out += to_hex(bytes, r.bits / 8);
    }
    return out;
}

namespace {

// A register's value from its little-endian bytes.
uint64_t value_of(const std::vector<uint8_t> &bytes, size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t(bytes[at + i]) << (8 * i);
    return v;
}

} // namespace

std::string GdbServer::write_registers(const std::string &hex) {
    auto bytes = from_hex(hex);
    size_t need = 0;
    for (const Register &r : registers) need += r.bits / 8;
    // Checked before the first write, so a short or malformed packet changes no register. Bytes
    // beyond the table's total are ignored.
    if (!bytes || bytes->size() < need) return bad_request;
    size_t at = 0;
    for (size_t i = 0; i < std::size(registers); ++i) {
        const Register &r = registers[i];
        uint64_t v = value_of(*bytes, at, r.bits / 8);
        at += r.bits / 8;
        if (r.bits == 64) cpu_.set_reg64(r.id, v);
        else if (i == pc_number) cpu_.set_reg(r.id, uint32_t(v) | 1);
        else if (r.id != UC_ARM_REG_XPSR || v != cpu_.reg(r.id)) // GDB sends back what it read
            cpu_.set_reg(r.id, uint32_t(v));
    }
    return "OK";
}

std::string GdbServer::read_register(const std::string &args) {
    // The number is hex: "f" is the PC and "10" is entry 16, xpsr.
    auto n = hex_number(args);
    if (!n || *n >= std::size(registers)) return bad_request;
    const Register &r = registers[*n];
    uint64_t v = r.bits == 64 ? cpu_.reg64(r.id) : cpu_.reg(r.id);
    if (*n == pc_number) v &= ~1ull;
    uint8_t bytes[8];
    for (unsigned i = 0; i < r.bits / 8; ++i) bytes[i] = uint8_t(v >> (8 * i));
    return to_hex(bytes, r.bits / 8);
}

std::string GdbServer::write_register(const std::string &args) {
    size_t eq = args.find('=');
    if (eq == std::string::npos) return bad_request;
    auto n = hex_number(std::string_view(args).substr(0, eq));
    if (!n || *n >= std::size(registers)) return bad_request;
    const Register &r = registers[*n];
    auto bytes = from_hex(std::string_view(args).substr(eq + 1));
    // The value must have exactly the register's width. For the PC, "f=00010008" decodes to
    // 0x08000100 and is written as 0x08000101.
    if (!bytes || bytes->size() != r.bits / 8) return bad_request;
    uint64_t v = value_of(*bytes, 0, r.bits / 8);
    if (r.bits == 64) cpu_.set_reg64(r.id, v);
    else cpu_.set_reg(r.id, uint32_t(*n == pc_number ? v | 1 : v));
    return "OK";
}

std::string GdbServer::read_memory(const std::string &args) {
    auto s = span(args);
    if (!s) return bad_request;
    // A reply holds as much as fits; GDB asks again for the rest.
    std::vector<uint8_t> bytes(std::min<size_t>(s->len, gdb::Framing::max_data / 2 - 8));
    size_t n = cpu_.debug_read(s->addr, bytes.data(), bytes.size());
    // A partly readable range returns the bytes that were read, and GDB sees a shorter reply. Only
    // a request that asked for something and got nothing is an error.
    if (n == 0 && !bytes.empty()) return no_memory;
    return to_hex(bytes.data(), n);
}

std::string GdbServer::write_memory(const std::string &args, bool binary) {
    auto s = span(args, ':');
    if (!s) return bad_request;
    std::vector<uint8_t> bytes;
    if (binary) {
        bytes.assign(s->rest.begin(), s->rest.end());
    } else if (auto b = from_hex(s->rest)) {
        bytes = std::move(*b);
    } else {
        return bad_request;
    }
    // The announced length must match the data after decoding, which for M is half the number of
    // digits.
    if (bytes.size() != s->len) return bad_request;
    return cpu_.debug_write(s->addr, bytes.data(), bytes.size()) == bytes.size() ? "OK" : no_memory;
}

std::string GdbServer::breakpoint(bool insert, const std::string &args) {
    if (args.size() < 2 || args[1] != ',') return bad_request;
    char type = args[0];
    size_t cond = args.find(';');
    // Keeps only "ADDR,KIND" and cuts off conditions: in "1,8000100,2;X..." the ';' is at 11, so 9
    // characters from index 2 remain, "8000100,2".
    auto s = span(args.substr(2, cond == std::string::npos ? cond : cond - 2));
    if (!s) return bad_request;
    using W = EmulatedM7::Watch;
    switch (type) {
    case '0':
    case '1':
        if (insert) {
            cpu_.add_breakpoint(s->addr);
            // Both types set the same breakpoint in the core; the type is remembered only so that
            // stop_reply can name it as the client asked for it.
            breakpoint_kinds_[s->addr & ~1u] = type;
        } else {
            cpu_.remove_breakpoint(s->addr);
            breakpoint_kinds_.erase(s->addr & ~1u);
        }
        return "OK";
    case '2':
    case '3':
    case '4': {
        // For watchpoints the second number is the length of the watched range, while for
        // breakpoints it is not used.
        W kind = type == '2' ? W::write : type == '3' ? W::read : W::access;
        if (insert) cpu_.add_watchpoint(s->addr, s->len, kind);
        else cpu_.remove_watchpoint(s->addr, s->len, kind);
        return "OK";
    }
    default: return "";
    }
}

std::string GdbServer::flash_erase(const std::string &args) {
    auto s = span(args);
    if (!s) return bad_request;
    // Unsigned on purpose: an address below the flash wraps to a huge offset, which the one test
    // against mem_size refuses as well.
    uint32_t from = s->addr - Flash::mem_base;
    // Comparing the length with the space left avoids the overflow that from + len could have.
    // Start and length must be whole sectors, because the loop erases by sector number.
    if (from >= Flash::mem_size || s->len > Flash::mem_size - from || from % Flash::sector_size ||
        s->len % Flash::sector_size)
        return bad_request;
    for (uint32_t at = from; at < from + s->len; at += Flash::sector_size)
        chip_.flash.probe_erase(at / Flash::sector_size);
    return "OK";
}

std::string GdbServer::flash_write(const std::string &args) {
    // The first colon ends the address; the data after it is raw bytes and may contain colons
    // itself.
    size_t colon = args.find(':');
    auto addr = hex_number(std::string_view(args).substr(0, colon));
    if (colon == std::string::npos || !addr) return bad_request;
    uint32_t from = *addr - Flash::mem_base;
    size_t n = args.size() - colon - 1;
    // The reply the protocol defines for a flash write to an address that is not flash.
    if (from >= Flash::mem_size || n > Flash::mem_size - from) return "E.memtype";
    auto data = reinterpret_cast<const uint8_t *>(args.data() + colon + 1);
    return chip_.flash.probe_program(from, data, n) ? "OK" : no_memory;
}

std::string GdbServer::monitor(const std::string &hex_command) {
    auto bytes = from_hex(hex_command);
    if (!bytes) return bad_request;
    std::string command(bytes->begin(), bytes->end());
    auto say = [&](const std::string &text) {
        // An 'O' packet is console text, in hex. It is queued ahead of the command's own result,
        // which the caller returns and handle() sends.
        framing_.reply("O" + to_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    };
    if (command == "reset") {
        // As the chip's debugger resets it: SYSRESETREQ, the core halted at the reset vector.
        chip_.system_reset(ResetCause::software);
        faulted_ = false; // a reset is the way on from a fault
        // The stop from before the reset no longer describes the core, so a later '?' must not
        // report it.
        last_stop_ = with_signal(sigtrap);
        return "OK";
    }
    if (command == "help") {
        say("monitor reset: a system reset (RCC_RSR says software); the core waits at the reset "
            "vector\n");
        return "OK";
    }
    say("h7boot-sim: unknown monitor command: " + command + " (monitor help lists them)\n");
    return bad_request;
}

std::string GdbServer::memory_map() const {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD "
                      "GDB Memory Map V1.0//EN\" \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                      "<memory-map>\n";
    // Built from the core's own region list. Flash regions carry the sector size, which lets GDB
    // align its erase requests as flash_erase demands; every other region, devices included, is
    // declared as ram.
    for (const auto &r : cpu_.regions()) {
        std::string where = "start=\"0x" + hex32(r.base) + "\" length=\"0x" + hex32(r.size) + "\"";
        if (r.kind == EmulatedM7::Region::flash)
            xml += "<memory type=\"flash\" " + where + "><property name=\"blocksize\">0x" + hex32(Flash::sector_size) +
                   "</property></memory>\n";
        else xml += "<memory type=\"ram\" " + where + "/>\n";
    }
    return xml + "</memory-map>\n";
}

} // namespace sim
