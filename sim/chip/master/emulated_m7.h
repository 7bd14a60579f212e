// SPDX-License-Identifier: Apache-2.0
// The second master: the target binary itself, instruction by instruction, on a Cortex-M7
// CPU emulator (Debian's libunicorn 2.0.1) whose loads and stores reach the same bus and
// models that the firmware built for the host uses.
//
// Memory: the flash cells are mapped read and execute only; a store goes to the flash
// model (its controller's rules, its timing), and the translated code of cells that change
// is dropped. ITCM, DTCM (RAM0), AXI SRAM, SRAM1 to SRAM4 and the backup SRAM are plain
// memory. Every other address the bus maps (peripherals, the system control space, the
// unique-ID words) is device memory whose accesses go to the bus; anything else faults.
//
// Time: one instruction a cycle at the core clock that RCC selects (HSI at reset, PLL1 P
// divided by D1CPRE once the firmware switches), counted per translated block. Memory wait
// states, pipeline effects and exception entry beyond a fixed 12 cycles are not modelled.
// Simulated time and the models' events advance from the block hook only, so a stop is
// exact: the emulator's own stop from inside a memory callback would replay instructions.
// WFI jumps the clock to the next event (or to the wall clock, through the clock's policy).
// So does a poll of a status the model marks as changing only at a clock event (flash BSY):
// when a block runs again from the same registers, without a store or an event between, its
// turns until the next event would all be the same. A poll that spans two blocks (bank 2
// through the driver's wait for both banks) is skipped the same way. A loop that also reads
// the free-running timer (TIM5) is not skipped.
//
// Exceptions: the interrupt controller (ExceptionControl, sim/chip/models/nvic.h: the chip's NVIC)
// decides what is taken and when;
// the master does what the core does, at block boundaries: stacks the frame (with the
// floating-point extension when CONTROL.FPCA is set), sets IPSR, the stack pointers and
// EXC_RETURN, branches through the vector table at VTOR, and on return unstacks or
// tail-chains. A pending interrupt is taken at the first block boundary after it became
// eligible: after an event, a device access, or a block that may lower PRIMASK or BASEPRI.
//
// Faults: what the core would fault on (a device access the bus refuses, an access or fetch
// where nothing is mapped, an undefined instruction, a branch to a non-Thumb address) and a
// breakpoint end the run with a Fault record: the firmware's fault handlers are not run.
//
// Debugging (emulated_m7_debug.cpp, for the GDB server): a breakpoint is an exit of the
// translated code, so the core stops before the instruction at its address; a step runs to
// an exit after the one instruction, or to the next block boundary when it branches or an
// exception is taken. A watchpoint is a memory hook of the emulator over its range, and the
// core stops at the end of the straight run of instructions the access was made in: after
// the access, as the chip's imprecise watchpoints do. Both exist only while set, so a run
// without them costs what it did. The end of a step and a watchpoint's stop come at a block
// boundary, through the block hook: it must stay in place while a step runs or a
// watchpoint is set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/chip.h"

struct uc_struct;

namespace sim {

struct CpuDevice;

struct CpuFault {
    enum class Kind { bus, unmapped, fetch, undefined, invalid_state, breakpoint, other };
    Kind kind;
    uint32_t pc;
    uint32_t address = 0; // bus, unmapped, fetch: the address accessed
    bool write = false;
    unsigned size = 0;
    std::string why; // bus: why the model refused the access
    // The exception the core would take: BusFault, MemManage, UsageFault or DebugMonitor.
    const char *exception() const;
    // "pc=0x08020010 BusFault read 4 at 0x60000000", "pc=0x08020012 BusFault write 4 at
    // 0x40000000: TIM2 is not modelled" and the like.
    std::string describe() const;
};

class EmulatedM7 {
  public:
    // The application area: the first block fetched from it is the hand-off.
    static constexpr uint32_t app_base = 0x08020000, app_end = 0x08200000;

    EmulatedM7(Chip &chip, ExceptionControl *exceptions);
    ~EmulatedM7();
    EmulatedM7(const EmulatedM7 &) = delete;
    EmulatedM7 &operator=(const EmulatedM7 &) = delete;

    // Loads the ELF file's load segments into the flash cells (past the controller, as a
    // debug probe would); every byte must fall inside [lo, hi). Throws std::runtime_error.
    void load_elf(const std::string &path, uint32_t lo, uint32_t hi);

    // Power-on reset: the core's registers at their reset values, the main stack pointer and
    // entry from the vector table at `vtor`. Each system reset of the chip (Chip::system_reset)
    // does the same from the same table: within a run at the next block boundary, the device
    // accesses after it in the block having no effect, as the chip's reset overtakes them.
    void reset(uint32_t vtor = Flash::mem_base);

    // breakpoint: a debugger's, at the PC; bkpt: a BKPT instruction with a debugger attached.
    enum class Stop { time, handoff, fault, stopped, breakpoint, bkpt, watchpoint, step };
    // Runs until simulated time t, the hand-off (when stop_at_handoff), a fault, stop(), a
    // breakpoint or watchpoint, or until `cond` holds (looked at after each time step, so after
    // every event). A breakpoint at the PC it starts from is stepped over.
    Stop run_until(Time t, const std::function<bool()> &cond = {});
    // Ends run_until at the next block boundary (from a model event or a callback).
    void stop() { stop_requested_ = attention_ = true; }

    // Whether reaching the application ends run_until (default) or the core runs on.
    bool stop_at_handoff = true;
    // Called at the hand-off with the record (also left in chip.core.handoff), and at a
    // fault. Either may end the process.
    std::function<void(const Handoff &)> on_handoff;
    std::function<void(const CpuFault &)> on_fault;
    // Sees a BKPT at `pc` before it is a fault (semihosting): true when it took the call, the
    // core going on at the PC it left.
    std::function<bool(uint32_t pc)> on_breakpoint;

    const std::optional<CpuFault> &fault() const { return fault_; }
    uint64_t instructions() const { return instructions_; }
    // The core clock in force (Hz), from RCC.
    uint64_t core_clock_hz();
    // Core registers by the emulator's register id (UC_ARM_REG_...).
    uint32_t reg(int id);
    void set_reg(int id, uint32_t value);
    uint64_t reg64(int id); // the double-precision registers
    void set_reg64(int id, uint64_t value);
    // Memory as the core sees it (RAM and flash; not device memory). False where unmapped.
    std::vector<uint8_t> read_memory(uint32_t addr, size_t n);
    bool write_memory(uint32_t addr, const std::vector<uint8_t> &bytes);

    // The debugger's hold on the core.
    enum class Watch { write, read, access };
    struct WatchHit {
        uint32_t addr; // the first byte of the access inside the watched range
        Watch kind;
    };
    void add_breakpoint(uint32_t addr);
    void remove_breakpoint(uint32_t addr);
    bool has_breakpoint(uint32_t addr) const;
    void add_watchpoint(uint32_t addr, uint32_t len, Watch kind);
    void remove_watchpoint(uint32_t addr, uint32_t len, Watch kind);
    void clear_debug_points();
    // What stopped the last run with Stop::watchpoint.
    const std::optional<WatchHit> &watch_hit() const { return watch_hit_; }
    // One instruction, or the entry into an exception taken before it (the core then stands
    // at the handler's first instruction); Stop::step unless something else stopped it first.
    Stop step();
    // While set, a BKPT instruction stops the core at it (Stop::bkpt) instead of faulting.
    bool debugger_attached = false;
    // Memory as a debug probe reaches it: RAM and the flash cells directly, device registers
    // through the bus, with the side effects of the core's own accesses. Each returns the
    // bytes done before the first address that nothing maps or the chip refuses. Flash is
    // written only as a probe's flash programming does it (Flash::probe_program).
    size_t debug_read(uint32_t addr, uint8_t *to, size_t n);
    size_t debug_write(uint32_t addr, const uint8_t *from, size_t n);
    // Where RAM, the flash and device memory are, as the debugger's memory map shows them.
    struct Region {
        uint32_t base, size;
        enum Kind { ram, flash, device } kind;
    };
    std::vector<Region> regions() const;

  private:
    struct BlockInfo {
        uint32_t addr = 0, size = 0;
        uint32_t count = 0;
        bool lowers_mask = false; // holds CPSIE or an MSR of PRIMASK/BASEPRI/FAULTMASK
        bool device = false;      // has accessed device memory
        bool stores = false;      // may store to memory
        bool wfi_first = false;   // starts with WFI
        bool wfi_last = false;    // ends with WFI
        bool plain = false;       // none of lowers_mask, device, wfi_first: its boundary only counts
    };
    struct Watchpoint {
        EmulatedM7 *cpu;
        uint32_t addr, len;
        Watch kind;
        size_t hook;
    };

    friend struct CpuHooks;
    friend struct DebugHooks;

    void map_memories();
    // The host memory behind [addr, addr + len) of RAM or flash, or nullptr.
    uint8_t *host_memory(uint32_t addr, uint32_t len);
    bool fetch(uint32_t addr, void *to, uint32_t len);
    void map_devices();
    void on_block(uint32_t addr, uint32_t size);
    // The rest of on_block: a block that is new, not plain, or at a boundary with work.
    void look_at_block(uint32_t addr, uint32_t size);
    // The work at a block boundary beyond counting; false when the block is not to run.
    bool boundary(uint32_t addr, bool entering_app);
    // Counts the block's Thumb instructions and looks for mask-lowering ones.
    void decode(BlockInfo &b, uint32_t addr, uint32_t size);
    // Counts a device access of the current block; true while a fault is being replayed.
    bool count_access();
    uint32_t replay_read();
    void find_fault_pc();
    void sync_time();
    void plan_next_sync();
    // Several registers in one call to the emulator, which costs about what one does; in
    // the order given, as one call each would (a write of IPSR swaps the stack pointers).
    void read_regs(const int *ids, uint32_t *values, size_t n);
    void write_regs(const int *ids, const uint32_t *values, size_t n);
    // The exception the core takes now, or 0; its masks read only when one is pending.
    unsigned pending_exception();
    bool take_interrupt(uint32_t return_pc);
    void enter(unsigned exception, uint32_t return_pc);
    void exception_return(uint32_t exc_return);
    void sleep();
    void sleep_here(uint32_t addr);
    void skip_poll(const BlockInfo &b);
    void handoff(uint32_t pc);
    // `access`: the number of the faulting device access within its block (from 1), or 0
    // when the PC is exact already.
    void record_fault(CpuFault f, unsigned access = 0);
    void halt(Stop why);
    // Halts when stop() was asked for or the run's time limit is reached; true if so.
    bool halt_if_due();
    // After the emulator returned by itself: at an exit (a breakpoint, the end of a step)
    // rather than after WFI. Halts for it if so.
    bool halt_at_exit();
    // The debugger's breakpoints but `skip`, and the end of a step, as the emulator's exits.
    void set_exits(std::optional<uint32_t> skip);
    // Drops the translated code that holds addr, which an exit changes.
    void drop_code(uint32_t addr);
    // Stops at a block boundary that a step or a watchpoint ends at; true if so.
    bool debug_stop_due();

    Chip &chip_;
    ExceptionControl *exceptions_;
    uc_struct *uc_ = nullptr;
    std::vector<std::unique_ptr<uint8_t[]>> ram_;
    std::vector<std::unique_ptr<CpuDevice>> devices_;

    std::array<BlockInfo, 4096> blocks_{};
    uint64_t instructions_ = 0;
    uint64_t cycles_ = 0;         // run since the clock last advanced
    uint64_t sync_at_ = 0;        // cycles_ at which the clock must next advance
    uint64_t cycles_per_us_ = 64; // at the last advance
    bool clock_changed_ = true;   // RCC written since: the core clock may differ
    // Flash sectors that code has been translated from since they last changed.
    std::array<bool, Flash::pages> code_in_sector_{};
    bool attention_ = true; // look at interrupts, stops and events at the next block
    bool stop_requested_ = false;
    Time limit_ = 0;
    const std::function<bool()> *cond_ = nullptr;
    std::optional<Stop> stop_;
    bool handed_off_ = false;
    uint32_t boot_vtor_ = Flash::mem_base;
    uint64_t reset_listener_ = 0;
    bool running_ = false;   // inside run_until
    bool reset_due_ = false; // a system reset for the next block boundary
    std::optional<CpuFault> fault_;
    unsigned fault_access_ = 0;
    // The block being run: its device accesses so far, the values its reads returned, and
    // the registers at its start when a fault in it may have to be replayed.
    BlockInfo *current_ = nullptr;
    unsigned block_accesses_ = 0;
    std::vector<uint32_t> block_reads_;
    std::array<uint32_t, 17> snapshot_{};
    std::array<void *, 17> snapshot_ptrs_{};
    bool snapshot_valid_ = false;
    // The poll skip: the last two runs of device blocks, the latest first.
    struct Turn {
        const BlockInfo *block = nullptr;
        std::array<uint32_t, 17> regs{}; // at its start
        uint64_t events = 0;             // the clock's event count then
        bool waits = false;              // a read the model marked as waiting on the clock
        bool steady = true;              // no store, device write or read of the timer
    };
    std::array<Turn, 2> turns_{};
    bool replaying_ = false;
    enum class Hint { none, sleep, go_on };
    Hint hint_ = Hint::none;       // the emulator stopped at WFE, YIELD or SEV
    std::vector<unsigned> active_; // nesting of the exceptions being handled

    std::vector<uint32_t> breakpoints_; // sorted
    std::list<Watchpoint> watchpoints_; // stable: each is its hook's user data
    std::optional<WatchHit> watch_hit_;
    bool exits_on_ = false;
    std::optional<uint32_t> step_end_; // the address after the instruction being stepped
    bool step_entered_ = false;        // its block has begun
};

} // namespace sim
