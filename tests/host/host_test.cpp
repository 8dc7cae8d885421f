// The plug-in as a host meets it: loaded with dlopen after the reader library, entered through
// getCapPlugins, called by slot through a declaration written from the slot order alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "bxhost/plugin_abi.h"
#include "simulator/bxsim.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/simulator_checks.h"

namespace bxtest {
namespace {

using bxhost::CaptureDriver;

// Checks the built plug-in from two sides: its binary, through the output of nm and readelf, and
// its behaviour, through the driver slots. The suite loads the plug-in once, and each test fetches
// the driver table anew after resetting the simulator and the recorder. In the job test the
// simulator supplies reader and finger, the driver reports through the Recorder's callbacks, and
// the test waits for those events before it goes on. Teardown finalizes the driver and then checks
// the simulator's balance.
std::string run(const std::string &command) {
    return commandOutput(command);
}

class HostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The simulator is already loaded (linked into this program), so the plug-in's
        // libbsapi.so dependency resolves to it, as it would to a host-loaded library.
        handle_ = dlopen(BX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    void SetUp() override {
        ASSERT_NE(handle_, nullptr);
        // The simulator and the recorder outlive a test, so both are emptied here; otherwise
        // readers and events of an earlier test would upset the counts.
        bxsim_reset();
        Recorder::instance().clear();
        auto entry = reinterpret_cast<bxhost::GetCapPlugins>(dlsym(handle_, "getCapPlugins"));
        ASSERT_NE(entry, nullptr);
        table_ = entry();
        ASSERT_NE(table_, nullptr);
        driver_ = table_[0];
        ASSERT_NE(driver_, nullptr);
    }

    void TearDown() override {
        Recorder::instance().clear();
        // The result is ignored because a test may have left the driver uninitialized, where
        // finalize answers -9. It runs before the balance check so that what the driver gives back
        // here is counted.
        driver_->finalize();
        expectSimulatorBalanced();
    }

    // Static because the suite's setup runs before any test object exists; all tests share the one
    // loaded plug-in.
    static void *handle_;
    CaptureDriver **table_ = nullptr;
    CaptureDriver *driver_ = nullptr;
};

void *HostTest::handle_ = nullptr;

TEST_F(HostTest, TableHoldsOneDriverAndAlwaysTheSameAddress) {
    auto entry = reinterpret_cast<bxhost::GetCapPlugins>(dlsym(handle_, "getCapPlugins"));
    EXPECT_EQ(entry(), table_);
    EXPECT_NE(table_[0], nullptr);
    // A null entry ends the table, so a host can walk it without a count.
    EXPECT_EQ(table_[1], nullptr);
    EXPECT_STREQ(driver_->getName(), "Upek");
}

TEST_F(HostTest, OnlyGetCapPluginsIsExported) {
    const std::string symbols =
        run("nm -D --defined-only '" BX_PLUGIN_PATH "' | awk '{print $3}' | sort -u");
    // The whole output is compared, so one more exported name would add a line and fail the test.
    EXPECT_EQ(symbols, "getCapPlugins\n");
}

TEST_F(HostTest, ReaderLibraryIsADynamicDependencyNamedLibbsapi) {
    const std::string dynamic = run("readelf -dW '" BX_PLUGIN_PATH "'");
    EXPECT_NE(dynamic.find("Shared library: [libbsapi.so]"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << "found at run time, not pinned";
    // Needs its own check, since "RUNPATH" does not contain the text "RPATH".
    EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos);
    const std::string symbols = run("nm -D --undefined-only '" BX_PLUGIN_PATH "'");
    // An undefined dynamic symbol is one the plug-in uses and expects another library to supply.
    for (const char *call : {"ABSInitialize", "ABSTerminate", "ABSEnumerateDevices", "ABSOpen",
                             "ABSGrab", "ABSCancelOperation", "ABSClose", "ABSFree"}) {
        EXPECT_NE(symbols.find(call), std::string::npos) << call << " not taken from the library";
    }
}

TEST_F(HostTest, HardenedBuild) {
    const std::string dynamic = run("readelf -dW '" BX_PLUGIN_PATH "'");
    const std::string segments = run("readelf -lW '" BX_PLUGIN_PATH "'");
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << "-z now";
    EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << "-z relro";
    const size_t stack = segments.find("GNU_STACK");
    ASSERT_NE(stack, std::string::npos);
    // Cut down to the one line, so the flags of other segments cannot affect the check; a stack
    // that is not executable shows RW without the E.
    const std::string stackLine = segments.substr(stack, segments.find('\n', stack) - stack);
    EXPECT_EQ(stackLine.find("RWE"), std::string::npos) << "executable stack: " << stackLine;
    // The plug-in imports this symbol only if at least one of its functions got a stack check.
    EXPECT_NE(run("nm -D '" BX_PLUGIN_PATH "'").find("__stack_chk_fail"), std::string::npos)
        << "-fstack-protector-strong";
}

TEST_F(HostTest, WholeJobThroughTheSlots) {
    ASSERT_GE(bxsim_attach("usb:host:1"), 1);
    // Before initialize no reader has an id, so even the id that will soon be valid is unknown and
    // gives -4.
    EXPECT_EQ(driver_->startCapture("Upek1", &Recorder::status, &Recorder::image, nullptr), -4);
    ASSERT_EQ(driver_->initialize(&Recorder::plug), 0);
    EXPECT_EQ(driver_->initialize(&Recorder::plug), -7);
    // The id can be used only once its plug event has come, so the capture waits for it.
    ASSERT_TRUE(Recorder::instance().waitForCount(Event::Plug, "Upek1", 21, 1));

    int extra = 0;
    ASSERT_EQ(driver_->startCapture("Upek1", &Recorder::status, &Recorder::image, &extra), 0);
    EXPECT_EQ(driver_->startCapture("Upek1", &Recorder::status, &Recorder::image, &extra), -11);
    // The finger must come after the grab has begun to wait, so that this capture is the one that
    // sees it.
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:host:1", 1, bxtest::hangBoundMs()), 0);
    bxsim_place_finger("usb:host:1");
    // Code 10 is the last event of the capture, so once it is here the image has been recorded
    // too.
    ASSERT_TRUE(Recorder::instance().waitForCount(Event::Status, "Upek1", 10, 1));
    EXPECT_EQ(driver_->stopCapture("Upek1"), 0);
    EXPECT_EQ(driver_->stopCapture("Upek1"), -12);

    std::vector<Event> events = Recorder::instance().events();
    // The four are plug 21, status 11, the image and status 10, in that order; neither the refused
    // calls nor stopCapture added one.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].code, 11);
    EXPECT_EQ(events[2].kind, Event::Image);
    EXPECT_EQ(events[2].width, 256);
    EXPECT_EQ(events[2].height, 360);
    EXPECT_EQ(events[2].horizontal, 500);
    EXPECT_EQ(events[3].code, 10);

    // Every optional slot answers -6 for a registered id and -4 for another.
    for (const char *id : {"Upek1", "Upek77"}) {
        // "Upek1" has '1' at index 4 and its end at index 5, so it wants -6; "Upek77" has '7' at
        // index 4 and wants -4.
        const int32_t want = id[4] == '1' && id[5] == '\0' ? -6 : -4;
        EXPECT_EQ(driver_->optionalOperation1(id, 1), want);
        EXPECT_EQ(driver_->optionalOperation2(id), want);
        EXPECT_EQ(driver_->optionalOperation3(id, 3), want);
        EXPECT_EQ(driver_->optionalOperation4(id, 4), want);
        EXPECT_EQ(driver_->optionalOperation5(id, 5), want);
        EXPECT_EQ(driver_->optionalOperation6(id, 6), want);
        EXPECT_EQ(driver_->optionalOperation7(id, 7), want);
        EXPECT_EQ(driver_->optionalOperation8(id, 8), want);
        EXPECT_EQ(driver_->optionalOperation9(id, 9), want);
        EXPECT_EQ(driver_->optionalOperation10(id, 10), want);
        EXPECT_EQ(driver_->optionalOperation11(id, 11), want);
        EXPECT_EQ(driver_->optionalOperation12(id, 12), want);
        EXPECT_EQ(driver_->optionalOperation13(id, 13), want);
        EXPECT_EQ(driver_->optionalOperation14(id, 14), want);
        EXPECT_EQ(driver_->optionalOperation15(id, 15, -15), want);
        EXPECT_EQ(driver_->optionalOperation16(id, 16, -16), want);
    }

    EXPECT_EQ(driver_->finalize(), 0);
    EXPECT_EQ(driver_->finalize(), -9);
    // The reader is still attached, so it is announced again, but the numbering goes on: it was
    // "Upek1" and is now "Upek2", and an id kept from before cannot match it.
    ASSERT_EQ(driver_->initialize(&Recorder::plug), 0);
    ASSERT_TRUE(Recorder::instance().waitForCount(Event::Plug, "Upek2", 21, 1))
        << "a fresh id after finalize / initialize";
}

}  // namespace
}  // namespace bxtest
