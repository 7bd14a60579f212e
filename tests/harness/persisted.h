// SPDX-License-Identifier: Apache-2.0
// What outlives a power-on (sim::PowerOn: the backup domain, the reset flags, the flash and
// the flash words a torn operation left) as bytes, for a start run in another process.
#pragma once

#include "common/bytes.h"
#include "sim/chip/chip.h"

namespace h7test {

void put32(bytes &out, uint32_t v);
void put_blob(bytes &out, const bytes &blob);

class ByteReader {
  public:
    explicit ByteReader(const bytes &b) : b_(b) {}
    bool u32(uint32_t &v);
    bool raw(uint8_t *dst, size_t n);
    bool blob(bytes &dst);
    bool done() const { return at_ == b_.size(); }

  private:
    bool has(size_t n) const { return b_.size() - at_ >= n; }
    const bytes &b_;
    size_t at_ = 0;
};

// Whole buffers through a pipe or file: false (or what came) on an error or end of file.
bool write_all(int fd, const bytes &b);
bytes read_all(int fd);

void put_power_on(bytes &out, const sim::PowerOn &p);
bool get_power_on(ByteReader &r, sim::PowerOn &p);

} // namespace h7test
