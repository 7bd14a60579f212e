// SPDX-License-Identifier: Apache-2.0
// The upload protocol on the wire, for both of its ends: the command loop and the uploader.
// A command is its byte, its arguments, then EOC; a reply is its data bytes, RSP_SYNC and one
// status byte; words are little-endian. Freestanding, so the firmware can include it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace wire {

constexpr uint8_t EOC = 0x20;
constexpr uint8_t RSP_SYNC = 0x12, RSP_OK = 0x10, RSP_FAILED = 0x11, RSP_INVALID = 0x13;

constexpr uint8_t OP_SYNC = 0x21, OP_DEVICE_INFO = 0x22, OP_ERASE = 0x23, OP_PROGRAM = 0x27, OP_READ = 0x28,
                  OP_CHECKSUM = 0x29, OP_READ_OTP = 0x2A, OP_READ_SERIAL = 0x2B, OP_CHIP_ID = 0x2C, OP_CHIP_TEXT = 0x2E,
                  OP_BOOT = 0x30, OP_SET_BAUD = 0x33, OP_ERASE_ALL = 0x40;
// Codes the loop answers without a use of their own: two that do nothing, one it always
// refuses, and a second code for OP_READ_OTP.
constexpr uint8_t OP_NOP_A = 0x31, OP_REFUSED = 0x34, OP_NOP_B = 0x35, OP_READ_OTP_ALT = 0x37;

// OP_DEVICE_INFO's items.
constexpr uint8_t DEVINFO_PROTOCOL_REVISION = 1, DEVINFO_BOARD_TYPE = 2, DEVINFO_BOARD_REVISION = 3,
                  DEVINFO_IMAGE_CAPACITY = 4, DEVINFO_VECTOR_WORDS = 5, DEVINFO_EXTERNAL_FLASH_SIZE = 6;
constexpr uint32_t PROTOCOL_REVISION = 5;

constexpr size_t MAX_CHUNK = 252; // largest multiple of 4 that the length byte holds
// The rates OP_SET_BAUD can give a UART: those its 100 MHz kernel clock produces with a
// 16-bit divisor of at least 16. The board keeps its rate for any other.
constexpr uint32_t MIN_BAUD = 1526, MAX_BAUD = 6250000;

} // namespace wire
