#include "harness/power_cycle.h"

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

extern char **environ;

namespace h7test {

namespace {

// "<replay fd>:<index of the start to run>:<result fd>" in a child; absent in the parent.
constexpr const char *child_env = "H7_POWER_CYCLE";

// ---- A start as bytes: ok, the persistent state, the report --------------------------

void put32(bytes &out, uint32_t v) {
    bytes w = le32(v);
    out.insert(out.end(), w.begin(), w.end());
}

void put_blob(bytes &out, const bytes &blob) {
    put32(out, uint32_t(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
}

void encode(bytes &out, const Start &s) {
    const sim::PowerOn &p = s.after;
    put32(out, s.ok);
    put32(out, p.idcode);
    out.insert(out.end(), p.uid.begin(), p.uid.end());
    put32(out, p.reset_flags);
    for (uint32_t w : p.backup) put32(out, w);
    put32(out, p.bdcr);
    put_blob(out, p.flash);
    put_blob(out, s.report);
}

class Reader {
  public:
    explicit Reader(const bytes &b) : b_(b) {}
    bool u32(uint32_t &v) {
        if (!has(4)) return false;
        v = rd32(b_, at_);
        at_ += 4;
        return true;
    }
    bool raw(uint8_t *dst, size_t n) {
        if (!has(n)) return false;
        std::memcpy(dst, b_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool blob(bytes &dst) {
        uint32_t n = 0;
        if (!u32(n) || !has(n)) return false;
        dst.assign(b_.begin() + long(at_), b_.begin() + long(at_ + n));
        at_ += n;
        return true;
    }
    bool done() const { return at_ == b_.size(); }

  private:
    bool has(size_t n) const { return b_.size() - at_ >= n; }
    const bytes &b_;
    size_t at_ = 0;
};

bool decode(Reader &r, Start &s) {
    sim::PowerOn &p = s.after;
    uint32_t ok = 0;
    bool good = r.u32(ok) && r.u32(p.idcode) && r.raw(p.uid.data(), p.uid.size()) &&
                r.u32(p.reset_flags);
    for (uint32_t &w : p.backup) good = good && r.u32(w);
    s.ok = ok != 0;
    return good && r.u32(p.bdcr) && r.blob(p.flash) && r.blob(s.report);
}

bool write_all(int fd, const bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bytes read_all(int fd) {
    bytes out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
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
        bytes replay = read_all(c.replay_fd);
        Reader r(replay);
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
[[noreturn]] void run_here(int result_fd, const sim::PowerOn &at,
                           const std::function<bytes(Board &)> &run) {
    const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
    int first_part = r->total_part_count();
    int status = 0;
    {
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
    std::fflush(nullptr);
    ::_exit(status);
}

// In the parent: runs start number `index` of this test in a fresh image of the program.
Start spawn(const sim::PowerOn &at, const std::vector<Start> &earlier) {
    Start s;
    s.after = at;
    bytes replay;
    for (const Start &e : earlier) encode(replay, e);
    int replay_fd = ::memfd_create("h7-power-cycle", 0);
    int fds[2];
    if (replay_fd < 0 || !write_all(replay_fd, replay) || ::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "power_cycle: cannot set up the child: " << std::strerror(errno);
        if (replay_fd >= 0) ::close(replay_fd);
        return s;
    }
    ::fcntl(fds[1], F_SETFD, 0);

    std::string filter = "--gtest_filter=" + current_test();
    std::string role = std::string(child_env) + "=" + std::to_string(replay_fd) + ":" +
                       std::to_string(earlier.size()) + ":" + std::to_string(fds[1]);
    const char *argv[] = {"/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests",
                          "--gtest_repeat=1", "--gtest_brief=1", nullptr};
    // The child reports to the parent only: no sharding, no result files of its own.
    std::vector<const char *> envp;
    for (char **e = environ; *e; ++e) {
        bool ours = std::strncmp(*e, child_env, std::strlen(child_env)) == 0;
        if (std::strncmp(*e, "GTEST_", 6) != 0 && !ours) envp.push_back(*e);
    }
    envp.push_back(role.c_str());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr,
                            const_cast<char *const *>(argv),
                            const_cast<char *const *>(envp.data()));
    ::close(fds[1]);
    ::close(replay_fd);
    if (err != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "power_cycle: cannot start the child: " << std::strerror(err);
        return s;
    }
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
        ADD_FAILURE() << "power-on child failed (exit status " << WEXITSTATUS(status)
                      << "; its messages are above)";
        return s;
    }
    Reader r(msg);
    Start got;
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
        if (starts.size() == child->index) run_here(child->result_fd, at, run);
        if (starts.size() >= child->earlier.size()) {
            std::fprintf(stderr, "power_cycle: the test took another path in the child\n");
            std::abort();
        }
        starts.push_back(child->earlier[starts.size()]);
        return starts.back();
    }
    starts.push_back(spawn(at, starts));
    return starts.back();
}

sim::PowerOn after_reset(const sim::PowerOn &after, uint32_t new_flags) {
    sim::PowerOn p = after;
    p.reset_flags |= new_flags;
    return p;
}

} // namespace h7test
