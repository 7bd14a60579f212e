#include "progress.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

namespace h7upload {

namespace {

std::string size_text(double bytes) {
    if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024);
    return fmt::format("{:.2f} MiB", bytes / (1024 * 1024));
}

std::string time_text(double s) {
    if (s < 60) return fmt::format("{:.1f} s", s);
    auto t = unsigned(s + 0.5);
    return fmt::format("{}:{:02}", t / 60, t % 60);
}

double seconds(usec d) { return double(d.count()) / 1e6; }

} // namespace

TerminalProgress::TerminalProgress(std::FILE *out) : out_(out), tty_(isatty(fileno(out))) {}

void TerminalProgress::begin(std::string_view step, uint64_t total, usec now) {
    step_ = step;
    total_ = total;
    done_ = 0;
    start_ = drawn_ = now;
    active_ = true;
    drawn_once_ = false;
    spin_ = 0;
}

void TerminalProgress::update(uint64_t done, usec now) {
    done_ = std::min(done, total_ ? total_ : done);
    if (tty_ && (!drawn_once_ || now - drawn_ >= usec(100000))) draw(now, false);
}

void TerminalProgress::end(usec now, bool completed) {
    if (!active_) return;
    active_ = false;
    draw(now, true, completed);
}

void TerminalProgress::note(std::string_view text) { fmt::print(out_, "{}\n", text); }

void TerminalProgress::draw(usec now, bool final, bool completed) {
    drawn_ = now;
    drawn_once_ = true;
    double el = seconds(now - start_);
    std::string line;
    if (final && !completed) {
        line = fmt::format("{:<10} stopped after {}", step_, time_text(el));
    } else if (total_ == 0) {
        static const char spinner[] = {'|', '/', '-', '\\'};
        line = final ? fmt::format("{:<10} done in {}", step_, time_text(el))
                     : fmt::format("{:<10} {} {}", step_, spinner[spin_++ % 4], time_text(el));
    } else {
        double rate = el > 0 ? double(done_) / el : 0;
        if (final) {
            line = fmt::format("{:<10} {} in {} ({}/s)", step_, size_text(double(done_)), time_text(el), size_text(rate));
        } else {
            constexpr int cells = 30;
            int full = int(double(done_) * cells / double(total_));
            std::string left = rate > 0 ? time_text(double(total_ - done_) / rate) + " left" : "";
            line = fmt::format("{:<10} [{}{}] {:3}% {}/{} {}/s {}", step_, std::string(size_t(full), '#'),
                               std::string(size_t(cells - full), '.'), done_ * 100 / total_,
                               size_text(double(done_)), size_text(double(total_)), size_text(rate), left);
        }
    }
    if (tty_) {
        // Pad over the remains of a longer previous line.
        size_t shown = line.size();
        if (line.size() < width_) line.append(width_ - line.size(), ' ');
        width_ = shown;
        fmt::print(out_, "\r{}{}", line, final ? "\n" : "");
        if (final) width_ = 0;
    } else if (final) {
        fmt::print(out_, "{}\n", line);
    }
    std::fflush(out_);
}

} // namespace h7upload
