// SPDX-License-Identifier: Apache-2.0
#include "harness/persisted.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace h7test {

// Turns a PowerOn into a flat byte string and back, and moves such strings through file
// descriptors. Fields carry no tags, so put_power_on and get_power_on must treat the same fields
// in the same order; blobs and the torn-word list are preceded by their count. ByteReader checks
// the remaining length before it advances and reports a shortage as false.
void put32(bytes &out, uint32_t v) {
    bytes w = le32(v);
    out.insert(out.end(), w.begin(), w.end());
}

void put_blob(bytes &out, const bytes &blob) {
    put32(out, uint32_t(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
}

bool ByteReader::u32(uint32_t &v) {
    if (!has(4)) return false;
    v = rd32(b_, at_);
    at_ += 4;
    return true;
}

bool ByteReader::raw(uint8_t *dst, size_t n) {
    if (!has(n)) return false;
    std::memcpy(dst, b_.data() + at_, n);
    at_ += n;
    return true;
}

// When the length asks for more than is left, the four length bytes are already consumed, so a
// failed reader cannot be retried.
bool ByteReader::blob(bytes &dst) {
    uint32_t n = 0;
    if (!u32(n) || !has(n)) return false;
    dst.assign(b_.begin() + long(at_), b_.begin() + long(at_ + n));
    at_ += n;
    return true;
}

void put_power_on(bytes &out, const sim::PowerOn &p) {
    put32(out, p.idcode);
    out.insert(out.end(), p.uid.begin(), p.uid.end());
    put32(out, p.reset_flags);
    for (uint32_t w : p.backup) put32(out, w);
    put32(out, p.bdcr);
    put_blob(out, p.flash);
    put32(out, uint32_t(p.flash_torn.size()));
    for (auto [word, check] : p.flash_torn) {
        put32(out, word);
        put32(out, check);
    }
}

bool get_power_on(ByteReader &r, sim::PowerOn &p) {
    bool good = r.u32(p.idcode) && r.raw(p.uid.data(), p.uid.size()) && r.u32(p.reset_flags);
    for (uint32_t &w : p.backup) good = good && r.u32(w);
    uint32_t torn = 0;
    good = good && r.u32(p.bdcr) && r.blob(p.flash) && r.u32(torn);
    p.flash_torn.clear();
    // Testing good here ends the loop at the first missing pair, however large a damaged count is.
    for (uint32_t i = 0; good && i < torn; ++i) {
        uint32_t word = 0, check = 0;
        good = r.u32(word) && r.u32(check);
        p.flash_torn.emplace_back(word, uint16_t(check));
    }
    return good;
}

bool write_all(int fd, const bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        // A pipe may accept only part of the buffer, so the next write resumes at done.
        ssize_t n = ::write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bytes read_all(int fd) {
    bytes out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

} // namespace h7test
