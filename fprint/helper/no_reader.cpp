// Runs in the helper process.
// The machine's USB devices as sysfs and /dev/bus/usb show them, read when a list came back empty.
#include "fprint/helper/no_reader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace bxfprint {
namespace {

struct UsbDevice {
    std::string id;    // vendor:product
    std::string node;  // its node under /dev/bus/usb
    int error;         // why this user may not read and write that node; 0: it may
};

std::string firstWord(const std::string &path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

bool isFolder(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every USB device but the root hubs (Linux Foundation's 1d6b) and the interfaces ("1-1:1.0").
std::vector<UsbDevice> attached(const std::string &sys, const std::string &dev) {
    std::vector<UsbDevice> found;
    const std::string folder = sys + "/bus/usb/devices";
    DIR *devices = opendir(folder.c_str());
    if (devices == nullptr) {
        return found;
    }
    while (const dirent *entry = readdir(devices)) {
        const std::string name = entry->d_name;
        if (name[0] == '.' || name.find(':') != std::string::npos) {
            continue;
        }
        const std::string at = folder + "/" + name;
        const std::string vendor = firstWord(at + "/idVendor");
        if (vendor.empty() || vendor == "1d6b") {
            continue;
        }
        const int bus = std::atoi(firstWord(at + "/busnum").c_str());
        const int number = std::atoi(firstWord(at + "/devnum").c_str());
        char node[64];
        std::snprintf(node, sizeof node, "/bus/usb/%03d/%03d", bus, number);
        UsbDevice device{vendor + ":" + firstWord(at + "/idProduct"), dev + node, 0};
        device.error = access(device.node.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
        found.push_back(std::move(device));
        if (found.size() == 64) {
            break;  // enough to say why
        }
    }
    closedir(devices);
    return found;
}

}  // namespace

std::string whyNoReader(const std::string &sys, const std::string &dev, const char *allowed) {
    if (!isFolder(sys + "/bus/usb")) {
        return "no USB here: " + sys +
               "/bus/usb does not exist (a container without the host's "
               "/sys?)";
    }
    const std::vector<UsbDevice> devices = attached(sys, dev);
    if (devices.empty()) {
        return "no USB device is attached (" + sys + "/bus/usb/devices lists only root hubs)";
    }
    std::string ids;
    size_t unusable = 0;
    std::string firstUnusable;
    for (const UsbDevice &device : devices) {
        ids += (ids.empty() ? "" : ", ") + device.id;
        if (device.error != 0 && unusable++ == 0) {
            firstUnusable = device.node + ": " + strerrordesc_np(device.error);
        }
    }
    std::string why = "libfprint has no driver for the " + std::to_string(devices.size()) +
                      " attached USB device" + (devices.size() == 1 ? "" : "s") + " (" + ids + ")";
    if (allowed != nullptr && *allowed != '\0') {
        why += std::string(" among the drivers that ") + allowed + " allows";
    }
    if (unusable > 0) {
        why += "; this user cannot open " + std::to_string(unusable) + " of them (" +
               firstUnusable + (unusable > 1 ? ", and others" : "") +
               "): see Permissions in fprint/README.md";
    }
    return why;
}

}  // namespace bxfprint
