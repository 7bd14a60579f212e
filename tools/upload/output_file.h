// SPDX-License-Identifier: Apache-2.0
// Where `read` puts what it read. A regular file, or one that does not exist yet, appears
// only complete: the bytes go to a temporary file beside it that is renamed over it at the
// end, with the permissions of the file it replaces. Any other kind of path (a FIFO, a
// device, a symbolic link, whose target is written) is written in place, as a shell's
// redirection writes it; "-" is standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

namespace h7upload {

class OutputFile {
  public:
    // Claims the temporary file at once, so that a path that cannot be written fails before
    // the board is asked; throws Error(Exit::output).
    explicit OutputFile(std::string path);
    ~OutputFile(); // a temporary file not renamed is removed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Writes everything and puts the file in place; throws Error(Exit::output), leaving
    // what the path held as it was when the path is a regular file.
    void commit(std::span<const uint8_t> data);
    // What the path is called in messages.
    std::string name() const { return path_ == "-" ? "standard output" : path_; }

  private:
    [[noreturn]] void fail(const std::string &which, int err) const;

    std::string path_;
    std::filesystem::path tmp_; // empty: written in place
    std::FILE *file_ = nullptr;
};

} // namespace h7upload
