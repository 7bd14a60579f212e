// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/usb_pcap.h"

namespace sim {

namespace {

constexpr uint32_t link_usb_linux_mmapped = 220;
constexpr uint32_t urb_dir_in = 0x200; // the URB's transfer flag for IN
constexpr uint16_t bus_number = 1;

// usbmon's header is in the capturing host's byte order; the file says little-endian.
template <typename T> void put(std::vector<uint8_t> &b, T v) {
    // Shifting a 64-bit copy writes the least significant byte first on any machine; a negative
    // value keeps its two's complement form, so an int32_t of -32 becomes E0 FF FF FF.
    for (unsigned i = 0; i < sizeof(T); ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

} // namespace

// Truncates an existing file and writes the 24-byte pcap header before any record. Null means the
// open or the header write failed; otherwise the returned object owns the stream and closes it on
// destruction.
std::unique_ptr<UsbPcap> UsbPcap::create(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return nullptr;
    std::vector<uint8_t> h;
    put<uint32_t>(h, 0xA1B2C3D4); // microsecond timestamps
    put<uint16_t>(h, 2);
    put<uint16_t>(h, 4);
    put<int32_t>(h, 0);
    put<uint32_t>(h, 0);
    put<uint32_t>(h, 65535);
    put<uint32_t>(h, link_usb_linux_mmapped);
    if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) {
        std::fclose(f);
        return nullptr;
    }
    return std::unique_ptr<UsbPcap>(new UsbPcap(f));
}

UsbPcap::~UsbPcap() { std::fclose(f_); }

void UsbPcap::write(const Event &e, Time at) {
    bool in = e.ep & 0x80;
    char flag_data = 0;
    // Stays 0 when data bytes follow the header. Without any, '<' marks an IN submission, '>' an
    // OUT completion, and '=' the rest, such as a zero-length OUT submission.
    if (e.data.empty()) flag_data = (e.kind == 'S' && in) ? '<' : (e.kind == 'C' && !in) ? '>' : '=';

    std::vector<uint8_t> r;
    put<uint64_t>(r, e.urb);
    r.push_back(uint8_t(e.kind));
    r.push_back(uint8_t(e.transfer));
    r.push_back(e.ep);
    r.push_back(e.device);
    put<uint16_t>(r, bus_number);
    // 0 declares the eight setup bytes below valid; with '-' they are zero filler that holds the
    // layout.
    r.push_back(e.setup ? 0 : uint8_t('-'));
    r.push_back(uint8_t(flag_data));
    put<int64_t>(r, int64_t(at / 1000000));
    put<int32_t>(r, int32_t(at % 1000000));
    put<int32_t>(r, e.status);
    put<uint32_t>(r, e.length);
    put<uint32_t>(r, uint32_t(e.data.size()));
    for (unsigned i = 0; i < 8; ++i) r.push_back(e.setup ? (*e.setup)[i] : 0);
    // These four fields bring the header to the 64 bytes this link type requires, so data starts
    // at offset 64.
    put<int32_t>(r, 0);                    // interval
    put<int32_t>(r, 0);                    // start frame
    put<uint32_t>(r, in ? urb_dir_in : 0); // transfer flags
    put<uint32_t>(r, 0);                   // isochronous descriptors
    r.insert(r.end(), e.data.begin(), e.data.end());

    std::vector<uint8_t> h;
    put<uint32_t>(h, uint32_t(at / 1000000));
    put<uint32_t>(h, uint32_t(at % 1000000));
    // Captured and original length are equal: 18 data bytes give 82 in both.
    put<uint32_t>(h, uint32_t(r.size()));
    put<uint32_t>(h, uint32_t(r.size()));
    std::fwrite(h.data(), 1, h.size(), f_);
    std::fwrite(r.data(), 1, r.size(), f_);
    std::fflush(f_); // a capture stays readable while the simulation runs
}

} // namespace sim
