// SPDX-License-Identifier: Apache-2.0
// Text between the uploader (UTF-8) and the Windows API (UTF-16), and the system's words for
// its error codes. Windows only.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace h7upload {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
// FormatMessage's text for `code`, on one line.
std::string system_message(DWORD code);

} // namespace h7upload
