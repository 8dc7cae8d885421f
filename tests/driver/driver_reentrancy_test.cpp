// Calls into the driver from inside each of its callbacks, the deadlocks that re-entrant calls
// could cause, and host calls that race finalize. Every case must return, with a fixed code.
#include "driver_fixture.h"
#include "support/gate.h"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

namespace bxtest {
namespace {

constexpr const char *kSame = "usb:0001:0002:same";
constexpr const char *kOther = "usb:0001:0003:other";
// Bounds the waits on futures and cancel counts in the tests below, so a deadlock shows up as a
// failed assertion instead of a test run that stops.
const auto kCallBound = hangBound();  // a hang, never a slow machine

// The enumerators index the name table in describe() by position, so a new one must be added at
// the same place in both.
enum class Context { Plugged, Unplugged, FingerDown, Image, FingerUp };
enum class Call { StartSame, StopSame, StartOther, StopOther, Optional, Finalize };

// One case of the matrix: the callback the call is made from, the call, and the code it must
// return there.
struct Cell {
    Context context;
    Call call;
    int32_t expected;
};

// Builds names such as Plugged_StartSame. They double as the GoogleTest parameter names, which
// must be unique and may hold only letters, digits and underscores.
std::string describe(const Cell &cell) {
    static const char *contexts[] = {"Plugged", "Unplugged", "FingerDown", "Image", "FingerUp"};
    static const char *calls[] = {"StartSame", "StopSame", "StartOther",
                                  "StopOther", "Optional", "Finalize"};
    return std::string(contexts[static_cast<int>(cell.context)]) + "_" +
           calls[static_cast<int>(cell.call)];
}

// Tells whether an event is the callback a case is about. Plug and Status events are told apart by
// their code as well as their kind; an Image needs no code. The reader's id is left to the caller
// to check.
bool matches(Context context, const Event &event) {
    switch (context) {
        case Context::Plugged:
            return event.kind == Event::Plug && event.code == 21;
        case Context::Unplugged:
            return event.kind == Event::Plug && event.code == 20;
        case Context::FingerDown:
            return event.kind == Event::Status && event.code == 11;
        case Context::Image:
            return event.kind == Event::Image;
        case Context::FingerUp:
            return event.kind == Event::Status && event.code == 10;
    }
    return false;
}

class ReentrancyMatrix : public DriverTest, public ::testing::WithParamInterface<Cell> {
  protected:
    // The reader the callback is about ("same") is the device kSame; "other" is kOther.
    int32_t perform(Call call, const std::string &same, const std::string &other) {
        // Runs on whichever thread delivers the callback: the monitor thread for plug events, the
        // reader's capture thread for status and image events. That thread decides which code is
        // right.
        switch (call) {
            case Call::StartSame:
                return start(same.c_str());
            case Call::StopSame:
                return driver().stopCapture(same.c_str());
            case Call::StartOther:
                return start(other.c_str());
            case Call::StopOther:
                return driver().stopCapture(other.c_str());
            case Call::Optional:
                return driver().optionalOperation3(same.c_str(), 3);
            case Call::Finalize:
                return driver().finalize();
        }
        // No cell expects 1, so a Call value without a case here would fail the comparison and not
        // pass by accident.
        return 1;
    }
};

// Runs one cell: bring the reader "same" to the point where the wanted callback comes, make the
// call inside it, hand the answer to the test thread through a promise, then check from outside
// that the driver still works.
TEST_P(ReentrancyMatrix, CallFromCallbackReturnsItsCode) {
    const Cell cell = GetParam();
    const bool plugged = cell.context == Context::Plugged;
    // The other reader is registered first, so that the driver is running (initialize has
    // returned) when the callback under test comes.
    ASSERT_GE(bxsim_attach(kOther), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    // Ids are numbered in order of registration: kOther was attached and seen first, so kSame,
    // attached later, becomes Upek2.
    const std::string other = "Upek1";
    const std::string same = "Upek2";
    // A stop is expected to return 0, so the other reader must be capturing beforehand. For
    // StartOther it has to stay idle, or the start would not return 0.
    if (cell.call == Call::StopOther) {
        ASSERT_EQ(start(other.c_str()), 0);
    }

    std::promise<int32_t> answer;
    std::atomic<bool> fired{false};
    // The hook must be in place before kSame is attached, because for the Plugged context the
    // attach itself brings the event under test.
    recorder().setHook([&](const Event &event) {
        // The exchange comes last so that events of other readers or kinds do not use up the one
        // shot. The one shot is needed because a second set_value on the same promise would throw.
        if (event.id == same && matches(cell.context, event) && !fired.exchange(true)) {
            answer.set_value(perform(cell.call, same, other));
        }
    });
    std::future<int32_t> result = answer.get_future();
    ASSERT_GE(bxsim_attach(kSame), 1);
    // The other four contexts need a running capture on the new reader. The wait for its grab
    // makes sure the finger or the removal meets a capture thread that is already waiting for an
    // image.
    if (!plugged) {
        ASSERT_TRUE(waitPlug(same, 21));
        ASSERT_EQ(start(same.c_str()), 0);
        ASSERT_EQ(bxsim_wait_grab_waiting(kSame, 1, bxtest::hangBoundMs()), 0);
        if (cell.context == Context::Unplugged) {
            bxsim_detach(kSame);
        } else {
            // One finger serves three contexts: FingerDown, Image and FingerUp differ only in
            // which of the resulting events the hook picks.
            bxsim_place_finger(kSame);
        }
    }
    ASSERT_EQ(result.wait_for(kCallBound), std::future_status::ready)
        << describe(cell) << ": the call from inside the callback never returned";
    EXPECT_EQ(result.get(), cell.expected) << describe(cell);
    // The hook refers to locals of this test, so it is taken out before the further driver calls
    // and before those locals go away.
    recorder().setHook(nullptr);

    // Consistent afterwards: the other reader answers, a refused finalize changed nothing.
    EXPECT_EQ(driver().optionalOperation1(other.c_str(), 0), -6);
    // Stopping doubles as a probe of the reader's state: 0 means it was capturing, -12 that it was
    // idle.
    const int32_t otherStop = driver().stopCapture(other.c_str());
    // After StartOther the other reader is capturing, so the stop must give 0. After a StopOther
    // that was expected to return 0 it is idle, so the stop must give -12. A StopOther expected to
    // be refused would leave it capturing.
    const bool otherCapturing =
        cell.call == Call::StartOther || (cell.call == Call::StopOther && cell.expected != 0);
    EXPECT_EQ(otherStop, otherCapturing ? 0 : -12) << describe(cell);
    // The same finalize that gives -10 inside a callback must succeed from the test thread, even
    // after such a refusal.
    EXPECT_EQ(driver().finalize(), 0);
}

// Lists the expected code for each pair of callback and call: three tables, one per situation of
// the calling thread, spread over five contexts of six calls, 30 cells in total.
std::vector<Cell> matrix() {
    std::vector<Cell> cells;
    // On the monitor thread, inside event 21 (the new reader is idle) and event 20 (it is
    // capturing and still registered).
    const std::pair<Call, int32_t> plugged[] = {{Call::StartSame, 0},  {Call::StopSame, -12},
                                                {Call::StartOther, 0}, {Call::StopOther, 0},
                                                {Call::Optional, -6},  {Call::Finalize, -10}};
    // Compared with event 21, the reader is now capturing: a second start gives -11 and a stop
    // gives 0. The stop can complete here because the monitor thread is not the capture thread
    // that has to end.
    const std::pair<Call, int32_t> unplugged[] = {{Call::StartSame, -11}, {Call::StopSame, 0},
                                                  {Call::StartOther, 0},  {Call::StopOther, 0},
                                                  {Call::Optional, -6},   {Call::Finalize, -10}};
    // On the reader's own capture thread.
    const std::pair<Call, int32_t> capture[] = {{Call::StartSame, -11}, {Call::StopSame, -10},
                                                {Call::StartOther, 0},  {Call::StopOther, 0},
                                                {Call::Optional, -6},   {Call::Finalize, -10}};
    for (auto [call, code] : plugged)
        cells.push_back({Context::Plugged, call, code});
    for (auto [call, code] : unplugged)
        cells.push_back({Context::Unplugged, call, code});
    // The three events come on the same capture thread, so they share one table. There StopSame is
    // -10, since the thread would otherwise wait for its own end.
    for (Context context : {Context::FingerDown, Context::Image, Context::FingerUp}) {
        for (auto [call, code] : capture)
            cells.push_back({context, call, code});
    }
    return cells;
}

INSTANTIATE_TEST_SUITE_P(EveryCallbackTimesEveryCall, ReentrancyMatrix,
                         ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<Cell> &info) {
                             return describe(info.param);
                         });

// Waits until the simulator has seen `count` cancels in all: the sign that a stop has begun to
// wait. Bounded only against a hang.
bool waitForCancels(uint32_t count) {
    // A steady clock keeps the bound right if the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + kCallBound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Called with no buffer, the log just gives its count. The count is cumulative, so callers
        // read it beforehand and wait for that value plus the number of stops they expect.
        if (bxsim_cancel_log(nullptr, 0) >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class Reentrancy : public DriverTest {
  protected:
    // Registers kSame as Upek1 and kOther as Upek2.
    void registerBoth() {
        // The order of the two attaches decides the ids. Waiting for Upek2 is enough, as Upek1 is
        // registered before it.
        ASSERT_GE(bxsim_attach(kSame), 1);
        ASSERT_GE(bxsim_attach(kOther), 1);
        ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
        ASSERT_TRUE(waitPlug("Upek2", 21));
    }
};

// The callback holds its capture thread until a host's stop is under way, then calls the driver
// for another reader. If the stop kept the registry locked while waiting for that thread, both
// would wait for each other and the futures would time out.
TEST_F(Reentrancy, CallbackReachesTheRegistryWhileAHostThreadStopsItsReader) {
    registerBoth();
    Gate inCallback, stopUnderway;
    std::promise<int32_t> optional, otherStart;
    std::atomic<bool> fired{false};
    recorder().setHook([&](const Event &event) {
        // Only the first image of Upek1 takes part; the promises can be fulfilled just once.
        if (event.kind == Event::Image && event.id == "Upek1" && !fired.exchange(true)) {
            inCallback.open();
            stopUnderway.wait();
            optional.set_value(driver().optionalOperation2("Upek2"));
            otherStart.set_value(start("Upek2"));
        }
    });
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kSame, 1, bxtest::hangBoundMs()), 0);
    // Read before the stop starts, so that the first cancel above this count belongs to it.
    const uint32_t cancelsBefore = bxsim_cancel_log(nullptr, 0);
    bxsim_place_finger(kSame);
    ASSERT_TRUE(inCallback.wait());
    // The stop needs a thread of its own: it waits for the callback, and the callback waits for a
    // gate that the test thread has yet to open.
    auto stopper = std::async(std::launch::async, [&] { return driver().stopCapture("Upek1"); });
    ASSERT_TRUE(waitForCancels(cancelsBefore + 1)) << "the stop never cancelled";
    stopUnderway.open();
    // Taking the future after the callback may have answered is fine, because the promise's shared
    // state keeps the value.
    auto optionalResult = optional.get_future();
    auto startResult = otherStart.get_future();
    ASSERT_EQ(optionalResult.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    ASSERT_EQ(startResult.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    EXPECT_EQ(optionalResult.get(), -6);
    EXPECT_EQ(startResult.get(), 0);
    ASSERT_EQ(stopper.wait_for(kCallBound), std::future_status::ready) << "stop never returned";
    EXPECT_EQ(stopper.get(), 0);
    // The start made inside the callback left Upek2 capturing, hence 0 and not -12.
    EXPECT_EQ(driver().stopCapture("Upek2"), 0);
}

TEST_F(Reentrancy, FinalizeFromTheCaptureThreadOfAReaderBeingRemovedIsRefused) {
    registerBoth();
    Gate inImage, unplugged;
    std::promise<int32_t> finalizeAnswer;
    std::atomic<bool> fired{false};
    // This one hook runs on two threads: the monitor thread opens the gate at event 20, and the
    // capture thread of the same reader waits for it inside its image callback.
    recorder().setHook([&](const Event &event) {
        if (event.kind == Event::Plug && event.code == 20 && event.id == "Upek1") {
            unplugged.open();
        }
        if (event.kind == Event::Image && event.id == "Upek1" && !fired.exchange(true)) {
            inImage.open();
            // Holding the callback until event 20 has been delivered places the finalize in the
            // middle of the removal. A finalize that waited for the monitor would close a circle:
            // the monitor waits for this capture thread.
            unplugged.wait();
            // The monitor is about to unlink and delete this reader, waiting for this thread.
            finalizeAnswer.set_value(driver().finalize());
        }
    });
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kSame, 1, bxtest::hangBoundMs()), 0);
    bxsim_place_finger(kSame);
    ASSERT_TRUE(inImage.wait());
    bxsim_detach(kSame);
    auto answer = finalizeAnswer.get_future();
    ASSERT_EQ(answer.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    EXPECT_EQ(answer.get(), -10);
    // The pass that removes the reader has to be over first; the start below gives -4 once the id
    // is no longer registered.
    ASSERT_TRUE(waitUntilPassesDone(0));
    EXPECT_EQ(driver().optionalOperation1("Upek2", 0), -6) << "the driver keeps running";
    EXPECT_EQ(start("Upek1"), -4);
    EXPECT_EQ(driver().finalize(), 0);
}

// Each capture thread, inside its own callback, stops the other's reader. If both stops waited,
// neither thread could leave its callback, so exactly one must be refused with -10.
TEST_F(Reentrancy, TwoCaptureThreadsStoppingEachOtherOneWinsOneIsRefused) {
    registerBoth();
    std::mutex mutex;
    std::condition_variable bothIn;
    int arrived = 0;
    std::promise<int32_t> sameStopsOther, otherStopsSame;
    std::atomic<bool> sameFired{false}, otherFired{false};
    recorder().setHook([&](const Event &event) {
        if (event.kind != Event::Image) {
            return;
        }
        const bool isSame = event.id == "Upek1";
        // Each reader has its own flag, so a later image of one does not use up the turn of the
        // other.
        if ((isSame ? sameFired : otherFired).exchange(true)) {
            return;
        }
        {
            // A meeting point: neither thread goes on to its stop until both are inside their
            // callbacks. The wait releases the mutex so the second can arrive, and the block ends
            // before the stops, so they run without it.
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            bothIn.notify_all();
            bothIn.wait_for(lock, kCallBound, [&] { return arrived == 2; });
        }
        if (isSame) {
            sameStopsOther.set_value(driver().stopCapture("Upek2"));
        } else {
            otherStopsSame.set_value(driver().stopCapture("Upek1"));
        }
    });
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_EQ(start("Upek2"), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kSame, 1, bxtest::hangBoundMs()), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kOther, 1, bxtest::hangBoundMs()), 0);
    bxsim_place_finger(kSame);
    bxsim_place_finger(kOther);
    auto a = sameStopsOther.get_future();
    auto b = otherStopsSame.get_future();
    ASSERT_EQ(a.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    ASSERT_EQ(b.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    const int32_t first = a.get(), second = b.get();
    // Which thread wins depends on timing, so both outcomes pass; two zeros or two refusals do
    // not.
    EXPECT_TRUE((first == 0 && second == -10) || (first == -10 && second == 0))
        << first << " / " << second;
    // Exactly the loser keeps capturing.
    EXPECT_EQ(driver().stopCapture("Upek1"), first == 0 ? 0 : -12);
    // Example: first == 0 means Upek1's callback stopped Upek2, so Upek2 is idle and gives -12
    // while Upek1 still captures and gives 0. With second == 0 the roles are swapped.
    EXPECT_EQ(driver().stopCapture("Upek2"), first == 0 ? -12 : 0);
}

// Sets four calls against one stop that is held up by a callback: a stop and a start from that
// callback are refused, while a stop and a start from host threads wait until the first stop is
// done.
TEST_F(Reentrancy, CallsOnAReaderBeingStoppedWaitForTheStopThenAnswerAsUsual) {
    registerBoth();
    Gate inCallback, release;
    // Both begin at 1, a value the checks below do not accept, so an answer that was not written
    // cannot pass.
    std::atomic<int32_t> ownStopAnswer{1}, ownStartAnswer{1};
    std::atomic<bool> fired{false};
    std::atomic<bool> released{false};
    std::atomic<bool> secondReturnedEarly{false}, startReturnedEarly{false};
    recorder().setHook([&](const Event &event) {
        if (event.kind == Event::Image && event.id == "Upek1" && !fired.exchange(true)) {
            inCallback.open();
            release.wait();
            // Another thread is stopping this reader and waits for this very thread.
            ownStopAnswer = driver().stopCapture("Upek1");
            // While another thread's stop waits for this one, a start of its own reader gives -10,
            // not the -11 that the matrix expects when no stop is under way.
            ownStartAnswer = start("Upek1");
        }
    });
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kSame, 1, bxtest::hangBoundMs()), 0);
    const uint32_t cancelsBefore = bxsim_cancel_log(nullptr, 0);
    bxsim_place_finger(kSame);
    ASSERT_TRUE(inCallback.wait());
    auto firstStop = std::async(std::launch::async, [&] { return driver().stopCapture("Upek1"); });
    ASSERT_TRUE(waitForCancels(cancelsBefore + 1));
    auto secondStop = std::async(std::launch::async, [&] {
        int32_t result = driver().stopCapture("Upek1");
        // Read straight after the stop returns: if the callback has not been released by then, the
        // call did not wait for the first stop.
        secondReturnedEarly = !released.load();
        return result;
    });
    auto restart = std::async(std::launch::async, [&] {
        int32_t result = start("Upek1");
        startReturnedEarly = !released.load();
        return result;
    });
    // Must be set before the gate opens. In the reverse order a call that waited properly could
    // return before the flag was set and be counted as early.
    released = true;
    release.open();
    ASSERT_EQ(firstStop.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    ASSERT_EQ(secondStop.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    ASSERT_EQ(restart.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    EXPECT_EQ(ownStopAnswer.load(), -10);
    EXPECT_EQ(ownStartAnswer.load(), -10);
    EXPECT_EQ(firstStop.get(), 0);
    EXPECT_FALSE(secondReturnedEarly.load()) << "returned while the first stop still waited";
    EXPECT_FALSE(startReturnedEarly.load()) << "returned while the first stop still waited";
    const int32_t secondAnswer = secondStop.get();
    const int32_t startAnswer = restart.get();
    // The restart finds the reader idle in either order: the first stop has ended the capture, and
    // a second stop before it changes nothing.
    EXPECT_EQ(startAnswer, 0);
    // The second stop came before the restart (-12) or after it (0).
    EXPECT_TRUE(secondAnswer == -12 || secondAnswer == 0) << secondAnswer;
    // If the restart came last, the reader is still capturing; if the second stop did, it is idle.
    // Either is fine, so the answer is not checked.
    driver().stopCapture("Upek1");
}

// Three readers, each held inside its ImageCallback on a gate of the test, so that stops nest
// in exactly the order a case asks for.
class NestedStops : public DriverTest {
  protected:
    static constexpr const char *kDevices[] = {"usb:0001:0010:x", "usb:0001:0011:a",
                                               "usb:0001:0012:b"};
    // Unscoped on purpose of use as an index: the values 0, 1 and 2 select the device, the id, the
    // action, the flag and the gate of a reader, so the order must match kDevices.
    enum Reader { X, A, B };

    void SetUp() override {
        DriverTest::SetUp();
        for (const char *device : kDevices) {
            ASSERT_GE(bxsim_attach(device), 1);
        }
        ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
        ASSERT_TRUE(recorder().waitForCount(Event::Plug, "", 21, 3, kPassWait));
        // The ids are read from the events because their numbers are not fixed here. Position 0
        // belongs to X, 1 to A and 2 to B.
        ids_ = plugIds(21);  // in list order; ids go on across the cases of one process
        recorder().setHook([this](const Event &event) {
            if (event.kind != Event::Image) {
                return;
            }
            for (int reader = X; reader <= B; ++reader) {
                // The first image of each reader runs its action; later ones pass through without
                // effect.
                if (event.id == id(reader) && !fired_[reader].exchange(true)) {
                    // Opened before the action because the action may block for long; enterImage
                    // waits for this gate, not for the action to end.
                    inImage_[reader].open();
                    actions_[reader]();
                }
            }
        });
    }

    void TearDown() override {
        // The hook uses members of this fixture and actions that refer to locals of the test, so
        // it goes first, before the base class finalizes the driver.
        recorder().setHook(nullptr);
        DriverTest::TearDown();
    }

    std::string id(int reader) const { return ids_[reader]; }

    // Starts `reader`, gives it a finger and returns once its capture thread runs `action`
    // inside its first ImageCallback.
    void enterImage(int reader, std::function<void()> action) {
        // The action is stored before the capture starts, since the capture thread reads it as
        // soon as the first image comes.
        actions_[reader] = std::move(action);
        ASSERT_EQ(start(id(reader).c_str()), 0);
        ASSERT_EQ(bxsim_wait_grab_waiting(kDevices[reader], 1, bxtest::hangBoundMs()), 0);
        bxsim_place_finger(kDevices[reader]);
        ASSERT_TRUE(inImage_[reader].wait());
    }

    std::vector<std::string> ids_;
    // The actions capture locals of the test by reference and run on the capture threads.
    std::function<void()> actions_[3];
    std::atomic<bool> fired_[3] = {false, false, false};
    Gate inImage_[3];
};

// X's capture thread is held; A's capture thread, in its callback, stops X and waits; a host
// thread stops A and waits for A's capture thread. When X is let go, A's stop of X returns, and
// A's thread, still in its callback, is refused a start of its own reader: the host's stop waits
// for it.
TEST_F(NestedStops, CaptureThreadWhoseReaderAHostStopsIsRefusedAfterItsOwnStopReturns) {
    Gate releaseX;
    std::promise<int32_t> aStopsX, aStartsA;
    enterImage(X, [&] { releaseX.wait(); });
    // Counted once X is held, so the next cancel is A's stop of X and the one after it the host's
    // stop of A.
    const uint32_t cancels = bxsim_cancel_log(nullptr, 0);
    enterImage(A, [&] {
        aStopsX.set_value(driver().stopCapture(id(X).c_str()));
        aStartsA.set_value(start(id(A).c_str()));
    });
    ASSERT_TRUE(waitForCancels(cancels + 1)) << "A's stop of X never began";
    auto hostStopsA =
        std::async(std::launch::async, [&] { return driver().stopCapture(id(A).c_str()); });
    // X is released only after both waits have begun: the host for A's thread, A's thread for X's.
    // Earlier, A's stop could return before the host's stop was under way, and the start would
    // meet another state.
    ASSERT_TRUE(waitForCancels(cancels + 2)) << "the host's stop of A never began";
    releaseX.open();

    auto first = aStopsX.get_future(), second = aStartsA.get_future();
    ASSERT_EQ(first.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    ASSERT_EQ(second.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), -10);
    ASSERT_EQ(hostStopsA.wait_for(kCallBound), std::future_status::ready) << "deadlock";
    EXPECT_EQ(hostStopsA.get(), 0);
    // Both readers end up idle: A was stopped by the host, X by A's callback.
    EXPECT_EQ(driver().stopCapture(id(A).c_str()), -12);
    EXPECT_EQ(driver().stopCapture(id(X).c_str()), -12);
}

// As above, but B's capture thread, from its callback, is the one that stops A. Then A's thread,
// after its stop of X, stops B: B's thread waits for A's, so A's stop of B is refused and B's
// stop of A completes.
TEST_F(NestedStops, TwoCaptureThreadsStoppingEachOtherAfterAThirdReturnsOneWins) {
    Gate releaseX;
    std::promise<int32_t> aStopsX, aStopsB, bStopsA;
    enterImage(X, [&] { releaseX.wait(); });
    const uint32_t cancels = bxsim_cancel_log(nullptr, 0);
    enterImage(A, [&] {
        aStopsX.set_value(driver().stopCapture(id(X).c_str()));
        aStopsB.set_value(driver().stopCapture(id(B).c_str()));
    });
    ASSERT_TRUE(waitForCancels(cancels + 1)) << "A's stop of X never began";
    // Returns although B's action blocks in its stop of A, because B's gate opens before the
    // action runs. The chain is then complete: B waits for A, and A waits for X.
    enterImage(B, [&] { bStopsA.set_value(driver().stopCapture(id(A).c_str())); });
    ASSERT_TRUE(waitForCancels(cancels + 2)) << "B's stop of A never began";
    releaseX.open();

    auto xStopped = aStopsX.get_future(), bRefused = aStopsB.get_future(),
         aStopped = bStopsA.get_future();
    for (auto *answer : {&xStopped, &bRefused, &aStopped}) {
        ASSERT_EQ(answer->wait_for(kCallBound), std::future_status::ready) << "deadlock";
    }
    EXPECT_EQ(xStopped.get(), 0);
    // By now B's thread is waiting for A's, so a wait in the other direction would close the
    // circle. Refusing A lets its callback return, which in turn lets B's stop finish with 0.
    EXPECT_EQ(bRefused.get(), -10);
    EXPECT_EQ(aStopped.get(), 0);
    EXPECT_EQ(driver().stopCapture(id(B).c_str()), 0) << "B's capture goes on";
    EXPECT_EQ(driver().stopCapture(id(A).c_str()), -12);
}

TEST_F(Reentrancy, HostCallsRacingFinalizeAndInitializeNeverCrash) {
    bxsim_set_instant(1);
    ASSERT_GE(bxsim_attach(kSame), 1);
    ASSERT_GE(bxsim_attach(kOther), 1);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> unexpected{0};
    auto hammer = [&](unsigned seed) {
        const char *ids[] = {"Upek1", "Upek2", "Upek3", "Upek4", "Upek5", "Upek6", "nobody"};
        unsigned state = seed;
        while (!done.load()) {
            state = state * 1103515245u + 12345u;
            const char *id = ids[(state >> 8) % 7];
            int32_t result = 0;
            switch ((state >> 16) % 4) {
                case 0:
                    result = start(id);
                    break;
                case 1:
                    result = driver().stopCapture(id);
                    break;
                case 2:
                    result = driver().optionalOperation5(id, 5);
                    break;
                case 3:
                    result = (state >> 20) % 2 ? driver().finalize()
                                               : driver().initialize(&Recorder::plug);
                    break;
            }
            const int32_t allowed[] = {0, -4, -6, -7, -8, -9, -11, -12};
            if (std::find(std::begin(allowed), std::end(allowed), result) == std::end(allowed)) {
                ++unexpected;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) {
        threads.emplace_back(hammer, i + 1);
    }
    // Each session lasts until its readers have been reported or half a second has passed: only
    // pacing (the hammering threads often finalize a session first), so the bound is short,
    // as the threads keep every CPU busy while it runs.
    for (int cycle = 0; cycle < 6; ++cycle) {
        driver().initialize(&Recorder::plug);
        recorder().waitForCount(Event::Plug, "", 21, 2 * (cycle + 1),
                                std::chrono::milliseconds(500));
        driver().finalize();
    }
    done = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0u);
    driver().finalize();
}

}  // namespace
}  // namespace bxtest
