// SPDX-License-Identifier: Apache-2.0
// Windows: simulated boards are processes of a Linux machine, so none runs for this user.
#include "tools/common/sim_registry.h"

namespace h7tools {

std::optional<std::filesystem::path> runtime_dir(std::string *why) {
    if (why) *why = "simulated boards run on Linux";
    return std::nullopt;
}

std::vector<SimRecord> running_sims() { return {}; }

std::optional<SimRecord> sim_with_usb_port(const std::string &) { return std::nullopt; }

} // namespace h7tools
