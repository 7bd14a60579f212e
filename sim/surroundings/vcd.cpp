// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/vcd.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sim {

namespace {

// Identifier codes: printable characters from '!' on, more than enough for a board's pins.
std::string code(unsigned wire) { return std::string(1, char('!' + wire)); }

} // namespace

VcdWriter::VcdWriter(const std::string &path) : f_(std::fopen(path.c_str(), "w")) {
    if (!f_) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

VcdWriter::~VcdWriter() {
    // Takes everything held, and still writes the header when no change ever came.
    write_before(UINT64_MAX);
    std::fclose(f_);
}

unsigned VcdWriter::wire(const std::string &name, bool initial) {
    names_.push_back(name);
    level_.push_back(initial);
    return unsigned(names_.size() - 1);
}

void VcdWriter::change(uint64_t t_ns, unsigned wire, bool level) {
    // A change older than what is already in the file moves up to the first unit not yet written,
    // so stamps never run backwards: with written_to_ at 300, 25000 ns (unit 250) lands in unit
    // 300.
    uint64_t unit = std::max(t_ns / unit_ns, written_to_);
    held_.push_back({unit, seq_++, wire, level});
}

void VcdWriter::uart_frame(unsigned wire, uint64_t start_ns, uint32_t baud, uint8_t byte) {
    if (baud == 0) return;
    // Multiplying before dividing keeps rounding from adding up over the frame: at 115200 baud the
    // stop bit starts at 78125 ns, not 9 * 8680 = 78120.
    auto at = [&](unsigned bit) { return start_ns + bit * 1000000000ull / baud; };
    change(at(0), wire, false);
    for (unsigned i = 0; i < 8; ++i) change(at(1 + i), wire, (byte >> i) & 1);
    change(at(9), wire, true);
}

void VcdWriter::advance(Time now) {
    if (now < next_flush_) return;
    next_flush_ = now + horizon / 2;
    // The guard keeps the subtraction from going below zero early in a run. At 50 ms, units before
    // 300000 (30 ms) are written.
    if (now > horizon) write_before((now - horizon) * 1000 / unit_ns);
}

void VcdWriter::write_header() {
    header_ = true;
    std::fprintf(f_, "$version h7boot-sim $end\n$timescale %llu ns $end\n$scope module board $end\n",
                 static_cast<unsigned long long>(unit_ns));
    for (unsigned w = 0; w < names_.size(); ++w)
        std::fprintf(f_, "$var wire 1 %s %s $end\n", code(w).c_str(), names_[w].c_str());
    std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", f_);
    for (unsigned w = 0; w < names_.size(); ++w) std::fprintf(f_, "%d%s\n", level_[w] ? 1 : 0, code(w).c_str());
    std::fputs("$end\n", f_);
    // The header has already stamped #0, so changes in unit 0 need no stamp of their own.
    last_stamp_ = 0;
}

void VcdWriter::write_before(uint64_t unit) {
    // Must come before the loop below updates level_, which still holds the initial levels that
    // $dumpvars prints.
    if (!header_) write_header();
    auto cut = std::partition(held_.begin(), held_.end(), [unit](const Change &c) { return c.unit < unit; });
    // The partition does not keep call order, so seq settles ties within a unit and the last call
    // wins.
    std::sort(held_.begin(), cut,
              [](const Change &a, const Change &b) { return a.unit != b.unit ? a.unit < b.unit : a.seq < b.seq; });
    for (auto it = held_.begin(); it != cut; ++it) {
        // Skipped before the stamp is written, so a repeated level, such as equal neighbouring
        // data bits, leaves no empty stamp.
        if (level_[it->wire] == it->level) continue;
        level_[it->wire] = it->level;
        if (it->unit != last_stamp_) {
            std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(it->unit));
            last_stamp_ = it->unit;
        }
        std::fprintf(f_, "%d%s\n", it->level ? 1 : 0, code(it->wire).c_str());
    }
    held_.erase(held_.begin(), cut);
    written_to_ = std::max(written_to_, unit == UINT64_MAX ? written_to_ : unit);
}

} // namespace sim
