// SPDX-License-Identifier: Apache-2.0
// ELF, as far as an image needs it: the file header and the program headers, then the bytes
// of each load segment, read where they lie; sections, symbols and debugging information
// are never touched.
#include "image.h"

#include <cstring>

#include <fmt/core.h>

#include "error.h"

namespace h7upload {

namespace {

constexpr size_t ehdr_size = 52, phdr_size = 32;
constexpr uint16_t em_arm = 40, pn_xnum = 0xFFFF;
constexpr uint32_t pt_load = 1;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

Image read_elf(std::istream &in, uint64_t size, const std::string &name) {
    auto fail = [&](const std::string &why) {
        return Error(Exit::image, fmt::format("{}: not an image for this board: {}", name, why));
    };
    // `n` bytes at `offset`, all inside the file.
    auto bytes_at = [&](uint64_t offset, uint64_t n, const char *what) {
        if (offset > size || n > size - offset) throw fail(fmt::format("{} lies beyond the end of the file", what));
        std::vector<uint8_t> out(static_cast<size_t>(n));
        in.clear();
        in.seekg(std::streamoff(offset));
        if (!in.read(reinterpret_cast<char *>(out.data()), std::streamsize(n)))
            throw Error(Exit::image, fmt::format("{}: cannot read", name));
        return out;
    };

    auto eh = bytes_at(0, ehdr_size, "the ELF header");
    if (std::memcmp(eh.data(),
                    "\x7F"
                    "ELF",
                    4) != 0)
        throw fail("not an ELF file");
    // Class, byte order, then the identification's version.
    if (eh[4] != 1 || eh[5] != 1 || le16(&eh[18]) != em_arm) throw fail("not a 32-bit little-endian Arm ELF");
    if (eh[6] != 1) throw fail("unknown ELF version");
    uint32_t phoff = le32(&eh[28]);
    uint16_t phentsize = le16(&eh[42]), phnum = le16(&eh[44]);
    if (phnum == 0) throw fail("no program headers");
    // More than the field holds would be counted in a section header: no image has that many.
    if (phnum == pn_xnum) throw fail("more than 65534 program headers");
    // Entries may be larger than the fields read from them, never smaller.
    if (phentsize < phdr_size)
        throw fail(fmt::format("program headers of {} bytes, fewer than {}", phentsize, phdr_size));
    auto table = bytes_at(phoff, uint64_t(phnum) * phentsize, "the program header table");

    std::vector<Segment> pieces;
    uint64_t total = 0;
    for (size_t i = 0; i < phnum; ++i) {
        const uint8_t *ph = &table[i * phentsize];
        uint32_t type = le32(ph), offset = le32(ph + 4), paddr = le32(ph + 12), filesz = le32(ph + 16);
        if (type != pt_load || filesz == 0) continue; // .bss and the like live in RAM only
        if (offset > size || filesz > size - offset)
            throw fail(fmt::format("segment {} lies beyond the end of the file", i));
        total += filesz;
        if (total > max_image_bytes)
            throw Error(
                Exit::fit,
                fmt::format(
                    "{}: its load segments hold more than {} bytes, more than the largest application area ({} bytes)",
                    name, max_image_bytes, largest_area));
        pieces.push_back({paddr, {}});
    }
    // Read once every segment is known to fit, so a hostile header costs no memory.
    size_t k = 0;
    for (size_t i = 0; i < phnum; ++i) {
        const uint8_t *ph = &table[i * phentsize];
        if (le32(ph) != pt_load || le32(ph + 16) == 0) continue;
        pieces[k++].bytes = bytes_at(le32(ph + 4), le32(ph + 16), "a segment");
    }
    return make_image("ELF", std::move(pieces));
}

} // namespace h7upload
