// The C entry points of the simulated libbsapi.so: the eight reader-library calls and the
// bxsim_* control calls, each behind the one exception barrier, over the one simulator.
#include <cstdio>
#include <new>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "simulator/simulator.h"
#include "threads/exception_barrier.h"

namespace bxsim {
namespace {

// The one simulator: built on first use in static storage and never destroyed, so that no
// thread still inside a call at exit meets a destroyed object.
Simulator &sim() {
    // Raw bytes have no destructor to register, which is what keeps the object alive through exit.
    // The alignas is needed because a plain unsigned char array only promises alignment 1, too
    // little for placement new of most classes.
    alignas(Simulator) static unsigned char storage[sizeof(Simulator)];
    // The static pointer's initialiser runs once even if several threads arrive together; the
    // others wait for it. If the constructor throws, the pointer stays uninitialised and the next
    // call builds again in the same storage.
    static Simulator *instance = new (storage) Simulator();
    return *instance;
}

// Runs while the dynamic loader brings the library in, so the simulator is normally built and the
// environment read before a program can make its first call.
__attribute__((constructor)) void onLoad() {
    // The lambda itself can only return true, so false always comes from the barrier's fallback.
    // Trouble that loadFromEnvironment meets without throwing therefore does not reach the message
    // below.
    const bool loaded = bx::barrier(
        [] {
            sim().loadFromEnvironment();
            return true;
        },
        false);
    if (!loaded) {
        std::fprintf(stderr, "bxsim: scenario not loaded (out of memory)\n");
    }
}

// Runs at dlclose or process exit. It calls unload on the simulator but does not destroy it, so
// the storage still holds a constructed object afterwards.
__attribute__((destructor)) void onUnload() {
    bx::barrier(
        [] {
            sim().unload();
            return true;
        },
        false);
}

}  // namespace
}  // namespace bxsim

using bxsim::sim;

extern "C" {

int32_t ABSInitialize(void) {
    // The second argument is what the caller gets when the call throws. An exception must not
    // unwind into C frames, so the eight reader calls turn it into a status code.
    return bx::barrier([] { return sim().initialize(); }, BXSIM_STATUS_FAILED);
}
int32_t ABSTerminate(void) {
    return bx::barrier([] { return sim().terminate(); }, BXSIM_STATUS_FAILED);
}
int32_t ABSEnumerateDevices(const char *mask, AbsDeviceList **list) {
    // Capturing by reference is fine because the lambda has finished by the time the barrier
    // returns its result, while the parameters are still alive.
    return bx::barrier([&] { return sim().enumerate(mask, list); }, BXSIM_STATUS_FAILED);
}
int32_t ABSOpen(const char *device, uint32_t *connection) {
    return bx::barrier([&] { return sim().open(device, connection); }, BXSIM_STATUS_FAILED);
}
int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose, AbsImage **image,
                uint32_t flags) {
    return bx::barrier([&] { return sim().grab(connection, operation, purpose, image, flags); },
                       BXSIM_STATUS_FAILED);
}
int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber) {
    return bx::barrier([&] { return sim().cancel(connection, operationNumber); },
                       BXSIM_STATUS_FAILED);
}
int32_t ABSClose(uint32_t connection) {
    return bx::barrier([&] { return sim().close(connection); }, BXSIM_STATUS_FAILED);
}
int32_t ABSFree(void *memory) {
    return bx::barrier([&] { return sim().release(memory); }, BXSIM_STATUS_FAILED);
}

void bxsim_reset(void) {
    // The lambda returns 0 only to give the barrier a value to pass back. The result is dropped,
    // so a caller of this void function does not learn of an exception.
    bx::barrier(
        [] {
            sim().reset();
            return 0;
        },
        BXSIM_STATUS_FAILED);
}
int32_t bxsim_attach(const char *device) {
    return bx::barrier([&] { return sim().attach(device); }, -1);
}
int32_t bxsim_detach(const char *device) {
    // Shares Simulator::detach with bxsim_detach_all; the flag tells the two apart, not the name.
    // An exception gives 0 here, whereas bxsim_attach gives -1.
    return bx::barrier([&] { return sim().detach(device, false); }, 0);
}
int32_t bxsim_detach_all(void) {
    return bx::barrier([] { return sim().detach(nullptr, true); }, 0);
}
int32_t bxsim_place_finger(const char *device) {
    return bx::barrier([&] { return sim().placeFinger(device); }, 0);
}
int32_t bxsim_set_finger_period(const char *device, uint32_t period_ms) {
    return bx::barrier([&] { return sim().setFingerPeriod(device, period_ms); }, 0);
}
int32_t bxsim_script_messages(const char *device, const uint32_t *messages, uint32_t count) {
    return bx::barrier([&] { return sim().scriptMessages(device, messages, count); }, -1);
}
int32_t bxsim_send_message(const char *device, uint32_t message) {
    return bx::barrier([&] { return sim().sendMessage(device, message); }, 0);
}
void bxsim_set_waiting_messages(uint32_t period_ms) {
    bx::barrier(
        [&] {
            sim().setWaitingMessages(period_ms);
            return 0;
        },
        BXSIM_STATUS_FAILED);
}
void bxsim_fail(bxsim_call call, uint32_t after, uint32_t times, int32_t status) {
    bx::barrier(
        [&] {
            sim().fail(call, after, times, status);
            return 0;
        },
        BXSIM_STATUS_FAILED);
}
void bxsim_set_instant(int on) {
    bx::barrier(
        [&] {
            // Any non-zero int switches this on, so 2 and -1 both count as true.
            sim().setInstant(on != 0);
            return 0;
        },
        BXSIM_STATUS_FAILED);
}
void bxsim_set_ignore_foreign_cancel(int on) {
    bx::barrier(
        [&] {
            sim().setIgnoreForeignCancel(on != 0);
            return 0;
        },
        BXSIM_STATUS_FAILED);
}
int32_t bxsim_set_image_format(uint32_t width, uint32_t height, uint32_t horizontal_dpi,
                               uint32_t vertical_dpi) {
    return bx::barrier(
        [&] { return sim().setImageFormat(width, height, horizontal_dpi, vertical_dpi); }, -1);
}
void bxsim_get_stats(bxsim_stats *stats) {
    bx::barrier(
        [&] {
            sim().stats(stats);
            return 0;
        },
        BXSIM_STATUS_FAILED);
}
uint32_t bxsim_grab_log(bxsim_grab_record *out, uint32_t max) {
    // The count crosses the barrier as int32_t to match the type of the fallback 0, then is cast
    // back. The round trip keeps all 32 bits: 3000000000 becomes -1294967296 and then 3000000000
    // again. An exception reads the same as a count of 0.
    return static_cast<uint32_t>(
        bx::barrier([&] { return static_cast<int32_t>(sim().grabLog(out, max)); }, 0));
}
uint32_t bxsim_cancel_log(bxsim_cancel_record *out, uint32_t max) {
    return static_cast<uint32_t>(
        bx::barrier([&] { return static_cast<int32_t>(sim().cancelLog(out, max)); }, 0));
}
int32_t bxsim_wait_grab_waiting(const char *device, uint32_t count, uint32_t timeout_ms) {
    return bx::barrier([&] { return sim().waitGrabWaiting(device, count, timeout_ms); }, -1);
}
int32_t bxsim_wait_enumerations(uint32_t count, uint32_t timeout_ms) {
    return bx::barrier([&] { return sim().waitEnumerations(count, timeout_ms); }, -1);
}
int32_t bxsim_wait_no_grab(uint32_t timeout_ms) {
    return bx::barrier([&] { return sim().waitNoGrab(timeout_ms); }, -1);
}
int32_t bxsim_wait_readers(const char *device, uint32_t count, uint32_t timeout_ms) {
    return bx::barrier([&] { return sim().waitReaders(device, count, timeout_ms); }, -1);
}
int32_t bxsim_reader_count(const char *device) {
    // A caught exception also gives 0, so the caller cannot tell it from a count of zero.
    return bx::barrier([&] { return sim().readerCount(device); }, 0);
}
int32_t bxsim_last_enumerate_mask(char *out, uint32_t size) {
    return bx::barrier([&] { return sim().lastMask(out, size); }, -1);
}
int32_t bxsim_load_scenario(const char *text) {
    return bx::barrier([&] { return sim().loadScenario(text); }, -1);
}
int32_t bxsim_scenario_error(char *out, uint32_t size) {
    // Falls back to 0, unlike bxsim_last_enumerate_mask, which also takes a caller's buffer and
    // size but gives -1.
    return bx::barrier([&] { return sim().scenarioError(out, size); }, 0);
}

}  // extern "C"
