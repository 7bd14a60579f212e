// SPDX-License-Identifier: Apache-2.0
// The uploader built for Windows, run under Wine against the simulated board: a Wine prefix
// whose COM ports are links that a test points at a board's terminals, and the executable as
// a process in it.
#pragma once

#include <string>
#include <vector>

#include "system/sim_process.h"

namespace h7sys {

// The Wine this machine has (Debian's wine64), and the Windows build's executable; empty
// when either is missing.
std::string wine_program();
std::string windows_uploader();

class WinePrefix {
  public:
    static constexpr int ports = 8;
    // The prefix at `dir`, made on first use (by whichever process comes first; the others
    // wait for it) with COM1 to COM8 mapped to the links dir/ports/comN. A prefix made by
    // this object (`own`) is removed with it, its server ended.
    explicit WinePrefix(const std::string &dir, bool own = false);
    ~WinePrefix();
    WinePrefix(const WinePrefix &) = delete;
    WinePrefix &operator=(const WinePrefix &) = delete;

    // Points COMn at `target` (a board's terminal or its link): the prefix's
    // dosdevices/comN leads to dir/ports/comN, which leads to `target`. An empty target
    // removes the second link, and the port is then missing.
    void attach(int com, const std::string &target) const;
    // The environment that runs a program in this prefix.
    std::vector<std::string> env() const;
    // How long making the prefix took (0 when it was there already).
    double made_in_s() const { return made_in_s_; }

  private:
    std::string dir_;
    bool own_;
    double made_in_s_ = 0;
};

// h7boot-upload.exe under Wine in `prefix`, with its output as Uploader has the Linux
// build's; a signal to it reaches the Windows program as the console's control event
// (SIGINT: Ctrl-C).
class WineUploader : public Process {
  public:
    WineUploader(const WinePrefix &prefix, const std::vector<std::string> &args, const std::string &stdout_to = "");
};

// A path of this machine as the Windows program names it: Z:\tmp\...
std::string windows_path(const std::string &path);

} // namespace h7sys
