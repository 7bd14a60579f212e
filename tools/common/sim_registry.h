// SPDX-License-Identifier: Apache-2.0
// The simulated boards that run for this user, so that the uploader knows them as boards: each
// h7boot-sim records its ports (which one carries USB), its serial string and its process id
// in a per-user runtime folder, and removes the record at exit. The folder is
// $XDG_RUNTIME_DIR/h7boot, else /tmp/h7boot-UID; either is used only when it is a folder of
// this user's that nobody else may write to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace h7tools {

struct SimRecord {
    int pid = 0;
    std::string serial;                                     // the USB serial string: the unique ID
    std::vector<std::pair<std::string, std::string>> ports; // name, the path to open (its link, else its terminal)
    std::string usb = "usb";                                // the name of the port that carries USB
    std::string flash;                                      // the flash file, if any

    // The path of the USB port, or "" if it has none.
    std::string usb_path() const {
        for (auto &[name, path] : ports)
            if (name == usb) return path;
        return "";
    }
};

// The folder, made if missing; nothing (and `why` says it) when it is not safe to use.
std::optional<std::filesystem::path> runtime_dir(std::string *why = nullptr);

// One running board's record, written on creation and removed by remove() or at destruction.
class SimRegistration {
  public:
    // Throws std::runtime_error when the record cannot be written.
    explicit SimRegistration(const SimRecord &record);
    ~SimRegistration() { remove(); }
    SimRegistration(const SimRegistration &) = delete;
    SimRegistration &operator=(const SimRegistration &) = delete;
    void remove();

  private:
    std::filesystem::path file_;
};

// The boards whose process still runs, in the order of their process ids.
std::vector<SimRecord> running_sims();

// The simulated board whose USB port `path` is (its link or its terminal).
std::optional<SimRecord> sim_with_usb_port(const std::string &path);

} // namespace h7tools
