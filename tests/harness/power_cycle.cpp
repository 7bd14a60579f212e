// SPDX-License-Identifier: Apache-2.0
#include "harness/power_cycle.h"
#include "harness/persisted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// Runs each start of a chained test in a newly executed copy of the test program and brings its
// result back through a pipe. The parent's power_cycle spawns the child with the earlier results
// in a memory file, then records what it decodes. The child runs the same test again, answers the
// earlier calls from those results, runs the start it was made for and exits there. Parent and
// child both find their place by the number of starts recorded so far, so the calls must come in
// the same order in both.
extern char **environ;

namespace h7test {

namespace {

// "<replay fd>:<index of the start to run>:<result fd>" in a child; absent in the parent.
constexpr const char *child_env = "H7_POWER_CYCLE";

// ---- A start as bytes: ok, the persistent state, the report --------------------------

void encode(bytes &out, const Start &s) {
    put32(out, s.ok);
    put_power_on(out, s.after);
    put_blob(out, s.report);
}

bool decode(ByteReader &r, Start &s) {
    uint32_t ok = 0;
    // The && chain reads the fields in the order encode wrote them and stops at the first that is
    // cut short.
    bool good = r.u32(ok) && get_power_on(r, s.after) && r.blob(s.report);
    s.ok = ok != 0;
    return good;
}

// ---- The starts of the current test --------------------------------------------------

std::string current_test() {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    if (!t) {
        std::fprintf(stderr, "power_cycle: called outside a test\n");
        std::abort();
    }
    return std::string(t->test_suite_name()) + "." + t->name();
}

// The starts so far of the test that runs now: their results, in order.
std::vector<Start> &starts_of_this_test() {
    static std::string test;
    static std::vector<Start> starts;
    // A change of test name empties the list, so indexes count from 0 in each test.
    if (std::string now = current_test(); now != test) {
        test = now;
        starts.clear();
    }
    return starts;
}

struct ChildRole {
    int replay_fd, result_fd;
    size_t index; // the one start this process runs; those before it are replayed
    std::vector<Start> earlier;
};

std::optional<ChildRole> &child_role() {
    static std::optional<ChildRole> role = []() -> std::optional<ChildRole> {
        const char *v = std::getenv(child_env);
        if (!v) return std::nullopt;
        ChildRole c{};
        if (std::sscanf(v, "%d:%zu:%d", &c.replay_fd, &c.index, &c.result_fd) != 3) {
            std::fprintf(stderr, "power_cycle: bad %s=%s\n", child_env, v);
            std::abort();
        }
        ::lseek(c.replay_fd, 0, SEEK_SET);
        // The inherited descriptor shares its file offset with the parent, whose writes left it at
        // the end; without the rewind this would read nothing.
        bytes replay = read_all(c.replay_fd);
        ByteReader r(replay);
        while (!r.done()) {
            Start s;
            if (!decode(r, s)) {
                std::fprintf(stderr, "power_cycle: malformed replay\n");
                std::abort();
            }
            c.earlier.push_back(std::move(s));
        }
        return c;
    }();
    return role;
}

bool failed_since(int first_part) {
    const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = first_part; i < r->total_part_count(); ++i) {
        if (r->GetTestPartResult(i).failed()) return true;
    }
    return false;
}

// In the child: the start itself. Exit status 0: result sent and nothing failed; 1: an
// expectation failed; 2: the result could not be sent.
[[noreturn]] void run_here(int result_fd, const sim::PowerOn &at, const std::function<bytes(Board &)> &run) {
    const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
    // Failures recorded before this point belong to the replayed part of the test and must not
    // fail this start.
    int first_part = r->total_part_count();
    int status = 0;
    {
        // The inner scope destroys the board before failures are counted, since _exit would not
        // run its destructor.
        Board b(at);
        Start s;
        s.report = run(b);
        s.after = b.chip.persistent();
        s.ok = true;
        bytes msg;
        encode(msg, s);
        if (!write_all(result_fd, msg)) status = 2;
    }
    if (status == 0 && failed_since(first_part)) status = 1;
    // _exit does not flush stdio, so buffered failure messages would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
}

// In the parent: runs start number `index` of this test in a fresh image of the program.
Start spawn(const sim::PowerOn &at, const std::vector<Start> &earlier) {
    Start s;
    // Every early return below hands back this state with ok false.
    s.after = at;
    bytes replay;
    for (const Start &e : earlier) encode(replay, e);
    int replay_fd = ::memfd_create("h7-power-cycle", 0);
    int fds[2];
    // The memory file stays open across the exec. The pipe starts close-on-exec and the flag is
    // then cleared on the write end alone, so the child does not inherit the read end.
    if (replay_fd < 0 || !write_all(replay_fd, replay) || ::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "power_cycle: cannot set up the child: " << std::strerror(errno);
        if (replay_fd >= 0) ::close(replay_fd);
        return s;
    }
    ::fcntl(fds[1], F_SETFD, 0);

    std::string filter = "--gtest_filter=" + current_test();
    std::string role = std::string(child_env) + "=" + std::to_string(replay_fd) + ":" + std::to_string(earlier.size()) +
                       ":" + std::to_string(fds[1]);
    const char *argv[] = {"/proc/self/exe",   filter.c_str(),    "--gtest_also_run_disabled_tests",
                          "--gtest_repeat=1", "--gtest_brief=1", nullptr};
    // The child reports to the parent only: no sharding, no result files of its own.
    std::vector<const char *> envp;
    for (char **e = environ; *e; ++e) {
        bool ours = std::strncmp(*e, child_env, std::strlen(child_env)) == 0;
        if (std::strncmp(*e, "GTEST_", 6) != 0 && !ours) envp.push_back(*e);
    }
    envp.push_back(role.c_str());
    envp.push_back(nullptr);

    // Puts the parent's buffered output ahead of what the child prints.
    std::fflush(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char *const *>(argv),
                            const_cast<char *const *>(envp.data()));
    ::close(fds[1]);
    ::close(replay_fd);
    // posix_spawn returns its error number instead of setting errno.
    if (err != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "power_cycle: cannot start the child: " << std::strerror(err);
        return s;
    }
    // Reading ends at end of file, which needs the parent's own write end closed first. It comes
    // before waitpid because a child whose result overfills the pipe would otherwise block while
    // the parent waits for its exit.
    bytes msg = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "power-on child died of signal " << WTERMSIG(status);
        return s;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "power-on child failed (exit status " << WEXITSTATUS(status) << "; its messages are above)";
        return s;
    }
    ByteReader r(msg);
    Start got;
    // A child that passes without reaching its start sends nothing and ends up here. Decoding into
    // a separate Start keeps a partial result out of s.
    if (!decode(r, got) || !r.done()) {
        ADD_FAILURE() << "power-on child sent a malformed result (" << msg.size() << " bytes)";
        return s;
    }
    return got;
}

} // namespace

Start power_cycle(const sim::PowerOn &at, const std::function<bytes(Board &)> &run) {
    std::vector<Start> &starts = starts_of_this_test();
    if (std::optional<ChildRole> &child = child_role()) {
        // For the third call the parent has two starts recorded and passes index 2. The child
        // answers its first two calls from earlier[0] and earlier[1], then runs the third here and
        // does not return.
        if (starts.size() == child->index) run_here(child->result_fd, at, run);
        if (starts.size() >= child->earlier.size()) {
            std::fprintf(stderr, "power_cycle: the test took another path in the child\n");
            std::abort();
        }
        starts.push_back(child->earlier[starts.size()]);
        return starts.back();
    }
    // A failed start is recorded too, so later indexes still match the calls.
    starts.push_back(spawn(at, starts));
    return starts.back();
}

sim::PowerOn after_reset(const sim::PowerOn &after, uint32_t new_flags) {
    sim::PowerOn p = after;
    p.reset_flags |= new_flags;
    return p;
}

} // namespace h7test
