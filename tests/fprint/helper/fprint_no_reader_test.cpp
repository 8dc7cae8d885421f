// Why the helper found no reader, read from a sysfs and a /dev of the test's own making: each
// cause the machine can show (no USB at all, no device, devices without a driver, devices this
// user cannot open) is named, with what names it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fprint/helper/no_reader.h"

namespace bxtest {
namespace {

struct Device {
    const char *name;  // its sysfs entry
    const char *vendor;
    const char *product;
    int bus;
    int number;
    mode_t node;   // the mode of its node under dev/bus/usb
    bool hasNode;  // an interface has none
};

struct Machine {
    const char *name;
    bool usb;  // sys/bus/usb exists
    std::vector<Device> devices;
    const char *allowed;
    std::vector<std::string> said;  // parts of the cause, in order; {} : no cause known
};

std::ostream &operator<<(std::ostream &out, const Machine &m) {
    return out << m.name;
}

class WhyNoReader : public ::testing::TestWithParam<Machine> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bxfprint-machine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    std::string root_;
};

TEST_P(WhyNoReader, NamesTheCauseTheMachineShows) {
    const Machine &m = GetParam();
    const bool privileged = geteuid() == 0;
    const std::string sys = root_ + "/sys";
    const std::string dev = root_ + "/dev";
    std::filesystem::create_directories(sys);
    if (m.usb) {
        std::filesystem::create_directories(sys + "/bus/usb/devices");
    }
    for (const Device &d : m.devices) {
        const std::string at = sys + "/bus/usb/devices/" + d.name;
        std::filesystem::create_directories(at);
        std::ofstream(at + "/idVendor") << d.vendor << "\n";
        std::ofstream(at + "/idProduct") << d.product << "\n";
        std::ofstream(at + "/busnum") << d.bus << "\n";
        std::ofstream(at + "/devnum") << d.number << "\n";
        if (d.hasNode) {
            char node[64];
            std::snprintf(node, sizeof node, "%s/bus/usb/%03d/%03d", dev.c_str(), d.bus, d.number);
            std::filesystem::create_directories(std::filesystem::path(node).parent_path());
            std::ofstream(node).flush();
            ASSERT_EQ(chmod(node, d.node), 0);
            if (privileged && (d.node & 0600) != 0600) {
                GTEST_SKIP() << "root may open every node";
            }
        }
    }
    std::string expected;
    for (const std::string &part : m.said) {
        expected += part;
    }
    std::string said = bxfprint::whyNoReader(sys, dev, m.allowed);
    // The test's folder stands where the machine's roots would.
    for (size_t at; (at = said.find(root_)) != std::string::npos;) {
        said.replace(at, root_.size(), "");
    }
    EXPECT_EQ(said, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, WhyNoReader,
    ::testing::Values(
        Machine{
            "NoUsbAtAll",
            false,
            {},
            nullptr,
            {"no USB here: /sys/bus/usb does not exist (a container without the host's /sys?)"}},
        Machine{"OnlyRootHubs",
                true,
                {{"usb1", "1d6b", "0002", 1, 1, 0644, true}, {"1-0:1.0", "", "", 0, 0, 0, false}},
                nullptr,
                {"no USB device is attached (/sys/bus/usb/devices lists only root hubs)"}},
        Machine{"DevicesWithoutADriver",
                true,
                {{"usb1", "1d6b", "0002", 1, 1, 0644, true},
                 {"1-1", "046d", "c52b", 1, 4, 0600, true},
                 {"1-1:1.0", "", "", 0, 0, 0, false}},
                nullptr,
                {"libfprint has no driver for the 1 attached USB device (046d:c52b)"}},
        Machine{
            "DriversLimited",
            true,
            {{"1-1", "147e", "2016", 1, 4, 0600, true}, {"1-2", "046d", "c52b", 1, 5, 0600, true}},
            "FP_DRIVERS_WHITELIST=virtual_image",
            {"libfprint has no driver for the 2 attached USB devices (147e:2016, 046d:c52b) ",
             "among the drivers that FP_DRIVERS_WHITELIST=virtual_image allows"}},
        // As root too: a device sysfs lists with no node in /dev (a container that was not
        // given /dev/bus/usb).
        Machine{"NodeMissing",
                true,
                {{"1-1", "147e", "2016", 1, 4, 0, false}},
                nullptr,
                {"libfprint has no driver for the 1 attached USB device (147e:2016); this user ",
                 "cannot open 1 of them (/dev/bus/usb/001/004: No such file or directory): see ",
                 "Permissions in fprint/README.md"}},
        Machine{"NodesThisUserCannotOpen",
                true,
                {{"1-1", "147e", "2016", 1, 4, 0000, true}},
                nullptr,
                {"libfprint has no driver for the 1 attached USB device (147e:2016); this user ",
                 "cannot open 1 of them (/dev/bus/usb/001/004: Permission denied): see ",
                 "Permissions in fprint/README.md"}}),
    [](const ::testing::TestParamInfo<Machine> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bxtest
