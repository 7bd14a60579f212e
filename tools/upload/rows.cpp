// SPDX-License-Identifier: Apache-2.0
#include "rows.h"

#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "terminal.h"
#include "text.h"

namespace h7upload {

// Runs one thread for each port and shows their progress together on one stream. Each thread
// reports to its own Row, which keeps the step's state without a lock and hands a copy to
// RowDisplay::show. There the mutex guards the copies and the drawing, so output from different
// rows does not mix. On a terminal the whole block of rows is redrawn from the copies; elsewhere a
// report becomes a line. The results come back in the ports' order for the summary and the exit
// status.
class RowDisplay::Row : public Progress {
  public:
    Row(RowDisplay &d, size_t i) : d_(d), i_(i) {}
    void begin(std::string_view step, uint64_t total, usec now) override {
        view_.begin(step, total, now);
        shown_ = now;
        d_.show(i_, {view_, now});
    }
    void update(uint64_t done, usec now) override {
        view_.set_done(done);
        // The view already has the new count, so an update held back here is carried by the next
        // one that is shown.
        if (now - shown_ < (d_.tty_ ? usec(100000) : usec(5000000))) return;
        shown_ = now;
        d_.show(i_, {view_, now});
    }
    void end(usec now, bool completed) override { d_.show(i_, {view_, now, true, completed}); }
    // Marked final so that it passes the rate limits in show; the step in view_ is left as it was.
    void note(std::string_view text) override { d_.show(i_, {view_, {}, true, true, std::string(text)}); }

  private:
    RowDisplay &d_;
    size_t i_;
    StepView view_;
    usec shown_{};
};

std::string RowDisplay::Shown::text(size_t width) const {
    if (note) return fit(*note, width);
    return view.line(at, final, completed, width, width != 0);
}

RowDisplay::RowDisplay(std::FILE *out, std::vector<std::string> ports, bool lines, bool quiet)
    : out_(out), tty_(!lines && is_terminal(out)), quiet_(quiet), ports_(std::move(ports)) {
    for (size_t i = 0; i < ports_.size(); ++i) {
        // rows_, shown_ and ports_ share one index. The Row keeps a reference to this display,
        // which therefore has to outlive its use.
        rows_.push_back(std::make_unique<Row>(*this, i));
        shown_.push_back({{}, {}, false, true, "waiting"});
    }
}

RowDisplay::~RowDisplay() {
    std::lock_guard lock(m_);
    // The rate limit may have kept the last states off the screen, so they are drawn once more.
    if (tty_ && !quiet_ && drawn_once_) redraw();
}

Progress &RowDisplay::row(size_t i) { return *rows_[i]; }

void RowDisplay::show(size_t i, const Shown &shown) {
    if (quiet_) return;
    std::lock_guard lock(m_);
    shown_[i] = shown;
    if (!tty_) {
        // A step's start is not worth a line of its own.
        if (shown.final || shown.at > shown.view.start) put(out_, "{}: {}\n", ports_[i], shown.text(0));
        return;
    }
    auto now = std::chrono::steady_clock::now();
    // The limit is shared by all rows. A state that is not drawn now stays in shown_ and appears
    // with the next redraw, whichever row causes it.
    if (shown.final || !drawn_once_ || now - drawn_ >= std::chrono::milliseconds(100)) redraw();
}

void RowDisplay::redraw() {
    size_t w = 0;
    for (auto &p : ports_) w = std::max(w, p.size());
    // A row that wrapped would throw the count of lines to go back up out.
    size_t width = display_width(out_);
    std::string block;
    // Each block ends its rows with a newline, which leaves the cursor one line below the last;
    // going up by the number of ports reaches the first again.
    if (drawn_once_) block += fmt::format("\x1b[{}A", ports_.size()); // back to the first row
    for (size_t i = 0; i < ports_.size(); ++i) {
        std::string port = fmt::format("{:<{}}  ", ports_[i], w);
        // With 12-character ports the label takes 14 columns, leaving 66 of 80 for the text. A
        // label that fills the width is cut and shown alone.
        std::string row = port.size() < width ? port + shown_[i].text(width - port.size()) : fit(port, width);
        // Erasing to the end of the line removes what a longer earlier text left behind.
        block += fmt::format("\r{}\x1b[K\n", row);
    }
    put(out_, block);
    std::fflush(out_);
    drawn_ = std::chrono::steady_clock::now();
    drawn_once_ = true;
}

std::vector<RowResult> run_rows(const std::vector<std::string> &ports, RowDisplay &display,
                                const std::function<RowResult(size_t, Progress &)> &work) {
    std::vector<RowResult> results(ports.size());
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that is already at full size, so the results
    // need no lock. The work must turn its failures into a RowResult: an exception leaving a
    // std::thread ends the program.
    for (size_t i = 0; i < ports.size(); ++i) threads.emplace_back([&, i] { results[i] = work(i, display.row(i)); });
    for (auto &t : threads) t.join();
    return results;
}

void print_summary(std::FILE *out, const std::vector<RowResult> &rows) {
    // The starting widths are those of the headings.
    size_t wp = 4, ws = 6, wr = 6;
    for (auto &r : rows) {
        wp = std::max(wp, r.port.size());
        ws = std::max(ws, r.serial.size());
        wr = std::max(wr, r.result.size());
    }
    // The time column is 7 wide to match five places and " s" below: 12340000 us prints as " 12.3
    // s".
    std::string table = fmt::format("{:<{}}  {:<{}}  {:<{}}  {:>7}\n", "port", wp, "serial", ws, "result", wr, "time");
    for (auto &r : rows)
        table += fmt::format("{:<{}}  {:<{}}  {:<{}}  {:>5.1f} s\n", r.port, wp, r.serial.empty() ? "-" : r.serial, ws,
                             r.result, wr, double(r.time.count()) / 1e6);
    size_t failed = size_t(std::count_if(rows.begin(), rows.end(), [](auto &r) { return r.code != Exit::ok; }));
    table += failed ? fmt::format("{} of {} boards failed\n", failed, rows.size())
                    : fmt::format("all {} boards done\n", rows.size());
    put(out, table);
    std::fflush(out);
}

int rows_status(const std::vector<RowResult> &rows) {
    // First in the order of the rows, not in time; no rows at all give 0.
    for (auto &r : rows)
        if (r.code != Exit::ok) return int(r.code);
    return 0;
}

} // namespace h7upload
