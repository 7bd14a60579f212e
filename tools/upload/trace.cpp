// SPDX-License-Identifier: Apache-2.0
#include "trace.h"

#include <fmt/core.h>

#include "protocol.h"
#include "text.h"

namespace h7upload {

// Wraps a link so that writes, reads that return data, their exceptions and baud changes each
// leave a timed line, while the wrapped link does the transfer.
std::string trace_bytes(std::span<const uint8_t> data) {
    if (data.size() <= 24) return hex_bytes(data);
    // 25 bytes print as 16 and 4, leaving out 5.
    return fmt::format("{} .. {} ({} bytes)", hex_bytes(data.first(16)), hex_bytes(data.last(4)), data.size());
}

void TracedLink::line(const char *mark, std::string_view text) {
    // One call a line: the lines of boards written in parallel do not mix.
    put(out_, "{:12.6f} {} {} {}\n", double((now() - start_).count()) / 1e6, name(), mark, text);
}

void TracedLink::write(std::span<const uint8_t> data) {
    // Logged before sending, so a write that throws still shows its bytes, followed by the "!"
    // line.
    line(">", trace_bytes(data));
    try {
        inner_.write(data);
    } catch (const std::exception &e) {
        line("!", e.what());
        throw;
    }
}

size_t TracedLink::read(std::span<uint8_t> buf, usec timeout) {
    try {
        size_t n = inner_.read(buf, timeout);
        // A time-out (0 bytes) leaves no line.
        if (n) line("<", trace_bytes(buf.first(n)));
        return n;
    } catch (const std::exception &e) {
        line("!", e.what());
        throw;
    }
}

void TracedLink::set_baud(uint32_t baud) {
    line("=", fmt::format("{} baud", baud));
    inner_.set_baud(baud);
}

} // namespace h7upload
