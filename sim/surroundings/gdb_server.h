// SPDX-License-Identifier: Apache-2.0
// A GDB remote server on the emulated core (h7boot-sim --gdb): GDB, and the front-ends that
// drive it (VS Code's Cortex-Debug, CLion), debug the target image and the application after
// it as on a board behind a debug probe. The framing is gdb_packet.h's; this is what the
// packets mean.
//
// - Registers: an M-profile target description (r0-r12, sp, lr, pc, xpsr; msp, psp, primask,
//   basepri, faultmask, control; d0-d15 and fpscr).
// - Memory: a memory map of the RAMs, the flash (128 KiB erase blocks, which GDB's load
//   writes through vFlashErase, vFlashWrite and vFlashDone as a probe's flash programming
//   does) and the device memory the chip maps. Device registers are read and written through
//   the bus, with the side effects of the core's own accesses (a read of a UART's RDR takes
//   the byte), as a probe's accesses on the chip have them. An address outside every region,
//   or an access a model refuses, is an error to the client, never a fault of the run.
// - Breakpoints (Z0, Z1), watchpoints (Z2 write, Z3 read, Z4 access) on any memory, step,
//   continue, Ctrl-C, `monitor reset`, detach and kill. A BKPT instruction stops the core in
//   the debugger (SIGTRAP); a fault of the core stops it with the signal of its kind, and the
//   run ends with the fault when the client lets the core go on.
//
// One client at a time: another connection is closed at once. A client that goes without
// detaching leaves the core as it was, halted or running, with its breakpoints and
// watchpoints removed, for the next one to attach; a client that attaches to a running core
// halts it.
//
// Time: while the core is halted, the server waits on its sockets and nothing else runs, so
// simulated time stands still in every time mode (on_halt and on_resume let a pacer forgive
// the wall clock's time meanwhile). While the core runs, an event every millisecond of
// simulated time looks at the sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"
#include "sim/surroundings/gdb_packet.h"

namespace sim {

class GdbServer {
  public:
    // Listens on address:port (port 0: a free one). Throws std::system_error when it cannot.
    GdbServer(Chip &chip, EmulatedM7 &cpu, const std::string &address, uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    // Where it listens, as "127.0.0.1:3333".
    const std::string &address() const { return address_; }
    bool attached() const { return client_ >= 0; }

    // Runs the core under the debugger: from the start halted at the reset vector until a
    // client lets it go, or running at once. Returns when a client kills the run; the rest
    // of the run's ends (a hand-off, a fault, a signal) end the process from callbacks.
    void run(bool halted);
    // The run is ending with this exit status: a client waiting for the core is told so.
    void run_ended(int status);

    // The reply to a packet that leaves the core where it is (registers, memory,
    // breakpoints, queries): "" for one the server does not know, as the protocol says.
    std::string answer(const std::string &packet);

    std::function<void(const std::string &event)> on_event; // "attached PEER", "detached"
    std::function<void()> on_halt, on_resume;
    // While halted, at least every 50 ms of wall time: the run's housekeeping.
    std::function<void()> on_idle;
    // The client let a faulted core go on (continue, step or detach): the run ends with it.
    std::function<void()> on_fault_resumed;

  private:
    enum class Resume { none, run, step, detach, kill };

    void serve_halted();
    void poll_running();
    bool accept_client();
    void drop_client();
    // Reads what the client sent and handles it; false once the connection has ended.
    bool read_client();
    void handle(const gdb::Framing::Input &in);
    // A packet that lets the core go (or ends the session): what it asks, or none.
    Resume resumption(const std::string &packet);
    void stopped(EmulatedM7::Stop stop);
    std::string stop_reply(EmulatedM7::Stop stop) const;
    void send_output();

    std::string query(const std::string &packet);
    std::string v_packet(const std::string &packet);
    std::string read_registers();
    std::string write_registers(const std::string &hex);
    std::string read_register(const std::string &args);
    std::string write_register(const std::string &args);
    std::string read_memory(const std::string &args);
    std::string write_memory(const std::string &args, bool binary);
    std::string breakpoint(bool insert, const std::string &args);
    std::string flash_erase(const std::string &args);
    std::string flash_write(const std::string &args);
    std::string monitor(const std::string &hex_command);
    std::string memory_map() const;

    Chip &chip_;
    EmulatedM7 &cpu_;
    int listener_ = -1;
    std::string address_;
    int client_ = -1;
    gdb::Framing framing_;
    Clock::EventId poll_event_ = 0;
    bool halted_ = false;
    Resume resume_ = Resume::none;
    bool waiting_ = false; // the client waits for a stop reply
    bool faulted_ = false;
    // Why stop() was called while the core ran: a client's interrupt, a client attaching, or
    // the client gone.
    enum class Halt { none, interrupt, attach, gone } halt_ = Halt::none;
    std::string last_stop_;
    std::vector<std::string> held_;             // packets that came while the core ran
    std::map<uint32_t, char> breakpoint_kinds_; // '0' software, '1' hardware
};

} // namespace sim
