// SPDX-License-Identifier: Apache-2.0
#include "image.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/core.h>

#include "error.h"

namespace h7upload {

namespace fs = std::filesystem;

namespace {

// Takes 64 bits because the end of a segment or of the area can be 0x100000000, which a 32-bit
// value would show as zero.
std::string hexaddr(uint64_t a) { return fmt::format("0x{:08X}", a); }

// Only the name's extension is lowered, so `exts` must be given in lower case with the dot:
// APP.HEX matches ".hex".
bool has_extension(const std::string &name, std::initializer_list<const char *> exts) {
    std::string e = fs::path(name).extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return std::any_of(exts.begin(), exts.end(), [&](const char *x) { return e == x; });
}

bool is_elf(std::span<const uint8_t> head) {
    // The literal is split because a hexadecimal escape takes every hex digit that follows: in one
    // piece, the E would be read as part of \x7F.
    return head.size() >= 4 && std::memcmp(head.data(),
                                           "\x7F"
                                           "ELF",
                                           4) == 0;
}

bool is_hex(std::span<const uint8_t> head, const std::string &name) {
    return has_extension(name, {".hex", ".ihex", ".ihx"}) || (!head.empty() && head[0] == ':');
}

std::string file_kind(fs::file_type t) {
    switch (t) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::socket: return "a socket";
    default: return "not a plain file";
    }
}

// The two messages differ because the size of a HEX file counts characters of text, which cannot
// be compared directly with the area's bytes.
[[noreturn]] void too_large(const std::string &name, uint64_t size, bool hex) {
    if (hex)
        throw Error(
            Exit::fit,
            fmt::format(
                "{}: {} bytes of Intel HEX text, more than an image for the largest application area ({} bytes) takes",
                name, size, largest_area));
    throw Error(Exit::fit, fmt::format("{}: {} bytes, more than the largest application area ({} bytes) holds", name,
                                       size, largest_area));
}

// Little-endian, whatever the host's byte order: 01 02 00 08 gives 0x08000201. The caller ensures
// that i + 3 is inside `a`.
uint32_t word_at(std::span<const uint8_t> a, size_t i) {
    return uint32_t(a[i]) | uint32_t(a[i + 1]) << 8 | uint32_t(a[i + 2]) << 16 | uint32_t(a[i + 3]) << 24;
}

} // namespace

// Looking at the last segment is enough because make_image() keeps them sorted and disjoint. With
// no segments the end is the base, so layout() yields an empty area.
uint64_t Image::end() const {
    if (segments.empty()) return app_base;
    auto &s = segments.back();
    return uint64_t(s.address) + s.bytes.size();
}

std::vector<uint8_t> Image::layout(uint32_t capacity) const {
    // Only the upper bound is tested here; make_image() has already refused data below app_base,
    // which the subtractions below rely on.
    uint64_t limit = uint64_t(app_base) + capacity;
    if (end() > limit)
        throw Error(Exit::fit, fmt::format("image ends at {}, beyond the application area ({} to {}, {} bytes)",
                                           hexaddr(end()), hexaddr(app_base), hexaddr(limit), capacity));
    // Adding 3 and clearing the low two bits rounds up to whole words: an image of 5 bytes gets 8,
    // one of 8 stays 8. Prefilling with 0xFF leaves gaps and tail looking like erased flash.
    std::vector<uint8_t> area((end() - app_base + 3) & ~uint64_t(3), 0xFF);
    for (auto &s : segments) std::copy(s.bytes.begin(), s.bytes.end(), area.begin() + (s.address - app_base));
    return area;
}

Image make_image(std::string format, std::vector<Segment> pieces) {
    // Empty pieces go first: they carry no data, yet their addresses could otherwise fail the
    // check against app_base or add segments without bytes.
    std::erase_if(pieces, [](const Segment &s) { return s.bytes.empty(); });
    if (pieces.empty()) throw Error(Exit::image, "image holds no data");
    // The merge below compares each piece with the last segment only, which is correct only when
    // addresses never decrease.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Segment &a, const Segment &b) { return a.address < b.address; });
    if (pieces.front().address < app_base)
        throw Error(Exit::fit, fmt::format("image data at {} lies below the application area, which starts at {}",
                                           hexaddr(pieces.front().address), hexaddr(app_base)));
    Image img{std::move(format), {}};
    for (auto &p : pieces) {
        // Strictly greater, so a piece that starts exactly at the end is joined to the segment and
        // no two segments touch.
        if (img.segments.empty() || p.address > img.end()) {
            img.segments.push_back(std::move(p));
            continue;
        }
        // Touches or overlaps the last segment: merge, refusing bytes that disagree.
        auto &cur = img.segments.back();
        // Offset of the piece in the segment, at most the segment's size. With 4 bytes held and a
        // 4-byte piece starting 2 further on, `at` is 2: its first two bytes must equal those
        // held, the other two are appended.
        size_t at = p.address - cur.address;
        for (size_t i = 0; i < p.bytes.size(); ++i) {
            if (at + i < cur.bytes.size()) {
                if (cur.bytes[at + i] != p.bytes[i])
                    throw Error(Exit::image, fmt::format("image defines the byte at {} twice, differently",
                                                         hexaddr(uint64_t(p.address) + i)));
            } else {
                cur.bytes.push_back(p.bytes[i]);
            }
        }
    }
    return img;
}

namespace {

// Raw files carry no addresses, so the bytes are placed at app_base. The check for an empty file
// comes before make_image()'s own so that the message can name the file.
Image parse_raw(std::span<const uint8_t> bytes, const std::string &name) {
    if (bytes.empty()) throw Error(Exit::image, fmt::format("{}: empty file", name));
    std::vector<Segment> one;
    one.push_back({app_base, {bytes.begin(), bytes.end()}});
    return make_image("raw binary", std::move(one));
}

} // namespace

Image load_image(const fs::path &path) {
    const std::string name = path.string();
    auto fail = [&](const char *what, const std::error_code &ec) {
        return Error(Exit::image, fmt::format("{}: {}: {}", name, what, ec.message()));
    };
    // Looked at before it is opened: opening a FIFO would wait for a writer.
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec) throw fail("cannot open", ec);
    if (st.type() != fs::file_type::regular)
        throw Error(Exit::image, fmt::format("{}: {}, not a file: an image is read only from a regular file", name,
                                             file_kind(st.type())));
    uint64_t size = fs::file_size(path, ec);
    if (ec) throw fail("cannot read", ec);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fail("cannot open", std::error_code(errno, std::generic_category()));
    uint8_t head[4] = {};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    // A file shorter than four bytes gives a shorter span, which is_elf() and is_hex() accept.
    auto head_span = std::span<const uint8_t>(head, size_t(in.gcount()));

    // Only the headers and the load segments are read, however much debugging information
    // the file also holds.
    if (is_elf(head_span)) return read_elf(in, size, name);
    bool hex = is_hex(head_span, name);
    uint64_t limit = hex ? max_hex_text : max_image_bytes;
    if (size > limit) too_large(name, size, hex);
    // At most one byte past the bound, in case the file grew since it was looked at.
    std::vector<uint8_t> content(size_t(limit) + 1);
    // A file under four bytes left the stream in a failed state, in which the seek and the second
    // read would do nothing.
    in.clear();
    in.seekg(0);
    in.read(reinterpret_cast<char *>(content.data()), std::streamsize(content.size()));
    // Reaching the end before the buffer is full is the normal case and sets only the fail and end
    // bits; the bad bit marks a real read error.
    if (in.bad()) throw Error(Exit::image, fmt::format("{}: cannot read", name));
    size_t have = size_t(in.gcount());
    if (have > limit) too_large(name, have, hex);
    content.resize(have);
    if (hex) return parse_hex(content, name);
    if (has_extension(name, {".bin"})) return parse_raw(content, name);
    throw Error(Exit::image, fmt::format("{}: not an image: neither ELF nor Intel HEX, and not named .bin", name));
}

// Reads the first 32 bytes without checking the length, so callers must pass at least that many;
// check_startable() sees to it.
std::string start_refusal(std::span<const uint8_t> area, uint32_t capacity) {
    for (size_t i = 0; i < 8; ++i)
        if (word_at(area, 4 * i) == 0xFFFFFFFF)
            return fmt::format("vector table word {} at {} is erased (0xFFFFFFFF)", i, hexaddr(app_base + 4 * i));
    // The second word of a Cortex-M vector table is the reset address. The upper bound is computed
    // in 64 bits so that base plus capacity cannot wrap.
    uint32_t entry = word_at(area, 4);
    if (entry < app_base || uint64_t(entry) >= uint64_t(app_base) + capacity)
        return fmt::format("reset address {} lies outside the application area ({} to {})", hexaddr(entry),
                           hexaddr(app_base), hexaddr(uint64_t(app_base) + capacity));
    if ((entry & 1) == 0)
        return fmt::format("reset address {} has its Thumb bit (bit 0) clear: the core would fault on the branch",
                           hexaddr(entry));
    return {};
}

void check_startable(std::span<const uint8_t> area, uint32_t capacity, bool force) {
    // Must come before any word is read. A forced short image ends here, without the checks that
    // need a whole 32-byte start.
    if (area.size() < 32) {
        if (!force)
            throw Error(Exit::image, fmt::format("image is {} bytes, shorter than the 32-byte start of a vector table",
                                                 area.size()));
        return;
    }
    // Stands before the return for `force` because forcing cannot help here. If all 32 bytes are
    // 0xFF this test passes, and start_refusal() then refuses the image for word 0 unless forced.
    if (word_at(area, 0) == 0xFFFFFFFF &&
        std::any_of(area.begin() + 4, area.begin() + 32, [](uint8_t b) { return b != 0xFF; }))
        throw Error(Exit::image,
                    "image starts with an erased word (0xFFFFFFFF); the bootloader would drop its bytes 4 to 31");
    if (force) return;
    if (std::string why = start_refusal(area, capacity); !why.empty())
        throw Error(Exit::image, why + ": the bootloader would not start this image");
}

} // namespace h7upload
