// SPDX-License-Identifier: Apache-2.0
// A program under test as a process: h7boot-sim (or any other) started with arguments, its
// standard output read line by line as it comes, its exit status. Standard error passes
// through to the test's, so a failing test shows what the program said.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace h7sys {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The simulator program built with these tests (H7BOOT_SIM overrides it).
std::string sim_program();

class Process {
  public:
    // Starts the program; throws std::runtime_error when it cannot be started.
    Process(const std::string &program, const std::vector<std::string> &args);
    ~Process(); // a process still running is killed
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // The next line, after the last one found, that starts with `prefix`.
    std::optional<std::string> wait_line(const std::string &prefix, milliseconds within);
    // Every line so far, and when each came.
    std::vector<std::string> lines();
    std::vector<std::chrono::steady_clock::time_point> line_times();
    bool has_line(const std::string &prefix);

    // The exit status (or 128 + the signal that ended it); nothing if still running.
    std::optional<int> wait_exit(milliseconds within);
    void signal(int sig);
    int pid() const { return pid_; }

  private:
    void read_output(int fd);

    int pid_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    size_t next_ = 0;
    bool eof_ = false;
    std::optional<int> status_;
};

// h7boot-sim with its event lines: the ports' terminals once it is ready. With H7BOOT_FIRMWARE
// set it runs that target image (--firmware) instead of the firmware built for the host.
class SimBoard : public Process {
  public:
    explicit SimBoard(const std::vector<std::string> &args);
    // Waits for "ready"; false if it did not come.
    bool ready(milliseconds within = 10s);
    // The terminal of a port (usb, uart7, uart5, usart3) from its "port" line.
    std::string port(const std::string &name);
};

// The shell command that runs `program` (its words: a program, or a program and the one it
// runs) with `args`, `env` set (NAME=value words), its standard error on its standard
// output's pipe, or its standard output alone sent to the file `stdout_to`.
std::string shell_command(const std::vector<std::string> &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &env, const std::string &stdout_to);

#ifdef H7BOOT_UPLOAD_PATH
// h7boot-upload, with its standard error (where its progress lines go) on the same pipe as
// its standard output, or its standard output alone sent to the file `stdout_to`; `env` is
// set for it as NAME=value words.
class Uploader : public Process {
  public:
    explicit Uploader(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                      const std::string &stdout_to = "");
};
#endif

// What a running process has cost so far, over all its threads (from /proc): CPU time, user
// and system, and its voluntary context switches (its sleeps, so its wake-ups).
struct ProcessCost {
    double cpu_s = 0;
    uint64_t wakeups = 0;
};
ProcessCost cost_of(int pid);

// A fresh directory for one test, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace h7sys
