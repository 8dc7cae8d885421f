// A host's model of the driver, checked as each callback arrives: ids unique and increasing, 21
// before 20 for each id, finger events that alternate around each image, and no callback for a
// reader once it is deleted or its capture has been stopped. Shared by the stress test, the
// state matrix and the fuzz target.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../support/bounds.h"  // relative: the fuzz target sees only this folder

namespace bxtest {

class Model {
  public:
    enum Kind { Plug, Status, Image };

    struct Counts {
        uint64_t plugged = 0, unplugged = 0, images = 0, statuses = 0;
    };

    static Model &instance();

    // Forgets every reader, count, violation and action (between scenarios).
    void reset();

    // The driver's callbacks.
    static void plug(const char *id, int32_t event);
    static void status(const char *id, int32_t event);
    static void image(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                      int32_t horizontal, int32_t vertical);

    // Runs on the callback's thread after the event has been checked, without the model's lock,
    // so it may call back into the driver. Null clears.
    using Action = std::function<void(Kind kind, const std::string &id, int32_t code)>;
    void setAction(Action action);

    // Host-side bookkeeping around startCapture and stopCapture of a known id, so the model knows
    // when a reader must be silent: after a stop returned 0 with no start begun since.
    void startBegins(const std::string &id);
    void startEnds(const std::string &id, int32_t result);
    uint64_t stopBegins();
    void stopEnds(const std::string &id, uint64_t began, int32_t result);

    // A monitor pass has returned (runOnePass): readers reported gone in it are deleted now.
    void passEnded();
    // finalize returned 0: every reader of the session is deleted, without event 20.
    void sessionEnded();

    // Ids reported with 21 and not yet with 20, most recent last; and those reported gone.
    std::vector<std::string> liveIds();
    std::vector<std::string> goneIds();
    Counts counts();

    // Blocks until `done(counts)` holds; false if not within `bound`.
    bool waitFor(const std::function<bool(const Counts &)> &done,
                 std::chrono::milliseconds bound = hangBound());

    // Every broken rule so far (empty when the run kept them all).
    std::vector<std::string> violations();

  private:
    enum class State { Live, Unplugged, Deleted };
    struct Reader {
        State state = State::Live;
        bool fingerDown = false;
        bool quiet = false;  // a stop returned 0 and no start has begun since
        uint32_t startsInFlight = 0;
        uint64_t lastStartBegun = 0, lastStartSucceeded = 0;
    };

    void plugEvent(const std::string &id, int32_t event);
    void captureEvent(Kind kind, const std::string &id, int32_t code);
    void violate(const std::string &what);  // with mutex_ held
    void deleteUnplugged();                 // with mutex_ held
    void act(Kind kind, const std::string &id, int32_t code);

    std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    std::map<std::string, Reader> readers_;
    std::vector<std::string> order_;  // ids in the order of their 21
    long lastNumber_ = 0;
    uint64_t sequence_ = 0;
    Counts counts_;
    std::vector<std::string> violations_;
    Action action_;
};

}  // namespace bxtest
