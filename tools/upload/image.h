// SPDX-License-Identifier: Apache-2.0
// Application images: raw binary (placed at the area's base), Intel HEX and ELF (load
// segments by physical address), laid out as the bytes of the application area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <span>
#include <string>
#include <vector>

#include "board/memory_map.h"

namespace h7upload {

constexpr uint32_t app_base = APP_BASE;

struct Segment {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

struct Image {
    std::string format; // "raw binary", "Intel HEX" or "ELF"
    // Sorted by address, neither overlapping nor touching.
    std::vector<Segment> segments;

    // One past the highest byte (64-bit: a segment may end at 4 GiB).
    uint64_t end() const;
    // The area's first bytes up to the end of the image, gaps and the tail up to a whole
    // word filled with 0xFF. Throws Error(Exit::fit) unless every byte lies in
    // [app_base, app_base + capacity).
    std::vector<uint8_t> layout(uint32_t capacity) const;
};

// The largest application area of the boards this uploader knows (the board of this build)
// and the margin beyond it up to which an image is still read, so that one slightly too
// large is refused for its size with its real end.
constexpr uint32_t largest_area = APP_SIZE;
constexpr uint32_t image_margin = 64 * 1024;
// The most image bytes read from any file, and the most text read from an Intel HEX file
// (two digits a byte and each record's overhead: 16-byte records take 2.8 characters a
// byte, 8-byte ones 3.5).
constexpr uint64_t max_image_bytes = uint64_t(largest_area) + image_margin;
constexpr uint64_t max_hex_text = 4 * max_image_bytes;

// Reads an image from a regular file: ELF by its magic, Intel HEX by its first character
// or its name (.hex, .ihex, .ihx), raw binary by the name .bin. Throws Error(Exit::image)
// for a file that cannot be read, is not a regular file (a FIFO, a device, a directory;
// refused at once, without waiting on it) or is not an image, and Error(Exit::fit) for
// bytes below the area or more than max_image_bytes of them.
Image load_image(const std::filesystem::path &path);
// The readers, for a file already known to be of their kind (`name` is for messages): ELF
// from its load segments (image_elf.cpp), Intel HEX from its text (image_hex.cpp). Each
// throws as load_image does.
Image read_elf(std::istream &in, uint64_t size, const std::string &name);
Image parse_hex(std::span<const uint8_t> text, const std::string &name);
// Builds an image from pieces in any order; identical overlaps merge, conflicting ones
// are refused.
Image make_image(std::string format, std::vector<Segment> pieces);

// The hand-off starts an image only if none of its first eight words is erased and its
// entry lies in the area with the Thumb bit set. Why it would refuse the laid-out image (at
// least 32 bytes), or nothing when it would start it.
std::string start_refusal(std::span<const uint8_t> area, uint32_t capacity);
// Throws Error(Exit::image) when the laid-out image would not be started, unless `force`; an
// erased first word with data behind it is refused even then, because the bootloader drops
// bytes 4 to 31 of such an image.
void check_startable(std::span<const uint8_t> area, uint32_t capacity, bool force);

} // namespace h7upload
