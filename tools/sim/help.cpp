// SPDX-License-Identifier: Apache-2.0
#include "help.h"

#include <string>

namespace {

// Shapes the option entries of --help and holds the exit-status text that parse_options sets as
// the footer. CLI11 calls the two overrides for each option it lists: one gives the value's name
// and default, the other the description with its links to other options.
class Formatter : public CLI::Formatter {
  public:
    // The name of the value and its default; the validators describe themselves in the text.
    std::string make_option_opts(const CLI::Option *opt) const override {
        std::string out;
        // A type size of 0 marks a flag, which takes no value to name.
        if (opt->get_type_size() == 0) return out;
        out += " " + get_label(opt->get_type_name());
        if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
        // Options stored in a vector have this maximum, so --trace shows KINDS followed by dots.
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
        return out;
    }
    std::string make_option_desc(const CLI::Option *opt) const override {
        std::string out = opt->get_description();
        auto names = [](const std::set<CLI::Option *> &set) {
            std::string s;
            for (auto *o : set) s += (s.empty() ? "" : ", ") + o->get_name();
            return s;
        };
        if (!opt->get_needs().empty()) out += " (with " + names(opt->get_needs()) + ")";
        // CLI11 records an exclusion on both options, so --usbip and --no-usb-host each name the
        // other; a need shows only on the option that has it.
        if (!opt->get_excludes().empty()) out += " (not with " + names(opt->get_excludes()) + ")";
        return out;
    }
};

} // namespace

std::shared_ptr<CLI::Formatter> help_formatter() { return std::make_shared<Formatter>(); }

const char *const exit_statuses = R"(Exit status:
  0  hand-off, --stop-after, a signal (SIGINT, SIGTERM, SIGHUP), or the line --expect waits for
  1  the board cannot be set up (a flash file, a link folder, a firmware file, a capture, a port to listen on)
  2  bad command line
  3  bus fault, or a fault of the emulated core (the last line says where)
  4  power cut (--cut-after-flash-ops)
  5  the line --expect waits for did not come
  with --semihosting, the application's own exit status)";
