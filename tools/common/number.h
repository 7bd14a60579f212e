// SPDX-License-Identifier: Apache-2.0
// Numbers on the tools' command lines, read one way by both programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace h7tools {

// Decimal, or hexadecimal after 0x or 0X: digits only (no sign, no spaces), at most `max`.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max = UINT64_MAX);

} // namespace h7tools
