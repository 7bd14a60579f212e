/* SPDX-License-Identifier: Apache-2.0 */
#ifndef H7BOOT_APP_C_H
#define H7BOOT_APP_C_H

#include <stdint.h>

#include "app/h7boot_app.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Feeds n bytes; returns how many requests they completed, the index of the last one's
 * final byte in *last. */
unsigned feed_all(struct h7boot_request_recogniser *r, const uint8_t *bytes, unsigned n, unsigned *last);
int touch_rate(uint32_t rate);

#ifdef __cplusplus
}
#endif

#endif
