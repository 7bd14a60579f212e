// SPDX-License-Identifier: Apache-2.0
#include "windows_text.h"

#include <fmt/core.h>

namespace h7upload {

// Converts text in two passes: the first call only measures, the second fills a string of that
// size. Error messages come from the system as UTF-16 and go through the same conversion.
std::wstring widen(std::string_view s) {
    // The API reports a zero length as an error, so empty text returns early.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t *text = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = n ? narrow({text, n}) : "";
    // The system allocated this buffer; it can go only now that narrow() has copied it.
    LocalFree(text);
    // "Access is denied.\r\n" with code 5 becomes "Access is denied (Windows error 5)".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? fmt::format("Windows error {}", code) : fmt::format("{} (Windows error {})", out, code);
}

} // namespace h7upload
