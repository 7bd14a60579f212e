// SPDX-License-Identifier: Apache-2.0
// What one simulator holds for its run alone: its flash file, its links folder. The lock is
// the system's (flock), so it goes with the process however that ends.
#pragma once

#include <string>

class RunLock {
  public:
    // Takes `path` (a file, created if missing; or a folder), or throws std::runtime_error
    // when another simulator holds it.
    RunLock(const std::string &path, const char *what);
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

  private:
    int fd_ = -1;
};
