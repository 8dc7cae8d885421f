// Behaviour of the simulated reader library itself: the contract of simulator/bxsim.h that the
// plug-in's tests and benchmarks stand on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "support/bounds.h"
#include "support/simulator_checks.h"

namespace {

// Bound on every handshake: generous, a hang is a failure, never a speed check.
const uint32_t kWaitMs = bxtest::hangBoundMs();

// Gives a snapshot, not a live view: tests that follow a change call it again, while tests that
// check several counters together take one copy and read them all from that.
bxsim_stats stats() {
    bxsim_stats s{};
    bxsim_get_stats(&s);
    return s;
}

using bxtest::cancelLog;
using bxtest::grabLog;

// What a progress callback saw and what it is told to do; owned by one test, read after the grab.
struct Probe {
    // Has to be set before the grab starts: the callback is handed the operation and the message
    // but no connection handle, and ABSCancelOperation needs one.
    uint32_t connection = 0;
    // Compared for equality with the number of messages recorded so far, the current one included.
    // With 2, the first message is just recorded and the second one cancels. The count runs on
    // over grabs that share the probe.
    uint32_t cancelAfter = 0;  // cancel own grab on this message count (0: never)
    bool cancelOnWaiting = false;
    // Written without the mutex, so it must be set before the grab can call back, by whoever
    // starts the grab: grabAsync does it on the new thread, and tests that grab on their own
    // thread do it themselves.
    std::thread::id grabbingThread;
    std::mutex mutex;  // guards the fields below, written by the callback, read by the test
    std::vector<uint32_t> messages;
    // Sticky: one callback on another thread sets it, and later ones on the right thread do not
    // clear it.
    bool wrongThread = false;
};

// Expects the operation's context to be a Probe, which the fixture's operation() guarantees by
// setting callback and context together. It records the message first and decides on a cancel
// afterwards, so the message that triggers the cancel is in the list too.
void probeCallback(const AbsOperation *operation, uint32_t message, void *) {
    auto *probe = static_cast<Probe *>(operation->context);
    size_t seen = 0;
    {
        // The lock covers just the recording and is released before the calls into the library
        // below. The count is copied to a local inside it, so the later test on it needs no lock.
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->messages.push_back(message);
        probe->wrongThread |= std::this_thread::get_id() != probe->grabbingThread;
        seen = probe->messages.size();
    }
    // Re-entering the library proves no simulator lock is held around the callback.
    bxsim_stats s{};
    bxsim_get_stats(&s);
    if ((probe->cancelAfter != 0 && seen == probe->cancelAfter) ||
        (probe->cancelOnWaiting && message == BXSIM_MESSAGE_WAITING)) {
        // This cancel is issued on the grabbing thread, from inside the very ABSGrab it ends. That
        // makes it different from a cancel sent by the test's thread, and the cancel log tells the
        // two apart by on_grabbing_thread.
        ABSCancelOperation(probe->connection, operation->number);
    }
}

// Carries the outcome of a grab across threads. Whoever takes it from the future owns the image
// and must hand it to ABSFree.
struct GrabResult {
    int32_t status;
    AbsImage *image;
};

// Runs one ABSGrab on its own thread, as the plug-in's capture thread does; the probe learns
// that thread before the grab can call back.
std::future<GrabResult> grabAsync(uint32_t connection, AbsOperation *operation,
                                  Probe *probe = nullptr) {
    // The async policy is needed: a deferred task would not start until get(), and the tests wait
    // for the grab to be parked before that. Operation and probe are captured as pointers, so both
    // must outlive the grab. Tests declare them before the future, whose destructor waits for the
    // task, so they are destroyed after the thread is done with them.
    return std::async(std::launch::async, [connection, operation, probe] {
        if (probe != nullptr) {
            probe->grabbingThread = std::this_thread::get_id();
        }
        GrabResult r{BXSIM_STATUS_FAILED, nullptr};
        r.status = ABSGrab(connection, operation, ABS_PURPOSE_ENROLL, &r.image, ABS_GRAB_FLAGS);
        return r;
    });
}

// Each test starts from a reset simulator at initialisation depth 1. Expected values for
// init_depth and initialize_calls therefore include the call made in SetUp. The reset in TearDown
// drops readers, scripts and modes, so nothing leaks into the next test.
class Simulator : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset must come first, as it takes the depth back to 0. Done after ABSInitialize it
        // would leave the test uninitialised.
        bxsim_reset();
        ASSERT_EQ(ABSInitialize(), 0);
    }
    void TearDown() override { bxsim_reset(); }

    // Attaches a reader only when none has this string yet, so a second call with the same string
    // opens another connection to the same reader. It uses EXPECT because the ASSERT macros return
    // without a value and cannot be used in a function that returns one.
    uint32_t openReader(const char *device) {
        if (bxsim_reader_count(device) == 0) {
            EXPECT_GE(bxsim_attach(device), 1);
        }
        uint32_t connection = 0;
        EXPECT_EQ(ABSOpen(device, &connection), 0);
        return connection;
    }

    // Builds the operation that a grab runs under. The number is what ABSCancelOperation has to
    // match later, together with the connection. Without a probe both context and callback are
    // null, so the grab runs with no progress calls.
    AbsOperation operation(uint32_t number, Probe *probe = nullptr) {
        return AbsOperation{number, probe, probe != nullptr ? probeCallback : nullptr, 0,
                            ABS_OPERATION_FLAGS};
    }
};

// ---------------------------------------------------------------------------------------------
// Enumeration

TEST_F(Simulator, EnumerationListsEveryAttachmentInFixedSizeItems) {
    // The longest string allowed, 515 characters. It sits between two short strings so that the
    // test sees both whether it is stored whole and whether it spills into the item behind it.
    const std::string longest(BXSIM_MAX_DEVICE, 'x');
    ASSERT_GE(bxsim_attach("usb:0001:0002:a"), 1);
    ASSERT_GE(bxsim_attach(longest.c_str()), 1);
    ASSERT_GE(bxsim_attach("usb:0001:0002:a"), 1);  // the same string twice is listed twice

    AbsDeviceList *list = nullptr;
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3u);
    EXPECT_STREQ(absDeviceListItem(list, 0), "usb:0001:0002:a");
    // A 515-byte string fills its item: its NUL is the item's last byte.
    EXPECT_EQ(std::memcmp(absDeviceListItem(list, 1), longest.data(), longest.size()), 0);
    EXPECT_EQ(absDeviceListItem(list, 1)[BXSIM_MAX_DEVICE], '\0');
    EXPECT_STREQ(absDeviceListItem(list, 2), "usb:0001:0002:a");
    // Items have a fixed stride whatever their string length: 515 characters plus the NUL make 516
    // bytes.
    EXPECT_EQ(absDeviceListItem(list, 2) - absDeviceListItem(list, 1), 516);

    char mask[8];
    // The result is the length of the mask without its NUL: 3 for "usb".
    EXPECT_EQ(bxsim_last_enumerate_mask(mask, sizeof mask), 3);
    EXPECT_STREQ(mask, "usb");
    EXPECT_EQ(stats().lists_outstanding, 1u);
    EXPECT_EQ(ABSFree(list), 0);
    EXPECT_EQ(stats().lists_outstanding, 0u);
}

TEST_F(Simulator, EnumerationWithNoReaderIsAnEmptyList) {
    AbsDeviceList *list = nullptr;
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    // An empty list is still an allocated list with a count of 0, not a null pointer, so it has to
    // be freed like a full one.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    ABSFree(list);
}

TEST_F(Simulator, DeviceStringsOutsideOneTo515BytesAreRefused) {
    EXPECT_EQ(bxsim_attach(""), -1);
    EXPECT_EQ(bxsim_attach(nullptr), -1);
    // One character over the limit, 516 in all. An accepted string would leave no room for its NUL
    // in a 516-byte item.
    EXPECT_EQ(bxsim_attach(std::string(BXSIM_MAX_DEVICE + 1, 'y').c_str()), -1);
    EXPECT_EQ(bxsim_reader_count(nullptr), 0);
}

TEST_F(Simulator, NullArgumentsFailWithoutHarm) {
    bxsim_attach("usb:n");
    // Preset to a non-null address, so that finding null afterwards proves the failing call wrote
    // the output itself.
    AbsDeviceList *list = reinterpret_cast<AbsDeviceList *>(&list);
    EXPECT_NE(ABSEnumerateDevices(nullptr, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(ABSEnumerateDevices("usb", nullptr), 0);
    // A null buffer of size 0 is accepted and still yields the length. The mask is the one from
    // the call that failed for its null output, so a failed enumeration is recorded as well.
    EXPECT_EQ(bxsim_last_enumerate_mask(nullptr, 0), 3);  // the last call's mask was "usb"
    EXPECT_NE(ABSOpen(nullptr, nullptr), 0);
    EXPECT_NE(ABSOpen("usb:n", nullptr), 0);
    uint32_t connection = 0;
    ASSERT_EQ(ABSOpen("usb:n", &connection), 0);
    AbsImage *image = nullptr;
    EXPECT_NE(ABSGrab(connection, nullptr, 3, &image, 8), 0);
    AbsOperation op = operation(1);
    EXPECT_NE(ABSGrab(connection, &op, 3, nullptr, 8), 0);
    // Freeing null succeeds and is not counted as an unknown free. Callers such as callOnce rely
    // on this when they free an output without checking it first.
    EXPECT_EQ(ABSFree(nullptr), 0);
    const bxsim_stats s = stats();
    EXPECT_EQ(s.grabs_running, 0u);
    EXPECT_EQ(s.images_outstanding + s.lists_outstanding, 0u);
    EXPECT_EQ(s.unknown_frees, 0u);
}

// ---------------------------------------------------------------------------------------------
// Initialisation and connections

TEST_F(Simulator, InitializeNestsAndCallsAtDepthZeroAreCountedAndFail) {
    bxsim_attach("usb:i");
    // The fixture has initialised once already, so this call takes the depth to 2 and it needs two
    // terminates to get back to 0. The third terminate below is the unbalanced one.
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_EQ(stats().init_depth, 2);
    EXPECT_EQ(ABSTerminate(), 0);
    uint32_t connection = 0;
    EXPECT_EQ(ABSOpen("usb:i", &connection), 0);  // still initialised once
    EXPECT_EQ(ABSClose(connection), 0);
    EXPECT_EQ(ABSTerminate(), 0);
    EXPECT_NE(ABSTerminate(), 0);

    AbsDeviceList *list = nullptr;
    EXPECT_NE(ABSEnumerateDevices("usb", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(ABSOpen("usb:i", &connection), 0);
    AbsOperation op = operation(1);
    AbsImage *image = nullptr;
    EXPECT_NE(ABSGrab(1, &op, 3, &image, 8), 0);
    EXPECT_NE(ABSCancelOperation(1, 1), 0);
    EXPECT_NE(ABSClose(1), 0);

    const bxsim_stats s = stats();
    EXPECT_EQ(s.init_depth, 0);
    EXPECT_EQ(s.initialize_calls, 2u);
    EXPECT_EQ(s.terminate_calls, 3u);
    EXPECT_EQ(s.unbalanced_terminates, 1u);
    // The five are enumerate, open, grab, cancel and close, one call each. The terminate at depth
    // 0 is not among them: it is counted under unbalanced_terminates.
    EXPECT_EQ(s.calls_while_uninitialized, 5u);
    EXPECT_EQ(s.bad_closes, 0u);  // a close at depth 0 is not judged
}

TEST_F(Simulator, ConnectionsAreUniqueAndCloseIsAccounted) {
    bxsim_attach("usb:c");
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(ABSOpen("usb:c", &first), 0);
    ASSERT_EQ(ABSOpen("usb:c", &second), 0);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    // Preset to a value that is not 0, so the check below shows that a failed open clears its
    // output rather than leaving it alone.
    uint32_t none = 7;
    EXPECT_NE(ABSOpen("usb:absent", &none), 0);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(stats().open_connections, 2u);

    EXPECT_EQ(ABSClose(first), 0);
    EXPECT_NE(ABSClose(first), 0);  // twice
    EXPECT_NE(ABSClose(0), 0);      // never opened
    EXPECT_EQ(ABSClose(second), 0);
    const bxsim_stats s = stats();
    // Failed calls are counted too: two good opens and one refused make 3, and two good closes and
    // two bad ones make 4.
    EXPECT_EQ(s.open_calls, 3u);
    EXPECT_EQ(s.close_calls, 4u);
    EXPECT_EQ(s.open_connections, 0u);
    EXPECT_EQ(s.bad_closes, 2u);
}

TEST_F(Simulator, HandlesStayUniqueAcrossResetSoStaleOnesAreBadCloses) {
    const uint32_t before = openReader("usb:r");
    bxsim_reset();
    ASSERT_EQ(ABSInitialize(), 0);
    const uint32_t after = openReader("usb:r");
    EXPECT_NE(before, after);
    // If the reset started the numbering again, the old handle could equal the new one, and this
    // stale close would quietly close the new connection instead of being counted as bad.
    EXPECT_NE(ABSClose(before), 0);
    EXPECT_EQ(stats().bad_closes, 1u);
    EXPECT_EQ(ABSClose(after), 0);
}

// ---------------------------------------------------------------------------------------------
// Grabs

TEST_F(Simulator, GrabWaitsForAFingerAndReturnsAnImageRecord) {
    const uint32_t connection = openReader("usb:g");
    // Used for its address alone: the log must later show that same pointer, which proves that the
    // context was recorded unchanged.
    int context = 0;
    AbsOperation op{42, &context, nullptr, 0, ABS_OPERATION_FLAGS};
    auto grab = grabAsync(connection, &op);
    // Waiting until the grab is parked makes the order certain. Without it the checks on the
    // running state could come before the grab has even started.
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:g", 1, kWaitMs), 0);
    EXPECT_EQ(stats().grabs_running, 1u);
    std::vector<bxsim_grab_record> log = grabLog();
    ASSERT_EQ(log.size(), 1u);
    // The record is added when the grab starts and completed when it ends. The log still holds one
    // entry afterwards, now with the final status and the image.
    EXPECT_EQ(log[0].status, 1);  // still running

    EXPECT_EQ(bxsim_place_finger("usb:g"), 1);
    const GrabResult r = grab.get();
    ASSERT_EQ(r.status, 0);
    ASSERT_NE(r.image, nullptr);
    EXPECT_EQ(r.image->width, 256u);
    EXPECT_EQ(r.image->height, 360u);
    EXPECT_EQ(r.image->reserved, 0u);
    EXPECT_EQ(r.image->horizontalResolution, 500u);
    EXPECT_EQ(r.image->verticalResolution, 500u);

    log = grabLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].connection, connection);
    EXPECT_EQ(log[0].operation_number, 42u);
    EXPECT_EQ(log[0].context, &context);
    EXPECT_EQ(log[0].callback, nullptr);
    EXPECT_EQ(log[0].timeout, 0);
    EXPECT_EQ(log[0].operation_flags, ABS_OPERATION_FLAGS);
    EXPECT_EQ(log[0].purpose, ABS_PURPOSE_ENROLL);
    EXPECT_EQ(log[0].flags, ABS_GRAB_FLAGS);
    EXPECT_EQ(log[0].status, 0);
    EXPECT_EQ(log[0].image, r.image);

    bxsim_stats s = stats();
    EXPECT_EQ(s.grabs_running, 0u);
    EXPECT_EQ(s.images_returned, 1u);
    EXPECT_EQ(s.images_outstanding, 1u);
    EXPECT_EQ(ABSFree(r.image), 0);
    EXPECT_EQ(stats().images_outstanding, 0u);
}

TEST_F(Simulator, FingersPlacedWithoutAGrabAreQueuedOneEach) {
    const uint32_t connection = openReader("usb:q");
    // Two fingers with no grab to take them. The first two grabs below use up one each and return
    // without waiting. The third finds none left and has to wait for a new finger.
    bxsim_place_finger("usb:q");
    bxsim_place_finger("usb:q");
    AbsOperation op = operation(1);
    std::vector<unsigned char> first;
    for (int i = 0; i < 2; ++i) {
        AbsImage *image = nullptr;
        ASSERT_EQ(ABSGrab(connection, &op, 3, &image, 8), 0);
        const unsigned char *pixels = absImagePixels(image);
        // The pixels are copied because the image is freed before the next one is fetched. At one
        // byte per pixel an image holds 256 * 360 = 92160 bytes.
        std::vector<unsigned char> copy(pixels, pixels + 256 * 360);
        if (i == 0) {
            first = copy;
        } else {
            EXPECT_NE(copy, first) << "each image is a fresh one";
        }
        ABSFree(image);
    }
    auto third = grabAsync(connection, &op);
    // The count is of the reader's grabs from the first one on, finished ones included, so the
    // third grab is awaited with 3 although it is the only one running.
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:q", 3, kWaitMs), 0);
    bxsim_place_finger("usb:q");
    const GrabResult r = third.get();
    EXPECT_EQ(r.status, 0);
    ABSFree(r.image);
}

TEST_F(Simulator, ImagesAreDeterministicPerReaderAndImage) {
    // Each run resets, attaches the same device string and takes the first image of that reader.
    // Reader and image position are thus the same both times, and the pixels must be too, even
    // though connection handles differ after a reset.
    auto capture = [this] {
        bxsim_reset();
        EXPECT_EQ(ABSInitialize(), 0);
        const uint32_t connection = openReader("usb:d");
        bxsim_place_finger("usb:d");
        AbsOperation op = operation(1);
        AbsImage *image = nullptr;
        EXPECT_EQ(ABSGrab(connection, &op, 3, &image, 8), 0);
        std::vector<unsigned char> pixels(absImagePixels(image),
                                          absImagePixels(image) + image->width * image->height);
        ABSFree(image);
        return pixels;
    };
    EXPECT_EQ(capture(), capture());
}

TEST_F(Simulator, ImageFormatAppliesToReadersAttachedLater) {
    const uint32_t before = openReader("usb:f0");
    // One bad side is enough for a refusal: here the width is 0, in the next call the height is
    // 4097.
    EXPECT_EQ(bxsim_set_image_format(0, 10, 500, 500), -1);
    EXPECT_EQ(bxsim_set_image_format(10, 4097, 500, 500), -1);
    ASSERT_EQ(bxsim_set_image_format(300, 400, 1000, 700), 0);
    const uint32_t after = openReader("usb:f1");
    // Instant mode ends the grabs below without a finger. It also works for the reader that was
    // attached before the mode was set.
    bxsim_set_instant(1);
    AbsOperation op = operation(1);
    AbsImage *image = nullptr;
    // This reader was attached before the format changed and must keep the default width of 256.
    // The one attached afterwards gets all four new values.
    ASSERT_EQ(ABSGrab(before, &op, 3, &image, 8), 0);
    EXPECT_EQ(image->width, 256u);
    ABSFree(image);
    bxtest::expectGrabbedFormat(after, {300, 400, 1000, 700});
}

TEST_F(Simulator, InstantModeReturnsDistinctImagesAtOnce) {
    const uint32_t connection = openReader("usb:fast");
    bxsim_set_instant(1);
    AbsOperation op = operation(1);
    std::vector<AbsImage *> images;
    // The images are kept, not freed as they come, so that 16 are outstanding at once and the
    // first two can be compared directly.
    for (int i = 0; i < 16; ++i) {
        AbsImage *image = nullptr;
        ASSERT_EQ(ABSGrab(connection, &op, 3, &image, 8), 0);
        images.push_back(image);
    }
    EXPECT_NE(std::memcmp(absImagePixels(images[0]), absImagePixels(images[1]), 256 * 360), 0);
    EXPECT_EQ(stats().images_outstanding, 16u);
    for (AbsImage *image : images) {
        ABSFree(image);
    }
    EXPECT_EQ(stats().images_returned, 16u);
    EXPECT_EQ(stats().images_outstanding, 0u);
}

TEST_F(Simulator, FingerScheduleEndsGrabsWithoutPlacedFingers) {
    const uint32_t connection = openReader("usb:s");
    // The result is the number of readers the setting reached, here 1. From now on the reader
    // supplies fingers by itself, and the three grabs below return with no finger placed by the
    // test.
    ASSERT_EQ(bxsim_set_finger_period("usb:s", 5), 1);
    AbsOperation op = operation(1);
    for (int i = 0; i < 3; ++i) {
        AbsImage *image = nullptr;
        ASSERT_EQ(ABSGrab(connection, &op, 3, &image, 8), 0);
        ABSFree(image);
    }
    // A period of 0 removes the schedule again. The next grab is the reader's fourth, hence the 4
    // in the wait, and it stays parked until it is cancelled.
    ASSERT_EQ(bxsim_set_finger_period("usb:s", 0), 1);
    auto waiting = grabAsync(connection, &op);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:s", 4, kWaitMs), 0);
    EXPECT_EQ(stats().grabs_running, 1u);  // no schedule: it waits
    ABSCancelOperation(connection, 1);
    EXPECT_EQ(waiting.get().status, BXSIM_STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(Simulator, CancelFromAnotherThreadEndsTheMatchingGrabOnly) {
    const uint32_t connection = openReader("usb:x");
    AbsOperation op = operation(7);
    auto grab = grabAsync(connection, &op);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:x", 1, kWaitMs), 0);
    // Number and connection must both match. Each of these two calls gets one of them wrong, so
    // each must fail and leave the grab running, and yet both appear in the cancel log, with
    // matched at 0.
    EXPECT_NE(ABSCancelOperation(connection, 8), 0);      // other number
    EXPECT_NE(ABSCancelOperation(connection + 1, 7), 0);  // other connection
    EXPECT_EQ(stats().grabs_running, 1u);
    EXPECT_EQ(ABSCancelOperation(connection, 7), 0);
    EXPECT_EQ(grab.get().status, BXSIM_STATUS_CANCELLED);

    const std::vector<bxsim_cancel_record> log = cancelLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].matched, 0);
    EXPECT_EQ(log[1].matched, 0);
    EXPECT_EQ(log[2].connection, connection);
    EXPECT_EQ(log[2].operation_number, 7u);
    EXPECT_EQ(log[2].matched, 1);
    EXPECT_EQ(log[2].on_grabbing_thread, 0);
    EXPECT_EQ(log[2].ignored, 0);
    EXPECT_EQ(grabLog().back().status, BXSIM_STATUS_CANCELLED);
    EXPECT_EQ(stats().images_returned, 0u);
}

TEST_F(Simulator, CancelBeforeTheGrabStartsIsLost) {
    const uint32_t connection = openReader("usb:early");
    // A cancel acts on a running grab and is not kept for later. The grab below uses the same
    // connection and number, still waits, and ends normally with an image.
    EXPECT_NE(ABSCancelOperation(connection, 3), 0);
    AbsOperation op = operation(3);
    auto grab = grabAsync(connection, &op);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:early", 1, kWaitMs), 0);
    EXPECT_EQ(stats().grabs_running, 1u);
    ASSERT_EQ(cancelLog().size(), 1u);
    EXPECT_EQ(cancelLog()[0].matched, 0);
    bxsim_place_finger("usb:early");
    const GrabResult r = grab.get();
    EXPECT_EQ(r.status, 0);
    ABSFree(r.image);
}

TEST_F(Simulator, CancelFromInsideTheProgressCallbackEndsTheGrab) {
    Probe probe;
    probe.connection = openReader("usb:cb");
    // The script holds three messages and the cancel comes during the second. The third must
    // therefore not be delivered, which both the message list and progress_calls confirm.
    probe.cancelAfter = 2;
    const uint32_t script[] = {0x30000001u, 0x3FFFFFFFu, 0xFFFFFFFFu};
    ASSERT_EQ(bxsim_script_messages("usb:cb", script, 3), 1);
    AbsOperation op = operation(5, &probe);
    // The grab runs here, so the probe knows its thread before any callback.
    probe.grabbingThread = std::this_thread::get_id();
    AbsImage *image = nullptr;
    EXPECT_EQ(ABSGrab(probe.connection, &op, 3, &image, 8), BXSIM_STATUS_CANCELLED);
    EXPECT_EQ(image, nullptr);
    // Read without the mutex because the grab ran on this thread and has already returned, so no
    // callback can still be writing.
    EXPECT_EQ(probe.messages, (std::vector<uint32_t>{0x30000001u, 0x3FFFFFFFu}));
    EXPECT_FALSE(probe.wrongThread);
    const std::vector<bxsim_cancel_record> log = cancelLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].matched, 1);
    EXPECT_EQ(log[0].on_grabbing_thread, 1);
    EXPECT_EQ(stats().progress_calls, 2u);
}

TEST_F(Simulator, ScriptedMessagesComeAtEveryGrabStartInOrder) {
    Probe probe;
    probe.connection = openReader("usb:m");
    const uint32_t script[] = {1, 0x30000000u, 2};
    ASSERT_EQ(bxsim_script_messages("usb:m", script, 3), 1);
    std::vector<uint32_t> tooMany(65, 1);
    // A script of 65 messages is refused. The refusal leaves the earlier script in place: the
    // grabs below still deliver its three messages.
    EXPECT_EQ(bxsim_script_messages("usb:m", tooMany.data(), 65), -1);
    probe.grabbingThread = std::this_thread::get_id();
    AbsOperation op = operation(1, &probe);
    for (int i = 0; i < 2; ++i) {
        // Placed before the grab, so the finger is already queued and the grab can finish once it
        // has sent its script. The script comes first all the same: both grabs deliver all three
        // messages.
        bxsim_place_finger("usb:m");
        AbsImage *image = nullptr;
        ASSERT_EQ(ABSGrab(probe.connection, &op, 3, &image, 8), 0);
        ABSFree(image);
    }
    EXPECT_EQ(probe.messages, (std::vector<uint32_t>{1, 0x30000000u, 2, 1, 0x30000000u, 2}));
    // A null script of length 0 clears the messages. The third grab then adds nothing, and the
    // count stays at 2 grabs * 3 messages = 6.
    ASSERT_EQ(bxsim_script_messages("usb:m", nullptr, 0), 1);
    bxsim_place_finger("usb:m");
    AbsImage *image = nullptr;
    ASSERT_EQ(ABSGrab(probe.connection, &op, 3, &image, 8), 0);
    ABSFree(image);
    EXPECT_EQ(probe.messages.size(), 6u);
    EXPECT_FALSE(probe.wrongThread);
}

TEST_F(Simulator, SentMessageReachesTheWaitingGrabOnItsThread) {
    Probe probe;
    probe.connection = openReader("usb:send");
    // The result is the number of grabs reached, here 0. The message is dropped, not queued:
    // otherwise it would show up as an extra first entry in the list checked at the end.
    EXPECT_EQ(bxsim_send_message("usb:send", 0x31000000u), 0);  // no grab yet
    AbsOperation op = operation(1, &probe);
    auto grab = grabAsync(probe.connection, &op, &probe);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:send", 1, kWaitMs), 0);
    // Must be set before the first send, while no callback has run yet. The first message then
    // gives a count of 1 and the grab goes on waiting, so the second send still finds it. The
    // second message brings the count to 2 and cancels.
    probe.cancelAfter = 2;
    EXPECT_EQ(bxsim_send_message("usb:send", 0x31000000u), 1);
    EXPECT_EQ(bxsim_send_message("usb:send", 0x31000001u), 1);
    EXPECT_EQ(grab.get().status, BXSIM_STATUS_CANCELLED);
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ(probe.messages, (std::vector<uint32_t>{0x31000000u, 0x31000001u}));
    EXPECT_FALSE(probe.wrongThread);
}

TEST_F(Simulator, WaitingMessagesRepeatWhileTheGrabWaits) {
    Probe probe;
    probe.connection = openReader("usb:w");
    probe.cancelAfter = 3;
    // With waiting messages on, the parked grab calls back by itself. Neither a script nor a
    // finger is involved, and the probe ends the grab at the third message.
    bxsim_set_waiting_messages(2);
    AbsOperation op = operation(1, &probe);
    probe.grabbingThread = std::this_thread::get_id();
    AbsImage *image = nullptr;
    EXPECT_EQ(ABSGrab(probe.connection, &op, 3, &image, 8), BXSIM_STATUS_CANCELLED);
    // The round brackets matter: they build three copies of the message, where braces would build
    // a list of the two values 3 and the message.
    EXPECT_EQ(probe.messages, (std::vector<uint32_t>(3, BXSIM_MESSAGE_WAITING)));
}

TEST_F(Simulator, IgnoredForeignCancelIsEndedByTheReCancelInsideTheCallback) {
    Probe probe;
    probe.connection = openReader("usb:ign");
    probe.cancelOnWaiting = true;
    // Cancels from a thread other than the grabbing one are now logged and answered with success,
    // but do not end the grab. Periodic waiting messages are not switched on here, so the single
    // waiting message the probe receives comes from the ignored cancel. The probe answers it with
    // a cancel on the grabbing thread, and that one counts.
    bxsim_set_ignore_foreign_cancel(1);
    AbsOperation op = operation(9, &probe);
    auto grab = grabAsync(probe.connection, &op, &probe);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:ign", 1, kWaitMs), 0);
    EXPECT_EQ(ABSCancelOperation(probe.connection, 9), 0);
    EXPECT_EQ(grab.get().status, BXSIM_STATUS_CANCELLED);

    const std::vector<bxsim_cancel_record> log = cancelLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].matched, 1);
    EXPECT_EQ(log[0].ignored, 1);
    EXPECT_EQ(log[0].on_grabbing_thread, 0);
    EXPECT_EQ(log[1].matched, 1);
    EXPECT_EQ(log[1].ignored, 0);
    EXPECT_EQ(log[1].on_grabbing_thread, 1);
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ(probe.messages, (std::vector<uint32_t>{BXSIM_MESSAGE_WAITING}));
    EXPECT_FALSE(probe.wrongThread);
}

TEST_F(Simulator, IgnoredForeignCancelWithoutACallbackLeavesTheGrabRunning) {
    const uint32_t connection = openReader("usb:ign2");
    bxsim_set_ignore_foreign_cancel(1);
    AbsOperation op = operation(2);
    auto grab = grabAsync(connection, &op);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:ign2", 1, kWaitMs), 0);
    // The success status says that a grab matched, not that it ended. With no callback there is
    // nobody to cancel from the grabbing thread, so the grab stays parked until the mode is
    // switched off and the same cancel is sent again.
    EXPECT_EQ(ABSCancelOperation(connection, 2), 0);
    EXPECT_EQ(stats().grabs_running, 1u);
    bxsim_set_ignore_foreign_cancel(0);
    EXPECT_EQ(ABSCancelOperation(connection, 2), 0);
    EXPECT_EQ(grab.get().status, BXSIM_STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------------------------
// Detach, close, terminate, reset: everything that ends a grab from outside

TEST_F(Simulator, DetachEndsTheGrabAndLaterGrabsOnItsConnection) {
    const uint32_t connection = openReader("usb:gone");
    AbsOperation op = operation(1);
    auto grab = grabAsync(connection, &op);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:gone", 1, kWaitMs), 0);
    EXPECT_EQ(bxsim_detach("usb:gone"), 1);
    EXPECT_EQ(grab.get().status, BXSIM_STATUS_DETACHED);
    AbsImage *image = nullptr;
    // The connection stays open but its reader is gone, so a new grab on it fails at once instead
    // of waiting for a finger.
    EXPECT_EQ(ABSGrab(connection, &op, 3, &image, 8), BXSIM_STATUS_DETACHED);
    uint32_t again = 0;
    EXPECT_NE(ABSOpen("usb:gone", &again), 0);
    EXPECT_EQ(ABSClose(connection), 0);  // still open, still needs closing
    EXPECT_EQ(stats().open_connections, 0u);
    EXPECT_EQ(bxsim_detach("usb:gone"), 0);
}

TEST_F(Simulator, ReattachedReaderIsANewReaderForNewConnections) {
    const uint32_t old = openReader("usb:re");
    bxsim_detach("usb:re");
    const uint32_t fresh = openReader("usb:re");
    // The old reader no longer exists, so this finger goes to the newly attached one. The old
    // connection stays tied to the detached reader although the device string is the same again.
    bxsim_place_finger("usb:re");
    AbsOperation op = operation(1);
    AbsImage *image = nullptr;
    EXPECT_EQ(ABSGrab(old, &op, 3, &image, 8), BXSIM_STATUS_DETACHED);
    ASSERT_EQ(ABSGrab(fresh, &op, 3, &image, 8), 0);
    ABSFree(image);
}

TEST_F(Simulator, DetachAllCountsEveryReader) {
    bxsim_attach("usb:1");
    // The same string again makes a second reader, not a replacement, so detaching everything
    // reports 3.
    bxsim_attach("usb:1");
    bxsim_attach("usb:2");
    EXPECT_EQ(bxsim_detach_all(), 3);
    EXPECT_EQ(bxsim_reader_count(nullptr), 0);
}

TEST_F(Simulator, CloseAndTerminateEndRunningGrabs) {
    const uint32_t closed = openReader("usb:cl");
    // The reader is attached already, so this is a second connection to it. Both grabs therefore
    // count for one reader, and the wait below uses 2.
    const uint32_t terminated = openReader("usb:cl");
    AbsOperation first = operation(1);
    AbsOperation second = operation(2);
    auto byClose = grabAsync(closed, &first);
    auto byTerminate = grabAsync(terminated, &second);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:cl", 2, kWaitMs), 0);
    EXPECT_EQ(ABSClose(closed), 0);
    EXPECT_EQ(byClose.get().status, BXSIM_STATUS_FAILED);
    EXPECT_EQ(stats().grabs_running, 1u);
    // Takes the depth from 1 to 0, which ends the grab that the close of the other connection left
    // running.
    EXPECT_EQ(ABSTerminate(), 0);
    EXPECT_EQ(byTerminate.get().status, BXSIM_STATUS_FAILED);
}

TEST_F(Simulator, ResetEndsRunningGrabsAndClearsEverything) {
    const uint32_t connection = openReader("usb:reset");
    // Installed after the reader was opened, as every later open would fail with -9. The
    // successful open at the end of the test is what shows that the reset removed it.
    bxsim_fail(BXSIM_CALL_OPEN, 0, BXSIM_FOREVER, -9);
    AbsOperation op = operation(1);
    auto grab = grabAsync(connection, &op);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:reset", 1, kWaitMs), 0);
    bxsim_reset();
    EXPECT_EQ(grab.get().status, BXSIM_STATUS_CANCELLED);
    const bxsim_stats s = stats();
    EXPECT_EQ(s.init_depth, 0);
    EXPECT_EQ(s.grab_calls + s.open_calls + s.grabs_running + s.open_connections, 0u);
    EXPECT_EQ(grabLog().size(), 0u);
    EXPECT_EQ(bxsim_reader_count(nullptr), 0);
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_NE(openReader("usb:reset"), 0u);  // the open failure script is gone
}

TEST_F(Simulator, ResetFromInsideACallbackDoesNotWaitForItself) {
    struct Context {
        bool reset = false;
    } context;
    const uint32_t connection = openReader("usb:self");
    const uint32_t script[] = {1};
    bxsim_script_messages("usb:self", script, 1);
    // The callback is a lambda without captures, since the field takes a plain function pointer.
    // Its state has to travel through the operation's context.
    AbsOperation op{1, &context,
                    [](const AbsOperation *operation, uint32_t, void *) {
                        static_cast<Context *>(operation->context)->reset = true;
                        // Runs on the grabbing thread with ABSGrab still below it on the stack. A
                        // reset that waited for this grab to end would never return, because the
                        // grab cannot end before this callback does.
                        bxsim_reset();
                    },
                    0, ABS_OPERATION_FLAGS};
    AbsImage *image = nullptr;
    EXPECT_EQ(ABSGrab(connection, &op, 3, &image, 8), BXSIM_STATUS_CANCELLED);
    EXPECT_TRUE(context.reset);
    const bxsim_stats s = stats();
    EXPECT_EQ(s.grabs_running, 0u);
    // The reset wipes the count of the grab it was called from, and that grab does not add itself
    // back when it returns.
    EXPECT_EQ(s.grab_calls, 0u);
}

// ---------------------------------------------------------------------------------------------
// Failure scripts

struct FailCase {
    const char *name;
    bxsim_call call;
    // How many calls pass before the failures begin, followed by how many fail. With 2 and 2,
    // calls 1 and 2 succeed, 3 and 4 fail, and 5 succeeds again.
    uint32_t after;
    uint32_t times;
    int32_t status;
    std::vector<int32_t> expected;  // status of calls 1, 2, ...
    // The hook GoogleTest looks for when it prints a parameter, so that a failure shows the case's
    // name instead of raw bytes.
    friend void PrintTo(const FailCase &c, std::ostream *out) { *out << c.name; }
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class FailureScript : public Simulator, public ::testing::WithParamInterface<FailCase> {};

// Makes one library call of the given kind and returns its status. Lists, images and connections
// it obtains are released at once, so it can be repeated freely. It also checks that the output is
// null or 0 exactly when the call failed. A successful initialise is not undone here, and the
// fixture's reset takes care of it.
int32_t callOnce(bxsim_call call, uint32_t connection) {
    switch (call) {
        case BXSIM_CALL_INITIALIZE: {
            const int32_t status = ABSInitialize();
            return status;
        }
        case BXSIM_CALL_ENUMERATE: {
            AbsDeviceList *list = nullptr;
            const int32_t status = ABSEnumerateDevices("usb", &list);
            EXPECT_EQ(list == nullptr, status != 0);
            // Also reached after a failed call, when the list is null, which ABSFree accepts.
            ABSFree(list);
            return status;
        }
        case BXSIM_CALL_OPEN: {
            uint32_t opened = 0;
            const int32_t status = ABSOpen("usb:fail", &opened);
            EXPECT_EQ(opened == 0, status != 0);
            if (status == 0) {
                ABSClose(opened);
            }
            return status;
        }
        case BXSIM_CALL_GRAB: {
            AbsOperation op{1, nullptr, nullptr, 0, 1};
            AbsImage *image = nullptr;
            const int32_t status = ABSGrab(connection, &op, 3, &image, 8);
            EXPECT_EQ(image == nullptr, status != 0);
            ABSFree(image);
            return status;
        }
        default:
            return 1;
    }
}

TEST_P(FailureScript, FailsExactlyTheScriptedCalls) {
    const FailCase &c = GetParam();
    // Opened before the script is installed, so that this open is not counted by it. In the
    // OpenSecond case it would otherwise use up the one call that passes, and the first tested
    // open would fail.
    const uint32_t connection = openReader("usb:fail");
    bxsim_set_instant(1);
    bxsim_fail(c.call, c.after, c.times, c.status);
    std::vector<int32_t> got;
    for (size_t i = 0; i < c.expected.size(); ++i) {
        got.push_back(callOnce(c.call, connection));
    }
    EXPECT_EQ(got, c.expected);
}

constexpr int32_t F = BXSIM_STATUS_FAILED;
// In each row the numbers are the calls that pass, the calls that fail and the status to fail
// with. A status of 0 cannot signal a failure, so it turns into the default one. A count of 0
// failures means no script at all. Positive and negative statuses are passed through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Simulator, FailureScript,
    ::testing::Values(
        FailCase{"GrabThirdAndFourth", BXSIM_CALL_GRAB, 2, 2, -77, {0, 0, -77, -77, 0}},
        FailCase{"GrabDefaultStatus", BXSIM_CALL_GRAB, 0, 1, 0, {F, 0}},
        FailCase{"GrabForever", BXSIM_CALL_GRAB, 1, BXSIM_FOREVER, 5, {0, 5, 5, 5}},
        FailCase{"GrabCleared", BXSIM_CALL_GRAB, 0, 0, 5, {0, 0}},
        FailCase{"OpenSecond", BXSIM_CALL_OPEN, 1, 1, -3, {0, -3, 0}},
        FailCase{"EnumerateFirstTwo", BXSIM_CALL_ENUMERATE, 0, 2, 9, {9, 9, 0}},
        FailCase{"InitializeSecond", BXSIM_CALL_INITIALIZE, 1, 1, -1, {0, -1, 0}}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

TEST_F(Simulator, FailedInitializeDoesNotDeepen) {
    bxsim_fail(BXSIM_CALL_INITIALIZE, 0, 1, -4);
    EXPECT_EQ(ABSInitialize(), -4);
    // Still the depth from SetUp. The failed call is counted in initialize_calls all the same,
    // which makes 2.
    EXPECT_EQ(stats().init_depth, 1);
    EXPECT_EQ(stats().initialize_calls, 2u);
}

TEST_F(Simulator, NewScriptReplacesTheOldOneAndCountsFromNow) {
    const uint32_t connection = openReader("usb:fail");
    bxsim_set_instant(1);
    bxsim_fail(BXSIM_CALL_GRAB, 0, BXSIM_FOREVER, -5);
    EXPECT_EQ(callOnce(BXSIM_CALL_GRAB, connection), -5);
    // Counting starts when the script is installed, so the grab made above does not matter: the
    // next one passes, the one after it fails with -6, and then the script is used up. The endless
    // -5 script is gone entirely.
    bxsim_fail(BXSIM_CALL_GRAB, 1, 1, -6);
    EXPECT_EQ(callOnce(BXSIM_CALL_GRAB, connection), 0);
    EXPECT_EQ(callOnce(BXSIM_CALL_GRAB, connection), -6);
    EXPECT_EQ(callOnce(BXSIM_CALL_GRAB, connection), 0);
}

// ---------------------------------------------------------------------------------------------
// Memory

TEST_F(Simulator, DoubleAndUnknownFreesAreCountedAndNeverPassedOn) {
    // Allocated first, so that it cannot reuse the address of the list freed below.
    void *foreign = std::malloc(16);
    AbsDeviceList *list = nullptr;
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    EXPECT_EQ(ABSFree(list), 0);
    // An address the library once handed out is recognised as a double free. The stack variable
    // and the malloc block were never its own, so those two count as unknown.
    EXPECT_NE(ABSFree(list), 0);  // double
    int onStack = 0;
    EXPECT_NE(ABSFree(&onStack), 0);
    EXPECT_NE(ABSFree(foreign), 0);
    std::free(foreign);  // still ours: the simulator did not free it
    const bxsim_stats s = stats();
    EXPECT_EQ(s.double_frees, 1u);
    EXPECT_EQ(s.unknown_frees, 2u);
    EXPECT_EQ(s.lists_outstanding, 0u);
}

TEST_F(Simulator, MemoryFromBeforeAResetIsFreedButNotCounted) {
    AbsDeviceList *list = nullptr;
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    bxsim_reset();
    ASSERT_EQ(ABSInitialize(), 0);
    // The list outlives the reset and can still be given back with success. The reset has already
    // cleared lists_outstanding, so the count must stay at 0 and not drop below it.
    EXPECT_EQ(ABSFree(list), 0);
    const bxsim_stats s = stats();
    EXPECT_EQ(s.lists_outstanding, 0u);
    EXPECT_EQ(s.unknown_frees + s.double_frees, 0u);
}

TEST_F(Simulator, FreeAtDepthZeroReleasesButCounts) {
    AbsDeviceList *list = nullptr;
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    ASSERT_EQ(ABSTerminate(), 0);
    // The call reports failure because the library is not initialised, and yet the memory is
    // released: lists_outstanding falls to 0. The status alone does not tell whether the list is
    // still held.
    EXPECT_NE(ABSFree(list), 0);
    const bxsim_stats s = stats();
    EXPECT_EQ(s.lists_outstanding, 0u);
    EXPECT_EQ(s.calls_while_uninitialized, 1u);
}

// ---------------------------------------------------------------------------------------------
// Handshakes

TEST_F(Simulator, HandshakesTimeOutWhenTheConditionNeverHolds) {
    EXPECT_EQ(bxsim_wait_enumerations(1, 1), -1);
    EXPECT_EQ(bxsim_wait_grab_waiting("usb:none", 1, 1), -1);
    // A null device is refused even for a count of 0. The next two calls show the opposite case: a
    // condition that already holds gives 0 within the same short bound.
    EXPECT_EQ(bxsim_wait_grab_waiting(nullptr, 0, 1), -1);
    EXPECT_EQ(bxsim_wait_no_grab(1), 0);
    EXPECT_EQ(bxsim_wait_readers("usb:none", 0, 1), 0);
    EXPECT_EQ(bxsim_wait_readers("usb:none", 1, 1), -1);
}

TEST_F(Simulator, WaitEnumerationsReleasesWhenAnotherThreadEnumerates) {
    // The waiter may start before, between or after the two enumerations. It is released in each
    // case because the wait looks at the total count since the reset, not at calls made from then
    // on.
    auto waiter =
        std::async(std::launch::async, [] { return bxsim_wait_enumerations(2, kWaitMs); });
    for (int i = 0; i < 2; ++i) {
        AbsDeviceList *list = nullptr;
        ABSEnumerateDevices("usb", &list);
        ABSFree(list);
    }
    EXPECT_EQ(waiter.get(), 0);
}

TEST_F(Simulator, WaitNoGrabReleasesWhenTheLastGrabReturns) {
    const uint32_t connection = openReader("usb:h");
    AbsOperation op = operation(1);
    auto grab = grabAsync(connection, &op);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:h", 1, kWaitMs), 0);
    // Started once the grab is known to be parked. Earlier it could find no grab running and
    // return at once without having waited for anything.
    auto waiter = std::async(std::launch::async, [] { return bxsim_wait_no_grab(kWaitMs); });
    bxsim_place_finger("usb:h");
    EXPECT_EQ(waiter.get(), 0);
    ABSFree(grab.get().image);
}

// ---------------------------------------------------------------------------------------------
// Many threads at once (the ThreadSanitizer run's main course)

// Each grab has a wake of its own: an event must reach the grab it concerns (a missed wake
// hangs it) and no other (the bystander on another reader stays parked until told).
struct TargetedEvent {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture. Those that act on a
    // reader and not on a connection name "usb:target" themselves, which must stay the string the
    // test opens.
    void (*apply)(uint32_t connection, uint32_t number);
    int32_t status;
};

class TargetedEvents : public Simulator, public ::testing::WithParamInterface<TargetedEvent> {};

TEST_P(TargetedEvents, EndTheirGrabAndLeaveTheOtherReadersGrabParked) {
    const uint32_t target = openReader("usb:target");
    const uint32_t bystander = openReader("usb:bystander");
    AbsOperation targetOp = operation(1);
    AbsOperation bystanderOp = operation(2);
    auto targetGrab = grabAsync(target, &targetOp);
    auto bystanderGrab = grabAsync(bystander, &bystanderOp);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:target", 1, kWaitMs), 0);
    // Both grabs must be parked before the event is applied. Then exactly one running grab
    // afterwards means that the target ended and the bystander did not.
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:bystander", 1, kWaitMs), 0);
    GetParam().apply(target, targetOp.number);
    ASSERT_EQ(targetGrab.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    const GrabResult ended = targetGrab.get();
    EXPECT_EQ(ended.status, GetParam().status);
    // The image is null in the rows where the grab was ended without a finger, and freeing null is
    // allowed.
    ABSFree(ended.image);
    EXPECT_EQ(stats().grabs_running, 1u);
    EXPECT_EQ(bxsim_place_finger("usb:bystander"), 1);
    ASSERT_EQ(bystanderGrab.wait_for(std::chrono::milliseconds(kWaitMs)),
              std::future_status::ready);
    const GrabResult fingered = bystanderGrab.get();
    EXPECT_EQ(fingered.status, 0);
    ABSFree(fingered.image);
    // The Close row is the one that expects this status, and it has closed the target already.
    // Closing it again would fail.
    if (GetParam().status != BXSIM_STATUS_FAILED) {
        EXPECT_EQ(ABSClose(target), 0);
    }
    EXPECT_EQ(ABSClose(bystander), 0);
}

// The rows cover the events one by one. FingerSchedule sets the period while the grab is already
// parked, so the new schedule has to wake that grab and not merely apply to the next one.
INSTANTIATE_TEST_SUITE_P(
    EachEvent, TargetedEvents,
    ::testing::Values(
        TargetedEvent{"Cancel", [](uint32_t c, uint32_t n) { ABSCancelOperation(c, n); },
                      BXSIM_STATUS_CANCELLED},
        TargetedEvent{"Close", [](uint32_t c, uint32_t) { ABSClose(c); }, BXSIM_STATUS_FAILED},
        TargetedEvent{"Finger", [](uint32_t, uint32_t) { bxsim_place_finger("usb:target"); }, 0},
        TargetedEvent{"FingerSchedule",
                      [](uint32_t, uint32_t) { bxsim_set_finger_period("usb:target", 1); }, 0},
        TargetedEvent{"Detach", [](uint32_t, uint32_t) { bxsim_detach("usb:target"); },
                      BXSIM_STATUS_DETACHED}),
    [](const ::testing::TestParamInfo<TargetedEvent> &info) { return info.param.name; });

TEST_F(Simulator, ConcurrentGrabsCancelsAndPlugsStayConsistent) {
    constexpr int kReaders = 4;
    constexpr int kRounds = 40;
    std::vector<std::string> devices;
    std::vector<uint32_t> connections;
    for (int i = 0; i < kReaders; ++i) {
        devices.push_back("usb:0001:00" + std::to_string(10 + i) + ":stress");
        connections.push_back(openReader(devices.back().c_str()));
    }
    std::atomic<int> images{0};  // written by the grabbing threads, read after they are joined
    std::vector<std::thread> grabbers;
    for (int i = 0; i < kReaders; ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // The vectors are captured by reference, which works because both were filled before the
        // first thread started and do not grow any more.
        grabbers.emplace_back([&, i] {
            AbsOperation op{static_cast<uint32_t>(i + 1), nullptr, nullptr, 0, 1};
            for (int round = 0; round < kRounds; ++round) {
                AbsImage *image = nullptr;
                const int32_t status = ABSGrab(connections[i], &op, 3, &image, 8);
                if (status == 0) {
                    images.fetch_add(1);
                    ABSFree(image);
                }
            }
        });
    }
    // Only this thread ends grabs, so once grab `round` of a reader waits it is still waiting:
    // half of them get a finger, half a cancel, the readers interleaved.
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kReaders; ++i) {
            // Grab counts start at 1 and rounds at 0, hence the + 1. The wait ties this thread to
            // the grabber, so each finger or cancel hits the grab of its own round and is neither
            // lost nor queued for a later one.
            ASSERT_EQ(bxsim_wait_grab_waiting(devices[i].c_str(), round + 1, kWaitMs), 0);
            // In round 0 readers 0 and 2 get a finger and 1 and 3 a cancel. In round 1 it is the
            // other way round. Each reader thus sees both endings in turn.
            if ((round + i) % 2 == 0) {
                EXPECT_EQ(bxsim_place_finger(devices[i].c_str()), 1);
            } else {
                EXPECT_EQ(ABSCancelOperation(connections[i], static_cast<uint32_t>(i + 1)), 0);
            }
        }
    }
    for (std::thread &t : grabbers) {
        t.join();
    }
    const bxsim_stats s = stats();
    EXPECT_EQ(s.grab_calls, static_cast<uint32_t>(kReaders * kRounds));
    EXPECT_EQ(s.images_returned, static_cast<uint32_t>(images.load()));
    // 4 readers * 40 rounds make 160 grabs. Two of the four readers get a finger in each round, so
    // half of the grabs, 80, return an image.
    EXPECT_EQ(s.images_returned, static_cast<uint32_t>(kReaders * kRounds / 2));
    EXPECT_EQ(s.grabs_running, 0u);
    EXPECT_EQ(s.images_outstanding, 0u);
}

}  // namespace
