// SPDX-License-Identifier: Apache-2.0
// --trace: every byte the uploader sends and receives, with the time since the program
// started, one line a write or a read, on standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "transport.h"

namespace h7upload {

class TracedLink : public Transport {
  public:
    TracedLink(Transport &inner, std::FILE *out, usec start) : inner_(inner), out_(out), start_(start) {}

    std::string name() const override { return inner_.name(); }
    bool reliable() const override { return inner_.reliable(); }
    usec now() override { return inner_.now(); }
    void write(std::span<const uint8_t> data) override;
    size_t read(std::span<uint8_t> buf, usec timeout) override;
    void discard_input() override { inner_.discard_input(); }
    void set_baud(uint32_t baud) override;
    uint32_t baud() const override { return inner_.baud(); }

  private:
    void line(const char *mark, std::string_view text);

    Transport &inner_;
    std::FILE *out_;
    usec start_;
};

// The bytes as hex; a long run shows its first 16 and last 4 bytes and its length.
std::string trace_bytes(std::span<const uint8_t> data);

} // namespace h7upload
