// SPDX-License-Identifier: Apache-2.0
#include "terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace h7upload {

namespace {

HANDLE handle_of(std::FILE *f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

} // namespace

bool is_terminal(std::FILE *f) {
    HANDLE h = handle_of(f);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;
    // Consoles before Windows 10 know no escape sequences: they get the plain lines.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

size_t terminal_width(std::FILE *f) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle_of(f), &info)) return 0;
    return size_t(info.srWindow.Right - info.srWindow.Left + 1);
}

void binary_output(std::FILE *f) { _setmode(_fileno(f), _O_BINARY); }

} // namespace h7upload
