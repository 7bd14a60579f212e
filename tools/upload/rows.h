// SPDX-License-Identifier: Apache-2.0
// A row of boards worked on at once: one thread a board, a progress line each while they
// work, and a table at the end.
#pragma once

#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "progress.h"

namespace h7upload {

struct RowResult {
    std::string port, serial;
    std::string result; // what was done, or why not
    Exit code = Exit::ok;
    usec time{};
};

// The progress lines of all rows on one stream. On a terminal each row has a line of its
// own, redrawn in place and cut to the terminal's width; elsewhere each finished step and
// note is a line that starts with the row's port, and a row's progress a line every 5 s.
class RowDisplay {
  public:
    RowDisplay(std::FILE *out, std::vector<std::string> ports, bool lines, bool quiet);
    ~RowDisplay();
    // The row's Progress; each may be used from a thread of its own.
    Progress &row(size_t i);

  private:
    class Row;
    // What a row shows: its step as of `at`, or a note.
    struct Shown {
        StepView view;
        usec at{};
        bool final = false, completed = true;
        std::optional<std::string> note;
        std::string text(size_t width) const;
    };
    void show(size_t i, const Shown &shown);
    void redraw();

    std::FILE *out_;
    bool tty_, quiet_;
    std::vector<std::string> ports_;
    std::vector<Shown> shown_;
    std::vector<std::unique_ptr<Row>> rows_;
    std::mutex m_;
    std::chrono::steady_clock::time_point drawn_{};
    bool drawn_once_ = false;
};

// Runs work(i, progress) for every port at once, each in a thread of its own, and
// collects the results in the ports' order.
std::vector<RowResult> run_rows(const std::vector<std::string> &ports, RowDisplay &display,
                                const std::function<RowResult(size_t, Progress &)> &work);

// The table: port, serial string, result, time.
void print_summary(std::FILE *out, const std::vector<RowResult> &rows);
// 0 if every row succeeded, else the status of the first that failed.
int rows_status(const std::vector<RowResult> &rows);

} // namespace h7upload
