// SPDX-License-Identifier: Apache-2.0
#include "files.h"

namespace h7upload {

std::FILE *create_new_file(const std::filesystem::path &path) { return std::fopen(path.c_str(), "wbx"); }

} // namespace h7upload
