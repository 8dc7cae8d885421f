// The view's Start and Stop lanes driven directly, with a stand-in driver whose calls for one
// reader wait at a gate the test opens: a call in flight holds up its own reader's commands only,
// each command is queued at once, a reader's queue is bounded, and closing names a call still
// running. Every verdict follows from events (a call arriving, a result reported), not time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bxhost/plugin_abi.h"
#include "bxhost/session.h"
#include "bxhost/view/control.h"
#include "support/bounds.h"

namespace bxhost::view {
namespace {

using Command = Control::Command;
using Refusal = Control::Refusal;

// Answers every call at once with CAP_OK, except those for reader "Slow", which wait until
// open() (or twice the test's patience, so that a test that waits for them fails first).
class GatedDriver final : public CaptureDriver {
  public:
    int32_t startCapture(const char *id, StatusCallback, ImageCallback, void *) override {
        return call(id);
    }
    int32_t stopCapture(const char *id) override { return call(id); }
    int32_t initialize(PlugCallback) override { return kOk; }
    int32_t finalize() override { return kOk; }
    const char *getName() override { return "gated"; }
    int32_t optionalOperation1(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation2(const char *) override { return kOk; }
    int32_t optionalOperation3(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation4(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation5(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation6(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation7(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation8(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation9(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation10(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation11(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation12(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation13(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation14(const char *, int32_t) override { return kOk; }
    int32_t optionalOperation15(const char *, int32_t, int32_t) override { return kOk; }
    int32_t optionalOperation16(const char *, int32_t, int32_t) override { return kOk; }

    // Waits until a call for "Slow" is at the gate.
    bool arrived() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bxtest::hangBound(), [this] { return waiting_ > 0; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

  private:
    int32_t call(const char *id) {
        if (std::strcmp(id, "Slow") == 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(lock, 2 * bxtest::hangBound(), [this] { return open_; });
            --waiting_;
        }
        return kOk;
    }

    std::mutex mutex_;  // guards waiting_ and open_
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Opens the gate when it goes, before the Control declared ahead of it waits for its workers: a
// test that fails midway ends at once instead of waiting out the gate.
struct GateOpener {
    GatedDriver &driver;
    ~GateOpener() { driver.open(); }
};

// The lanes over a session of their own, whose reported results the test reads.
class ControlTest : public ::testing::Test {
  protected:
    // The next result reported for `reader`, skipping others' (whose order is checked apart);
    // false when none came within the patience.
    bool nextResult(const std::string &reader, Report &result) {
        const auto deadline = std::chrono::steady_clock::now() + bxtest::hangBound();
        while (std::chrono::steady_clock::now() < deadline) {
            if (pending_.empty()) {
                pending_ = session_.next(deadline);
            }
            while (!pending_.empty()) {
                Report event = std::move(pending_.front());
                pending_.pop_front();
                if (event.reader == reader) {
                    result = std::move(event);
                    return true;
                }
                others_.push_back(std::move(event));
            }
        }
        return false;
    }
    // Submits on another thread, so that a submit that waits for the call shows as a wait that
    // did not end, not as a hang of the test.
    Refusal submitAtOnce(Control &control, const std::string &reader, Command command) {
        auto submitted = std::async(std::launch::async, [&control, reader, command] {
            return control.submit(reader, command);
        });
        if (submitted.wait_for(bxtest::hangBound()) != std::future_status::ready) {
            ADD_FAILURE() << "submit(" << reader << ") waited for the call";
            driver_.open();
        }
        return submitted.get();
    }

    GatedDriver driver_;
    Session session_{Driver(&driver_), SessionConfig{}};
    std::deque<Report> pending_;
    std::vector<Report> others_;
};

TEST_F(ControlTest, ACallInFlightHoldsUpItsOwnReaderOnlyAndItsQueueIsBounded) {
    Control control(Driver(&driver_), session_);
    GateOpener opener{driver_};
    ASSERT_EQ(submitAtOnce(control, "Slow", Command::Stop), Refusal::None);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(driver_.arrived());
    // Held from here: four more wait behind it, a fifth is refused.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(submitAtOnce(control, "Slow", Command::Start), Refusal::None) << i;
    }
    EXPECT_EQ(submitAtOnce(control, "Slow", Command::Stop), Refusal::ReaderBusy);
    // Another reader's commands run meanwhile, in their order.
    EXPECT_EQ(submitAtOnce(control, "Quick", Command::Start), Refusal::None);
    EXPECT_EQ(submitAtOnce(control, "Quick", Command::Stop), Refusal::None);
    Report result;
    ASSERT_TRUE(nextResult("Quick", result));
    EXPECT_EQ(result.kind, Report::Kind::Started);
    ASSERT_TRUE(nextResult("Quick", result));
    EXPECT_EQ(result.kind, Report::Kind::Stopped);
    EXPECT_EQ(result.code, kOk);
    for (const Report &other : others_) {
        EXPECT_NE(other.reader, "Slow") << "reported before its call returned";
    }
    driver_.open();
    const Report::Kind expected[] = {Report::Kind::Stopped, Report::Kind::Started,
                                     Report::Kind::Started, Report::Kind::Started,
                                     Report::Kind::Started};
    for (Report::Kind kind : expected) {
        ASSERT_TRUE(nextResult("Slow", result));
        EXPECT_EQ(result.kind, kind);
    }
    EXPECT_EQ(control.close(std::chrono::milliseconds(bxtest::hangBoundMs())), "");
}

TEST_F(ControlTest, ClosingNamesTheCallStillRunningAndRefusesWhatComesAfter) {
    // Freed only once its last worker has ended (a test that fails before leaves it).
    auto *control = new Control(Driver(&driver_), session_);
    GateOpener opener{driver_};
    ASSERT_EQ(submitAtOnce(*control, "Slow", Command::Start), Refusal::None);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(driver_.arrived());
    EXPECT_EQ(submitAtOnce(*control, "Slow", Command::Stop), Refusal::None);  // dropped by close
    EXPECT_EQ(control->close(std::chrono::milliseconds(0)), "startCapture(Slow)");
    EXPECT_EQ(submitAtOnce(*control, "Quick", Command::Start), Refusal::Closed);
    // The call ends, its result is reported, and the dropped Stop never runs: the session hears
    // one result before it goes.
    driver_.open();
    Report result;
    ASSERT_TRUE(nextResult("Slow", result));
    EXPECT_EQ(result.kind, Report::Kind::Started);
    // Closing again waits for that worker's end, after which nothing touches the session.
    EXPECT_EQ(control->close(std::chrono::milliseconds(bxtest::hangBoundMs())), "");
    EXPECT_TRUE(session_.next(std::chrono::steady_clock::now()).empty());
    delete control;
}

}  // namespace
}  // namespace bxhost::view
