// SPDX-License-Identifier: Apache-2.0
#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/core.h>

#include "error.h"
#include "files.h"
#include "terminal.h"

namespace h7upload {

namespace fs = std::filesystem;

namespace {

// Replaced through a rename: what is there now is a file, or nothing.
bool replaced_whole(const fs::path &p) {
    std::error_code ec;
    auto s = fs::symlink_status(p, ec);
    return s.type() == fs::file_type::regular || s.type() == fs::file_type::not_found;
}

} // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    if (path_ == "-" || !replaced_whole(path_)) return;
    // Created exclusively: an existing name, or a link planted under it, is never written.
    std::random_device random;
    for (int attempt = 0; !file_; ++attempt) {
        tmp_ = path_ + fmt::format(".{:08x}.tmp", random());
        file_ = create_new_file(tmp_);
        if (!file_ && (errno != EEXIST || attempt == 8)) fail(path_, errno);
    }
    std::error_code ec;
    auto old = fs::status(path_, ec);
    if (!ec) fs::permissions(tmp_, old.permissions(), ec);
}

OutputFile::~OutputFile() {
    if (file_ && file_ != stdout) std::fclose(file_);
    std::error_code ec;
    if (!tmp_.empty()) fs::remove(tmp_, ec);
}

void OutputFile::fail(const std::string &which, int err) const {
    throw Error(Exit::output, fmt::format("{}: cannot write: {}", which, std::strerror(err)));
}

void OutputFile::commit(std::span<const uint8_t> data) {
    if (path_ == "-") {
        binary_output(stdout);
        file_ = stdout;
    } else if (tmp_.empty()) {
        // A FIFO opens once a reader has it open; a link's target is created if missing.
        file_ = std::fopen(path_.c_str(), "wb");
        if (!file_) fail(path_, errno);
    }
    errno = 0;
    bool written = std::fwrite(data.data(), 1, data.size(), file_) == data.size() && std::fflush(file_) == 0;
    int err = errno;
    // What is still buffered can fail here, as on a full disk.
    if (file_ != stdout && std::fclose(file_) != 0 && written) {
        written = false;
        err = errno;
    }
    if (file_ != stdout) file_ = nullptr;
    if (!written) fail(name(), err ? err : EIO);
    if (tmp_.empty()) return;
    std::error_code ec;
    fs::rename(tmp_, path_, ec);
    if (ec) throw Error(Exit::output, fmt::format("{}: cannot write: {}", path_, ec.message()));
    tmp_.clear();
}

} // namespace h7upload
