// SPDX-License-Identifier: Apache-2.0
// Expansion of the USB string templates: %BOARD% becomes the board name and %SERIAL% the
// chip's unique device ID as 24 upper-case hexadecimal digits.
#pragma once

#include <stdint.h>

// The work area an expansion is written to, terminator included.
#define USB_STRING_WORK_SIZE 100u

// Expands tmpl into out (USB_STRING_WORK_SIZE bytes). A template whose expansion might not
// fit is copied unchanged, cut to fit if it is itself too long.
void string_substitute(const char *tmpl, char *out);
// True if pattern occurs in text; an empty text contains nothing.
bool string_contains(const char *text, const char *pattern);
