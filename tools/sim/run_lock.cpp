// SPDX-License-Identifier: Apache-2.0
#include "run_lock.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Holds an exclusive flock on a path through an open descriptor, without waiting for a holder;
// closing that descriptor in the destructor lets the lock go.
RunLock::RunLock(const std::string &path, const char *what) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_CREAT, 0644);
    // O_CREAT on a folder fails with EISDIR, so a folder is opened again as a directory.
    if (fd_ < 0 && errno == EISDIR) fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd_);
    throw std::runtime_error(
        std::string(what) + " " + path +
        (e == EWOULDBLOCK ? ": another h7boot-sim runs with it" : ": " + std::string(std::strerror(e))));
}

RunLock::~RunLock() {
    if (fd_ >= 0) ::close(fd_);
}
