/* SPDX-License-Identifier: Apache-2.0 */
/* The recogniser as a C application calls it: a run of bytes fed one at a time. */
#include "tests/app/h7boot_app_c.h"

#include "app/h7boot_app.h"

unsigned feed_all(struct h7boot_request_recogniser *r, const uint8_t *bytes, unsigned n, unsigned *last) {
    unsigned found = 0, i;
    for (i = 0; i < n; ++i)
        if (h7boot_request_feed(r, bytes[i])) {
            ++found;
            *last = i;
        }
    return found;
}

int touch_rate(uint32_t rate) { return h7boot_cdc_rate_requests_bootloader(rate); }
