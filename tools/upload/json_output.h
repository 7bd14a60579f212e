// SPDX-License-Identifier: Apache-2.0
// --json: what a run does as one JSON object a line on standard output, for scripts and
// fleets. Every object has "event" and "t" (seconds since the run began); a row of write
// --each adds "port". The events: begin, progress (at most every 0.5 s) and end of each
// step, note, board (the identity), info (every field), found (list), and last result
// (the command, its exit status, and what it did or why it failed).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "progress.h"

namespace h7upload {

class JsonOut {
  public:
    JsonOut(std::FILE *out, usec start) : out_(out), start_(start) {}
    // Adds "t" (when the object has none) and writes the object as one line; any thread.
    void emit(nlohmann::ordered_json event);

  private:
    std::FILE *out_;
    usec start_;
    std::mutex m_;
};

// A step's begin, progress and end as events; `port` (if any) names the row.
class JsonProgress : public Progress {
  public:
    explicit JsonProgress(JsonOut &out, std::string port = "") : out_(out), port_(std::move(port)) {}
    void begin(std::string_view step, uint64_t total, usec now) override;
    void update(uint64_t done, usec now) override;
    void end(usec now, bool completed = true) override;
    void note(std::string_view text) override;

  private:
    nlohmann::ordered_json event(const char *name, usec now) const;

    JsonOut &out_;
    std::string port_;
    StepView view_;
    usec shown_{};
};

// Both displays at once: the human one on standard error, the JSON one on standard output.
class TeeProgress : public Progress {
  public:
    TeeProgress(Progress &a, Progress &b) : a_(a), b_(b) {}
    void begin(std::string_view step, uint64_t total, usec now) override {
        a_.begin(step, total, now);
        b_.begin(step, total, now);
    }
    void update(uint64_t done, usec now) override {
        a_.update(done, now);
        b_.update(done, now);
    }
    void end(usec now, bool completed = true) override {
        a_.end(now, completed);
        b_.end(now, completed);
    }
    void note(std::string_view text) override {
        a_.note(text);
        b_.note(text);
    }

  private:
    Progress &a_, &b_;
};

} // namespace h7upload
