// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sim {

namespace {

// Models a two-bank flash: its registers, the timing of program and erase, the cells, and what the
// data cache makes a reader see. Stores collect in a bank's buffer until a flash word is full or
// forced out; the job then runs, waits in a one-deep queue, or stays in the buffer. A clock event
// calls complete(), which changes the cells through apply() and moves the waiting work up. A reset
// or power cut in mid-operation goes through tear() instead, which leaves half-changed words that
// later reads must decode. Code that alters cells calls cells_changing() first, so that cached
// lines keep their old bytes.
constexpr uint32_t line_size = 32;
constexpr uint32_t psize_shift = 4, psize_mask = 3u << psize_shift;
constexpr uint32_t snb_shift = 8, snb_mask = 7u << snb_shift;
// Flags a write of 1 to CCR clears: EOP and the error flags.
constexpr uint32_t ccr_clearable = 0x0FFF0000;

unsigned psize_of(uint32_t cr) { return (cr & psize_mask) >> psize_shift; }

constexpr uint32_t word_bits = 256, check_bits = 10;

// The code of a flash word's check bits: Hamming bits 0-8 over the data bits, which take the
// code positions 3, 5, 6, 7, 9 ... that are not powers of two, and bit 9 the parity of the
// whole codeword, offset so that the erased word (all data and check bits 1) is consistent.
class Secded {
  public:
    // Data bits 0, 1, 2, 3, 4 get positions 3, 5, 6, 7, 9, and bit 255 gets 265. The offset makes
    // encode() return 0x3FF for 32 bytes of 0xFF.
    Secded() {
        for (uint16_t p = 3, j = 0; j < word_bits; ++p)
            if (p & (p - 1)) pos_[j++] = p;
        uint8_t ones[32];
        std::memset(ones, 0xFF, sizeof ones);
        offset_ = standard(ones) ^ 0x3FF;
    }
    uint16_t encode(const uint8_t *d) const { return standard(d) ^ offset_; }

    enum Result { ok, corrected, uncorrectable };
    // For `corrected`, *bit is the data bit to flip, or -1 when a check bit was wrong.
    Result decode(const uint8_t *d, uint16_t stored, int *bit) const {
        uint16_t s = stored ^ offset_, calc = standard(d);
        uint16_t syndrome = (s ^ calc) & 0x1FF;
        // True when an odd number of codeword bits flipped. Bit 9 of the difference alone does not
        // tell, as the recomputed parity also covers the recomputed Hamming bits; the syndrome's
        // own parity takes that part out.
        bool parity = ((s ^ calc) >> 9 & 1) ^ (__builtin_popcount(syndrome) & 1);
        *bit = -1;
        // An even number of flips with a nonzero syndrome means at least two. Data bits 0 and 1
        // both wrong give 3 ^ 5 = 6, which must not be mistaken for data bit 2.
        if (!parity) return syndrome ? uncorrectable : ok;
        if (syndrome == 0 || !(syndrome & (syndrome - 1))) return corrected; // a check bit
        // A single wrong data bit leaves its own position as the syndrome: 7 finds j = 3. A
        // syndrome above 265 matches no position, so it falls through to uncorrectable.
        for (unsigned j = 0; j < word_bits; ++j)
            if (pos_[j] == syndrome) {
                *bit = int(j);
                return corrected;
            }
        return uncorrectable;
    }

  private:
    uint16_t standard(const uint8_t *d) const {
        uint16_t h = 0;
        unsigned parity = 0;
        for (unsigned j = 0; j < word_bits; ++j)
            if (d[j / 8] >> (j % 8) & 1) {
                h ^= pos_[j];
                parity ^= 1;
            }
        return uint16_t(h | (parity ^ (__builtin_popcount(h) & 1)) << 9);
    }

    uint16_t pos_[word_bits];
    uint16_t offset_;
};

const Secded &secded() {
    static const Secded code;
    return code;
}

// Where each cell sits in the spread of how fast cells program and erase: a cut at fraction
// f of an operation finds the cells below f changed.
bool changed_by(uint32_t word, unsigned bit, double f) {
    // A fixed hash of word and bit, so a cell has the same rank in every run, and a cell changed
    // at f = 0.3 is also changed at f = 0.6. The shift by 9 leaves room for bit numbers up to 511;
    // 266 are used.
    uint64_t z = (uint64_t(word) << 9 | bit) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly and give a fraction from 0 up to but not including 1,
    // so f = 0 changes no cell and f = 1 changes them all.
    return double(z >> 11) / double(1ull << 53) < f;
}

[[noreturn]] void file_error(const std::string &path, const char *what) {
    throw std::system_error(errno, std::generic_category(), "flash file " + path + ": " + what);
}

} // namespace

// The worst case doubles the typical time: psize 0 takes 290 or 580.
Time Flash::program_time(unsigned psize, bool worst) {
    static constexpr Time typical[4] = {290, 180, 130, 100};
    return typical[psize & 3] * (worst ? 2 : 1);
}

Time Flash::erase_time(unsigned psize, bool worst) {
    static constexpr Time typical[4] = {2000000, 1800000, 1100000, 1000000};
    return typical[psize & 3] * (worst ? 2 : 1);
}

Flash::Flash(Clock &clock, Bus &bus, Core &core)
    : clock_(clock), bus_(bus), core_(core), core_ccr_(core.value(Core::CCR)), cells_(mem_size, 0xFF),
      lines_(mem_size / line_size, not_cached), stale_(mem_size), torn_(mem_size / word_size),
      check_(mem_size / word_size) {
    // FLASH_ACR is one register seen at both bank offsets.
    for (uint32_t off : {uint32_t(ACR), uint32_t(ACR + bank2)}) {
        auto &acr = regs_.define(off, 0x37, 0x3F);
        // Both copies are set, so a read at either bank's offset shows the last write to either
        // one.
        acr.on_write = [this](uint32_t, uint32_t &now) { regs_.value(ACR) = regs_.value(ACR + bank2) = now; };
    }
    for (Bank &b : banks_) define_bank(b);
    core_.on_dcimvac = [this](uint32_t addr) {
        // The subtraction is unsigned: an address below mem_base wraps to a large number and fails
        // the same test as one past the end.
        if (addr - mem_base < mem_size) lines_[(addr - mem_base) / line_size] = not_cached;
    };
    core_.on_dcache_off = [this] { drop_cache(); };
}

Flash::~Flash() {
    if (fd_ >= 0) ::close(fd_);
    // Both callbacks captured `this` and the core may live on, so they are taken back.
    core_.on_dcimvac = nullptr;
    core_.on_dcache_off = nullptr;
}

void Flash::define_bank(Bank &b) {
    // KEYR and CCR read as 0: a write is consumed by its action and not kept.
    auto &keyr = regs_.define(b.off + KEYR);
    keyr.on_write = [this, &b](uint32_t, uint32_t &now) {
        write_key(b, now);
        now = 0;
    };
    auto &cr = regs_.define(b.off + CR, CR_LOCK | psize_mask);
    // The model changes CR, SR and ECC_FA through these pointers, past the write callbacks and
    // writable masks. SR has no writable bits, so the pointer is how its flags get set and
    // cleared.
    b.cr = &cr.value;
    cr.on_write = [this, &b](uint32_t old, uint32_t &now) { write_cr(b, old, now); };
    auto &sr = regs_.define(b.off + SR, 0, 0);
    b.sr = &sr.value;
    sr.on_read = [this](RegBlock::Reg &r) {
        if (r.value & (SR_BSY | SR_QW)) bus_.read_waits(); // it changes at the operation's end
        return r.value;
    };
    b.ecc_fa = &regs_.define(b.off + ECC_FA, 0, 0).value;
    auto &ccr = regs_.define(b.off + CCR);
    ccr.on_write = [&b](uint32_t, uint32_t &now) {
        *b.sr &= ~(now & ccr_clearable);
        now = 0;
    };
}

RegBlock::Reg &Flash::Registers::define(uint32_t offset, uint32_t reset, uint32_t writable) {
    // The pointer table saves the register lookup on the common 32-bit access; read() and write()
    // depend on each register being entered here.
    return *(direct_[offset / 4] = &RegBlock::define(offset, reset, writable));
}

// As RegBlock's for a whole register; other sizes and undefined offsets take its path.
uint32_t Flash::Registers::read(uint32_t offset, unsigned size) {
    Reg *r = size == 4 && offset < size_bytes ? direct_[offset / 4] : nullptr;
    if (!r) return RegBlock::read(offset, size);
    return r->on_read ? r->on_read(*r) : r->value;
}

void Flash::Registers::write(uint32_t offset, uint32_t value, unsigned size) {
    Reg *r = size == 4 && offset < size_bytes ? direct_[offset / 4] : nullptr;
    if (!r) return RegBlock::write(offset, value, size);
    uint32_t old = r->value, now = (old & ~r->writable) | (value & r->writable);
    // The callback runs before the value is stored and may replace `now`. What it puts into its
    // own register's value directly would be overwritten by the next line, so callbacks edit `now`
    // instead.
    if (r->on_write) r->on_write(old, now);
    r->value = now;
}

// Unlocking takes key1 and then key2 on a locked bank. Any other write sets key_fault, after which
// even the right keys are ignored until system_reset() clears it.
void Flash::write_key(Bank &b, uint32_t key) {
    uint32_t &cr = *b.cr;
    if (b.key_fault) return;
    bool expected = (cr & CR_LOCK) && key == (b.key1_seen ? key2 : key1);
    if (!expected) {
        // Also a key written to an unlocked bank: the sequence is wrong.
        b.key_fault = true;
        b.key1_seen = false;
        cr |= CR_LOCK;
        return;
    }
    if (!b.key1_seen) {
        b.key1_seen = true;
        return;
    }
    b.key1_seen = false;
    cr &= ~CR_LOCK;
    ++unlocks_;
}

void Flash::write_cr(Bank &b, uint32_t old, uint32_t &now) {
    if (old & CR_LOCK) {
        now = old; // locked: writes are ignored
        return;
    }
    // Locking again also forgets a half-entered key sequence, so the next unlock begins with key1.
    if (now & CR_LOCK) b.key1_seen = false;
    // START stays set until its operation ends; it is not restarted by rewriting it.
    if ((now & CR_START) && !(old & CR_START)) {
        if ((now & CR_SER) && !(now & CR_PG) && !busy(b)) {
            uint32_t sector = (now & snb_mask) >> snb_shift;
            Job j;
            // Pages number the sectors of both banks in one row, 8 to a bank: sector 3 of the bank
            // with index 1 is page 11.
            uint32_t page = b.index * 8 + sector;
            j.op = {Operation::erase, page, mem_base + page * sector_size, psize_of(now)};
            start(b, j);
        } else {
            *b.sr |= SR_PGSERR;
            now &= ~CR_START;
        }
    }
    if (now & CR_FW) {
        now &= ~CR_FW;
        // A waiting buffer still shows WBNE though it has already been submitted, so without the
        // second test a forced write would submit it twice.
        if ((*b.sr & SR_WBNE) && !b.buffer_waiting) {
            // The bytes not written program as 1s.
            for (unsigned i = 0; i < word_size; ++i)
                if (!(b.filled & (1u << i))) b.data[i] = 0xFF;
            b.filled = 0xFFFFFFFF;
            // The size comes from `now`, because the register still holds the old value while its
            // callback runs.
            submit_buffer(b, psize_of(now));
        }
    }
}
// Collects a store in its bank's buffer; the cells change only when the job completes. A store is
// refused when the bank is locked, PG is clear or a full buffer still waits for its turn. The
// first store after WBNE clears picks the flash word and empties the byte mask.
void Flash::store(uint32_t offset, uint32_t value, unsigned size) {
    lines_[offset / line_size] = not_cached;
    Bank &b = banks_[offset / bank_size];
    uint32_t &cr = *b.cr, &sr = *b.sr;
    if ((cr & CR_LOCK) || !(cr & CR_PG) || b.buffer_waiting) {
        sr |= SR_PGSERR;
        return;
    }
    uint32_t row = offset & ~(word_size - 1);
    if ((sr & SR_WBNE) && row != b.row) {
        // Data for another flash word while this one is incomplete: both are dropped.
        sr = (sr & ~SR_WBNE) | SR_INCERR;
        return;
    }
    if (!(sr & SR_WBNE)) {
        b.row = row;
        b.filled = 0;
    }
    unsigned at = offset % word_size;
    // One bit for each byte of the flash word: 4 bytes at offset 4 give 0xF0. Eight such stores
    // fill all 32 bits and submit the buffer.
    uint32_t lanes = ((1u << size) - 1) << at;
    if (b.filled & lanes) {
        sr |= SR_STRBERR; // a byte of the buffer written twice
        return;
    }
    if (size == 4) std::memcpy(&b.data[at], &value, 4);
    else std::memcpy(&b.data[at], &value, size);
    b.filled |= lanes;
    sr |= SR_WBNE;
    if (b.filled == 0xFFFFFFFF) submit_buffer(b, psize_of(cr));
}

void Flash::submit_buffer(Bank &b, unsigned psize) {
    // With one job running and one queued, the full buffer is the third place. WBNE stays set and
    // store() refuses new data until complete() submits the buffer again.
    if (b.running && b.queued) {
        b.buffer_waiting = true;
        b.buffer_psize = psize;
        update_sr(b);
        return;
    }
    Job j;
    j.op = {Operation::program, b.row / sector_size, mem_base + b.row, psize};
    // The job takes its own copy, so the buffer can collect the next flash word while this one
    // programs.
    std::memcpy(j.data, b.data, word_size);
    *b.sr &= ~SR_WBNE;
    submit(b, j);
}

void Flash::submit(Bank &b, const Job &j) {
    if (!b.running) {
        start(b, j);
        return;
    }
    // A job is queued only behind a running one; submit_buffer() has made sure that `next` is
    // free.
    b.next = j;
    b.queued = true;
    update_sr(b);
}

void Flash::start(Bank &b, const Job &j) {
    b.job = j;
    b.running = true;
    update_sr(b);
    Time t = j.op.kind == Operation::erase ? erase_time(j.op.psize, worst_) : program_time(j.op.psize, worst_);
    b.start = clock_.now();
    b.end = b.start + t;
    ++started_;
    b.completion = clock_.after(t, [this, &b] { complete(b); });
    // started_ was just incremented, so power_cut_during(1, ...) hits the next operation to start,
    // in either bank.
    if (cut_during_armed_ && started_ == cut_during_ && !cut_done_) {
        cut_during_armed_ = false;
        // A cut due at or after the operation's end has nothing to tear, so it becomes a cut on
        // completion.
        if (cut_into_ >= t) {
            power_cut_after(1, std::move(cut_)); // this one completes first
        } else {
            clock_.after(cut_into_, [this, &b] {
                if (b.running) tear(b); // unless a reset stopped it first
                // From here on complete() leaves the cells alone, even for operations that still
                // run to their end.
                cut_done_ = true;
                if (cut_) cut_();
            });
        }
    }
}

void Flash::load(uint32_t offset, const std::vector<uint8_t> &bytes) {
    uint32_t len = uint32_t(bytes.size());
    cells_changing(offset, len);
    std::copy(bytes.begin(), bytes.end(), cells_.begin() + offset);
    // The end is rounded up so that a partly covered last word loses its torn mark too: 33 bytes
    // from offset 0 clear words 0 and 1.
    for (uint32_t w = offset / word_size; w < (offset + len + word_size - 1) / word_size; ++w) mark(w, false);
    persist(offset, len);
}

void Flash::system_reset() {
    for (Bank &b : banks_) {
        // The tear comes first, while the job and its start time still stand. After a power cut
        // the cells are already settled and must not change again.
        if (b.running && !cut_done_) tear(b);
        // Otherwise the old completion event would still fire and apply an operation that the
        // reset stopped.
        clock_.cancel(b.completion);
        b.running = b.queued = b.buffer_waiting = b.key_fault = b.key1_seen = false;
        b.row = b.filled = 0;
    }
    regs_.reset();
    drop_cache();
}

void Flash::update_sr(Bank &b) {
    // BSY covers the running job only; QW also covers a queued job and a waiting buffer.
    uint32_t busy_bits =
        (b.running ? uint32_t(SR_BSY) : 0) | (b.running || b.queued || b.buffer_waiting ? uint32_t(SR_QW) : 0);
    *b.sr = (*b.sr & ~(SR_BSY | SR_QW)) | busy_bits;
}

void Flash::complete(Bank &b) {
    b.running = false;
    *b.sr |= SR_EOP;
    *b.cr &= ~CR_START;
    update_sr(b);
    // Must come before the queued job starts, because start() overwrites the job that apply()
    // reads.
    if (!cut_done_) apply(b);
    if (b.queued) {
        b.queued = false;
        start(b, b.next);
    }
    // Starting the queued job has freed its place. With A running, B queued and C in the buffer,
    // the end of A starts B and queues C.
    if (b.buffer_waiting) {
        b.buffer_waiting = false;
        submit_buffer(b, b.buffer_psize);
    }
    update_sr(b);
}

void Flash::apply(Bank &b) {
    uint32_t &sr = *b.sr;
    const Operation &op = b.job.op;
    uint32_t at = op.address - mem_base;
    if (op.kind == Operation::erase) {
        // A bad page keeps its old cells, but the erase still counts and reports completion like
        // any other.
        if (!(bad_pages_ & (1u << op.page))) {
            cells_changing(at, sector_size);
            std::memset(&cells_[at], 0xFF, sector_size);
            for (uint32_t w = at / word_size; w < (at + sector_size) / word_size; ++w) mark(w, false);
        }
        ++erases_;
        persist(at, sector_size);
    } else {
        uint64_t cells[4], data[4];
        std::memcpy(cells, &cells_[at], word_size);
        std::memcpy(data, b.job.data, word_size);
        if ((cells[0] & cells[1] & cells[2] & cells[3]) != ~uint64_t(0)) sr |= SR_OPERR;
        // Programming can only turn 1s into 0s: a cell byte 0xF0 programmed with 0x3C becomes
        // 0x30. A word that was not fully erased also raises OPERR above.
        for (unsigned i = 0; i < 4; ++i) cells[i] &= data[i];
        cells_changing(at, word_size);
        std::memcpy(&cells_[at], cells, word_size);
        mark(at / word_size, false); // the check bits programmed with the data
        // The flip comes after the word is marked as whole, so reads return the wrong bit without
        // an ECC flag.
        if (std::find(bad_words_.begin(), bad_words_.end(), op.address) != bad_words_.end()) cells_[at] ^= 0x01;
        ++words_;
        persist(at, word_size);
    }
    if (observer_) observer_(op);
    if (cut_armed_ && erases_ + words_ >= cut_after_) {
        cut_armed_ = false;
        cut_done_ = true;
        if (cut_) cut_();
    }
}

// Counts operations as they start, from 1 for the next one; power_cut_after() counts them as they
// complete.
void Flash::power_cut_during(uint64_t n, Time into, std::function<void()> cut) {
    cut_during_ = started_ + n;
    cut_into_ = into;
    cut_during_armed_ = true;
    cut_ = std::move(cut);
}

// The cells of the operation under way, as far as it got.
void Flash::tear(Bank &b) {
    // The share of the operation that has passed: 145 of 290 gives 0.5, so about half of the cells
    // that have to change have done so.
    double f = double(clock_.now() - b.start) / double(b.end - b.start);
    const Operation &op = b.job.op;
    uint32_t at = op.address - mem_base;
    bool erase = op.kind == Operation::erase;
    if (erase && (bad_pages_ & (1u << op.page))) return;
    uint32_t len = erase ? sector_size : word_size;
    cells_changing(at, len);
    for (uint32_t off = at; off < at + len; off += word_size) {
        uint32_t w = off / word_size;
        uint8_t *cells = &cells_[off];
        // An untorn word stores no check bits worth reading, so they are computed; a word torn
        // before goes on from the ones it was left with.
        uint16_t check = torn_[w] ? check_[w] : secded().encode(cells);
        // Program: the data's 0s (and its check bits' 0s) on their way down; erase: every 0
        // on its way back up.
        uint8_t target[word_size];
        for (unsigned i = 0; i < word_size; ++i) target[i] = erase ? 0xFF : uint8_t(cells[i] & b.job.data[i]);
        uint16_t target_check = secded().encode(target);
        for (unsigned j = 0; j < word_bits + check_bits; ++j) {
            bool now = j < word_bits ? cells[j / 8] >> (j % 8) & 1 : check >> (j - word_bits) & 1;
            bool goal = j < word_bits ? target[j / 8] >> (j % 8) & 1 : target_check >> (j - word_bits) & 1;
            if (now == goal || !changed_by(w, j, f)) continue;
            if (j < word_bits) cells[j / 8] ^= uint8_t(1u << (j % 8));
            else check ^= uint16_t(1u << (j - word_bits));
        }
        // The word counts as torn only if data and check bits no longer agree. A cut so early or
        // so late that they still match leaves a normal word.
        mark(w, check != secded().encode(cells), check);
    }
    persist(at, len);
}

// The check bits matter only while the word is torn; for other words the stored value is not used.
void Flash::mark(uint32_t word, bool torn, uint16_t check) {
    torn_[word] = torn;
    check_[word] = check;
}

Flash::TornWords Flash::torn_words() const {
    TornWords t;
    for (uint32_t w = 0; w < torn_.size(); ++w)
        if (torn_[w]) t.emplace_back(w, check_[w]);
    return t;
}

// Replaces the whole set of marks and skips word numbers out of range. The cells are not touched,
// so they must already hold the bytes that go with these check bits.
void Flash::set_torn_words(const TornWords &t) {
    std::fill(torn_.begin(), torn_.end(), false);
    for (auto [w, check] : t)
        if (w < torn_.size()) mark(w, true, check);
}

// A load that reaches a torn flash word: the code corrects or flags what it finds.
uint32_t Flash::read_checked(uint32_t offset, unsigned size, bool from_cache) {
    uint32_t w = offset / word_size;
    uint8_t data[word_size];
    std::memcpy(data, &cells_[w * word_size], word_size);
    int bit;
    Secded::Result r = secded().decode(data, check_[w], &bit);
    // The repair is made in the local copy; the cells stay torn and the next load decodes them
    // again. An uncorrectable word is returned as it stands.
    if (bit >= 0) data[bit / 8] ^= uint8_t(1u << (bit % 8));
    // A cache hit does not reach the flash, so it raises no flag and leaves the fail address
    // alone.
    if (r != Secded::ok && !from_cache) {
        Bank &b = banks_[offset / bank_size];
        *b.sr |= r == Secded::corrected ? SR_SNECCERR : SR_DBECCERR;
        *b.ecc_fa = (offset % bank_size) / word_size;
    }
    uint32_t v = 0;
    std::memcpy(&v, &data[offset % word_size], size);
    return v;
}

void Flash::power_cut_after(uint64_t n, std::function<void()> cut) {
    cut_after_ = erases_ + words_ + n;
    cut_armed_ = true;
    cut_ = std::move(cut);
}

// Without an attached file the flash lives in memory only. With one, each change is written
// through at once, and a failed write throws.
void Flash::persist(uint32_t offset, uint32_t len) {
    if (fd_ < 0) return;
    if (::pwrite(fd_, &cells_[offset], len, off_t(offset)) != ssize_t(len)) file_error(path_, "write failed");
}

void Flash::attach_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) file_error(path, "cannot open");
    // The file is read into a separate buffer, so a failure leaves the current cells and any file
    // attached before as they were. An empty file is filled with 0xFF, an erased flash.
    std::vector<uint8_t> content(mem_size, 0xFF);
    struct stat st {};
    const char *failed = nullptr;
    if (::fstat(fd, &st) != 0) {
        failed = "cannot stat";
    } else if (st.st_size == 0) {
        if (::pwrite(fd, content.data(), mem_size, 0) != ssize_t(mem_size)) failed = "cannot create";
    } else if (st.st_size != off_t(mem_size)) {
        ::close(fd);
        throw std::runtime_error("flash file " + path + ": holds " + std::to_string(st.st_size) +
                                 " bytes, not the flash's " + std::to_string(mem_size));
    } else if (::pread(fd, content.data(), mem_size, 0) != ssize_t(mem_size)) {
        failed = "cannot read";
    }
    if (failed) {
        // close() may change errno, which file_error() reports.
        int e = errno;
        ::close(fd);
        errno = e;
        file_error(path, failed);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    if (on_cells_change) on_cells_change(0, mem_size);
    std::copy(content.begin(), content.end(), cells_.begin()); // the buffer stays where it is
    drop_cache();
}

// Erases at once, past the registers, the clock and the operation counters, so it neither triggers
// an armed power cut nor calls the observer.
void Flash::probe_erase(unsigned page) {
    uint32_t at = page * sector_size;
    cells_changing(at, sector_size);
    std::memset(&cells_[at], 0xFF, sector_size);
    for (uint32_t w = at / word_size; w < (at + sector_size) / word_size; ++w) mark(w, false);
    persist(at, sector_size);
}

bool Flash::probe_program(uint32_t offset, const uint8_t *data, size_t n) {
    // Written as a subtraction so that a huge n cannot wrap the sum and pass.
    if (offset > mem_size || n > mem_size - offset) return false;
    if (n == 0) return true;
    // All or nothing: one byte that is not erased refuses the whole block before any cell changes.
    if (!std::all_of(&cells_[offset], &cells_[offset] + n, [](uint8_t c) { return c == 0xFF; })) return false;
    cells_changing(offset, uint32_t(n));
    std::memcpy(&cells_[offset], data, n);
    for (uint32_t w = offset / word_size; w * word_size < offset + n; ++w) mark(w, false);
    persist(offset, uint32_t(n));
    return true;
}

// Has to run before the cells change, since it saves the bytes a cached line still shows. A line
// that is already stale keeps its older copy, as a real cache would. Reads return that copy until
// the line is invalidated, stored to, or dropped with the whole cache.
void Flash::cells_changing(uint32_t offset, uint32_t len) {
    if (on_cells_change) on_cells_change(offset, len);
    for (uint32_t line = offset / line_size; line < (offset + len) / line_size; ++line) {
        if (lines_[line] != cached) continue;
        std::memcpy(&stale_[line * line_size], &cells_[line * line_size], line_size);
        lines_[line] = stale;
    }
}

void Flash::drop_cache() { std::fill(lines_.begin(), lines_.end(), not_cached); }

uint32_t Flash::Memory::read(uint32_t offset, unsigned size) {
    Line &line = f_.lines_[offset / line_size];
    const uint8_t *src = &f_.cells_[offset];
    if (line == stale) {
        src = &f_.stale_[offset];
    } else if (f_.torn_[offset / word_size]) {
        // Taken before the line is marked: with the cache on, the first load of a torn word raises
        // the ECC flags and later ones count as hits.
        bool hit = line == cached;
        if (f_.core_ccr_ & Core::CCR_DC) line = cached;
        return f_.read_checked(offset, size, hit);
    } else if (f_.core_ccr_ & Core::CCR_DC) {
        line = cached;
    }
    if (size == 4) { // the common case, kept free of a library call
        uint32_t v;
        std::memcpy(&v, src, 4);
        return v;
    }
    uint32_t v = 0;
    std::memcpy(&v, src, size);
    return v;
}

void Flash::Memory::write(uint32_t offset, uint32_t value, unsigned size) { f_.store(offset, value, size); }

} // namespace sim
