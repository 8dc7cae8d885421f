// What the live view shows, shared by bxhost's main thread, which feeds it the session's events,
// and the HTTP server's threads, which read it: the readers, the latest image of each, their
// recent events, and one bounded queue of event messages per connected page.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/events.h"
#include "bxhost/result.h"

namespace bxhost::view {

// The latest image of a reader. Its pixels never change; the PNG is made on first request.
struct Frame {
    int id = 0;  // the reader's number in the view
    std::string reader;
    uint64_t number = 0;  // 1-based, per reader, counting every image the view received
    int32_t width = 0, height = 0, horizontalDpi = 0, verticalDpi = 0;
    struct timespec captured {};  // wall-clock time of the image callback
    std::shared_ptr<const std::vector<unsigned char>> pixels;

    // The PNG (with pHYs), encoded once, by whichever request asks first, and shared by every
    // response that sends it, however many clients fetch it at once; never null when ok.
    Result<std::shared_ptr<const std::string>> png() const;

  private:
    mutable std::mutex pngMutex_;  // guards png_, pngFailure_ and encoded_; held while encoding
    mutable std::shared_ptr<const std::string> png_;
    mutable Failure pngFailure_;  // why png_ is null once encoded_
    mutable bool encoded_ = false;
};

class Hub {
  public:
    static constexpr size_t kMaxClients = 8;     // event streams at once; more get 503
    static constexpr size_t kClientQueue = 256;  // messages waiting per stream before resync
    static constexpr size_t kReaderEvents = 8;   // recent events kept per reader
    static constexpr size_t kLogEvents = 100;    // recent events kept for the page's log
    // Unplugged readers whose tiles are kept (the most recently unplugged): a reader replugged
    // again and again gets a new id each time, and the view must not grow with them.
    static constexpr size_t kUnpluggedKept = 8;

    // One connected event stream. Its queue is bounded: when it overflows the queued messages
    // are dropped and the next message is a fresh snapshot instead.
    class Subscription {
      public:
        explicit Subscription(Hub &hub) : hub_(hub) {}
        ~Subscription();  // leaves the hub
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;

      private:
        friend class Hub;
        Hub &hub_;
        std::deque<std::string> queue_;  // guarded by hub_.mutex_
        bool resync_ = true;             // guarded by hub_.mutex_: send a snapshot next
    };

    // Why the view has no readers: the plug-in or its library did not load, or initialize failed.
    void setFailure(const std::string &message);

    // One event of the session (the callbacks' and the pages' Start and Stop): updates the
    // reader and tells every stream.
    void record(const Report &event);

    // The plug-in id of reader number `id`; nullopt when there is none, or when `attached` is
    // asked and it is unplugged.
    std::optional<std::string> reader(int id, bool attached);
    // Reader number `id`'s latest image, or null.
    std::shared_ptr<const Frame> frame(int id);
    // The readers whose capture is running as far as the events tell.
    std::vector<std::string> capturing();

    // A new stream, or null when kMaxClients are connected or the hub is closed.
    std::shared_ptr<Subscription> subscribe();
    // The stream's next messages without waiting: "" when none, nullopt once the hub is closed.
    std::optional<std::string> poll(Subscription &subscription);
    // Waits up to `idle` for any change (a message for some stream, a resync, close) after the
    // change `seen`, and updates `seen`; false once the hub is closed.
    bool waitForChange(uint64_t &seen, std::chrono::steady_clock::duration idle);
    // The whole state as one JSON object (the snapshot a stream starts with).
    std::string snapshot();
    // Ends every stream and refuses new ones.
    void close();

  private:
    struct Reader {
        int id = 0;
        std::string name;
        bool attached = false;
        bool capturing = false;
        bool fingerDown = false;
        uint64_t images = 0;
        std::shared_ptr<const Frame> frame;
        std::deque<nlohmann::ordered_json> events;  // oldest first
    };

    Reader &readerLocked(const std::string &name);
    void publishLocked(Reader &reader, const nlohmann::ordered_json &json);
    // Forgets the oldest unplugged readers beyond kUnpluggedKept.
    void forgetUnpluggedLocked();
    std::string snapshotLocked();
    std::optional<std::string> pollLocked(Subscription &subscription);
    void leave(Subscription *subscription);

    std::mutex mutex_;  // guards everything below; the server's resumer waits on wake_
    std::condition_variable wake_;
    std::string failure_;
    std::map<int, Reader> readers_;           // by their number in the view
    std::map<std::string, int> idByName_;     // plug-in id to the reader's number
    std::deque<int> unplugged_;               // unplugged readers' numbers, oldest unplug first
    int lastId_ = 0;                          // numbers are never reused
    std::deque<nlohmann::ordered_json> log_;  // oldest first
    uint64_t lost_ = 0;                       // events the session dropped before the hub
    std::vector<Subscription *> subscriptions_;
    uint64_t dropped_ = 0;
    uint64_t changes_ = 0;  // counts every wake_ notification, for waitForChange
    bool closed_ = false;
};

}  // namespace bxhost::view
