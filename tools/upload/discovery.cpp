// SPDX-License-Identifier: Apache-2.0
// What finding boards means on every system: the board's IDs and how they are written.
#include "discovery.h"

#include <charconv>

#include <fmt/core.h>

#include "board/board_config.h"

namespace h7upload {

std::optional<uint16_t> parse_hex16(std::string_view s) {
    uint16_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // from_chars stops without an error at the first character it cannot use, so the end is
    // checked too: "12G4" and "0x12" fail there. The length limit also refuses "01209", whose
    // value would fit.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.size() > 4) return std::nullopt;
    return v;
}

UsbId board_usb_id() { return {BOARD_USB_VENDOR_ID, BOARD_USB_PRODUCT_ID}; }

std::optional<UsbId> parse_usb_id(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A second colon lands in the product half, which then fails to parse; an empty half fails
    // too.
    auto v = parse_hex16(text.substr(0, colon)), p = parse_hex16(text.substr(colon + 1));
    if (!v || !p) return std::nullopt;
    return UsbId{*v, *p};
}

// Zero padding gives both halves four digits: vendor 0x1209 and product 1 become "1209:0001",
// which parse_usb_id reads back.
std::string to_string(UsbId id) { return fmt::format("{:04x}:{:04x}", id.vendor, id.product); }

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    // Setting bit 0x20 folds ASCII letters to lower case and leaves digits alone, but it also
    // makes '\' equal to '|'.
    for (size_t i = 0; i < prefix.size(); ++i)
        if ((s[i] | 0x20) != (prefix[i] | 0x20)) return false;
    return true;
}

// "VID_1209" and the like: the tag, then exactly four hexadecimal digits.
std::optional<uint16_t> tagged_hex(std::string_view part, std::string_view tag) {
    if (!starts_with_nocase(part, tag) || part.size() != tag.size() + 4) return std::nullopt;
    return parse_hex16(part.substr(tag.size()));
}

} // namespace

std::optional<InstanceId> parse_instance_id(std::string_view text) {
    // Bus, hardware part, instance part: "USB", "VID_1209&PID_0001[&MI_00]", "SERIAL".
    auto first = text.find('\\');
    // The position test is needed besides the prefix test, because the case folding lets "USB|"
    // pass for the prefix.
    if (first == std::string_view::npos || !starts_with_nocase(text, "USB\\") || first != 3) return std::nullopt;
    auto second = text.find('\\', first + 1);
    if (second == std::string_view::npos || second + 1 == text.size()) return std::nullopt;
    std::string_view hardware = text.substr(first + 1, second - first - 1), instance = text.substr(second + 1);
    if (instance.find('\\') != std::string_view::npos) return std::nullopt;

    std::vector<std::string_view> parts;
    // Empty pieces are kept, so "A&&B" splits into three parts and the empty one then fails its
    // tag.
    for (size_t at = 0;;) {
        auto amp = hardware.find('&', at);
        parts.push_back(hardware.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
        if (amp == std::string_view::npos) break;
        at = amp + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    auto vid = tagged_hex(parts[0], "VID_"), pid = tagged_hex(parts[1], "PID_");
    if (!vid || !pid) return std::nullopt;
    InstanceId out;
    out.id = {*vid, *pid};
    if (parts.size() == 3) {
        // Five characters are the tag and two hexadecimal digits; the number is checked but not
        // stored.
        if (!starts_with_nocase(parts[2], "MI_") || parts[2].size() != 5 || !parse_hex16(parts[2].substr(3)))
            return std::nullopt;
        // Returns before the serial is set: with an MI_ part present, the instance part is not
        // taken as a serial.
        out.composite = true;
        return out;
    }
    // A serial string never holds '&'; Windows's own instance numbers always do.
    if (instance.find('&') == std::string_view::npos) out.serial = instance;
    return out;
}

} // namespace h7upload
