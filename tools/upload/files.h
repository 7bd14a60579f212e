// SPDX-License-Identifier: Apache-2.0
// Creating a file that must not exist yet, as the system does it: files_posix.cpp,
// files_windows.cpp.
#pragma once

#include <cstdio>
#include <filesystem>

namespace h7upload {

// Opens `path` for writing bytes, created by this call: nullptr with errno EEXIST when
// anything (a file, a link) already has the name, or another errno.
std::FILE *create_new_file(const std::filesystem::path &path);

} // namespace h7upload
