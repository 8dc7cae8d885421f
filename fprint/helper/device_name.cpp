// Runs in the helper process.
// The device strings: driver, place on the USB bus where there is one, and a serial.
#include <gusb.h>

#include <string>

#include "fprint/helper/backend.h"

namespace bxfprint {
namespace {

// A printable, bounded piece of a device string.
std::string clean(const char *text, size_t limit) {
    std::string out;
    for (const char *p = text; p != nullptr && *p != '\0' && out.size() < limit; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out.push_back(c > 0x20 && c < 0x7f && c != '#' ? static_cast<char>(c) : '_');
    }
    return out;
}

// A property that may be read: GUsb's "platform-id" exists but is write-only, and reading it
// raises a GObject warning (fatal under G_DEBUG=fatal-warnings).
bool isReadable(gpointer object, const char *name) {
    GParamSpec *property = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    return property != nullptr && (property->flags & G_PARAM_READABLE) != 0;
}

// Where a USB reader sits on the bus (GUsb's platform id, e.g. "usb:01:00:09"). libfprint's
// public device id says nothing about it ("0" for every device), so this reads the USB device
// from libfprint's driver-side property and asks GUsb's public getter.
std::string usbLocation(FpDevice *device) {
    if (!isReadable(device, "fpi-usb-device")) {
        return {};
    }
    GObject *usb = nullptr;
    g_object_get(device, "fpi-usb-device", &usb, nullptr);
    if (usb == nullptr) {
        return {};
    }
    std::string location;
    if (G_USB_IS_DEVICE(usb)) {
        location = clean(g_usb_device_get_platform_id(G_USB_DEVICE(usb)), 200);
    }
    g_object_unref(usb);
    return location;
}

}  // namespace

std::string Backend::deviceName(FpDevice *device) {
    // The driver, where it sits on the bus when known, and a serial unique in this context:
    // libfprint's own device id is not unique (its devices all say "0").
    // Appended piece by piece: g++ 12 misreads `"x" + std::string` here (-Wrestrict).
    std::string name = "fprint:";
    name += clean(fp_device_get_driver(device), 100);
    const std::string location = usbLocation(device);
    if (!location.empty()) {
        name += ':';
        name += location;
    }
    name += '#';
    name += std::to_string(nextSerial_++);
    return name;
}

}  // namespace bxfprint
