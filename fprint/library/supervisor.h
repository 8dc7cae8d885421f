// Runs in the host's process (libbsapi.so).
// The helper processes behind the library's calls: one that lists the readers, started by
// ABSInitialize and replaced with back-off when it dies, and one per open reader, started by
// ABSOpen and ended by ABSClose, so that a fault while serving one reader leaves the others be.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fprint/library/link.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"

namespace bxfprint {

// How long the supervisor waits before its n-th consecutive restart (n from 0): at once, then
// doubling from 250 ms to at most 4 s. A helper that ran for kSteadyMs resets the count.
uint32_t restartDelayMs(uint32_t restarts);
inline constexpr uint64_t kSteadyMs = 10000;

// The library's name for the reader a helper calls `name`: its place on the bus (the name
// without the helper's serial) where it has one, else the whole name. The same in every helper.
std::string readerKey(const std::string &name);

class Supervisor {
  public:
    // start() and stop() by ABSInitialize and ABSTerminate (serialised by them); the calls by any
    // host thread, concurrently with each other and with the supervisor's own thread.
    Supervisor();
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Starts the listing helper (its readers are listed when this returns) and the thread that
    // replaces it when it dies and reaps the readers' helpers that die.
    int32_t start();
    // Ends every helper within its bounds (killing it if it must) and joins the thread.
    void stop();

    // kRemoved while the listing helper is down: a failed list leaves the plug-in's readers be,
    // an empty one would remove readers that capture in their own helpers.
    int32_t enumerate(std::vector<std::string> &devices);
    // Starts a helper for that reader alone and opens it there.
    int32_t open(const char *device, uint32_t *connection);
    // Closes the reader and ends its helper.
    int32_t close(uint32_t connection);
    int32_t grab(uint32_t connection, AbsOperation *operation, AbsImage **image);
    int32_t cancel(uint32_t connection, uint32_t operationNumber);

  private:
    // The listing helper's life; moveTo() is the one mover, along these steps:
    //   Down -> Running          a listing helper has said hello and is the one asked for lists
    //   Running -> ListerDied    it died: lists fail until the watcher has replaced it
    //   ListerDied -> Down       the watcher took it away and waits out the back-off
    //   Down, Running, ListerDied -> Stopping    stop()
    enum class State { kDown, kRunning, kListerDied, kStopping };
    // A reader the listing helper names: that helper's name for it, which listing helper said
    // so (its helper number), and the generation its device string carries. A reader whose own
    // helper dies gets a new generation, so that it comes back under a new string.
    struct Reader {
        // Listed -> Unplugged: its own helper saw it go. Left out of the list (and refused to an
        // open) until the listing helper stops listing it, which may lag behind or (the virtual
        // reader) never see it; then it is forgotten, and comes back as a new reader.
        enum class State { kListed, kUnplugged };
        std::string name;
        uint32_t lister;
        uint32_t generation;
        State state;
    };
    // A connection of the host: the helper that serves it alone and that helper's handle of the
    // reader. moveTo() is the one mover of its state, along these steps:
    //   Opening -> Serving       its helper opened the reader: the host has the connection
    //   Serving -> Closing       ABSClose: the reader is closed and its helper ended
    //   Serving -> HelperDied    its helper died: the watcher ends it, which close() leaves to it
    //   HelperDied -> Reaping -> Reaped    the watcher ends and reaps that helper
    // An opening or closing connection's own caller ends its helper, and then forgets it.
    struct Connection {
        enum class State { kOpening, kServing, kClosing, kHelperDied, kReaping, kReaped };
        std::shared_ptr<HelperLink> link;
        uint32_t handle;
        std::string key;      // the reader's readerKey
        uint32_t generation;  // its device string's, when it was opened
        State state;
    };

    void moveTo(State to) BX_REQUIRES(mutex_);
    static void moveTo(Connection &connection, Connection::State to);
    static void moveTo(Reader &reader, Reader::State to);
    std::shared_ptr<HelperLink> makeLister();
    // Makes `fresh` the listing helper, unless the supervisor stops; false then.
    bool install(std::shared_ptr<HelperLink> fresh) BX_EXCLUDES(mutex_);
    std::shared_ptr<HelperLink> current() BX_EXCLUDES(mutex_);
    // The link and the helper's handle of a connection. Allocates nothing: a cancel must get
    // through when memory runs out.
    bool find(uint32_t connection, std::shared_ptr<HelperLink> *link, uint32_t *handle)
        BX_EXCLUDES(mutex_);
    bool lookup(const char *device, std::string *key, uint32_t *generation) BX_EXCLUDES(mutex_);
    int32_t openIn(HelperLink &link, const std::string &key, uint32_t *handle);
    bool deadReaderHelper() BX_REQUIRES(mutex_);
    bool inUse(const std::string &key) BX_REQUIRES(mutex_);
    void checkUnplugged(const Connection &connection) BX_EXCLUDES(mutex_);
    void reapReaderHelpers() BX_REQUIRES(mutex_);
    void watch() BX_EXCLUDES(mutex_);
    // A link's deaths (HelperLink's onDeath), by helper number and connection number.
    void listerDied(uint32_t lister) BX_EXCLUDES(mutex_);
    void readerHelperDied(uint32_t connection, bool fault) BX_EXCLUDES(mutex_);

    const Bounds bounds_;
    const std::string path_;

    bx::Mutex mutex_;  // guards what follows; the watcher waits on changed_. Taken alone: never
                       // held while a link is called or waited for (a link's death calls
                       // listerDied or readerHelperDied, which take it)
    bx::CondVar changed_;
    State state_ BX_GUARDED_BY(mutex_) = State::kDown;
    std::shared_ptr<HelperLink> link_ BX_GUARDED_BY(mutex_);  // the listing helper; null while down
    std::map<std::string, Reader> readers_ BX_GUARDED_BY(mutex_);  // by readerKey, last list
    std::map<uint32_t, Connection> connections_ BX_GUARDED_BY(mutex_);
    uint32_t nextConnection_ BX_GUARDED_BY(mutex_) = 1;
    uint32_t nextGeneration_ BX_GUARDED_BY(mutex_) = 1;
    uint32_t restarts_ BX_GUARDED_BY(mutex_) = 0;  // consecutive ones, for the back-off
#if defined(BXFPRINT_TEST_HOOKS)
    unsigned closesWaiting_ BX_GUARDED_BY(mutex_) = 0;  // closes waiting for a reaping
#endif

    std::thread watcher_;  // replaces a dead listing helper and reaps dead readers' helpers;
                           // started by start(), joined by stop()
};

}  // namespace bxfprint
