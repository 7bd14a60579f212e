// SPDX-License-Identifier: Apache-2.0
#include "system/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts programs as child processes and turns their standard output into a list of timestamped
// lines that a test can search or wait on. A reader thread per process fills that list under a
// mutex and wakes waiters through a condition variable, while the exit status is polled from the
// test's side and cached once collected. The board and uploader classes only choose the program
// and its arguments; the remaining helpers build shell commands, keep temporary folders and read a
// process's cost from /proc.
extern char **environ;

namespace h7sys {

namespace {

// Every program a test starts records itself in, and finds simulated boards through, this
// process's own runtime folder: without it, `list --probe` in one test would probe (and lock
// to a port) the boards of every other test running beside it.
struct OwnRuntimeFolder {
    std::string path;
    OwnRuntimeFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "h7sys-run-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
        // Children are spawned with this process's environ, so each one started after this
        // inherits the folder. The object is a namespace-scope static, which sets the variable
        // before the tests run.
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~OwnRuntimeFolder() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
} own_runtime_folder;

} // namespace

std::string sim_program() {
    const char *over = std::getenv("H7BOOT_SIM");
    // An override that is set but empty counts as not set.
    return over && *over ? over : H7BOOT_SIM_PATH;
}

Process::Process(const std::string &program, const std::vector<std::string> &args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of other children; a stray copy of the write end
    // would hold back EOF. The copy that adddup2 makes as descriptor 1 stays open across the exec.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the reader would never see EOF after the child exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Started last, once nothing below can throw. The thread owns the read end and closes it.
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

Process::~Process() {
    // Tests whether a status is present, not its value, so an exit status of 0 counts as ended.
    // The join comes last because the reader returns only at EOF.
    if (!wait_exit(0ms)) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    if (reader_.joinable()) reader_.join();
}

void Process::read_output(int fd) {
    // Carries an unfinished line from one read to the next: "rea" followed by "dy\n" is stored as
    // the single line "ready".
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(m_);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                partial += buf[i];
                continue;
            }
            lines_.push_back(partial);
            // Pushed together with the line under the same lock, so an index means the same line
            // in both vectors.
            times_.push_back(std::chrono::steady_clock::now());
            partial.clear();
        }
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard lk(m_);
    // A last line without a newline is still kept.
    if (!partial.empty()) {
        lines_.push_back(partial);
        times_.push_back(std::chrono::steady_clock::now());
    }
    eof_ = true;
    cv_.notify_all();
}

std::optional<std::string> Process::wait_line(const std::string &prefix, milliseconds within) {
    std::unique_lock lk(m_);
    auto end = std::chrono::steady_clock::now() + within;
    auto find = [&]() -> std::optional<std::string> {
        for (size_t i = next_; i < lines_.size(); ++i) {
            if (lines_[i].rfind(prefix, 0) != 0) continue;
            // Moves past the match, so later calls see neither this line nor those skipped before
            // it. A search that finds nothing leaves next_ where it was.
            next_ = i + 1;
            return lines_[i];
        }
        return std::nullopt;
    };
    for (;;) {
        if (auto l = find()) return l;
        if (eof_) return std::nullopt;
        // One last search catches a line that arrived just as the time ran out.
        if (cv_.wait_until(lk, end) == std::cv_status::timeout) return find();
    }
}

std::vector<std::string> Process::lines() {
    std::lock_guard lk(m_);
    return lines_;
}

std::vector<std::chrono::steady_clock::time_point> Process::line_times() {
    std::lock_guard lk(m_);
    return times_;
}

// Searches from the first line and leaves next_ alone, so it can be mixed freely with wait_line.
bool Process::has_line(const std::string &prefix) {
    for (const auto &l : lines())
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

std::optional<int> Process::wait_exit(milliseconds within) {
    // A child can be reaped only once, so later calls must answer from the cached status.
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A child ended by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Its last lines may still be in the pipe: the output is whole only at EOF.
            std::unique_lock lk(m_);
            // Bounded, because a descendant that inherited the pipe could keep it open after the
            // child is gone.
            cv_.wait_for(lk, 5s, [this] { return eof_; });
            return status_;
        }
        // Checked after waitpid, so a wait of 0 ms still polls once.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void Process::signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    if (!status_) ::kill(pid_, sig);
}

namespace {

// With H7BOOT_FIRMWARE set, every board runs that target image on the emulated core.
std::vector<std::string> with_firmware(std::vector<std::string> args) {
    const char *image = std::getenv("H7BOOT_FIRMWARE");
    if (image && *image) args.insert(args.begin(), {"--firmware", image});
    return args;
}

} // namespace

SimBoard::SimBoard(const std::vector<std::string> &args) : Process(sim_program(), with_firmware(args)) {}

bool SimBoard::ready(milliseconds within) { return wait_line("ready", within).has_value(); }

// Looks only at the lines received so far, so call it after ready(); with no matching line it
// returns an empty string.
std::string SimBoard::port(const std::string &name) {
    std::string prefix = "port " + name + " ";
    for (const auto &l : lines())
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return {};
}

std::string shell_command(const std::vector<std::string> &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &env, const std::string &stdout_to) {
    // With exec the program replaces the shell and keeps its pid, so signals and the exit status
    // are the program's own. Words are wrapped in single quotes and must not contain one.
    std::string cmd = env.empty() ? "exec" : "exec env";
    for (const auto &e : env) cmd += " '" + e + "'";
    for (const auto &w : program) cmd += " '" + w + "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    // Order matters: standard error is first pointed at the pipe, and only then is standard output
    // moved to the file.
    return cmd + " 2>&1" + (stdout_to.empty() ? "" : " >'" + stdout_to + "'");
}

#ifdef H7BOOT_UPLOAD_PATH
Uploader::Uploader(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   const std::string &stdout_to)
    : Process("/bin/sh", {"-c", shell_command({H7BOOT_UPLOAD_PATH}, args, env, stdout_to)}) {}
#endif

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "h7sys-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // What a failed test leaves (logs, captures, flash files) is what explains the failure.
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "the failed test's files are kept in %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ProcessCost cost_of(int pid) {
    ProcessCost c;
    const std::string proc = "/proc/" + std::to_string(pid);
    // utime and stime, the 14th and 15th fields, after the command name in parentheses.
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may itself contain spaces or parentheses, so the search is for the last
    // one. Skipping ") " lands on field 3, where the loop starts counting.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    c.cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    // The status file of a process covers its main thread only, so the switches are summed over
    // its tasks.
    for (const auto &task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        // The prefix must match at the start of the line, which leaves out the nonvoluntary count;
        // it is 24 characters long, so substr(24) begins at the number.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakeups += std::stoull(line.substr(24));
    }
    return c;
}

} // namespace h7sys
