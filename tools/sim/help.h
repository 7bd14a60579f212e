// SPDX-License-Identifier: Apache-2.0
// h7boot-sim's --help: each option with its value's name alone (what it needs or excludes
// said at the end of its description), and the exit statuses below.
#pragma once

#include <memory>

#include <CLI/CLI.hpp>

std::shared_ptr<CLI::Formatter> help_formatter();

// The footer: what each exit status means.
extern const char *const exit_statuses;
