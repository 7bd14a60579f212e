// SPDX-License-Identifier: Apache-2.0
#include "console.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "event_log.h"

// Compiles the expression a console line is matched against, and turns the bytes the board sends
// into lines. The bytes go unchanged to the console's file, if it has one, before they are split.
// Each line then reaches on_line if it is set, and standard output only when there is no file. A
// last line without its newline comes out only through flush().
Pattern::Pattern(const std::string &expression) {
    int e = regcomp(&re_, expression.c_str(), REG_EXTENDED | REG_NOSUB);
    if (e == 0) return;
    char why[128];
    regerror(e, &re_, why, sizeof why);
    throw std::invalid_argument(why);
}

Pattern::~Pattern() { regfree(&re_); }

bool Pattern::found_in(const std::string &line) const { return regexec(&re_, line.c_str(), 0, nullptr, 0) == 0; }

Console::Console(const std::string &file) {
    if (file.empty()) return;
    file_ = std::fopen(file.c_str(), "wb");
    if (!file_) throw std::system_error(errno, std::generic_category(), "cannot write " + file);
}

Console::~Console() {
    if (file_) std::fclose(file_);
}

void Console::add(const uint8_t *data, size_t n) {
    if (file_) {
        std::fwrite(data, 1, n, file_);
        std::fflush(file_);
    }
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') line_done();
        else line_ += char(data[i]);
    }
}

void Console::flush() {
    if (!line_.empty()) line_done();
}

void Console::line_done() {
    std::string line = std::exchange(line_, {}); // on_line may end the run, which flushes
    // "ok\r\n" becomes "ok"; with the \r left on, an expression such as ok$ would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!file_) print_event(line);
    if (on_line) on_line(line);
}
