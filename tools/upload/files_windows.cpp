// SPDX-License-Identifier: Apache-2.0
// The system's C library has no "x" mode: the exclusive creation is _wopen's.
#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace h7upload {

std::FILE *create_new_file(const std::filesystem::path &path) {
    int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE *f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}

} // namespace h7upload
