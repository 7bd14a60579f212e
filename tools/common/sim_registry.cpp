// SPDX-License-Identifier: Apache-2.0
#include "tools/common/sim_registry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace h7tools {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A folder of ours (not a link to one) that no one else may write into.
bool ours(const fs::path &dir, std::string *why) {
    struct stat st {};
    // lstat does not follow links, so a link fails this test even when it points to a folder that
    // would pass. A missing path fails here too.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (why) *why = dir.string() + " is not a folder";
        return false;
    }
    // The octal mask 022 holds the write bits of group and others: modes 0700 and 0755 pass, 0775
    // does not.
    if (st.st_uid != getuid() || (st.st_mode & 022)) {
        if (why) *why = dir.string() + " belongs to another user or others may write to it";
        return false;
    }
    return true;
}

// Signal 0 only asks whether the process exists, and EPERM means that it does but belongs to
// another user. Ids of 0 and below are kept out because kill takes them for process groups.
bool alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::optional<SimRecord> read_record(const fs::path &file) {
    try {
        std::ifstream f(file);
        auto j = ordered_json::parse(f);
        SimRecord r;
        r.pid = j.at("pid").get<int>();
        r.serial = j.at("serial").get<std::string>();
        r.usb = j.at("usb").get<std::string>();
        // The one optional key: a record without it still counts, while at() throws for the others
        // and makes the whole record unreadable.
        r.flash = j.value("flash", "");
        for (auto &[name, path] : j.at("ports").items()) r.ports.emplace_back(name, path.get<std::string>());
        return r;
    } catch (const std::exception &) {
        return std::nullopt; // being written, or not ours to read
    }
}

fs::path canonical_or_same(const std::string &path) {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    return ec ? fs::path(path) : c;
}

} // namespace

std::optional<fs::path> runtime_dir(std::string *why) {
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative XDG_RUNTIME_DIR leads to the folder in /tmp, for instance
    // /tmp/h7boot-1000 for user 1000.
    fs::path base = xdg && *xdg == '/' ? fs::path(xdg) : fs::path();
    fs::path dir = base.empty() ? fs::path("/tmp") / ("h7boot-" + std::to_string(getuid())) : base / "h7boot";
    if (!base.empty() && !ours(base, why)) return std::nullopt;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = dir.string() + ": cannot be made";
        return std::nullopt;
    }
    // mkdir also lets an existing path through, whatever it is and whoever made it, so the check
    // has to come after it.
    if (!ours(dir, why)) return std::nullopt;
    return dir;
}

SimRegistration::SimRegistration(const SimRecord &record) {
    std::string why;
    auto dir = runtime_dir(&why);
    if (!dir) throw std::runtime_error("no record of the board: " + why);
    ordered_json j = {{"pid", record.pid}, {"serial", record.serial}, {"usb", record.usb}, {"flash", record.flash}};
    j["ports"] = ordered_json::object();
    for (auto &[name, path] : record.ports) j["ports"][name] = path;
    // Readers see the record whole or not at all.
    fs::path tmp = *dir / (std::to_string(record.pid) + ".json.tmp");
    // The temporary file lies in the same folder, so the rename replaces the name in one step, and
    // its .tmp extension keeps running_sims() from reading it.
    file_ = *dir / (std::to_string(record.pid) + ".json");
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << j.dump() << "\n";
        if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, file_);
}

void SimRegistration::remove() {
    // A second call does nothing, so the destructor may follow an explicit remove().
    if (file_.empty()) return;
    std::error_code ec;
    fs::remove(file_, ec);
    file_.clear();
}

std::vector<SimRecord> running_sims() {
    std::vector<SimRecord> out;
    auto dir = runtime_dir();
    if (!dir) return out;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(*dir, ec)) {
        if (e.path().extension() != ".json") continue;
        // A file that does not parse is neither listed nor deleted.
        auto r = read_record(e.path());
        // A record left by a board that was killed is stale: gone with its process.
        if (r && alive(r->pid)) out.push_back(*r);
        else if (r) fs::remove(e.path(), ec);
    }
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.pid < b.pid; });
    return out;
}

std::optional<SimRecord> sim_with_usb_port(const std::string &path) {
    auto want = canonical_or_same(path);
    for (auto &r : running_sims()) {
        // Resolving links on both sides makes a port's link and its terminal compare equal.
        std::string usb = r.usb_path();
        if (!usb.empty() && canonical_or_same(usb) == want) return r;
    }
    return std::nullopt;
}

} // namespace h7tools
