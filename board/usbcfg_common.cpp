// SPDX-License-Identifier: Apache-2.0
// USB string template expansion.
#include "board/usbcfg_common.h"

#include <string.h>

#include "board/board_config.h"
#include "board/memory_map.h"
#include "hw/mmio.h"

namespace {

constexpr uint32_t MAX_TEXT = USB_STRING_WORK_SIZE - 1;

const char BOARD_PLACEHOLDER[] = "%BOARD%";
const char SERIAL_PLACEHOLDER[] = "%SERIAL%";
constexpr uint32_t BOARD_PLACEHOLDER_LEN = sizeof BOARD_PLACEHOLDER - 1;
constexpr uint32_t SERIAL_PLACEHOLDER_LEN = sizeof SERIAL_PLACEHOLDER - 1;
constexpr uint32_t BOARD_NAME_LEN = sizeof BOARD_NAME - 1;
constexpr uint32_t SERIAL_DIGITS = 2 * UID_SIZE;

// How much each substitution can lengthen the text; one that shortens it counts as none.
constexpr uint32_t BOARD_GROWTH = BOARD_NAME_LEN > BOARD_PLACEHOLDER_LEN ? BOARD_NAME_LEN - BOARD_PLACEHOLDER_LEN : 0;
constexpr uint32_t SERIAL_GROWTH = SERIAL_DIGITS - SERIAL_PLACEHOLDER_LEN;

// Every position where pattern begins: no fewer than the substitutions the walk makes.
uint32_t occurrences(const char *text, const char *pattern) {
    uint32_t n = 0;
    size_t len = strlen(pattern);
    for (const char *p = text; *p; ++p)
        if (strncmp(p, pattern, len) == 0) ++n;
    return n;
}

void write_serial(char *out) {
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < UID_SIZE; ++i) {
        uint8_t b = mmio_read8(UID_BASE + i);
        out[2 * i] = hex[b >> 4];
        out[2 * i + 1] = hex[b & 0x0F];
    }
}

} // namespace

bool string_contains(const char *text, const char *pattern) {
    uint8_t n = uint8_t(strlen(pattern));
    for (const char *p = text; *p; ++p)
        if (strncmp(p, pattern, n) == 0) return true;
    return false;
}

void string_substitute(const char *tmpl, char *out) {
    // The estimate is a bound on the expansion: full-width arithmetic, every occurrence
    // counted. With each placeholder at most once it is the plain estimate.
    uint32_t len = uint32_t(strlen(tmpl));
    uint32_t estimate = len + occurrences(tmpl, BOARD_PLACEHOLDER) * BOARD_GROWTH +
                        occurrences(tmpl, SERIAL_PLACEHOLDER) * SERIAL_GROWTH;
    if (estimate > MAX_TEXT) {
        if (len > MAX_TEXT) len = MAX_TEXT;
        memcpy(out, tmpl, len);
        out[len] = '\0';
        return;
    }
    char *o = out;
    for (const char *p = tmpl; *p;) {
        if (*p == '%' && strncmp(p, BOARD_PLACEHOLDER, BOARD_PLACEHOLDER_LEN) == 0) {
            memcpy(o, BOARD_NAME, BOARD_NAME_LEN);
            o += BOARD_NAME_LEN;
            p += BOARD_PLACEHOLDER_LEN;
        } else if (*p == '%' && strncmp(p, SERIAL_PLACEHOLDER, SERIAL_PLACEHOLDER_LEN) == 0) {
            write_serial(o);
            o += SERIAL_DIGITS;
            p += SERIAL_PLACEHOLDER_LEN;
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
}
