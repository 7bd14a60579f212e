// SPDX-License-Identifier: Apache-2.0
#include "fuzz/protocol_model.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/board_config.h"

namespace h7fuzz {

namespace {

// The model's own copy of the protocol's bytes, not the firmware's header: it is the
// oracle the loop is checked against.
constexpr uint8_t EOC = 0x20, RSP_SYNC = 0x12, RSP_OK = 0x10, RSP_FAILED = 0x11, RSP_INVALID = 0x13;
constexpr uint32_t sector_size = 0x20000, word_size = 32, erased_word = 0xFFFFFFFF;
// The text OP_CHIP_TEXT gives for the simulated chip's identity code: "STM32H743/753/750,V".
constexpr uint32_t chip_text_length = 19;

// Least significant byte first: the capacity 0x1E0000 goes out as 00 00 1E 00.
void put_word(std::vector<int> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(int((v >> (8 * i)) & 0xFF));
}

uint32_t word_at(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The protocol's CRC (the common CRC-32's register, from 0 and not inverted), continued.
uint32_t crc_small(uint32_t crc, const uint8_t *p, size_t n) { return ~uint32_t(crc32(~crc, p, uInt(n))); }

// The same over n bytes of erased flash, from zlib's CRCs of runs of 0xFF of 2^k bytes.
uint32_t crc_small_erased(uint32_t crc, size_t n) {
    // Entry k is the CRC of 2^k bytes of 0xFF, each made by joining the previous one to itself.
    // The 22 entries cover n below 2^22, which is enough for the 0x1E0000-byte area; a larger area
    // may need more.
    static const auto runs = [] {
        std::vector<uLong> r;
        std::vector<uint8_t> ff(1, 0xFF);
        r.push_back(crc32(0, ff.data(), 1));
        while (r.size() < 22) r.push_back(crc32_combine(r.back(), r.back(), z_off_t(1) << (r.size() - 1)));
        return r;
    }();
    // zlib's CRC is the inverted register, so the value is inverted on the way in and again on the
    // way out.
    uLong z = ~crc & 0xFFFFFFFFu;
    // Each set bit of n appends one run: n = 96 joins runs of 32 and 64 bytes. Their order does
    // not matter, since every byte is 0xFF.
    for (size_t k = 0; n; ++k, n >>= 1)
        if (n & 1) z = crc32_combine(z, runs[k], z_off_t(1) << k);
    return ~uint32_t(z);
}

} // namespace

// The bytes of a burst as the loop's reads take them; -1 once they run out.
struct ProtocolModel::Reader {
    const bytes &data;
    size_t at = 0;
    int next() { return at < data.size() ? data[at++] : -1; }
    // Takes a byte even when it is the wrong one, so a byte found in place of the EOC is lost and
    // not read as the next command.
    bool eoc() { return next() == EOC; }
    // A multi-byte argument: all of it, or the bytes taken are lost.
    bool take(uint8_t *out, size_t n) {
        if (data.size() - at < n) {
            // Moving to the end also ends the burst's loop: none of the leftover bytes is read as
            // a command.
            at = data.size();
            return false;
        }
        std::memcpy(out, &data[at], n);
        at += n;
        return true;
    }
};

ProtocolModel::ProtocolModel() : area_(capacity, 0xFF) {
    std::memset(buf_, 0xFF, sizeof buf_);
    new_call();
}

// Resets what one call of the loop holds. The cells, the write buffer and the locked port stay as
// they are.
void ProtocolModel::new_call() {
    sync_seen_ = false;
    devinfo_ = 0;
    // At the end of the area a chunk with data cannot fit, so programming is refused until an
    // erase sets the offset to 0.
    program_offset_ = capacity;
    read_offset_ = 0;
    std::memset(held_, 0xFF, sizeof held_);
    upload_ = {};
}

// Item n sets bit n - 1 in device_info, so 0x0B stands for items 1, 2 and 4, which may be asked in
// any order.
bool ProtocolModel::gate_open() const { return sync_seen_ && (devinfo_ & 0x0B) == 0x0B; }

Expected ProtocolModel::burst(unsigned port, const bytes &data) {
    Expected e;
    // A burst nobody reads owes nothing and changes nothing, not even the upload's state.
    if (gone_ || (locked_ >= 0 && unsigned(locked_) != port)) return e;
    Reader in{data};
    upload_.programmed_in_burst = false;
    e.silent_tail = !data.empty();
    for (int c; (c = in.next()) >= 0;) {
        bool committable = upload_.committable();
        Ending end = command(uint8_t(c), in, e);
        switch (end) {
        case Ending::ok:
            locked_ = int(port);
            e.reply.insert(e.reply.end(), {RSP_SYNC, RSP_OK});
            break;
        case Ending::invalid: e.reply.insert(e.reply.end(), {RSP_SYNC, RSP_INVALID}); break;
        case Ending::failed: e.reply.insert(e.reply.end(), {RSP_SYNC, RSP_FAILED}); break;
        case Ending::own:
            // The other command with this ending is an unassigned byte, which must not lock the
            // port.
            if (c == 0x33) locked_ = int(port); // the baud-rate change locks after its reply
            break;
        case Ending::leave:
            e.leaves_loop = true;
            e.silent_tail = false;
            // Judged on the cells after boot has written any held-back block. Once gone_ is set,
            // later bursts are ignored, as is the rest of this one.
            if (startable()) {
                e.hands_off = gone_ = true;
                return e;
            }
            // With no image to start, the loop is entered afresh: the gate is closed again and the
            // burst's remaining bytes are read as commands under the new state.
            new_call();
            continue;
        }
        if (end != Ending::own || c == 0x33) after(uint8_t(c), end, committable);
        e.silent_tail = end == Ending::own && c != 0x33;
    }
    return e;
}

// Applies the upload rule once a command has ended. The order of the branches matters: a failed
// boot of a committable upload must be caught before the general case, where a refusal breaks the
// upload.
void ProtocolModel::after(uint8_t op, Ending e, bool committable_before) {
    Upload &u = upload_;
    bool refused = e == Ending::invalid || e == Ending::failed;
    if ((op == 0x23 || op == 0x40) && e == Ending::ok) {
        u = {true, false, false, false, false};
    } else if (op == 0x27 && gate_open()) {
        u.programmed = true;
        // Any further chunk makes an earlier checksum worthless, so the host must ask for one
        // again.
        u.checked = false;
        if (e != Ending::ok) u.broken = true;
        u.programmed_in_burst = e == Ending::ok;
    } else if (op == 0x30 && e == Ending::failed && committable_before) {
        // the held-back block would not program: the upload stays committable
    } else if (u.programmed && (refused || op == 0x21)) {
        // Lasts until an erase replaces the whole state or a boot leaves the loop; a later good
        // checksum does not mend it.
        u.broken = true;
    } else if (op == 0x29 && e == Ending::ok && u.programmed && !u.broken && !u.programmed_in_burst) {
        u.checked = true;
    }
    // Runs after every command that reaches here, so bytes that a chunk put into the held-back
    // block of a broken upload are gone before the next command.
    if (!u.erased || u.broken) std::memset(held_, 0xFF, sizeof held_);
}

ProtocolModel::Ending ProtocolModel::command(uint8_t op, Reader &in, Expected &e) {
    uint8_t arg[4];
    switch (op) {
    case 0x21: // OP_SYNC
        if (!in.eoc()) return Ending::invalid;
        sync_seen_ = true;
        return Ending::ok;
    case 0x22: return device_info(in, e);
    case 0x23: return erase(in, false);
    case 0x40: return erase(in, true);
    case 0x27: return program(in);
    case 0x28: return read(in, e);
    case 0x29: return checksum(in, e);
    case 0x2A: // OP_READ_OTP, OP_READ_OTP_ALT: always the word 0
    case 0x37:
        if (!in.take(arg, 4) || !in.eoc()) return Ending::invalid;
        put_word(e.reply, 0);
        return Ending::ok;
    case 0x2B: // OP_READ_SERIAL: a word of the chip's unique identifier
    case 0x2C: // OP_CHIP_ID
        if ((op == 0x2B && !in.take(arg, 4)) || !in.eoc()) return Ending::invalid;
        e.reply.insert(e.reply.end(), 4, any_byte);
        return Ending::ok;
    case 0x2E: // OP_CHIP_TEXT
        if (!in.eoc()) return Ending::invalid;
        put_word(e.reply, chip_text_length);
        e.reply.insert(e.reply.end(), chip_text_length, any_byte);
        return Ending::ok;
    case 0x30: return boot(in, e);
    case 0x31: // OP_NOP_A, OP_NOP_B
    // No EOC is read: in 31 20 the 20 is taken as a command of its own, which is unassigned and
    // draws no reply.
    case 0x35: return Ending::ok;
    case 0x33: // OP_SET_BAUD
        // Refused before the argument is taken, so the four rate bytes and the EOC are then read
        // as commands.
        if (!gate_open()) return Ending::invalid;
        if (!in.take(arg, 4) || !in.eoc()) return Ending::invalid;
        e.reply.insert(e.reply.end(), {RSP_SYNC, RSP_OK});
        sync_seen_ = true;
        return Ending::own;
    case 0x34: return Ending::invalid; // OP_REFUSED
    default: return Ending::own;       // unassigned: no reply, nothing changes
    }
}

ProtocolModel::Ending ProtocolModel::device_info(Reader &in, Expected &e) {
    int item = in.next();
    if (item < 0 || !in.eoc()) return Ending::invalid;
    // Rewinds OP_READ for any well-framed query, even one whose item is refused below.
    read_offset_ = 0;
    switch (item) {
    case 1: put_word(e.reply, 5); break;
    case 2: put_word(e.reply, BOARD_TYPE); break;
    case 3: put_word(e.reply, 0); break;
    case 4: put_word(e.reply, capacity); break;
    case 5:
        // Four words, at 28, 32, 36 and 40, taken from the cells: the one at 28 lies in the first
        // flash word and reads erased while that block is held back.
        for (uint32_t at = 28; at <= 40; at += 4) put_word(e.reply, word_at(&area_[at]));
        break;
    case 6: put_word(e.reply, 0); break;
    default: return Ending::invalid;
    }
    devinfo_ |= uint8_t(1u << (item - 1));
    return Ending::ok;
}

ProtocolModel::Ending ProtocolModel::erase(Reader &in, bool force) {
    // With the gate closed the EOC stays unread and is then taken as an unassigned command.
    if (!gate_open() || !in.eoc()) return Ending::invalid;
    // An erase starts from nothing: the buffered words and the held-back block are dropped.
    buf_words_ = 0;
    std::memset(held_, 0xFF, sizeof held_);
    // Erasing a blank sector or skipping it leaves the same cells.
    for (uint32_t i = 0; i < capacity / sector_size; ++i)
        if (sector_programmed(i)) std::fill_n(area_.begin() + i * sector_size, sector_size, 0xFF);
    (void)force;
    programmed_sectors_ = 0;
    programmed_end_ = 0;
    program_offset_ = 0;
    return Ending::ok;
}

ProtocolModel::Ending ProtocolModel::program(Reader &in) {
    if (!gate_open()) return Ending::invalid;
    int len = in.next();
    // A refused length leaves the data bytes unread, and they are then taken as commands. An
    // accepted length is at most 252, so it fits data.
    if (len < 0 || len % 4 != 0 || program_offset_ + uint32_t(len) > capacity) return Ending::invalid;
    uint8_t data[256];
    if (!in.take(data, size_t(len)) || !in.eoc()) return Ending::invalid;
    // Bytes below offset 32 go to held_ and are replaced by 0xFF, which leaves the blank first
    // flash word blank for boot to write. A chunk of 8 bytes at offset 28 has 4 held back and 4
    // passed on.
    if (program_offset_ < 32) {
        uint32_t n = std::min<uint32_t>(32 - program_offset_, uint32_t(len));
        std::memcpy(held_ + program_offset_, data, n);
        std::memset(data, 0xFF, n);
    }
    // On failure the offset stays where it was, though held_ may already have changed.
    if (!write_buffer(program_offset_, data, uint32_t(len) / 4)) return Ending::failed;
    program_offset_ += uint32_t(len);
    return Ending::ok;
}

ProtocolModel::Ending ProtocolModel::read(Reader &in, Expected &e) {
    int len = in.next();
    if (len < 0 || len % 4 != 0 || read_offset_ + uint32_t(len) > capacity || !in.eoc()) return Ending::invalid;
    // Shows the cells only: held-back bytes and words still in the write buffer read as 0xFF.
    e.reply.insert(e.reply.end(), area_.begin() + read_offset_, area_.begin() + read_offset_ + len);
    read_offset_ += uint32_t(len);
    return Ending::ok;
}

ProtocolModel::Ending ProtocolModel::checksum(Reader &in, Expected &e) {
    // The buffered words must be in the cells before they are summed. A flush that fails here ends
    // in INVALID, whereas in boot it ends in FAILED.
    if (!in.eoc() || !flush()) return Ending::invalid;
    // Sums the area as it will be after the commit. A held block whose first word is 0xFFFFFFFF
    // counts as nothing held.
    const uint8_t *start = word_at(held_) != erased_word ? held_ : area_.data();
    uint32_t crc = crc_small(0, start, 32);
    // Everything from programmed_end_ on is erased, so only the part below it is read. After a
    // bare erase, end is 32 and the other 0x1DFFE0 bytes come from the precomputed runs.
    uint32_t end = std::max<uint32_t>(programmed_end_, 32);
    crc = crc_small(crc, area_.data() + 32, end - 32);
    put_word(e.reply, crc_small_erased(crc, capacity - end));
    return Ending::ok;
}

ProtocolModel::Ending ProtocolModel::boot(Reader &in, Expected &e) {
    if (in.next() != EOC) return Ending::invalid;
    // Without a complete upload the first flash word is not written, but the boot goes on with
    // whatever the cells hold.
    if (!upload_.committable()) std::memset(held_, 0xFF, sizeof held_);
    if (!flush()) return Ending::failed;
    if (word_at(held_) != erased_word) {
        // Written last, after the buffer, so the first word appears only once the rest is in
        // place. If it fails, held_ is kept for another try.
        if (!write_flash_word(0, held_)) return Ending::failed;
        std::memset(held_, 0xFF, sizeof held_);
        ++e.commits;
    }
    // The status pair is added here because burst adds none for a boot that leaves the loop.
    e.reply.insert(e.reply.end(), {RSP_SYNC, RSP_OK});
    return Ending::leave;
}

bool ProtocolModel::write_flash_word(uint32_t offset, const uint8_t *data) {
    if (offset % word_size != 0) return false; // the driver takes whole flash words only
    uint8_t *cells = &area_[offset];
    // Writing what is already there succeeds without marking the sector, so an all-0xFF word on
    // blank cells leaves programmed_end_ alone.
    if (std::memcmp(cells, data, word_size) == 0) return true;
    if (!std::all_of(cells, cells + word_size, [](uint8_t b) { return b == 0xFF; })) return false;
    std::memcpy(cells, data, word_size);
    programmed_sectors_ |= uint16_t(1u << (offset / sector_size));
    programmed_end_ = std::max(programmed_end_, offset + word_size);
    return true;
}

bool ProtocolModel::flush() {
    if (buf_words_ == 0) return true;
    // Emptied before the write, so the words are dropped even when it fails.
    buf_words_ = 0;
    return write_flash_word(buf_offset_, buf_);
}

bool ProtocolModel::write_buffer(uint32_t offset, const uint8_t *data, uint32_t words) {
    // A chunk that does not continue the collected word pushes it out first, padded with 0xFF.
    if (buf_words_ > 0 && offset != buf_offset_ + 4 * buf_words_ && !flush()) return false;
    while (words > 0) {
        if (buf_words_ == 0) {
            // After a flush of a part-filled word this may lie inside a flash word. If 40 bytes
            // are sent and then a checksum, the next chunk starts at 40, and its write fails
            // because 40 % 32 is 8.
            buf_offset_ = offset;
            std::memset(buf_, 0xFF, sizeof buf_);
        }
        // A 252-byte chunk at offset 0 is 63 words: seven full flash words, with 7 words left
        // over. The next chunk, at 252, gives 1 word to complete them.
        uint32_t take = std::min(8 - buf_words_, words);
        std::memcpy(buf_ + 4 * buf_words_, data, 4 * take);
        buf_words_ += take;
        offset += 4 * take;
        data += 4 * take;
        words -= take;
        if (buf_words_ == 8 && !flush()) return false;
    }
    return true;
}

bool ProtocolModel::startable() const {
    for (uint32_t at = 0; at < 32; at += 4)
        if (word_at(&area_[at]) == erased_word) return false;
    uint32_t entry = word_at(&area_[4]);
    // The entry must be odd, as a Thumb address is on Cortex-M, and lie within 0x08020000 to
    // 0x081FFFFF.
    return entry >= app_base && entry < app_base + capacity && (entry & 1) != 0;
}

std::string reply_mismatch(const std::vector<int> &expected, const bytes &got) {
    size_t i = 0;
    while (i < expected.size() && i < got.size() && (expected[i] == any_byte || expected[i] == got[i])) ++i;
    // Both streams must end together: a missing byte and a surplus one are mismatches too.
    if (i == expected.size() && i == got.size()) return {};
    char buf[160];
    // The to_string temporaries live until the end of this statement, so their c_str() pointers
    // must not be stored for use after it.
    std::snprintf(buf, sizeof buf, "reply byte %zu of %zu: expected %s, got %s (%zu bytes came)", i, expected.size(),
                  i < expected.size() ? (expected[i] < 0 ? "any" : std::to_string(expected[i]).c_str()) : "nothing",
                  i < got.size() ? std::to_string(got[i]).c_str() : "nothing", got.size());
    return buf;
}

} // namespace h7fuzz
