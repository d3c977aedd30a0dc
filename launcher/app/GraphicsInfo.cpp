// The host's graphics devices read from sysfs and named from the PCI id list.
#include "app/GraphicsInfo.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Builds the list of display devices in two steps: the PCI device folders under sysfs are
// collected, sorted and filtered by class, then the ids of those that remain are looked up in the
// text-format PCI id list. readHex and pciName report a missing or malformed source as nullopt, so
// the caller can choose a fallback and carry on with the next device. The root argument prefixes
// the sysfs and id list paths alike, so another directory tree can be examined.
std::optional<unsigned long> readHex(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 16);
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "Vendor Device" from the PCI id list: vendor lines "vvvv  Name", device lines "\tdddd  Name".
std::optional<std::string> pciName(const fs::path& root, unsigned long vendor, unsigned long device) {
    char vendorId[8], deviceId[8];
    std::snprintf(vendorId, sizeof vendorId, "%04lx", vendor & 0xffff);
    std::snprintf(deviceId, sizeof deviceId, "%04lx", device & 0xffff);
    for (const char* list : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
        std::ifstream in(root / list);
        if (!in) continue;
        std::string vendorName;
        bool inVendor = false;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                // The next unindented line ends the matched vendor's block, so the device is not
                // in this list.
                if (inVendor) break;
                inVendor = line.compare(0, 4, vendorId) == 0 && line.size() > 6;
                if (inVendor) vendorName = line.substr(6);
            } else if (inVendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, deviceId) == 0) {
                return vendorName + " " + line.substr(7);
            }
        }
        // A known vendor with an unlisted device still gets a name, the vendor's followed by the
        // four hex digits; the second list is then not tried.
        if (inVendor) return vendorName + " " + deviceId;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> GetGraphicsInfo(const fs::path& root) {
    std::vector<fs::path> devices;
    std::error_code ec;
    for (fs::directory_iterator it(root / "sys/bus/pci/devices", ec), end; !ec && it != end; it.increment(ec))
        devices.push_back(it->path());
    // Directory iteration has no set order, so sorting is what makes the result repeatable.
    std::sort(devices.begin(), devices.end());

    std::vector<std::string> out;
    for (const auto& device : devices) {
        const auto pciClass = readHex(device / "class");
        // The top byte is the base class: 0x030000 >> 16 is 0x03 and stays, 0x040300 gives 0x04
        // and is skipped.
        if (!pciClass || (*pciClass >> 16) != 0x03) continue;
        const unsigned long vendorId = readHex(device / "vendor").value_or(0);
        const unsigned long deviceId = readHex(device / "device").value_or(0);
        std::string model;
        if (auto name = pciName(root, vendorId, deviceId)) {
            model = *name;
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "PCI %04lx:%04lx", vendorId & 0xffff, deviceId & 0xffff);
            model = text;
        }
        // Decimal, so a device file holding 0x2684 ends up as 9860.
        out.push_back("model:" + model + " deviceid:" + std::to_string(static_cast<int>(deviceId)));
    }
    return out;
}
