// SPDX-License-Identifier: Apache-2.0
// Byte strings as the tests write and compare them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace h7test {

using bytes = std::vector<uint8_t>;

// "12 10" style, for expectations and failure messages.
std::string hex(const bytes &b);
bytes le32(uint32_t v);
uint32_t rd32(const bytes &b, size_t at);

// A GDB remote packet as a client puts it on the wire: '$', the data, '#' and the two hex
// digits of its checksum.
std::string gdb_packet(const std::string &data);

// What the board's checksum command answers for an image: the CRC of the image padded with
// 0xFF to the whole application area, computed as a host does (zlib's CRC-32 started from
// 0 and not inverted).
uint32_t area_crc(const bytes &image);

// Random bytes whose vector table the hand-off accepts: a stack pointer in RAM, an entry
// inside the image, no erased word among the first eight. `size` is whole words, >= 32.
bytes startable_image(size_t size, uint32_t seed);

// A startable image of three 252-byte blocks made to fool a board whose chunk's length byte
// is garbled on the line: every block ends in 20 29 20 30, where a length short by 4 ends a
// chunk and leaves a checksum and a boot, and the second and third start with 04, four bytes
// and 20 29 20 30 20, where a lost length byte does. Both are ordinary Thumb code.
bytes route_image(uint32_t seed);

} // namespace h7test
