// SPDX-License-Identifier: Apache-2.0
// Text for the user, on a stream that may have gone: a pager or `head` that has quit takes
// no more of it, and that ends the output, not the work (SIGPIPE is ignored, stop.h).
#pragma once

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace h7upload {

void put(std::FILE *out, std::string_view text);

template <class... T> void put(std::FILE *out, fmt::format_string<T...> format, T &&...args) {
    put(out, std::string_view(fmt::format(format, std::forward<T>(args)...)));
}

} // namespace h7upload
