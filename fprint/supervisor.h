// The helper process behind the library's calls, kept alive: the first one started by
// ABSInitialize, a dead one replaced with back-off, and every connection tied to the helper that
// opened it, so that nothing said to an old helper reaches its successor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fprint/link.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"

namespace bxfprint {

// The bounds of the library's waits on its helper: BXFPRINT_DEVICE_BOUND_MS (the helper's own
// bound on libfprint, 15 s by default) and BXFPRINT_HELPER_BOUND_MS (how long a helper with
// calls in flight may be silent after a ping, 10 s by default). Read by each ABSInitialize.
LinkBounds helperBounds();

// How long the supervisor waits before its n-th consecutive restart (n from 0): at once, then
// doubling from 250 ms to at most 4 s. A helper that ran for kSteadyMs resets the count.
uint32_t restartDelayMs(uint32_t restarts);
inline constexpr uint64_t kSteadyMs = 10000;

class Supervisor {
  public:
    // start() and stop() by ABSInitialize and ABSTerminate (serialised by them); the calls by any
    // host thread, concurrently with each other and with the supervisor's own thread.
    Supervisor();
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Starts the first helper (its readers are listed when this returns) and the thread that
    // replaces it when it dies.
    int32_t start();
    // Ends the helper within its bounds (killing it if it must) and joins the thread.
    void stop();

    // While no helper runs, the list is empty: its readers are gone until the next one is up.
    int32_t enumerate(std::vector<std::string> &devices);
    int32_t open(const char *device, uint32_t *connection);
    int32_t close(uint32_t connection);
    int32_t grab(uint32_t connection, AbsOperation *operation, AbsImage **image);
    int32_t cancel(uint32_t connection, uint32_t operationNumber);

  private:
    enum class State { kRunning, kDown, kStopping };
    // A connection of the host: the helper that opened it and the helper's own number for it.
    struct Connection {
        std::shared_ptr<HelperLink> link;
        uint32_t remote;
    };

    std::shared_ptr<HelperLink> spawn();
    std::shared_ptr<HelperLink> current() BX_EXCLUDES(mutex_);
    bool find(uint32_t connection, Connection *out) BX_EXCLUDES(mutex_);
    void watch();
    void helperDied() BX_EXCLUDES(mutex_);

    const LinkBounds bounds_;
    const std::string path_;

    bx::Mutex mutex_;  // guards what follows; the watcher waits on changed_. Never held while a
                       // link is called (a link's death calls helperDied, which takes it)
    bx::CondVar changed_;
    State state_ BX_GUARDED_BY(mutex_) = State::kDown;
    std::shared_ptr<HelperLink> link_ BX_GUARDED_BY(mutex_);  // null while down
    std::map<uint32_t, Connection> connections_ BX_GUARDED_BY(mutex_);
    uint32_t nextConnection_ BX_GUARDED_BY(mutex_) = 1;
    uint32_t restarts_ BX_GUARDED_BY(mutex_) = 0;  // consecutive ones, for the back-off

    std::thread watcher_;  // replaces a dead helper; started by start(), joined by stop()
};

}  // namespace bxfprint
