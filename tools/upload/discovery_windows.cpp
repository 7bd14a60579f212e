// SPDX-License-Identifier: Apache-2.0
// Windows: the COM ports of USB devices through SetupAPI (the device instance ID carries the
// IDs and the serial string, the device's registry key its port name), and the plain list
// of COM ports in the registry's SERIALCOMM key.
#include "discovery.h"

#include <algorithm>
#include <cwctype>

#include <fmt/core.h>

// clang-format off: initguid.h must come first for the GUIDs and keys to be defined here.
#include <initguid.h>
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
// clang-format on

#include "windows_text.h"

namespace h7upload {

namespace {

// One row of the Ports class as ports_class() gathers it. find_ports() matches `instance` against
// the wanted IDs and turns to `parent` for an interface's serial string; carries_usb() looks up
// `name` and judges by `service`. Fields other than `name` stay empty when Windows has no answer.
struct Port {
    std::string name; // COM3
    std::string instance, parent;
    std::string product, service;
};

std::string registry_string(HKEY key, const wchar_t *value) {
    wchar_t buf[256];
    // One wchar_t is held back because registry strings need not be stored with a terminator. The
    // call replaces `size` with the bytes it wrote, so size / 2 is where the terminator goes:
    // "COM3" stored without one takes 8 bytes, giving index 4. A full 510 bytes give 255, the last
    // element.
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    buf[size / sizeof(wchar_t)] = L'\0';
    return narrow(buf);
}

std::string device_id(DEVINST inst) {
    wchar_t buf[MAX_DEVICE_ID_LEN + 1];
    return CM_Get_Device_IDW(inst, buf, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? narrow(buf) : "";
}

// Every device of the Ports class that has a port name.
std::vector<Port> ports_class() {
    std::vector<Port> out;
    // DIGCF_PRESENT leaves out devices that Windows remembers but that are not plugged in now.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA dev{};
    // SetupAPI checks this size and fails the enumeration if it is not set beforehand.
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        Port p;
        HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        // This call reports failure with INVALID_HANDLE_VALUE, not with a null key.
        if (key == INVALID_HANDLE_VALUE) continue;
        p.name = registry_string(key, L"PortName");
        RegCloseKey(key);
        if (p.name.empty()) continue;
        p.instance = device_id(dev.DevInst);
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, dev.DevInst, 0) == CR_SUCCESS) p.parent = device_id(parent);
        // Both calls below are told of one wchar_t less than the buffer has, so its last element
        // stays zero and ends even a string that fills the rest.
        wchar_t buf[256] = {};
        DEVPROPTYPE type = 0;
        // The description the device itself reported over the bus, not the name its driver package
        // gives it.
        if (SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                      reinterpret_cast<BYTE *>(buf), sizeof buf - sizeof(wchar_t), nullptr, 0) &&
            type == DEVPROP_TYPE_STRING)
            p.product = narrow(buf);
        if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_SERVICE, nullptr, reinterpret_cast<BYTE *>(buf),
                                              sizeof buf - sizeof(wchar_t), nullptr))
            p.service = narrow(buf);
        out.push_back(std::move(p));
    }
    // Each `continue` above stays inside the loop, so the set is released whatever happened to
    // single devices.
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// COM2 before COM10.
bool port_order(const std::string &a, const std::string &b) {
    // Length decides first, which is numeric order for names with the same prefix and no leading
    // zeros; a plain comparison would put COM10 first, since '1' sorts before '2'.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Brings the spellings of one port to a common form for comparing: \\.\com12 loses its
// four-character device prefix and becomes COM12.
std::string bare(std::string port) {
    if (port.rfind("\\\\.\\", 0) == 0) port.erase(0, 4);
    std::transform(port.begin(), port.end(), port.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return port;
}

} // namespace

std::vector<FoundPort> find_ports(const std::filesystem::path &, UsbId id) {
    std::vector<FoundPort> found;
    for (auto &p : ports_class()) {
        auto inst = parse_instance_id(p.instance);
        if (!inst || inst->id != id) continue;
        // The port of one interface of a composite device: the serial string is the device's.
        if (inst->composite) {
            // The parent lends its serial string only if it has the wanted IDs too; otherwise the
            // port is still listed, with the serial as parsed from its own ID.
            auto dev = parse_instance_id(p.parent);
            if (dev && dev->id == id) inst->serial = dev->serial;
        }
        FoundPort f;
        f.device = p.name;
        f.id = id;
        f.serial = inst->serial;
        f.product = p.product;
        found.push_back(std::move(f));
    }
    std::sort(found.begin(), found.end(),
              [](auto &a, auto &b) { return port_order(a.device.string(), b.device.string()); });
    return found;
}

std::string searched(const std::filesystem::path &, UsbId id) {
    return fmt::format("no USB device {} has a COM port", to_string(id));
}

std::vector<std::string> serial_ports() {
    std::vector<std::string> out;
    HKEY key;
    // A key that is missing or cannot be opened gives an empty list, not an error.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256], data[256];
        // RegEnumValueW overwrites both lengths, so they are set anew for each value. name_len
        // counts characters, size counts bytes.
        DWORD name_len = 256, size = sizeof data - sizeof(wchar_t), type = 0;
        if (RegEnumValueW(key, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE *>(data), &size) !=
            ERROR_SUCCESS)
            break;
        if (type != REG_SZ) continue;
        data[size / sizeof(wchar_t)] = L'\0';
        out.push_back(narrow(data));
    }
    RegCloseKey(key);
    std::sort(out.begin(), out.end(), port_order);
    return out;
}

bool carries_usb(const std::string &port) {
    auto name = bare(port);
    for (auto &p : ports_class())
        if (bare(p.name) == name) return _stricmp(p.service.c_str(), "usbser") == 0;
    return false;
}

} // namespace h7upload
