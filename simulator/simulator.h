// The simulated reader library as one object: its parts put together, one method per call of
// reader/bsapi.h and simulator/bxsim.h, each taking the library lock for what it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "simulator/grab_engine.h"
#include "simulator/image_source.h"
#include "simulator/ledger.h"
#include "simulator/library_lock.h"
#include "simulator/library_state.h"
#include "simulator/scenario_timer.h"

namespace bxsim {

class Simulator {
  public:
    // Reader-library calls.
    int32_t initialize() BX_EXCLUDES(libraryLock);
    int32_t terminate() BX_EXCLUDES(libraryLock);
    int32_t enumerate(const char *mask, AbsDeviceList **list) BX_EXCLUDES(libraryLock);
    int32_t open(const char *device, uint32_t *connection) BX_EXCLUDES(libraryLock);
    int32_t grab(uint32_t connection, AbsOperation *operation, uint32_t purpose, AbsImage **image,
                 uint32_t flags) BX_EXCLUDES(libraryLock);
    int32_t cancel(uint32_t connection, uint32_t number) BX_EXCLUDES(libraryLock);
    int32_t close(uint32_t connection) BX_EXCLUDES(libraryLock);
    int32_t release(void *memory) BX_EXCLUDES(libraryLock);

    // Control calls.
    void reset() BX_EXCLUDES(libraryLock);
    int32_t attach(const char *device) BX_EXCLUDES(libraryLock);
    int32_t detach(const char *device, bool all) BX_EXCLUDES(libraryLock);
    int32_t placeFinger(const char *device) BX_EXCLUDES(libraryLock);
    int32_t setFingerPeriod(const char *device, uint32_t periodMs) BX_EXCLUDES(libraryLock);
    int32_t scriptMessages(const char *device, const uint32_t *messages, uint32_t count)
        BX_EXCLUDES(libraryLock);
    int32_t sendMessage(const char *device, uint32_t message) BX_EXCLUDES(libraryLock);
    void setWaitingMessages(uint32_t periodMs) BX_EXCLUDES(libraryLock);
    void fail(bxsim_call call, uint32_t after, uint32_t times, int32_t status)
        BX_EXCLUDES(libraryLock);
    void setInstant(bool on) BX_EXCLUDES(libraryLock);
    void setIgnoreForeignCancel(bool on) BX_EXCLUDES(libraryLock);
    int32_t setImageFormat(uint32_t width, uint32_t height, uint32_t hdpi, uint32_t vdpi)
        BX_EXCLUDES(libraryLock);
    void stats(bxsim_stats *out) BX_EXCLUDES(libraryLock);
    uint32_t grabLog(bxsim_grab_record *out, uint32_t max) BX_EXCLUDES(libraryLock);
    uint32_t cancelLog(bxsim_cancel_record *out, uint32_t max) BX_EXCLUDES(libraryLock);
    int32_t waitGrabWaiting(const char *device, uint32_t count, uint32_t timeoutMs)
        BX_EXCLUDES(libraryLock);
    int32_t waitEnumerations(uint32_t count, uint32_t timeoutMs) BX_EXCLUDES(libraryLock);
    int32_t waitNoGrab(uint32_t timeoutMs) BX_EXCLUDES(libraryLock);
    int32_t waitReaders(const char *device, uint32_t count, uint32_t timeoutMs)
        BX_EXCLUDES(libraryLock);
    int32_t readerCount(const char *device) BX_EXCLUDES(libraryLock);
    int32_t lastMask(char *out, uint32_t size) BX_EXCLUDES(libraryLock);
    int32_t loadScenario(const char *text) BX_EXCLUDES(libraryLock);
    int32_t scenarioError(char *out, uint32_t size) BX_EXCLUDES(libraryLock);

    // At load: the scenario the environment names. One that cannot be read or parsed is
    // reported on stderr and makes ABSInitialize fail until a reset or a good scenario.
    void loadFromEnvironment() BX_EXCLUDES(libraryLock);
    // At unload: joins the timer and, when no grab is still blocked, frees everything.
    void unload() BX_EXCLUDES(libraryLock);

  private:
    // loadScenario, stopping between files and lines once `interrupt` (may be null) is set.
    int32_t loadScenarioText(const char *text, const std::atomic<int> *interrupt)
        BX_EXCLUDES(libraryLock);
    void clear() BX_REQUIRES(libraryLock);
    void refuseStart(const std::string &fault) BX_EXCLUDES(libraryLock);
    template <class P>
    int32_t waitFor(uint32_t timeoutMs, P predicate) BX_EXCLUDES(libraryLock);

    LibraryState state_;
    Ledger ledger_;
    ImageSource images_;
    GrabEngine engine_{state_, ledger_, images_};
    ScenarioTimer timer_{state_, engine_};

    uint64_t enumerationsReturned_ BX_GUARDED_BY(libraryLock) = 0;
    bool haveMask_ BX_GUARDED_BY(libraryLock) = false;
    std::string lastMask_ BX_GUARDED_BY(libraryLock);
    std::string scenarioError_ BX_GUARDED_BY(libraryLock);
};

}  // namespace bxsim
