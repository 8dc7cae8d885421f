// One reader against the simulated reader library: start and stop, delivery of images between
// finger events, the progress-message range, cancels, and every refusal leaving it startable.
#include "sensor_fixture.h"
#include "support/gate.h"
#include "threads/invariant.h"

#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

namespace bxtest {
namespace {

// Successful starts so far in this process: operation numbers are process-wide.
uint32_t startsInProcess = 0;

int32_t start(bx::BxSensorUpek &sensor, StatusCallback status = &Recorder::status,
              ImageCallback image = &Recorder::image) {
    int32_t result = sensor.startCapture(status, image, nullptr);
    if (result == 0) {
        ++startsInProcess;
    }
    return result;
}

TEST_F(SensorTest, StartStopCyclesTakeConsecutiveOperationNumbersFromTwo) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    const uint32_t first = 2 + startsInProcess;
    for (uint32_t cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(start(sensor), 0);
        ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, cycle + 1, bxtest::hangBoundMs()), 0);
        EXPECT_EQ(stats().open_connections, 1u);
        ASSERT_EQ(stop(sensor), 0);
        EXPECT_EQ(stats().open_connections, 0u) << "closed by the time stop returns";
    }
    std::vector<bxsim_grab_record> log = grabLog();
    ASSERT_GE(log.size(), 3u);
    uint32_t expected = first;
    for (const bxsim_grab_record &grab : log) {
        if (grab.operation_number != expected) {
            ++expected;  // the next cycle
        }
        EXPECT_EQ(grab.operation_number, expected);
        EXPECT_EQ(grab.context, &sensor);
        EXPECT_EQ(grab.callback, reinterpret_cast<void *>(&bx::BxSensorUpek::grabCallback));
        EXPECT_EQ(grab.timeout, 0);
        EXPECT_EQ(grab.operation_flags, 1u);
        EXPECT_EQ(grab.purpose, 3u);
        EXPECT_EQ(grab.flags, 8u);
    }
    EXPECT_EQ(expected, first + 2);
    for (const bxsim_cancel_record &cancel : cancelLog()) {
        EXPECT_GE(cancel.operation_number, first);
        EXPECT_LE(cancel.operation_number, first + 2);
    }
}

TEST_F(SensorTest, ImageComesBetweenFingerEventsWithTheLibrarysValuesAndPixels) {
    bxsim_detach_all();
    ASSERT_EQ(bxsim_set_image_format(300, 401, 508, 490), 0);
    ASSERT_GE(bxsim_attach(kDevice), 1);
    bx::BxSensorUpek sensor(kDevice, "Upek7");
    // At event 10 the image must still belong to the host's call chain: not yet freed.
    std::atomic<uint32_t> outstandingAtFingerUp{0};
    recorder().setHook([&](const Event &event) {
        if (event.kind == Event::Status && event.code == 10) {
            outstandingAtFingerUp = stats().images_outstanding;
        }
    });
    ASSERT_EQ(start(sensor), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
    ASSERT_EQ(bxsim_place_finger(kDevice), 1);
    ASSERT_TRUE(recorder().waitForCount(Event::Status, "Upek7", 10, 1));
    ASSERT_EQ(stop(sensor), 0);

    std::vector<Event> events = recorder().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Event::Status);
    EXPECT_EQ(events[0].code, 11);
    EXPECT_EQ(events[1].kind, Event::Image);
    EXPECT_EQ(events[2].kind, Event::Status);
    EXPECT_EQ(events[2].code, 10);
    for (const Event &event : events) {
        EXPECT_EQ(event.id, "Upek7");
        EXPECT_FALSE(pthread_equal(event.thread, pthread_self()));
    }
    const Event &image = events[1];
    EXPECT_EQ(image.width, 300);
    EXPECT_EQ(image.height, 401);
    EXPECT_EQ(image.horizontal, 508);
    EXPECT_EQ(image.vertical, 490);
    const bxsim_grab_record grab = grabLog().front();
    ASSERT_NE(grab.image, nullptr);
    EXPECT_EQ(image.pixels, static_cast<const unsigned char *>(grab.image) + 20)
        << "the very pixels the library returned, not a copy";
    EXPECT_EQ(outstandingAtFingerUp.load(), 1u);
    EXPECT_EQ(stats().images_outstanding, 0u);
}

TEST_F(SensorTest, RefusalsLeaveTheReaderIdleAndStartable) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    EXPECT_EQ(stop(sensor), -12);

    bxsim_fail(BXSIM_CALL_OPEN, 0, 1, 0);
    EXPECT_EQ(start(sensor), -13);
    EXPECT_EQ(sensor.state(), bx::ReaderState::Idle);
    EXPECT_EQ(stats().open_connections, 0u);

    bx::BxSensorUpek absent("usb:not-attached", "Upek2");
    EXPECT_EQ(start(absent), -13);

    ASSERT_EQ(start(sensor), 0);
    EXPECT_EQ(start(sensor), -11);
    EXPECT_EQ(stats().open_connections, 1u) << "a refused start opens nothing";
    EXPECT_EQ(stop(sensor), 0);
    EXPECT_EQ(stop(sensor), -12);
    EXPECT_EQ(start(sensor), 0);
    EXPECT_EQ(stop(sensor), 0);
}

TEST_F(SensorTest, OptionalOperationsAreUnsupported) {
    EXPECT_EQ(bx::BxSensorUpek::optionalOperation(), -6);
}

TEST_F(SensorTest, StopFromInsideOwnCallbacksIsRefusedAndCaptureGoesOn) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    // The first two images' 11 / image / 10 each try to stop their own reader.
    constexpr size_t kTries = 6;
    std::vector<int32_t> answers;  // written on the capture thread until `tried` is set
    std::promise<void> tried;
    recorder().setHook([&](const Event &) {
        if (answers.size() < kTries) {
            answers.push_back(stop(sensor));
            if (answers.size() == kTries) {
                tried.set_value();
            }
        }
    });
    ASSERT_EQ(start(sensor), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
    bxsim_place_finger(kDevice);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 2, bxtest::hangBoundMs()), 0) << "capture went on";
    bxsim_place_finger(kDevice);
    ASSERT_EQ(tried.get_future().wait_for(bxtest::hangBound()), std::future_status::ready);
    ASSERT_EQ(stop(sensor), 0);
    for (int32_t answer : answers) {
        EXPECT_EQ(answer, -10);
    }
}

// The progress callback is a C library's callback: a thread that ends inside a host callback it
// made (pthread_exit, or an acted-on cancellation) unwinds through its barrier on to pthread.
TEST_F(SensorTest, ThreadEndingInsideAProgressCallbackPassesItsBarrier) {
    static thread_local bool endHere = false;
    StatusCallback status = [](const char *, int32_t) {
        if (endHere) {
            pthread_exit(reinterpret_cast<void *>(1));
        }
    };
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    ASSERT_EQ(start(sensor, status, nullptr), 0);
    auto callFromALibraryThread = [](void *context) -> void * {
        endHere = true;
        AbsOperation operation{};
        operation.context = context;
        bx::BxSensorUpek::grabCallback(&operation, 0x30000000u, nullptr);
        return nullptr;  // not reached: the thread ends in the callback
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, callFromALibraryThread, &sensor), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void *>(1));
    EXPECT_EQ(stop(sensor), 0);
}

struct MessageCase {
    uint32_t message;
    bool fingerPair;
};

class MessageRangeTest : public SensorTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageRangeTest, OnlyTopNibbleThreeGivesFingerDownThenUpWithoutImage) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    ASSERT_EQ(start(sensor), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
    ASSERT_EQ(bxsim_send_message(kDevice, GetParam().message), 1);
    // A marker message from the 0x3 range afterwards shows when the first one has been handled.
    ASSERT_EQ(bxsim_send_message(kDevice, 0x35555555u), 1);
    const size_t expected = GetParam().fingerPair ? 4 : 2;
    ASSERT_TRUE(recorder().waitFor(
        [&](const std::vector<Event> &events) { return events.size() >= expected; }));
    ASSERT_EQ(stop(sensor), 0);
    std::vector<Event> events = recorder().events();
    ASSERT_EQ(events.size(), expected);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, Event::Status);
        EXPECT_EQ(events[i].code, i % 2 == 0 ? 11 : 10);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, MessageRangeTest,
    ::testing::Values(MessageCase{0x30000000u, true}, MessageCase{0x3FFFFFFFu, true},
                      MessageCase{0x2FFFFFFFu, false}, MessageCase{0x40000000u, false},
                      MessageCase{0x00000000u, false}, MessageCase{0xFFFFFFFFu, false}));

TEST_F(SensorTest, ReCancelFromProgressCallbackEndsAGrabThatIgnoredTheFirstCancel) {
    bxsim_set_ignore_foreign_cancel(1);
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    ASSERT_EQ(start(sensor), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
    ASSERT_EQ(stop(sensor), 0);
    bool ignoredForeign = false, endedFromCallback = false;
    for (const bxsim_cancel_record &cancel : cancelLog()) {
        ignoredForeign |= cancel.ignored != 0 && cancel.on_grabbing_thread == 0;
        endedFromCallback |= cancel.on_grabbing_thread != 0 && cancel.matched != 0;
    }
    EXPECT_TRUE(ignoredForeign);
    EXPECT_TRUE(endedFromCallback);
    EXPECT_EQ(stats().open_connections, 0u);
}

TEST_F(SensorTest, NullCallbacksStillReleaseEveryImage) {
    bxsim_set_instant(1);
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    ASSERT_EQ(start(sensor, nullptr, nullptr), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 20, bxtest::hangBoundMs()), 0);
    ASSERT_EQ(stop(sensor), 0);
    EXPECT_GE(stats().images_returned, 19u);
    EXPECT_EQ(stats().images_outstanding, 0u);
}

// A C++ host may throw from its callbacks: the exception ends at that call, the other events
// still come, the capture goes on and a stop returns.
TEST_F(SensorTest, CallbacksThatThrowLoseOnlyTheirOwnCall) {
    static std::atomic<uint32_t> calls;
    calls = 0;
    StatusCallback status = [](const char *, int32_t) {
        ++calls;
        throw std::runtime_error("host status callback");
    };
    ImageCallback image = [](const char *, int32_t, int32_t, const unsigned char *, int32_t,
                             int32_t) {
        ++calls;
        throw 1;
    };
    bxsim_set_instant(1);
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    ASSERT_EQ(start(sensor, status, image), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 4, bxtest::hangBoundMs()), 0)
        << "the capture loop ended at the first exception";
    ASSERT_EQ(stop(sensor), 0);
    EXPECT_GE(calls.load(), 9u) << "three images, each with its two events";
    EXPECT_EQ(stats().images_outstanding, 0u);
}

// A stop returns only once the capture thread has left the host's callbacks: the image callback
// holds the capture thread while another thread stops the reader, and watches that the stop
// does not return meanwhile. After it returns no callback comes.
TEST_F(SensorTest, NoCallbackAfterStopReturns) {
    static bx::BxSensorUpek *sensor = nullptr;
    static Gate *inCallback = nullptr, *stopReturned = nullptr, *callbackDone = nullptr;
    static std::atomic<bool> returnedWhileHeld{false}, held{false};
    static std::atomic<int> lateCallbacks{0};
    Gate inCallbackGate, stopReturnedGate, callbackDoneGate;
    inCallback = &inCallbackGate;
    callbackDone = &callbackDoneGate;
    stopReturned = &stopReturnedGate;
    returnedWhileHeld = false;
    held = false;
    lateCallbacks = 0;
    StatusCallback status = [](const char *, int32_t) {
        if (stopReturned->opensWithin(std::chrono::milliseconds(0))) {
            ++lateCallbacks;
        }
    };
    ImageCallback image = [](const char *, int32_t, int32_t, const unsigned char *, int32_t,
                             int32_t) {
        if (stopReturned->opensWithin(std::chrono::milliseconds(0))) {
            ++lateCallbacks;
        }
        if (held.exchange(true)) {
            return;
        }
        inCallback->open();
        const auto giveUp = std::chrono::steady_clock::now() + bxtest::hangBound();
        while (sensor->state() == bx::ReaderState::Capturing &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        returnedWhileHeld = stopReturned->opensWithin(std::chrono::milliseconds(300));
        callbackDone->open();
    };
    bx::BxSensorUpek reader(kDevice, "Upek1");
    sensor = &reader;
    ASSERT_EQ(start(reader, status, image), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
    ASSERT_EQ(bxsim_place_finger(kDevice), 1);
    ASSERT_TRUE(inCallbackGate.wait());
    std::thread stopper([&] {
        EXPECT_EQ(stop(reader), 0);
        stopReturnedGate.open();
        // Once stop has returned the capture thread has ended: its grab and connection are gone.
        EXPECT_EQ(stats().grabs_running, 0u);
        EXPECT_EQ(stats().open_connections, 0u);
    });
    stopper.join();
    ASSERT_TRUE(callbackDoneGate.wait());
    EXPECT_FALSE(returnedWhileHeld.load()) << "stop returned while the image callback ran";
    EXPECT_EQ(lateCallbacks.load(), 0);
}

TEST_F(SensorTest, FailedGrabsAreRetriedSilentlyAndStopEndsTheRetryPause) {
    bxsim_fail(BXSIM_CALL_GRAB, 0, BXSIM_FOREVER, 0);
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(start(sensor), 0);
    // Polled: the simulator has no wait for failed grabs. Only the hang bound is a time limit.
    const auto giveUp = began + bxtest::hangBound();
    while (stats().grab_calls < 2u && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(stats().grab_calls, 2u) << "retried while capturing";
    // Watching the cadence needs time to pass. A pause of about 100 ms between retries allows at
    // most one grab per 50 ms of elapsed time and a slow machine only makes fewer: a tight loop
    // fails this on any machine, a correct pause on none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint32_t calls = stats().grab_calls;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    EXPECT_LE(calls, 2 + elapsed.count() / 50) << "about every 100 ms, not in a tight loop";
    ASSERT_EQ(stop(sensor), 0);
    EXPECT_TRUE(recorder().events().empty()) << "no event reports a failed grab";
}

TEST_F(SensorTest, DetachedReaderKeepsRetryingUntilStopped) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    ASSERT_EQ(start(sensor), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
    ASSERT_EQ(bxsim_detach(kDevice), 1);
    ASSERT_EQ(stop(sensor), 0);
    EXPECT_EQ(stats().open_connections, 0u);
}

// Broken invariants of the state machine. A checked build (every test build) ends the process
// there, naming the fault; a release build refuses the step and leaves the reader as it was, or
// (deleting a capturing reader) stops it first: the host's process must go on.
#if BX_CHECKS
#define EXPECT_CAUGHT(statement)                        \
    do {                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        EXPECT_DEATH(statement, "broken invariant");    \
    } while (false)
#else
#define EXPECT_CAUGHT(statement) statement
#endif

TEST_F(SensorTest, CompletingAStopThatWasNeverRequestedIsCaught) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    EXPECT_CAUGHT(sensor.completeStop());
    EXPECT_EQ(sensor.state(), bx::ReaderState::Idle);
    ASSERT_EQ(start(sensor), 0);
    EXPECT_CAUGHT(sensor.completeStop());  // Capturing, but no stop requested
    EXPECT_EQ(sensor.state(), bx::ReaderState::Capturing);
    EXPECT_EQ(stop(sensor), 0);
}

TEST_F(SensorTest, CompletingAStopOnTheCaptureThreadIsCaught) {
    static std::atomic<bx::BxSensorUpek *> target{nullptr};
    static std::atomic<bool> returned{false};
    returned = false;
    ImageCallback completeOnOwnThread = [](const char *, int32_t, int32_t, const unsigned char *,
                                           int32_t, int32_t) {
        bx::BxSensorUpek *sensor = target.exchange(nullptr);
        if (sensor != nullptr) {
            sensor->completeStop();
            returned = true;
        }
    };
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    target = &sensor;
    ASSERT_EQ(start(sensor, nullptr, completeOnOwnThread), 0);
    auto deliverOneImage = [] {
        ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
        ASSERT_EQ(bxsim_place_finger(kDevice), 1);
        ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 2, bxtest::hangBoundMs()), 0);
    };
    EXPECT_CAUGHT(deliverOneImage());
    EXPECT_EQ(returned.load(), !BX_CHECKS) << "a release build returns at once";
    EXPECT_EQ(sensor.state(), bx::ReaderState::Capturing) << "capture goes on";
    EXPECT_EQ(stop(sensor), 0);
}

// The capture loop is public (a thread's Runnable): entered by anything but its own capture
// thread, on a reader that is not capturing, its closing step must not move an Idle reader on.
TEST_F(SensorTest, ACaptureLoopRunOutsideACaptureIsCaught) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    EXPECT_CAUGHT(sensor.run());
    EXPECT_EQ(sensor.state(), bx::ReaderState::Idle);
    ASSERT_EQ(start(sensor), 0) << "still startable";
    EXPECT_EQ(stop(sensor), 0);
}

TEST_F(SensorTest, DeletingACapturingReaderIsCaught) {
    auto *sensor = new bx::BxSensorUpek(kDevice, "Upek1");
    ASSERT_EQ(start(*sensor), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs()), 0);
    EXPECT_CAUGHT(delete sensor);
    if (BX_CHECKS) {
        EXPECT_EQ(stop(*sensor), 0);  // the death happened in a child: this one still captures
        delete sensor;
    }
    EXPECT_EQ(stats().open_connections, 0u) << "stopped before it was freed";
    EXPECT_EQ(stats().grabs_running, 0u);
}

TEST_F(SensorTest, OversizedTextsAreCutToTheirFields) {
    std::string device(1000, 'd');
    std::string id(50, 'i');
    bx::BxSensorUpek sensor(device.c_str(), id.c_str());
    EXPECT_EQ(std::strlen(sensor.device()), 299u);
    EXPECT_EQ(std::strlen(sensor.id()), 10u);
    bx::BxSensorUpek empty(nullptr, nullptr);
    EXPECT_STREQ(empty.device(), "");
    EXPECT_STREQ(empty.id(), "");
}

}  // namespace
}  // namespace bxtest
