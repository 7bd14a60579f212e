// SPDX-License-Identifier: Apache-2.0
// The upload protocol from the host's side, written out for the system tests: sync, the
// gate, erase, program, read back, checksum, boot; and images and flash files to use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "system/sim_line.h"

namespace h7sys {

constexpr uint32_t flash_base = 0x08000000, app_base = 0x08020000, image_capacity = 0x1E0000;
constexpr uint32_t flash_size = 0x200000;
constexpr uint8_t EOC = 0x20;

using h7test::area_crc;
using h7test::le32;
using h7test::rd32;

using h7test::startable_image;

// Sends OP_SYNC until the board answers RSP_SYNC RSP_OK (its ports come up during start-up),
// then lets the line go quiet.
testing::AssertionResult sync(Line &l, milliseconds within);
// A command whose reply is `data_len` data bytes and RSP_SYNC RSP_OK; the data in *data.
testing::AssertionResult command(Line &l, const bytes &cmd, size_t data_len, milliseconds within,
                                 bytes *data = nullptr);
// Sync and device-information items 1, 2 and 4: the programming gate is open.
testing::AssertionResult open_gate(Line &l, milliseconds within);
// Erase, program in 252-byte chunks, check the CRC and read the area back (its first 32
// bytes are held back until the boot command, so they read erased).
testing::AssertionResult upload(Line &l, const bytes &image);
// OP_BOOT, answered before the board leaves the bootloader.
testing::AssertionResult boot(Line &l);

// Flash files as h7boot-sim keeps them (offset 0 = 0x08000000).
bytes flash_with(const bytes &image); // erased, the image at the application base
void write_file(const std::string &path, const bytes &content);
bytes read_file(const std::string &path);

// h7boot-sim's event line for a hand-off into `image`.
std::string handoff_line(const bytes &image);

} // namespace h7sys
