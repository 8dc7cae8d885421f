// The capture plug-in over the libfprint reader library, end to end on the virtual image reader:
// loaded as a host loads it, driven only through its exported table and callbacks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bxhost/plugin_abi.h"
#include "fprint/census.h"
#include "fprint/virtual_sensor.h"
#include "support/bounds.h"

namespace bxtest {
namespace {

const auto kPatience = scaled(std::chrono::seconds(30));  // a monitor pass is ~5 s

// What the plug-in reported, in order; callbacks carry no user data, hence one global record.
struct Event {
    enum class Kind { kPlug, kStatus, kImage } kind;
    std::string id;
    int32_t code;                      // kPlug, kStatus
    std::vector<unsigned char> image;  // kImage
    int32_t width, height, hres, vres;
};

std::mutex eventsMutex;  // guards events; the test waits on eventsChanged
std::condition_variable eventsChanged;
std::vector<Event> events;

void record(Event event) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(std::move(event));
    eventsChanged.notify_all();
}

extern "C" void onPlug(const char *id, int32_t event) {
    record({Event::Kind::kPlug, id, event, {}, 0, 0, 0, 0});
}
extern "C" void onStatus(const char *id, int32_t event) {
    record({Event::Kind::kStatus, id, event, {}, 0, 0, 0, 0});
}
extern "C" void onImage(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                        int32_t hres, int32_t vres) {
    record({Event::Kind::kImage, id, 0,
            std::vector<unsigned char>(pixels, pixels + static_cast<size_t>(width) * height), width,
            height, hres, vres});
}

// Waits for an event matching `match` at or after position `from`; returns its index or -1.
template <typename Match>
int waitForEvent(size_t from, Match match) {
    std::unique_lock<std::mutex> lock(eventsMutex);
    int found = -1;
    eventsChanged.wait_for(lock, kPatience, [&] {
        for (size_t i = from; i < events.size(); ++i) {
            if (match(events[i])) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    return events;
}

// The plug-in loaded over this library, as a host loads it; its first driver, or null.
bxhost::CaptureDriver *loadPlugin() {
    // Loaded first and global, so the plug-in's libbsapi.so dependency is this library.
    void *reader = dlopen(BXTEST_FPRINT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    void *plugin = dlopen(BXTEST_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (reader == nullptr || plugin == nullptr ||
        dlsym(plugin, "ABSGrab") != dlsym(reader, "ABSGrab")) {
        ADD_FAILURE() << "the plug-in did not load over the libfprint library";
        return nullptr;
    }
    auto getCapPlugins =
        reinterpret_cast<bxhost::GetCapPlugins>(dlsym(plugin, bxhost::kGetCapPluginsSymbol));
    bxhost::CaptureDriver **drivers = getCapPlugins != nullptr ? getCapPlugins() : nullptr;
    return drivers != nullptr ? drivers[0] : nullptr;
}

// The plug-in loaded over this library on a virtual reader of its own (a socket in a fresh
// folder), initialised, with the first reader it reported.
class FprintPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(makeVirtualReaderFolder("bxfprint-plugin", &folder_, &socket_));
        driver_ = loadPlugin();
        ASSERT_NE(driver_, nullptr);
        start_ = snapshot().size();
        ASSERT_EQ(driver_->initialize(&onPlug), bxhost::kOk);
        plugged_ = waitForEvent(start_, [](const Event &e) {
            return e.kind == Event::Kind::kPlug && e.code == bxhost::kPlugged;
        });
        ASSERT_GE(plugged_, 0) << "no reader was reported";
        id_ = snapshot()[static_cast<size_t>(plugged_)].id;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string folder_;
    std::string socket_;
    bxhost::CaptureDriver *driver_ = nullptr;
    size_t start_ = 0;  // the events before initialize
    int plugged_ = -1;  // the first reader's event 21
    std::string id_;    // that reader
};

// The reader's helper process killed while the plug-in captures: the reader leaves (20) and comes
// back under a new id (21) by itself, and captures again, all without a new initialize.
TEST_F(FprintPlugin, AKilledHelpersReaderLeavesAndComesBackUnderANewId) {
    bxhost::CaptureDriver *driver = driver_;
    const std::string &id = id_;
    const std::string &socket = socket_;
    const pid_t lister = onlyChild(kPatience);
    ASSERT_GT(lister, 0);
    ASSERT_EQ(driver->startCapture(id.c_str(), &onStatus, &onImage, nullptr), bxhost::kOk);
    VirtualSensor sensor;
    ASSERT_TRUE(sensor.connect(socket));

    // The reader's own helper, started by its open.
    const pid_t helper = newChild({lister}, kPatience);
    ASSERT_GT(helper, 0);
    const size_t beforeKill = snapshot().size();
    ASSERT_EQ(kill(helper, SIGKILL), 0);
    const int gone = waitForEvent(beforeKill, [&id](const Event &e) {
        return e.kind == Event::Kind::kPlug && e.code == bxhost::kUnplugged && e.id == id;
    });
    ASSERT_GE(gone, 0) << "no event 20 for the killed helper's reader";
    const int back = waitForEvent(beforeKill, [&id](const Event &e) {
        return e.kind == Event::Kind::kPlug && e.code == bxhost::kPlugged && e.id != id;
    });
    // Usually in one monitor pass (the next helper is up within the pass period), whose order of
    // 20 and 21 is the plug-in's own (today it reports additions first).
    ASSERT_GE(back, 0) << "the reader did not come back under a new id";
    const std::string again = snapshot()[static_cast<size_t>(back)].id;

    sensor.disconnect();
    ASSERT_EQ(driver->startCapture(again.c_str(), &onStatus, &onImage, nullptr), bxhost::kOk);
    ASSERT_TRUE(sensor.connect(socket));
    const auto pixels = ridgeImage(256, 360, 78);
    ASSERT_TRUE(sensor.sendImage(256, 360, pixels));
    const int imaged = waitForEvent(static_cast<size_t>(back), [&again](const Event &e) {
        return e.kind == Event::Kind::kImage && e.id == again;
    });
    ASSERT_GE(imaged, 0) << "no image from the reader that came back";
    EXPECT_EQ(snapshot()[static_cast<size_t>(imaged)].image, pixels);

    EXPECT_EQ(driver->finalize(), bxhost::kOk);
    sensor.disconnect();
    EXPECT_TRUE(children().empty()) << "the helper outlived finalize";
}

TEST_F(FprintPlugin, ImagesAndHotPlugReachTheHost) {
    bxhost::CaptureDriver *driver = driver_;
    const std::string &id = id_;
    const std::string &socket = socket_;
    const size_t start = start_;
    const int plugged = plugged_;

    ASSERT_EQ(driver->startCapture(id.c_str(), &onStatus, &onImage, nullptr), bxhost::kOk);
    VirtualSensor sensor;
    ASSERT_TRUE(sensor.connect(socket));
    const auto pixels = ridgeImage(256, 360, 77);
    ASSERT_TRUE(sensor.sendImage(256, 360, pixels));
    const int imaged =
        waitForEvent(start, [](const Event &e) { return e.kind == Event::Kind::kImage; });
    ASSERT_GE(imaged, 0) << "no image reached the host";
    const int up = waitForEvent(static_cast<size_t>(imaged), [](const Event &e) {
        return e.kind == Event::Kind::kStatus && e.code == bxhost::kFingerUp;
    });
    ASSERT_GE(up, 0);
    {
        const std::vector<Event> seen = snapshot();
        const Event &image = seen[static_cast<size_t>(imaged)];
        EXPECT_EQ(image.id, id);
        EXPECT_EQ(image.width, 256);
        EXPECT_EQ(image.height, 360);
        EXPECT_EQ(image.hres, 500);
        EXPECT_EQ(image.vres, 500);
        EXPECT_EQ(image.image, pixels) << "the pixels differ from those sent";
        ASSERT_GE(imaged, 1);
        const Event &before = seen[static_cast<size_t>(imaged) - 1];
        EXPECT_TRUE(before.kind == Event::Kind::kStatus && before.code == bxhost::kFingerDown)
            << "the image did not follow event 11";
        EXPECT_EQ(up, imaged + 1) << "event 10 did not follow the image";
        // The finger touching the sensor (a 0x3 progress message) gives one 11/10 pair before.
        int pairs = 0;
        for (int i = plugged; i + 1 < imaged; ++i) {
            const Event &a = seen[static_cast<size_t>(i)];
            const Event &b = seen[static_cast<size_t>(i) + 1];
            pairs += a.kind == Event::Kind::kStatus && a.code == bxhost::kFingerDown &&
                     b.kind == Event::Kind::kStatus && b.code == bxhost::kFingerUp;
        }
        EXPECT_EQ(pairs, 1);
    }

    // Unplugged while capturing: the next monitor pass reports the reader gone.
    const size_t beforeUnplug = snapshot().size();
    ASSERT_TRUE(sensor.sendUnplug());
    const int unplugged = waitForEvent(beforeUnplug, [&id](const Event &e) {
        return e.kind == Event::Kind::kPlug && e.code == bxhost::kUnplugged && e.id == id;
    });
    EXPECT_GE(unplugged, 0) << "no event 20 for the unplugged reader";

    EXPECT_EQ(driver->finalize(), bxhost::kOk);
    sensor.disconnect();
}

}  // namespace
}  // namespace bxtest
