// SPDX-License-Identifier: Apache-2.0
// Embedded flash: 2 MiB in two banks of eight 128 KiB sectors, its controller, and the part of
// the core's data cache that matters for flash.
//
// The controller, per bank:
// - KEYR: the two keys in order clear LOCK; a wrong key, or one written to an unlocked bank,
//   locks the bank until the next reset. CR: PG, SER, PSIZE, FW, START, SNB. SR: BSY, WBNE,
//   QW, EOP and the error flags, cleared through CCR.
// - A flash word: stores fill its 32-byte write buffer exactly once; the eighth 32-bit store,
//   or FW on a partial buffer (the rest filled with 0xFF), starts the operation.
// - Timing: BSY and QW stay set for the datasheet time of the parallelism PSIZE held at the
//   start; the operation completes as a clock event.
// - No time passes inside an access: an SR read during an operation returns BSY/QW and marks
//   the read as waiting on the clock (Bus::read_waits); the master lets time pass as it polls.
// - A flash word completed while the bank is busy waits in the bank's queue (QW stays set)
//   until the operation before it ends; one more may wait complete in the write buffer (WBNE);
//   a store beyond that, which the chip would hold on the bus, is refused with PGSERR.
// - Over a word that is not blank, bits only clear (old AND new), and OPERR is raised at the end.
//
// Error correction:
// - 10 check bits a 256-bit flash word (single-error-correcting, double-error-detecting);
//   erased cells read as a consistent all-ones word.
// - Completed operations keep data and check bits consistent; host-side writes to cells()
//   bypass them.
// - A power cut inside an operation leaves it torn, each bit by its own threshold: an erase
//   with part of its sector's programmed bits back at 1, a program with part of its word's
//   bits at 0, the check bits likewise.
// - A load of a word whose check bits disagree with its data: one wrong bit is corrected in
//   what it returns and sets SNECCERR; more return the cells as they are and set DBECCERR.
//   Both put the word's index within its bank in ECC_FA. (The chip may also answer with a
//   bus error; the model only reports it in the flags.)
//
// The data cache:
// - While CCR.DC is on, a read fills its 32-byte line; later reads of it return the copy until
//   DCIMVAC of the line or until the cache is switched off.
// - Lines are never evicted, so a missing invalidation shows every time, not by chance.
// - A store to flash drops its line (flash is written through the controller, not the cache),
//   so a read-back after programming sees the cells. An erase leaves stale lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/chip/bus.h"
#include "sim/chip/clock.h"
#include "sim/chip/models/core.h"
#include "sim/chip/regblock.h"

namespace sim {

class Flash {
  public:
    static constexpr uint32_t mem_base = 0x08000000, mem_size = 0x200000;
    static constexpr uint32_t regs_base = 0x52002000;
    static constexpr uint32_t bank_size = 0x100000, sector_size = 0x20000, word_size = 32;
    static constexpr unsigned pages = 16;

    // Register offsets from regs_base; bank 2's are bank 1's + bank2.
    enum : uint32_t { ACR = 0x00, KEYR = 0x04, CR = 0x0C, SR = 0x10, CCR = 0x14, ECC_FA = 0x60, bank2 = 0x100 };
    enum : uint32_t {
        CR_LOCK = 1u << 0,
        CR_PG = 1u << 1,
        CR_SER = 1u << 2,
        CR_FW = 1u << 6,
        CR_START = 1u << 7,
        SR_BSY = 1u << 0,
        SR_WBNE = 1u << 1,
        SR_QW = 1u << 2,
        SR_EOP = 1u << 16,
        SR_PGSERR = 1u << 18,
        SR_STRBERR = 1u << 19,
        SR_INCERR = 1u << 21,
        SR_OPERR = 1u << 22,
        SR_SNECCERR = 1u << 25,
        SR_DBECCERR = 1u << 26,
    };
    static constexpr uint32_t key1 = 0x45670123, key2 = 0xCDEF89AB;

    // Datasheet times for one 256-bit word and one 128 KiB sector, by PSIZE (0 = x8 ... 3 = x64).
    static Time program_time(unsigned psize, bool worst);
    static Time erase_time(unsigned psize, bool worst);

    struct Operation {
        enum Kind { erase, program } kind;
        uint32_t page;      // 0 to 15
        uint32_t address;   // program: the flash word's address; erase: the page's start
        unsigned psize = 0; // the parallelism it ran at, which set its time
    };

    Flash(Clock &clock, Bus &bus, Core &core);
    ~Flash();
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;

    Device &memory() { return memory_; }
    RegBlock &registers() { return regs_; }
    // The cells, offset 0 = 0x08000000. Host-side access, past the controller and the cache: a
    // line the firmware has cached keeps showing the old contents until it is invalidated.
    std::vector<uint8_t> &cells() { return cells_; }

    void set_worst_case(bool on) { worst_ = on; }

    // Host side, past the controller, as a debug probe programs: the cells from `offset`
    // (whole flash words) take `bytes` with their check bits consistent, and the file follows.
    void load(uint32_t offset, const std::vector<uint8_t> &bytes);

    // A system reset: an operation under way stops where it got (its words torn, as by a
    // power cut), the write buffers and queues are dropped, the controller's registers go to
    // their reset values (both banks locked) and the cache holds nothing. The cells stay.
    void system_reset();

    // Faults. A sector that will not erase keeps its cells through an erase; a bad word
    // programs with one bit wrong, so its read-back differs from the data.
    void fail_erase(uint32_t page) { bad_pages_ |= page < pages ? 1u << page : 0; }
    void fail_word(uint32_t address) { bad_words_.push_back(address & ~(word_size - 1)); }
    // After the nth completed operation from now the power is gone: `cut` runs, and no later
    // operation changes the cells (or the file).
    void power_cut_after(uint64_t n, std::function<void()> cut);
    // The power is gone `into` microseconds after the nth operation from now started (n = 1:
    // the next one): before its end that operation is left torn; at or after it, this is
    // power_cut_after(n). `cut` runs at that moment.
    void power_cut_during(uint64_t n, Time into, std::function<void()> cut);
    bool power_cut() const { return cut_done_; }

    // Flash words whose check bits disagree with their data: (word index from mem_base,
    // stored check bits). A power-on carries them (PowerOn).
    using TornWords = std::vector<std::pair<uint32_t, uint16_t>>;
    TornWords torn_words() const;
    void set_torn_words(const TornWords &t);

    // Runs just before cells change (an erase or a program completing, a file attached), with
    // the offset and length of the range: code translated from them is stale.
    std::function<void(uint32_t offset, uint32_t len)> on_cells_change;

    // Runs after each completed operation, with its effect already in the cells and the file.
    void on_operation(std::function<void(const Operation &)> fn) { observer_ = std::move(fn); }

    // Keeps the cells in a file of exactly 2 MiB (offset 0 = 0x08000000), created erased when
    // missing. The file's content becomes the cells; each completed operation is written to it
    // before the operation counts as complete. Throws std::system_error or std::runtime_error.
    void attach_file(const std::string &path);

    // A debug probe's flash programming (a debugger's load): past the controller and its
    // timing, done at once, with consistent check bits, and in the file. A program over a
    // byte that is not erased is refused whole (false).
    void probe_erase(unsigned page);
    bool probe_program(uint32_t offset, const uint8_t *data, size_t n);

    // Work done so far: erase operations, flash words programmed, unlock sequences accepted.
    uint64_t erases() const { return erases_; }
    uint64_t words_programmed() const { return words_; }
    uint64_t unlocks() const { return unlocks_; }

  private:
    class Memory : public Device {
      public:
        explicit Memory(Flash &f) : f_(f) {}
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;

      private:
        Flash &f_;
    };

    // The registers, with 32-bit accesses reaching them without a lookup: the driver polls SR
    // around every store, so this path sets much of the simulator's speed.
    class Registers : public RegBlock {
      public:
        Registers() : RegBlock("FLASH", size_bytes) {}
        Reg &define(uint32_t offset, uint32_t reset = 0, uint32_t writable = 0xFFFFFFFF);
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;

      private:
        static constexpr uint32_t size_bytes = 0x200;
        Reg *direct_[size_bytes / 4] = {};
    };

    // An operation with the data of its flash word.
    struct Job {
        Operation op{};
        uint8_t data[word_size];
    };

    struct Bank {
        uint32_t off;   // register offset of the bank's set (0 or bank2)
        unsigned index; // 0 or 1
        uint32_t *cr = nullptr, *sr = nullptr, *ecc_fa = nullptr;
        bool key_fault = false; // locked until reset
        bool key1_seen = false;
        // Write buffer: the flash word being filled and which of its bytes have come.
        uint32_t row = 0, filled = 0;
        uint8_t data[word_size];
        bool buffer_waiting = false; // complete, waiting for room in the queue
        unsigned buffer_psize = 0;
        // The operation under way, and the one queued behind it.
        bool running = false, queued = false;
        Job job, next;
        Time start = 0, end = 0; // of the operation under way
        Clock::EventId completion = 0;
    };

    static bool busy(const Bank &b) { return *b.sr & (SR_BSY | SR_QW); }
    void define_bank(Bank &b);
    void write_key(Bank &b, uint32_t key);
    void write_cr(Bank &b, uint32_t old, uint32_t &now);
    void store(uint32_t offset, uint32_t value, unsigned size);
    // A full write buffer goes to the bank: started, queued, or kept until there is room.
    void submit_buffer(Bank &b, unsigned psize);
    void submit(Bank &b, const Job &j);
    void start(Bank &b, const Job &j);
    void complete(Bank &b);
    // The completed operation's effect on the cells, the file and the observers.
    void apply(Bank &b);
    void update_sr(Bank &b);
    void tear(Bank &b);
    uint32_t read_checked(uint32_t offset, unsigned size, bool from_cache);
    void mark(uint32_t word, bool torn, uint16_t check = 0);
    void persist(uint32_t offset, uint32_t len);
    void cells_changing(uint32_t offset, uint32_t len);
    void drop_cache();

    Clock &clock_;
    Bus &bus_;
    Core &core_;
    const uint32_t &core_ccr_; // CCR's storage in the core's block, read on every flash load
    std::vector<uint8_t> cells_;
    // Data cache, per 32-byte line: not held, held (and the same as the cells), or held with
    // contents the cells no longer have, kept in stale_.
    enum Line : uint8_t { not_cached, cached, stale };
    std::vector<Line> lines_;
    std::vector<uint8_t> stale_;
    Memory memory_{*this};
    Registers regs_;
    Bank banks_[2] = {{0, 0}, {bank2, 1}};

    bool worst_ = false;
    uint32_t bad_pages_ = 0;
    std::vector<uint32_t> bad_words_;
    uint64_t cut_after_ = 0, cut_during_ = 0, started_ = 0;
    Time cut_into_ = 0;
    bool cut_armed_ = false, cut_during_armed_ = false, cut_done_ = false;
    // Per flash word: torn, and then its stored check bits.
    std::vector<bool> torn_;
    std::vector<uint16_t> check_;
    std::function<void()> cut_;
    std::function<void(const Operation &)> observer_;
    int fd_ = -1;
    std::string path_;
    uint64_t erases_ = 0, words_ = 0, unlocks_ = 0;
};

} // namespace sim
