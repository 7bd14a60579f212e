// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/master/emulated_m7.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/chip/master/emulated_m7_detail.h"

namespace sim {

namespace {

struct Memory {
    uint32_t base, size;
};
// The chip's RAMs: ITCM, DTCM (RAM0), AXI SRAM, SRAM1 to SRAM3 (contiguous), SRAM4, backup.
constexpr Memory rams[] = {{0x00000000, 0x10000}, {0x20000000, 0x20000}, {0x24000000, 0x80000},
                           {0x30000000, 0x48000}, {0x38000000, 0x10000}, {0x38800000, 0x1000}};
constexpr uint32_t page = 0x400; // the emulator's mapping granule

constexpr unsigned entry_cycles = 12;

// The default memory map's peripheral area.
constexpr uint32_t peripherals_base = 0x40000000, peripherals_end = 0x60000000;

constexpr uint32_t CONTROL_NPRIV = 1, CONTROL_SPSEL = 2, CONTROL_FPCA = 4;
constexpr uint32_t XPSR_ALIGNED = 1u << 9;
constexpr unsigned svcall = 11;

// What the core's registers at a block's start are kept of, for a fault's replay.
constexpr std::array<int, 17> snapshot_regs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,   UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_APSR, UC_ARM_REG_PC};

// The floating-point part of an extended frame, in frame order.
constexpr std::array<int, 17> fp_regs = {
    UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,  UC_ARM_REG_S4,   UC_ARM_REG_S5,
    UC_ARM_REG_S6,  UC_ARM_REG_S7,  UC_ARM_REG_S8,  UC_ARM_REG_S9,  UC_ARM_REG_S10,  UC_ARM_REG_S11,
    UC_ARM_REG_S12, UC_ARM_REG_S13, UC_ARM_REG_S14, UC_ARM_REG_S15, UC_ARM_REG_FPSCR};

// QEMU's exception numbers, as the interrupt hook reports them.
enum : uint32_t {
    EXCP_UDEF = 1,
    EXCP_SWI = 2,
    EXCP_PREFETCH_ABORT = 3,
    EXCP_BKPT = 7,
    EXCP_EXCEPTION_EXIT = 8,
    EXCP_NOCP = 17,
    EXCP_INVSTATE = 18,
    EXCP_UNALIGNED = 22,
};

using emulated_m7::check;
using emulated_m7::is_32bit;

// Instructions that can let a held-off interrupt in: CPSIE, and MSR of PRIMASK, BASEPRI,
// BASEPRI_MAX or FAULTMASK.
bool may_lower_mask(uint16_t hw1, uint16_t hw2, bool wide) {
    if (!wide) return (hw1 & 0xFFF8) == 0xB660;
    return (hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 && (hw2 & 0xFC) == 0x10;
}

// Whether an instruction may store to memory (every store encoding, and a few others).
bool may_store(uint16_t hw1, bool wide) {
    if (!wide) {
        return ((hw1 & 0xF800) == 0x5000 && (hw1 & 0x0600) != 0x0600)   // STR, STRH, STRB (reg)
               || (hw1 & 0xE800) == 0x6000                              // STR, STRB (immediate)
               || (hw1 & 0xF800) == 0x8000 || (hw1 & 0xF800) == 0x9000  // STRH, STR (SP)
               || (hw1 & 0xFE00) == 0xB400 || (hw1 & 0xF800) == 0xC000; // PUSH, STM
    }
    // Load/store multiple, dual and exclusive; single data; coprocessor (VSTR, VPUSH): the L
    // bit clear.
    return ((hw1 & 0xFE00) == 0xE800 || (hw1 & 0xFE00) == 0xF800 || (hw1 & 0xEE00) == 0xEC00) && !(hw1 & 0x10);
}

// Default memory map regions that never execute (XN): a fetch there is a MemManage fault.
bool execute_never(uint32_t addr) { return (addr >= peripherals_base && addr < peripherals_end) || addr >= 0xA0000000; }

} // namespace

// A span of device memory: its accesses go to the bus.
struct CpuDevice {
    EmulatedM7 *master;
    uint32_t base;
};

// Here, where the hook below inlines it: most blocks take only its first branch, which
// saves no registers.
void EmulatedM7::on_block(uint32_t addr, uint32_t size) {
    // The emulator calls this before every block it runs. The common case, a plain block
    // seen before with nothing to look at, no time step due and no hand-off, only counts.
    BlockInfo &seen = blocks_[(addr >> 1) % blocks_.size()];
    if (seen.plain && seen.addr == addr && seen.size == size && !attention_ && cycles_ < sync_at_ &&
        (handed_off_ || addr - app_base >= app_end - app_base)) {
        cycles_ += seen.count;
        instructions_ += seen.count;
        current_ = &seen;
        block_accesses_ = 0;
        block_reads_.clear();
        snapshot_valid_ = false;
        turns_[0].block = nullptr; // a poll runs device blocks only
        return;
    }
    look_at_block(addr, size);
}

// The emulator's callbacks, with the master as their user data.
struct CpuHooks {
    static void block(uc_engine *, uint64_t addr, uint32_t size, void *m) {
        static_cast<EmulatedM7 *>(m)->on_block(uint32_t(addr), size);
    }

    static void interrupt(uc_engine *, uint32_t intno, void *m) {
        auto &cpu = *static_cast<EmulatedM7 *>(m);
        if (cpu.replaying_) return cpu.halt(EmulatedM7::Stop::fault);
        uint32_t pc = cpu.reg(UC_ARM_REG_PC);
        using K = CpuFault::Kind;
        switch (intno) {
        case EXCP_EXCEPTION_EXIT: return cpu.exception_return(pc | 1);
        case EXCP_SWI: return cpu.enter(svcall, pc);
        case EXCP_BKPT:
            if (cpu.on_breakpoint && cpu.on_breakpoint(pc)) return;
            if (cpu.debugger_attached) return cpu.halt(EmulatedM7::Stop::bkpt);
            return cpu.record_fault({K::breakpoint, pc});
        case EXCP_UDEF:
        case EXCP_NOCP:
        case EXCP_UNALIGNED: return cpu.record_fault({K::undefined, pc});
        case EXCP_INVSTATE: return cpu.record_fault({K::invalid_state, pc});
        case EXCP_PREFETCH_ABORT: return cpu.record_fault({K::fetch, pc, pc, false, 2});
        default: return cpu.record_fault({K::other, pc, intno});
        }
    }

    static bool invalid(uc_engine *uc, void *m) {
        auto &cpu = *static_cast<EmulatedM7 *>(m);
        uint32_t pc = cpu.reg(UC_ARM_REG_PC);
        // Out of Thumb state (a branch to an even address) nothing decodes.
        bool thumb = cpu.reg(UC_ARM_REG_XPSR) & (1u << 24);
        // The hints the emulator may not know: WFE sleeps as WFI does, YIELD and SEV do
        // nothing (there is no other core). It reports them with the PC on the hint or, for
        // WFE, already past it; the run goes on after them.
        auto hint_at = [&](uint32_t at) {
            uint16_t hw = 0;
            uc_mem_read(uc, at, &hw, 2);
            return hw == 0xBF20 || hw == 0xBF10 || hw == 0xBF40 ? hw : 0;
        };
        uint16_t hint = hint_at(pc);
        uint32_t next = pc + 2;
        if (!hint && (hint = hint_at(pc - 2))) next = pc;
        if (thumb && hint) {
            cpu.set_reg(UC_ARM_REG_PC, next | 1);
            cpu.hint_ = hint == 0xBF20 ? EmulatedM7::Hint::sleep : EmulatedM7::Hint::go_on;
            return true;
        }
        cpu.record_fault({thumb ? CpuFault::Kind::undefined : CpuFault::Kind::invalid_state, pc});
        return false;
    }

    static bool flash_store(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t value, void *m) {
        auto &cpu = *static_cast<EmulatedM7 *>(m);
        if (cpu.replaying_) return true;
        cpu.chip_.flash.memory().write(uint32_t(addr) - Flash::mem_base, uint32_t(value), unsigned(size));
        cpu.attention_ = true;
        return true;
    }

    static bool unmapped(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *m) {
        auto &cpu = *static_cast<EmulatedM7 *>(m);
        if (cpu.count_access()) return false;
        using K = CpuFault::Kind;
        bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        cpu.record_fault(
            {fetch ? K::fetch : K::unmapped, cpu.reg(UC_ARM_REG_PC), uint32_t(addr), write, unsigned(size)},
            fetch ? 0 : cpu.block_accesses_);
        return false;
    }

    static uint64_t device_read(uc_engine *, uint64_t offset, unsigned size, void *d) {
        auto &dev = *static_cast<CpuDevice *>(d);
        EmulatedM7 &cpu = *dev.master;
        if (cpu.count_access()) return cpu.replay_read();
        if (cpu.reset_due_) return 0;
        cpu.attention_ = true;
        uint32_t v = cpu.chip_.bus.read(dev.base + uint32_t(offset), size);
        EmulatedM7::Turn &turn = cpu.turns_[0];
        turn.waits |= cpu.chip_.bus.last_read_waits();
        // The timers' counters move with the clock, not at events.
        uint32_t at = dev.base + uint32_t(offset);
        if (at - Tim5::base < 0x400 || at == SysTick::base + SysTick::CVR) turn.steady = false;
        cpu.block_reads_.push_back(v);
        return v;
    }

    static void device_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *d) {
        auto &dev = *static_cast<CpuDevice *>(d);
        EmulatedM7 &cpu = *dev.master;
        if (cpu.count_access() || cpu.reset_due_) return;
        cpu.attention_ = true;
        cpu.turns_[0].steady = false;
        if (dev.base + offset - Rcc::base < 0x400) cpu.clock_changed_ = true;
        cpu.chip_.bus.write(dev.base + uint32_t(offset), uint32_t(value), size);
    }
};

const char *CpuFault::exception() const {
    switch (kind) {
    case Kind::bus:
    case Kind::unmapped: return "BusFault";
    case Kind::fetch: return execute_never(address) ? "MemManage" : "BusFault";
    case Kind::undefined:
    case Kind::invalid_state: return "UsageFault";
    case Kind::breakpoint: return "DebugMonitor";
    case Kind::other: break;
    }
    return "HardFault";
}

std::string CpuFault::describe() const {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "pc=0x%08X %s", pc, exception());
    switch (kind) {
    case Kind::bus:
    case Kind::unmapped:
        std::snprintf(buf + n, sizeof buf - n, " %s %u at 0x%08X", write ? "write" : "read", size, address);
        break;
    case Kind::fetch: std::snprintf(buf + n, sizeof buf - n, " fetch at 0x%08X", address); break;
    case Kind::undefined: std::snprintf(buf + n, sizeof buf - n, " undefined instruction"); break;
    case Kind::invalid_state: std::snprintf(buf + n, sizeof buf - n, " invalid state (not Thumb)"); break;
    case Kind::breakpoint: std::snprintf(buf + n, sizeof buf - n, " breakpoint"); break;
    case Kind::other: std::snprintf(buf + n, sizeof buf - n, " exception %u", address); break;
    }
    return why.empty() ? std::string(buf) : buf + (": " + why);
}

EmulatedM7::EmulatedM7(Chip &chip, ExceptionControl *exceptions) : chip_(chip), exceptions_(exceptions) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // The model must be chosen before anything is mapped; UC_MODE_MCLASS would override it
    // with a core that has no double precision.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M7), "select the Cortex-M7");
    map_memories();
    map_devices();
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&CpuHooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&CpuHooks::interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&CpuHooks::invalid), this, 1, 0),
          "invalid instruction hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(&CpuHooks::flash_store), this,
                      Flash::mem_base, Flash::mem_base + Flash::mem_size - 1),
          "flash store hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT,
                      reinterpret_cast<void *>(&CpuHooks::unmapped), this, 1, 0),
          "unmapped hook");
    chip_.flash.on_cells_change = [this](uint32_t offset, uint32_t len) {
        // Only code run from the cells can be stale: the bootloader programs words it never
        // runs, and dropping translations is costly.
        bool ran = false;
        for (uint32_t s = offset / Flash::sector_size; s <= (offset + len - 1) / Flash::sector_size; ++s)
            ran |= std::exchange(code_in_sector_[s], false);
        if (!ran) return;
        uc_ctl_remove_cache(uc_, Flash::mem_base + offset, Flash::mem_base + offset + len);
        blocks_.fill({});
    };
    chip_.bus.on_fault([this](uint32_t addr, bool write, unsigned size, const char *why) {
        record_fault({CpuFault::Kind::bus, reg(UC_ARM_REG_PC), addr, write, size, why}, block_accesses_);
    });
    for (size_t i = 0; i < snapshot_regs.size(); ++i) snapshot_ptrs_[i] = &snapshot_[i];
    reset_listener_ = chip_.on_system_reset([this](ResetCause) {
        if (!running_) return reset(boot_vtor_);
        reset_due_ = attention_ = true;
    });
}

EmulatedM7::~EmulatedM7() {
    chip_.drop_reset_listener(reset_listener_);
    chip_.flash.on_cells_change = nullptr;
    chip_.bus.on_fault(nullptr);
    if (uc_) uc_close(uc_);
}

void EmulatedM7::map_memories() {
    for (const Memory &m : rams) {
        auto &buf = ram_.emplace_back(new uint8_t[m.size]());
        check(uc_mem_map_ptr(uc_, m.base, m.size, UC_PROT_ALL, buf.get()), "map RAM");
    }
    // Stores into flash fault in the emulator and reach the controller through the hook.
    check(
        uc_mem_map_ptr(uc_, Flash::mem_base, Flash::mem_size, UC_PROT_READ | UC_PROT_EXEC, chip_.flash.cells().data()),
        "map flash");
}

void EmulatedM7::map_devices() {
    // Every other mapping of the bus, rounded out to whole granules and merged; in the
    // peripheral area across the holes too, whose accesses the bus refuses as the chip's
    // interconnect does. The emulator looks up the region of every store to RAM among all it
    // has mapped, so fewer of them make each store cheaper.
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const auto &m : chip_.bus.mappings()) {
        if (m.base == Flash::mem_base) continue;
        uint32_t lo = m.base & ~(page - 1);
        uint64_t hi = (uint64_t(m.base) + m.size + page - 1) & ~uint64_t(page - 1);
        spans.emplace_back(lo, uint32_t(hi - lo));
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    auto peripheral = [](uint64_t a) { return a >= peripherals_base && a < peripherals_end; };
    for (auto [lo, size] : spans) {
        if (!merged.empty() &&
            (merged.back().first + merged.back().second >= lo || (peripheral(merged.back().first) && peripheral(lo)))) {
            uint32_t end = std::max(merged.back().first + merged.back().second, lo + size);
            merged.back().second = end - merged.back().first;
        } else {
            merged.emplace_back(lo, size);
        }
    }
    for (auto [lo, size] : merged) {
        devices_.push_back(std::make_unique<CpuDevice>(CpuDevice{this, lo}));
        check(uc_mmio_map(uc_, lo, size, &CpuHooks::device_read, devices_.back().get(), &CpuHooks::device_write,
                          devices_.back().get()),
              "map device");
    }
}

void EmulatedM7::load_elf(const std::string &path, uint32_t lo, uint32_t hi) {
    auto fail = [&](const std::string &why) { return std::runtime_error(path + ": " + why); };
    if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf unusable");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(std::string("cannot open: ") + std::strerror(errno));
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    struct Closer {
        int fd;
        Elf *elf;
        ~Closer() {
            if (elf) elf_end(elf);
            ::close(fd);
        }
    } closer{fd, elf};
    GElf_Ehdr eh;
    if (!elf || elf_kind(elf) != ELF_K_ELF || !gelf_getehdr(elf, &eh)) throw fail("not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM) throw fail("not a 32-bit Arm ELF file");
    size_t count = 0, file_size = 0;
    const char *raw = elf_rawfile(elf, &file_size);
    if (elf_getphdrnum(elf, &count) != 0 || !raw) throw fail(elf_errmsg(-1));
    std::vector<uint8_t> &cells = chip_.flash.cells();
    bool erased[Flash::pages] = {};
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf, int(i), &ph)) throw fail(elf_errmsg(-1));
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset)
            throw fail("a segment lies beyond the end of the file");
        if (ph.p_paddr < lo || ph.p_paddr + ph.p_filesz > hi) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "a segment at 0x%08llX is outside 0x%08X to 0x%08X",
                          static_cast<unsigned long long>(ph.p_paddr), lo, hi - 1);
            throw fail(buf);
        }
        // As a probe flashes: every sector written to is erased first.
        uint32_t at = uint32_t(ph.p_paddr) - Flash::mem_base;
        for (uint32_t s = at / Flash::sector_size; s <= (at + ph.p_filesz - 1) / Flash::sector_size; ++s) {
            if (erased[s]) continue;
            erased[s] = true;
            std::fill_n(cells.begin() + s * Flash::sector_size, Flash::sector_size, 0xFF);
        }
        std::memcpy(&cells[at], raw + ph.p_offset, ph.p_filesz);
    }
    uc_ctl_remove_cache(uc_, lo, hi);
    blocks_.fill({});
}

void EmulatedM7::reset(uint32_t vtor) {
    uint32_t vectors[2];
    if (!fetch(vtor, vectors, sizeof vectors)) throw std::runtime_error("no vector table at the reset address");
    // Thread mode on the main stack, nothing masked; the order as for an exception return.
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_XPSR, 1u << 24); // Thumb, thread mode, flags clear
    set_reg(UC_ARM_REG_CONTROL, 0);
    for (int r : {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_PSP, UC_ARM_REG_FPSCR})
        set_reg(r, 0);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_reg(UC_ARM_REG_MSP, vectors[0]);
    set_reg(UC_ARM_REG_APSR_NZCV, 0);   // the emulator's cached state flags, as after entry
    set_reg(UC_ARM_REG_PC, vectors[1]); // bit 0 is the Thumb state, as for every PC write
    chip_.core.value(Core::VTOR) = vtor;
    boot_vtor_ = vtor;
    // Started in the application (no bootloader before it), there is no hand-off to see.
    handed_off_ = vectors[1] >= app_base && vectors[1] < app_end;
    active_.clear();
    fault_.reset();
    reset_due_ = false;
    clock_changed_ = attention_ = true;
    turns_ = {};
}

uint32_t EmulatedM7::reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void EmulatedM7::set_reg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }

void EmulatedM7::read_regs(const int *ids, uint32_t *values, size_t n) {
    std::array<void *, 32> to;
    for (size_t i = 0; i < n; ++i) to[i] = &values[i];
    uc_reg_read_batch(uc_, const_cast<int *>(ids), to.data(), int(n));
}

void EmulatedM7::write_regs(const int *ids, const uint32_t *values, size_t n) {
    std::array<void *, 32> from;
    for (size_t i = 0; i < n; ++i) from[i] = const_cast<uint32_t *>(&values[i]);
    uc_reg_write_batch(uc_, const_cast<int *>(ids), from.data(), int(n));
}

std::vector<uint8_t> EmulatedM7::read_memory(uint32_t addr, size_t n) {
    std::vector<uint8_t> out(n);
    if (uc_mem_read(uc_, addr, out.data(), n) != UC_ERR_OK) out.clear();
    return out;
}

uint8_t *EmulatedM7::host_memory(uint32_t addr, uint32_t len) {
    if (addr - Flash::mem_base < Flash::mem_size && len <= Flash::mem_base + Flash::mem_size - addr)
        return &chip_.flash.cells()[addr - Flash::mem_base];
    for (size_t i = 0; i < std::size(rams); ++i) {
        if (addr - rams[i].base < rams[i].size && len <= rams[i].base + rams[i].size - addr)
            return ram_[i].get() + (addr - rams[i].base);
    }
    return nullptr;
}

bool EmulatedM7::fetch(uint32_t addr, void *to, uint32_t len) {
    const uint8_t *p = host_memory(addr, len);
    if (p) std::memcpy(to, p, len);
    return p;
}

bool EmulatedM7::write_memory(uint32_t addr, const std::vector<uint8_t> &bytes) {
    return uc_mem_write(uc_, addr, bytes.data(), bytes.size()) == UC_ERR_OK;
}

std::vector<EmulatedM7::Region> EmulatedM7::regions() const {
    std::vector<Region> out;
    for (const auto &m : chip_.bus.mappings())
        if (m.base != Flash::mem_base) out.push_back({m.base, m.size, Region::device});
    for (const Memory &m : rams) out.push_back({m.base, m.size, Region::ram});
    out.push_back({Flash::mem_base, Flash::mem_size, Region::flash});
    std::sort(out.begin(), out.end(), [](const Region &x, const Region &y) { return x.base < y.base; });
    // Neighbouring peripherals as one region: the map stays short.
    std::vector<Region> merged;
    for (const Region &r : out) {
        Region *last = merged.empty() ? nullptr : &merged.back();
        if (last && last->kind == Region::device && r.kind == Region::device && last->base + last->size == r.base)
            last->size += r.size;
        else merged.push_back(r);
    }
    return merged;
}

uint64_t EmulatedM7::core_clock_hz() {
    uint64_t hz = chip_.rcc.cpu_hz();
    return hz ? hz : 64000000; // HSI, as at reset
}

void EmulatedM7::decode(BlockInfo &b, uint32_t addr, uint32_t size) {
    b = {addr, size, 0, false, false, false, false, false};
    if (addr - Flash::mem_base < Flash::mem_size) code_in_sector_[(addr - Flash::mem_base) / Flash::sector_size] = true;
    uint8_t code[4096];
    uint32_t n = std::min<uint32_t>(size, sizeof code);
    if (!fetch(addr, code, n) && uc_mem_read(uc_, addr, code, n) != UC_ERR_OK) n = 0;
    for (uint32_t at = 0; at + 2 <= n;) {
        uint16_t hw1 = uint16_t(code[at] | code[at + 1] << 8);
        bool wide = is_32bit(hw1) && at + 4 <= n;
        uint16_t hw2 = wide ? uint16_t(code[at + 2] | code[at + 3] << 8) : 0;
        if (at == 0) b.wfi_first = hw1 == 0xBF30;
        b.wfi_last = hw1 == 0xBF30;
        b.lowers_mask |= may_lower_mask(hw1, hw2, wide);
        b.stores |= may_store(hw1, wide);
        at += wide ? 4 : 2;
        ++b.count;
    }
    if (!b.count) b.count = 1;
    b.plain = !b.lowers_mask && !b.wfi_first;
}

void EmulatedM7::look_at_block(uint32_t addr, uint32_t size) {
    bool entering_app = !handed_off_ && addr >= app_base && addr < app_end;
    if (attention_ || cycles_ >= sync_at_ || entering_app) {
        if (!boundary(addr, entering_app)) return;
    }
    BlockInfo &b = blocks_[(addr >> 1) % blocks_.size()];
    bool fresh = b.addr != addr || b.size != size || !b.count;
    if (fresh) decode(b, addr, size);
    if (b.wfi_first) return sleep_here(addr);
    cycles_ += b.count;
    instructions_ += b.count;
    if (b.lowers_mask) attention_ = true;
    current_ = &b;
    block_accesses_ = 0;
    block_reads_.clear();
    // Device accesses happen inside the block, where the emulator's PC is the block's
    // start: the registers at the start let a fault be replayed to its instruction.
    snapshot_valid_ = fresh || b.device;
    if (!snapshot_valid_) {
        turns_[0].block = nullptr; // a poll runs device blocks only
        return;
    }
    uc_reg_read_batch(uc_, const_cast<int *>(snapshot_regs.data()), snapshot_ptrs_.data(), int(snapshot_regs.size()));
    skip_poll(b);
}

void EmulatedM7::skip_poll(const BlockInfo &b) {
    // A poll of a status that only a clock event changes (the model marked a read so): the
    // same one or two blocks again from the same registers, with no store, no device write,
    // no read of the free-running timer and no event in between. Every turn would be the
    // same until the next event, so time goes there at once (the core's cycles, not
    // instructions the emulator ran).
    uint64_t events = chip_.clock.events_run();
    auto same = [&](const Turn &t) { return t.block == &b && t.steady && t.regs == snapshot_ && t.events == events; };
    const Turn &last = turns_[0], &before = turns_[1];
    bool one = same(last) && last.waits;
    bool two = last.block != &b && last.steady && same(before) && (last.waits || before.waits);
    if (one || two) cycles_ = std::max(cycles_, sync_at_);
    turns_[1] = turns_[0];
    turns_[0] = {&b, snapshot_, events, false, !b.stores};
}

bool EmulatedM7::boundary(uint32_t addr, bool entering_app) {
    if (replaying_ || fault_) return false;
    if (reset_due_) {
        reset(boot_vtor_);
        return false;
    }
    if (entering_app) {
        handoff(addr);
        if (stop_) return false;
    }
    if (debug_stop_due()) return false;
    if (cycles_ >= sync_at_) sync_time();
    if (halt_if_due()) return false;
    if (attention_) {
        // After a device access or an event: a line may be pending, or a model may have
        // scheduled an event sooner than the one planned for. A step ends at the next
        // boundary, so it looks at each.
        attention_ = step_end_.has_value();
        plan_next_sync();
        if (take_interrupt(addr)) return false;
    }
    return true;
}

bool EmulatedM7::count_access() {
    ++block_accesses_;
    if (current_) current_->device = true, current_->plain = false;
    return replaying_;
}

uint32_t EmulatedM7::replay_read() {
    size_t i = block_accesses_ - 1;
    return i < block_reads_.size() ? block_reads_[i] : 0;
}

void EmulatedM7::find_fault_pc() {
    // Runs the faulting block again from its start, one instruction at a time, with the
    // device reads it got and no device writes, until the faulting access comes round.
    unsigned target = fault_access_;
    if (!snapshot_valid_ || !target || !current_) return;
    // Counted steps need the block translated anew.
    uc_ctl_remove_cache(uc_, current_->addr, current_->addr + current_->size);
    uc_reg_write_batch(uc_, const_cast<int *>(snapshot_regs.data()), snapshot_ptrs_.data(), int(snapshot_regs.size()));
    replaying_ = true;
    block_accesses_ = 0;
    for (unsigned step = 0; step < 1024 && block_accesses_ < target; ++step) {
        uint32_t pc = reg(UC_ARM_REG_PC);
        uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 1);
        if (block_accesses_ >= target) fault_->pc = pc;
    }
    replaying_ = false;
}

void EmulatedM7::sync_time() {
    Clock &clock = chip_.clock;
    Time target = clock.now() + cycles_ / cycles_per_us_;
    cycles_ %= cycles_per_us_;
    // Time stops at an event that raises an interrupt the core takes now, and the cycles
    // beyond it go (skipped poll turns, or the rest of one block): the handler runs there.
    // Else a stretch into which the pacer delivered a host's bytes would bring them all at
    // once, and a UART's one receive register would overrun.
    if (target > clock.now()) {
        uint64_t events = clock.events_run();
        bool interrupted = clock.wait(target, [&] { return clock.events_run() != events && pending_exception() != 0; });
        if (interrupted) cycles_ = 0;
    }
    clock.run_until(clock.now()); // what is due now, including what the last step scheduled
    if (cond_ && (*cond_)()) stop_requested_ = true;
    if (std::exchange(clock_changed_, false)) cycles_per_us_ = std::max<uint64_t>(1, core_clock_hz() / 1000000);
    attention_ = true;
    plan_next_sync();
}

void EmulatedM7::plan_next_sync() {
    // At the next event, the run's limit, or within a millisecond: the clock's policy (the
    // real-time pacer) gets its turn at least that often.
    Clock &clock = chip_.clock;
    Time now = clock.now(), until = std::min(limit_, now + ms(1));
    if (auto next = clock.next_event()) until = std::min(until, *next);
    sync_at_ = (until > now ? until - now : 0) * cycles_per_us_; // cycles_ counts from now
}

unsigned EmulatedM7::pending_exception() {
    // The masks only hold exceptions back: with none pending unmasked there is nothing to read.
    if (!exceptions_ || !exceptions_->pending(0, 0)) return 0;
    static constexpr int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};
    uint32_t masks[2];
    read_regs(ids, masks, 2);
    return exceptions_->pending(masks[0], masks[1]);
}

bool EmulatedM7::take_interrupt(uint32_t return_pc) {
    unsigned exc = pending_exception();
    if (!exc) return false;
    exceptions_->activate(exc);
    enter(exc, return_pc);
    return true;
}

void EmulatedM7::enter(unsigned exception, uint32_t return_pc) {
    // The stacked registers in frame order (but the return address), then what the entry
    // looks at.
    static constexpr int ids[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,
                                  UC_ARM_REG_R12,  UC_ARM_REG_LR,  UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
                                  UC_ARM_REG_IPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP,  UC_ARM_REG_APSR_NZCV};
    uint32_t v[std::size(ids)];
    read_regs(ids, v, std::size(ids));
    uint32_t control = v[7], nzcv = v[11];
    bool fp = control & CONTROL_FPCA;
    bool from_thread = (v[8] & 0x1FF) == 0;
    bool on_psp = from_thread && (control & CONTROL_SPSEL);
    uint32_t sp = on_psp ? v[10] : v[9];

    uint32_t frame[26] = {v[0], v[1], v[2], v[3], v[4], v[5], return_pc & ~1u, v[6]};
    unsigned words = fp ? 26 : 8;
    if (fp) read_regs(fp_regs.data(), frame + 8, fp_regs.size());
    uint32_t top = sp - 4 * words;
    if (top & 4) frame[7] |= XPSR_ALIGNED;
    top &= ~7u;
    // Straight into the RAM behind the emulator: its own writes would look for stale
    // translations in every page written, which costs more than the rest of the entry.
    uint8_t *stack = host_memory(top, 4 * words);
    if (!stack) return record_fault({CpuFault::Kind::unmapped, return_pc, top, true, 4 * words});
    std::memcpy(stack, frame, 4 * words);

    uint32_t vector = 0;
    uint32_t vtor = chip_.core.value(Core::VTOR);
    if (!fetch(vtor + 4 * exception, &vector, 4))
        return record_fault({CpuFault::Kind::unmapped, return_pc, vtor + 4 * exception, false, 4});
    uint32_t exc_return = 0xFFFFFFE1 | (fp ? 0 : 0x10) | (from_thread ? 8 : 0) | (on_psp ? 4 : 0);

    // The order matters: IPSR swaps the banked stack pointer by itself, and CONTROL's
    // SPSEL is ignored in handler mode. The flags written back rebuild the emulator's cached
    // state flags, so that the return branch is seen as one.
    const int out[] = {UC_ARM_REG_IPSR,    on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP,
                       UC_ARM_REG_CONTROL, UC_ARM_REG_APSR_NZCV,
                       UC_ARM_REG_LR,      UC_ARM_REG_PC};
    const uint32_t values[] = {exception, top, control & ~CONTROL_FPCA, nzcv, exc_return, vector};
    write_regs(out, values, std::size(out));
    active_.push_back(exception);
    cycles_ += entry_cycles;
}

void EmulatedM7::exception_return(uint32_t exc_return) {
    if (active_.empty()) return record_fault({CpuFault::Kind::invalid_state, exc_return});
    unsigned done = active_.back();
    active_.pop_back();
    if (done != svcall && exceptions_) exceptions_->complete(done);
    attention_ = true;

    // Tail-chaining: a pending exception that may run now takes over the same frame.
    if (unsigned next = pending_exception()) {
        uint32_t vector = 0;
        fetch(chip_.core.value(Core::VTOR) + 4 * next, &vector, 4);
        exceptions_->activate(next);
        active_.push_back(next);
        static constexpr int out[] = {UC_ARM_REG_IPSR, UC_ARM_REG_APSR_NZCV, UC_ARM_REG_LR, UC_ARM_REG_PC};
        const uint32_t values[] = {next, reg(UC_ARM_REG_APSR_NZCV), exc_return, vector};
        write_regs(out, values, std::size(out));
        cycles_ += entry_cycles / 2;
        return;
    }

    bool fp = !(exc_return & 0x10), on_psp = exc_return & 4;
    int sp_reg = on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
    const int in[] = {sp_reg, UC_ARM_REG_CONTROL};
    uint32_t v[2];
    read_regs(in, v, 2);
    uint32_t sp = v[0], control = v[1];
    unsigned words = fp ? 26 : 8;
    uint32_t frame[26];
    if (!fetch(sp, frame, 4 * words)) return record_fault({CpuFault::Kind::unmapped, exc_return, sp, false, 4 * words});
    uint32_t xpsr = frame[7];
    uint32_t new_sp = sp + 4 * words + ((xpsr & XPSR_ALIGNED) ? 4 : 0);

    const int mode[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, sp_reg};
    const uint32_t mode_values[] = {control & ~CONTROL_NPRIV, xpsr & ~XPSR_ALIGNED,
                                    (control & ~(CONTROL_NPRIV | CONTROL_SPSEL | CONTROL_FPCA)) |
                                        (on_psp ? CONTROL_SPSEL : 0) | (fp ? CONTROL_FPCA : 0),
                                    new_sp};
    write_regs(mode, mode_values, std::size(mode));

    // CONTROL as the thread mode now has it, with nPRIV back; then the stacked registers.
    static constexpr int core_regs[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,
                                        UC_ARM_REG_R3,      UC_ARM_REG_R12, UC_ARM_REG_LR};
    const uint32_t core_values[] = {reg(UC_ARM_REG_CONTROL) | (control & CONTROL_NPRIV),
                                    frame[0],
                                    frame[1],
                                    frame[2],
                                    frame[3],
                                    frame[4],
                                    frame[5]};
    write_regs(core_regs, core_values, std::size(core_regs));
    if (fp) write_regs(fp_regs.data(), frame + 8, fp_regs.size());
    set_reg(UC_ARM_REG_PC, (frame[6] & ~1u) | (xpsr >> 24 & 1)); // EPSR.T
}

void EmulatedM7::sleep_here(uint32_t addr) {
    // A WFI that starts its block sleeps here, without leaving the emulator (which costs
    // more than most waits between two bytes), and the core goes on after it.
    ++cycles_;
    ++instructions_;
    current_ = nullptr; // the emulator may return at an exit after it, which is no WFI
    sleep();
    set_reg(UC_ARM_REG_PC, (addr + 2) | 1);
    halt_if_due();
}

void EmulatedM7::sleep() {
    // WFI: the core idles until an exception would preempt with PRIMASK clear. Time jumps
    // to the events that may bring one, as the clock's policy allows.
    sync_time();
    Clock &clock = chip_.clock;
    // The core does not run while it sleeps: its BASEPRI stays.
    uint32_t basepri = reg(UC_ARM_REG_BASEPRI);
    auto wakes = [this, basepri] {
        if (cond_ && (*cond_)()) stop_requested_ = true;
        return stop_requested_ || reset_due_ || (exceptions_ && exceptions_->pending(0, basepri) != 0);
    };
    Clock::Idle idle(clock, true);
    // In steps of at most a millisecond: the real-time pacer paces one step at a time.
    while (!wakes() && clock.now() < limit_) clock.wait(std::min(limit_, clock.now() + ms(1)), wakes);
    attention_ = true;
    plan_next_sync();
}

void EmulatedM7::handoff(uint32_t pc) {
    handed_off_ = true;
    Core &core = chip_.core;
    core.msp = reg(UC_ARM_REG_MSP);
    core.psp = reg(UC_ARM_REG_PSP);
    core.primask = reg(UC_ARM_REG_PRIMASK);
    core.basepri = reg(UC_ARM_REG_BASEPRI);
    core.control = reg(UC_ARM_REG_CONTROL);
    Handoff h = chip_.handoff_record(pc | 1);
    core.handoff = h;
    if (stop_at_handoff) halt(Stop::handoff);
    if (on_handoff) on_handoff(h);
}

void EmulatedM7::record_fault(CpuFault f, unsigned access) {
    if (fault_) return; // the first one is the cause
    fault_ = f;
    attention_ = true;
    fault_access_ = access;
    halt(Stop::fault);
}

void EmulatedM7::halt(Stop why) {
    if (!stop_) stop_ = why;
    uc_emu_stop(uc_);
}

bool EmulatedM7::halt_if_due() {
    if (stop_requested_) halt(Stop::stopped);
    else if (chip_.clock.now() >= limit_) halt(Stop::time);
    else return false;
    return true;
}

EmulatedM7::Stop EmulatedM7::run_until(Time t, const std::function<bool()> &cond) {
    if (fault_) return Stop::fault;
    if (cond && cond()) return Stop::stopped;
    if (!step_end_ && has_breakpoint(reg(UC_ARM_REG_PC) & ~1u)) {
        if (Stop s = step(); s != Stop::step) return s;
    }
    limit_ = t;
    cond_ = cond ? &cond : nullptr;
    stop_.reset();
    stop_requested_ = false;
    running_ = true;
    watch_hit_.reset();
    attention_ = true; // registers, lines or models may have changed since the last run
    plan_next_sync();
    while (!stop_) {
        uint32_t pc = reg(UC_ARM_REG_PC);
        uc_err e = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 0);
        if (e != UC_ERR_OK && !fault_) record_fault({CpuFault::Kind::other, pc, uint32_t(e)});
        if (fault_) {
            find_fault_pc();
            if (on_fault) on_fault(*fault_);
            break;
        }
        if (stop_) break;
        // The emulator returns by itself only after WFI, at a hint it does not know, or at
        // an exit.
        Hint hint = std::exchange(hint_, Hint::none);
        if (hint == Hint::go_on) continue;
        if (hint == Hint::none && halt_at_exit()) break;
        if (watch_hit_) {
            halt(Stop::watchpoint);
            break;
        }
        sleep();
        halt_if_due();
    }
    cond_ = nullptr;
    running_ = false;
    if (reset_due_) reset(boot_vtor_);
    return *stop_;
}

} // namespace sim
