// Application images: raw binary (placed at the area's base), Intel HEX and ELF (load
// segments by physical address), laid out as the bytes of the application area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace h7upload {

constexpr uint32_t app_base = 0x08020000;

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

// Throws Error(Exit::image) for a file that cannot be read or is not an image, and
// Error(Exit::fit) for bytes below the area.
Image load_image(const std::filesystem::path &path);
// Builds an image from pieces in any order; identical overlaps merge, conflicting ones
// are refused.
Image make_image(std::string format, std::vector<Segment> pieces);

// The hand-off starts an image only if none of its first eight words is erased and its
// entry lies in the area. Throws Error(Exit::image) when the laid-out image would not be
// started, unless `force`; an erased first word with data behind it is refused even then,
// because the bootloader drops bytes 4 to 31 of such an image.
void check_startable(std::span<const uint8_t> area, uint32_t capacity, bool force);

} // namespace h7upload
