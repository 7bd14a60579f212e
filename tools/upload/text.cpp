// SPDX-License-Identifier: Apache-2.0
#include "text.h"

namespace h7upload {

void put(std::FILE *out, std::string_view text) {
    // A failed write is dropped with what follows; the stream keeps its error flag.
    if (!std::ferror(out)) std::fwrite(text.data(), 1, text.size(), out);
}

} // namespace h7upload
