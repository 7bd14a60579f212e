// SPDX-License-Identifier: Apache-2.0
// Intel HEX: data records (00) placed by the extended linear (04) or extended segment (02)
// address last given, one start-address record (03 or 05) read and not used, and the end-of-file
// record (01) required; blank lines and whatever follows the end are passed over. Any
// doubt about a record refuses the file, with its line.
#include "image.h"

#include <fmt/core.h>

#include "error.h"

namespace h7upload {

namespace {

int digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Bad {
    std::string why;
};

// One record's bytes from the text after its ':', checked for length and checksum.
std::vector<uint8_t> record_bytes(std::string_view text) {
    if (text.size() % 2 != 0) throw Bad{"odd number of hexadecimal digits"};
    std::vector<uint8_t> b;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(uint8_t(text[i])), lo = digit(uint8_t(text[i + 1]));
        if (hi < 0 || lo < 0) throw Bad{"hexadecimal digit expected"};
        b.push_back(uint8_t(hi << 4 | lo));
    }
    if (b.size() < 5) throw Bad{"record too short"};
    if (b.size() != size_t(b[0]) + 5)
        throw Bad{fmt::format("record length {} does not match its {} data bytes", b[0], b.size() - 5)};
    uint8_t sum = 0;
    for (uint8_t x : b) sum = uint8_t(sum + x);
    if (sum != 0) throw Bad{fmt::format("checksum mismatch (0x{:02X} over the record, not 0)", sum)};
    return b;
}

} // namespace

Image parse_hex(std::span<const uint8_t> text, const std::string &name) {
    std::string_view all(reinterpret_cast<const char *>(text.data()), text.size());
    std::vector<Segment> pieces;
    uint64_t total = 0;
    uint32_t base = 0;
    size_t line_no = 0;
    bool ended = false, started = false;
    try {
        for (size_t at = 0; at < all.size() || !ended;) {
            ++line_no;
            if (at >= all.size())
                throw Bad{"no end-of-file record (the file is cut short, as an interrupted copy leaves it)"};
            auto nl = all.find('\n', at);
            std::string_view line = all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
            at = nl == std::string_view::npos ? all.size() : nl + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (ended || line.empty()) continue; // what follows the end is not read
            if (line[0] != ':') throw Bad{"a record starts with ':'"};
            auto b = record_bytes(line.substr(1));
            uint8_t len = b[0], type = b[3];
            uint32_t offset = uint32_t(b[1]) << 8 | b[2];
            const uint8_t *data = b.data() + 4;
            // Every record but data holds its value in its data bytes, never in the address.
            auto want = [&](uint8_t n) {
                if (len != n) throw Bad{fmt::format("record type {:02X} holds {} bytes, not {}", type, len, n)};
                if (offset != 0) throw Bad{fmt::format("record type {:02X} with an address", type)};
            };
            switch (type) {
            case 0x00:
                if (len == 0) throw Bad{"data record without data"};
                total += len;
                if (total > max_image_bytes)
                    throw Error(
                        Exit::fit,
                        fmt::format("{}: more than {} bytes of data, more than the largest application area ({} bytes)",
                                    name, max_image_bytes, largest_area));
                pieces.push_back({base + offset, {data, data + len}});
                break;
            case 0x01:
                want(0);
                ended = true;
                break;
            case 0x02:
                want(2);
                base = (uint32_t(data[0]) << 8 | data[1]) << 4;
                break;
            case 0x04:
                want(2);
                base = (uint32_t(data[0]) << 8 | data[1]) << 16;
                break;
            case 0x03:
            case 0x05:
                want(4);
                if (started) throw Bad{"a second start address record"};
                started = true;
                break;
            default: throw Bad{fmt::format("unknown record type {:02X}", type)};
            }
        }
    } catch (const Bad &bad) {
        throw Error(Exit::image, fmt::format("{}: not Intel HEX: line {}: {}", name, line_no, bad.why));
    }
    return make_image("Intel HEX", std::move(pieces));
}

} // namespace h7upload
