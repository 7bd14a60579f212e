// SPDX-License-Identifier: Apache-2.0
#include "json_output.h"

#include <chrono>

namespace h7upload {

namespace {

// At 500000 microseconds a step sends at most two progress events a second, however often update
// is called.
constexpr usec progress_interval{500000};

double seconds(usec d) { return double(d.count()) / 1e6; }

// Despite its name this is the steady clock, not the time of day. The start given to JsonOut has
// to come from the same clock, or "t" means nothing.
usec wall_now() { return std::chrono::duration_cast<usec>(std::chrono::steady_clock::now().time_since_epoch()); }

} // namespace

void JsonOut::emit(nlohmann::ordered_json event) {
    if (!event.contains("t")) event["t"] = seconds(wall_now() - start_);
    // Bytes that are not UTF-8 (a device's text) are replaced, not a reason to fail.
    std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The line is built before the lock; the lock covers writing and flushing, so the lines of
    // boards written at once cannot mix.
    std::lock_guard lock(m_);
    std::fputs((line + "\n").c_str(), out_);
    std::fflush(out_);
}

nlohmann::ordered_json JsonProgress::event(const char *name, usec now) const {
    nlohmann::ordered_json e = {{"event", name}, {"step", view_.step}};
    if (!port_.empty()) e["port"] = port_;
    if (view_.total) e["total"] = view_.total;
    e["elapsed"] = seconds(now - view_.start);
    return e;
}

void JsonProgress::begin(std::string_view step, uint64_t total, usec now) {
    view_.begin(step, total, now);
    shown_ = now;
    out_.emit(event("begin", now));
}

void JsonProgress::update(uint64_t done, usec now) {
    view_.set_done(done);
    // The count is stored before this return, so end reports the last one even if no event showed
    // it. A step with total 0 sends no progress events.
    if (now - shown_ < progress_interval || !view_.total) return;
    shown_ = now;
    auto e = event("progress", now);
    e["done"] = view_.done;
    out_.emit(e);
}

void JsonProgress::end(usec now, bool completed) {
    auto e = event("end", now);
    e["completed"] = completed;
    if (view_.total) {
        e["done"] = view_.done;
        double el = seconds(now - view_.start);
        // No rate is given when no time has passed, which avoids a division by zero.
        if (el > 0) e["bytes_per_second"] = double(view_.done) / el;
    }
    out_.emit(e);
}

void JsonProgress::note(std::string_view text) {
    nlohmann::ordered_json e = {{"event", "note"}, {"text", text}};
    if (!port_.empty()) e["port"] = port_;
    out_.emit(e);
}

} // namespace h7upload
