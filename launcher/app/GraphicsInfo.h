#pragma once
#include <filesystem>
#include <string>
#include <vector>

// The host's graphics devices, one "model:<name> deviceid:<id>" entry each: the display-class PCI
// devices under <root>/sys/bus/pci/devices in address order. The name comes from the PCI id list
// (<root>/usr/share/misc/pci.ids or <root>/usr/share/hwdata/pci.ids) when it knows the device,
// else "PCI vvvv:dddd"; the id is the device id in decimal (0 when unreadable). A device whose
// class cannot be read is skipped. Any thread.
std::vector<std::string> GetGraphicsInfo(const std::filesystem::path& root = "/");
