// SPDX-License-Identifier: Apache-2.0
#include "system/wine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace h7sys {

namespace fs = std::filesystem;

namespace {

const char *const wine64 = "/usr/lib/wine/wine64";
const char *const wineserver = "/usr/lib/wine/wineserver64";

std::string quoted(const std::string &s) { return "'" + s + "'"; }

void run(const std::string &cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

} // namespace

std::string wine_program() { return fs::exists(wine64) ? wine64 : ""; }

std::string windows_uploader() {
#ifdef H7_WINDOWS_UPLOADER
    if (fs::exists(H7_WINDOWS_UPLOADER)) return H7_WINDOWS_UPLOADER;
#endif
    return "";
}

WinePrefix::WinePrefix(const std::string &dir, bool own) : dir_(dir), own_(own) {
    fs::create_directories(dir_ + "/ports");
    int lock = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir_);
    try {
        if (!fs::exists(dir_ + "/ready")) {
            auto t0 = std::chrono::steady_clock::now();
            std::string env =
                "WINEPREFIX=" + quoted(dir_ + "/prefix") + " WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=";
            run(env + " " + wine64 + " wineboot -i >/dev/null 2>&1");
            // Wine makes dosdevices/comN from the registry's Ports when its server starts.
            std::ofstream reg(dir_ + "/ports.reg");
            reg << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n";
            for (int n = 1; n <= ports; ++n) reg << "\"COM" << n << "\"=\"" << dir_ << "/ports/com" << n << "\"\n";
            reg.close();
            run(env + " " + wine64 + " regedit /S " + quoted(dir_ + "/ports.reg") + " >/dev/null 2>&1");
            run(env + " " + wineserver + " -k; " + env + " " + wineserver + " -w");
            // Kept running between the tests' programs, which then start in a fraction of a
            // second, and for a minute after the last (a run cut short leaves none for long).
            run(env + " " + wineserver + " -p60 >/dev/null 2>&1 &");
            // Wine's services start with the first program and stay: started here, they do not
            // hold a test's output pipe open.
            run(env + " " + wine64 + " wineboot >/dev/null 2>&1");
            std::ofstream(dir_ + "/ready") << "\n";
            made_in_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
}

WinePrefix::~WinePrefix() {
    if (!own_) return;
    (void)std::system(("WINEPREFIX=" + quoted(dir_ + "/prefix") + " " + wineserver + " -k >/dev/null 2>&1").c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void WinePrefix::attach(int com, const std::string &target) const {
    std::string link = dir_ + "/ports/com" + std::to_string(com);
    std::error_code ec;
    fs::remove(link, ec);
    if (!target.empty()) fs::create_symlink(target, link);
    // The device link Wine opens, as its mount manager makes it from the registry: made here
    // too, should the manager have given the name to one of the machine's own serial ports.
    std::string device = dir_ + "/prefix/dosdevices/com" + std::to_string(com);
    fs::remove(device, ec);
    fs::create_symlink(link, device);
}

std::vector<std::string> WinePrefix::env() const {
    return {"WINEPREFIX=" + dir_ + "/prefix", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

WineUploader::WineUploader(const WinePrefix &prefix, const std::vector<std::string> &args, const std::string &stdout_to)
    : Process("/bin/sh", {"-c", shell_command({wine_program(), windows_uploader()}, args, prefix.env(), stdout_to)}) {}

std::string windows_path(const std::string &path) {
    std::string out = "Z:" + path;
    for (auto &c : out)
        if (c == '/') c = '\\';
    return out;
}

} // namespace h7sys
