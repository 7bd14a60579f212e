/* SPDX-License-Identifier: Apache-2.0 */
/* What an application includes to hand the board back to the h7boot bootloader without
 * anyone pressing reset: the stay request and the system reset, a recogniser for the
 * request an uploader sends on a serial line, and the 1200-baud rule of USB CDC ports.
 *
 * Freestanding C (C99 or later, or C++), no library and no other header of this tree:
 * copy it into any application for the board.
 *
 *   static struct h7boot_request_recogniser rq;          // zero-initialised: no match yet
 *   ...for each byte the UART receives:
 *   if (h7boot_request_feed(&rq, byte)) h7boot_reboot_to_bootloader();
 *   ...in a CDC class driver's SET_LINE_CODING:
 *   if (h7boot_cdc_rate_requests_bootloader(rate)) h7boot_reboot_to_bootloader();
 */
#ifndef H7BOOT_APP_H
#define H7BOOT_APP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The boot-request word the bootloader reads once at each start from RTC backup register 0
 * and clears: this value keeps it in its command loop, with no time-out. */
#define H7BOOT_REQUEST_STAY 0xB0070001u
#define H7BOOT_RTC_BKP0R 0x58004050u
#define H7BOOT_PWR_CR1 0x58024800u
#define H7BOOT_PWR_CR1_DBP (1u << 8)
#define H7BOOT_SCB_AIRCR 0xE000ED0Cu
#define H7BOOT_AIRCR_VECTKEY 0x05FA0000u
#define H7BOOT_AIRCR_PRIGROUP 0x00000700u
#define H7BOOT_AIRCR_SYSRESETREQ (1u << 2)

/* The request an uploader sends on a serial line at the application's rate. No byte of it
 * is a command of the bootloader (they are all 0x20 to 0x40), so a board that is already in
 * its bootloader ignores it; a line of its own, in capitals, it does not occur in the text
 * an application prints or reads by chance. */
#define H7BOOT_REQUEST_TEXT "\r\nSTAY_IN_BOOTLOADER_AFTER_RESET\r\n"
#define H7BOOT_REQUEST_LENGTH (sizeof H7BOOT_REQUEST_TEXT - 1u)

/* A USB CDC application reboots into the bootloader when the host sets this line rate, as
 * the field's tools do it (the "1200-baud touch": open the port at 1200 baud, close it). */
#define H7BOOT_TOUCH_BAUD 1200u

#define H7BOOT_REG(addr) (*(volatile uint32_t *)(uintptr_t)(addr))

/* Writes the stay request so that the next start of the bootloader stays in its command
 * loop. It needs the backup domain's write access (PWR_CR1.DBP, opened here) and the RTC's
 * bus clock (RCC_APB4ENR.RTCAPBEN, on from reset). An application that selects a clock
 * source for its RTC loses the request: the bootloader's clock set-up then resets the
 * backup domain, and the start is an ordinary one (5 s in the loop before it starts the
 * application), which an uploader that waits for the bootloader still catches. */
static inline void h7boot_write_stay_request(void) {
    H7BOOT_REG(H7BOOT_PWR_CR1) = H7BOOT_REG(H7BOOT_PWR_CR1) | H7BOOT_PWR_CR1_DBP;
    while (!(H7BOOT_REG(H7BOOT_PWR_CR1) & H7BOOT_PWR_CR1_DBP)) {
    }
    H7BOOT_REG(H7BOOT_RTC_BKP0R) = H7BOOT_REQUEST_STAY;
}

/* The stay request, then a system reset (AIRCR.SYSRESETREQ, the priority grouping kept).
 * Interrupts are masked first, so nothing of the application runs in between. */
__attribute__((noreturn)) static inline void h7boot_reboot_to_bootloader(void) {
    __asm__ volatile("cpsid i" ::: "memory");
    h7boot_write_stay_request();
    __asm__ volatile("dsb 0xF" ::: "memory");
    H7BOOT_REG(H7BOOT_SCB_AIRCR) =
        H7BOOT_AIRCR_VECTKEY | (H7BOOT_REG(H7BOOT_SCB_AIRCR) & H7BOOT_AIRCR_PRIGROUP) | H7BOOT_AIRCR_SYSRESETREQ;
    __asm__ volatile("dsb 0xF" ::: "memory");
    for (;;) __asm__ volatile(""); /* the reset takes a few cycles to come */
}

/* Finds H7BOOT_REQUEST_TEXT in a stream of bytes fed one at a time, wherever reads split it
 * and whatever traffic surrounds it. Zero-initialise it before the first byte. */
struct h7boot_request_recogniser {
    uint8_t matched; /* bytes of the request matched so far */
};

/* Returns 1 when `byte` completes the request, else 0. After a mismatch it keeps the
 * longest start of the request that the bytes just seen end with. */
static inline int h7boot_request_feed(struct h7boot_request_recogniser *r, uint8_t byte) {
    static const char text[] = H7BOOT_REQUEST_TEXT;
    unsigned k = r->matched < H7BOOT_REQUEST_LENGTH ? r->matched : 0u;
    for (;;) {
        if ((uint8_t)text[k] == byte) {
            ++k;
            break;
        }
        if (k == 0) break;
        /* The next shorter start of the request that the matched bytes end with. */
        unsigned shorter = k - 1u;
        for (; shorter > 0; --shorter) {
            unsigned i = 0;
            while (i < shorter && text[i] == text[k - shorter + i]) ++i;
            if (i == shorter) break;
        }
        k = shorter;
    }
    if (k == H7BOOT_REQUEST_LENGTH) {
        r->matched = 0;
        return 1;
    }
    r->matched = (uint8_t)k;
    return 0;
}

/* Whether a CDC SET_LINE_CODING rate (dwDTERate) asks for the bootloader. */
static inline int h7boot_cdc_rate_requests_bootloader(uint32_t rate) { return rate == H7BOOT_TOUCH_BAUD; }

#undef H7BOOT_REG

#ifdef __cplusplus
}
#endif

#endif /* H7BOOT_APP_H */
