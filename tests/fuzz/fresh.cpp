// SPDX-License-Identifier: Apache-2.0
#include "fuzz/fresh.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The inline 8-bit coverage counters of the whole program (one section: everything that is
// instrumented is linked in statically).
extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

// The simulated chip allocates for its events as bytes cross the lines; recording a stack
// for every allocation would be a third of the fuzzing's cost. ASAN_OPTIONS can set it again
// to see where a faulty block came from when an input is replayed.
extern "C" const char *__asan_default_options() { return "malloc_context_size=0"; }

namespace h7fuzz {

namespace {

constexpr int broken_status = 86, hang_status = 87;
constexpr int limit_ms = 20000;

size_t counters_size() { return size_t(__stop___sancov_cntrs - __start___sancov_cntrs); }

// libFuzzer's alarm (every -timeout / 2 + 1 s) interrupts the fuzzer's reads and writes;
// they go on where they were.
bool read_all(int fd, void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool write_all(int fd, const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t r = write(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// Whether the process behind pidfd `fd` ended within `ms`.
bool ended_within(int fd, int ms) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(std::max(left, 0L)));
        if (r >= 0 || errno != EINTR) return r > 0;
    }
}

[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::abort();
}

// One input in a child of the zygote: its exit status, or hang_status.
int run_child(Input input, const std::vector<uint8_t> &data, uint8_t *shm) {
    pid_t pid = fork();
    if (pid < 0) fail("fuzz: fork");
    if (pid == 0) {
        std::memset(__start___sancov_cntrs, 0, counters_size());
        input(data.data(), data.size());
        std::memcpy(shm, __start___sancov_cntrs, counters_size());
        _exit(0);
    }
    int status = 0;
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    bool hung = fd >= 0 && !ended_within(fd, limit_ms);
    if (fd >= 0) close(fd);
    if (hung) kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (hung) return hang_status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void zygote(Input input, int requests, int replies, uint8_t *shm) {
    std::vector<uint8_t> data;
    for (uint64_t n; read_all(requests, &n, sizeof n);) {
        data.resize(n);
        if (!read_all(requests, data.data(), n)) break;
        int status = run_child(input, data, shm);
        if (!write_all(replies, &status, sizeof status)) break;
    }
    _exit(0);
}

struct Zygote {
    int requests = -1, replies = -1;
    uint8_t *shm = nullptr;

    explicit Zygote(Input input) {
        void *m = mmap(nullptr, counters_size() + 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) fail("fuzz: mmap");
        shm = static_cast<uint8_t *>(m);
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) fail("fuzz: pipe");
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) fail("fuzz: fork");
        if (pid == 0) {
            close(to[1]);
            close(from[0]);
            zygote(input, to[0], from[1], shm);
        }
        close(to[0]);
        close(from[1]);
        requests = to[1];
        replies = from[0];
    }
};

} // namespace

namespace {
Zygote *the_zygote;
}

void broken(const char *what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::fflush(stderr);
    _exit(broken_status);
}

void start_zygote(Input input) { the_zygote = new Zygote(input); }

void run_fresh(const uint8_t *data, size_t size) {
    Zygote &z = *the_zygote;
    uint64_t n = size;
    int status = -1;
    if (!write_all(z.requests, &n, sizeof n) || !write_all(z.requests, data, size) ||
        !read_all(z.replies, &status, sizeof status)) {
        std::fprintf(stderr, "fuzz: the zygote has gone\n");
        std::abort();
    }
    if (status == 0) {
        // The child started from zeroed counters; what this process counted before the call
        // (libFuzzer resets them first) stays.
        for (size_t i = 0; i < counters_size(); ++i) __start___sancov_cntrs[i] |= z.shm[i];
        return;
    }
    if (status == broken_status) std::fprintf(stderr, "fuzz: the input broke an invariant (above)\n");
    else if (status == hang_status) std::fprintf(stderr, "fuzz: the input ran longer than %d s\n", limit_ms / 1000);
    else if (status > 128) std::fprintf(stderr, "fuzz: the input's child died of signal %d\n", status - 128);
    else std::fprintf(stderr, "fuzz: the input's child exited with status %d\n", status);
    std::abort();
}

} // namespace h7fuzz
