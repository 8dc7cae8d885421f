// Allocation failure at every allocation site of the plug-in: one scenario that reaches them all
// (passes that register readers, captures, unplugs, an initialize / finalize cycle) is run again
// and again, failing the 1st, 2nd, ... non-throwing allocation, until a run completes with no
// failure injected. Every run must reach the same end with the documented fallback on the way
// (-8, or a reader registered one pass later) and leave nothing behind.
#include <cstdio>
#include <map>

#include "reliability_fixture.h"
#include "support/alloc_failure.h"
#include "support/watchdog.h"

namespace bxtest {
namespace {

constexpr const char *kA = "usb:0483:2016:alloc-a";
constexpr const char *kB = "usb:0483:2016:alloc-b";
constexpr const char *kC = "usb:0483:2016:alloc-c";

class AllocationSweep : public ReliabilityTest {
  protected:
    // One run with the nth non-throwing allocation failing; what each step saw is counted in
    // outcomes_. Returns through gtest assertions.
    void scenario(uint64_t nth) {
        ownLibrary();
        ASSERT_GE(bxsim_attach(kA), 1);
        ASSERT_GE(bxsim_attach(kB), 1);
        failNthNothrowAllocation(nth);

        // A reader whose entry or reader object (or its pass's lookups) cannot be allocated comes
        // one pass later.
        for (int passes = 0; passes < 3 && model().liveIds().size() < 2; ++passes) {
            if (passes > 0) {
                ++outcomes_["reader registered one pass later"];
            }
            ASSERT_TRUE(pass());
        }
        const std::vector<std::string> ids = model().liveIds();
        ASSERT_EQ(ids.size(), 2u);
        for (const std::string &id : ids) {
            startAllowingFailure(id);
        }
        bxsim_place_finger(kA);
        bxsim_place_finger(kB);
        ASSERT_TRUE(waitImages(2));
        for (const std::string &id : ids) {
            ASSERT_EQ(stop(id), 0);
        }
        // A pass without memory for its lookups is skipped whole; the next one makes up for it.
        auto passUntilLive = [this](size_t live) {
            for (int passes = 0; passes < 3 && model().liveIds().size() != live; ++passes) {
                if (passes > 0) {
                    ++outcomes_["pass skipped, made up by the next"];
                }
                EXPECT_TRUE(pass());
            }
            EXPECT_EQ(model().liveIds().size(), live);
        };
        startAllowingFailure(ids[0]);  // unplugged while capturing
        bxsim_detach(kA);
        passUntilLive(1);
        bxsim_detach_all();
        passUntilLive(0);
        EXPECT_EQ(model().counts().unplugged, 2u);
        ABSTerminate();
        ownsLibrary_ = false;

        // initialize whose monitor thread cannot be allocated is undone; the monitor's own pass
        // may also lose its reader once (registered on the next pass, 5 s later).
        ASSERT_GE(bxsim_attach(kC), 1);
        int32_t result = driver().initialize(&Model::plug);
        if (result == -8) {
            ++outcomes_["initialize -8"];
            EXPECT_EQ(simStats().init_depth, 0);
            result = driver().initialize(&Model::plug);
        }
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(model().waitFor([](const Model::Counts &c) { return c.plugged >= 3; }));
        const std::string last = lastPlugged();
        startAllowingFailure(last);
        ASSERT_EQ(driver().finalize(), 0);
        model().sessionEnded();
        bxsim_detach_all();
    }

    // A capture thread that cannot be allocated gives -8 with the connection closed again and
    // the reader idle; the next start works.
    void startAllowingFailure(const std::string &id) {
        const uint32_t open = simStats().open_connections;
        int32_t result = start(id);
        if (result == -8) {
            ++outcomes_["startCapture -8"];
            EXPECT_EQ(simStats().open_connections, open) << "the connection is closed again";
            EXPECT_EQ(stop(id), -12);
            result = start(id);
        }
        ASSERT_EQ(result, 0);
    }

    std::map<std::string, int> outcomes_;
};

TEST_F(AllocationSweep, EveryAllocationSiteFailsOnceAndEachRunEndsClean) {
    uint64_t nth = 1;
    for (;; ++nth) {
        armWatchdog(scaled(std::chrono::seconds(60)));
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        scenario(nth);
        const uint64_t made = nothrowAllocationsSinceArmed();
        failNthNothrowAllocation(0);
        ASSERT_FALSE(HasFatalFailure());
        // Clean slate for the next run, checked as after a test.
        TearDown();
        if (HasFailure()) {
            return;
        }
        if (made < nth) {
            break;  // this run injected nothing: every site has been failed once
        }
        SetUp();
        ownsLibrary_ = false;
    }
    std::printf("allocation sweep: %llu runs, %llu failures injected:",
                static_cast<unsigned long long>(nth), static_cast<unsigned long long>(nth - 1));
    for (const auto &[what, count] : outcomes_) {
        std::printf(" %s x%d;", what.c_str(), count);
    }
    std::printf("\n");
    EXPECT_GE(nth - 1, 6u) << "two passes' entries and readers, three capture threads, a monitor";
    EXPECT_GE(outcomes_["startCapture -8"], 1);
    EXPECT_GE(outcomes_["initialize -8"], 1);
    EXPECT_GE(outcomes_["reader registered one pass later"], 1);
    SetUp();  // for the fixture's own TearDown
}

}  // namespace
}  // namespace bxtest
