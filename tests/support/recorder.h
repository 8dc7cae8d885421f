// Records what the plug-in tells the host through its plain C callbacks, so tests can wait for
// an event (a handshake, never a sleep) and check order, threads and arguments afterwards.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/bounds.h"

namespace bxtest {

struct Event {
    enum Kind { Plug, Status, Image } kind;
    std::string id;
    int32_t code = 0;  // event code (Plug, Status)
    int32_t width = 0, height = 0, horizontal = 0, vertical = 0;
    const unsigned char *pixels = nullptr;
    pthread_t thread{};
};

class Recorder {
  public:
    static Recorder &instance() {
        static Recorder recorder;
        return recorder;
    }

    // C callbacks that record into the instance (and run the hook, if set, after recording).
    static void plug(const char *id, int32_t code) { instance().add({Event::Plug, id, code}); }
    static void status(const char *id, int32_t code) { instance().add({Event::Status, id, code}); }
    static void image(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                      int32_t horizontal, int32_t vertical) {
        Event event{Event::Image, id};
        event.width = width;
        event.height = height;
        event.pixels = pixels;
        event.horizontal = horizontal;
        event.vertical = vertical;
        instance().add(event);
    }

    // Called on the callback's thread after each event is recorded, without the recorder's lock.
    void setHook(std::function<void(const Event &)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        hook_ = nullptr;
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Waits until `done(events)` holds; false if it does not within `timeout`.
    bool waitFor(const std::function<bool(const std::vector<Event> &)> &done,
                 std::chrono::milliseconds timeout = hangBound()) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    // Convenience predicates.
    static size_t count(const std::vector<Event> &events, Event::Kind kind,
                        const std::string &id = "", int32_t code = -1) {
        size_t n = 0;
        for (const Event &event : events) {
            if (event.kind == kind && (id.empty() || event.id == id) &&
                (code < 0 || event.code == code)) {
                ++n;
            }
        }
        return n;
    }
    bool waitForCount(Event::Kind kind, const std::string &id, int32_t code, size_t n,
                      std::chrono::milliseconds timeout = hangBound()) {
        return waitFor(
            [&](const std::vector<Event> &events) { return count(events, kind, id, code) >= n; },
            timeout);
    }

  private:
    void add(Event event) {
        event.thread = pthread_self();
        std::function<void(const Event &)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
            hook = hook_;
            changed_.notify_all();
        }
        if (hook) {
            hook(event);
        }
    }

    std::mutex mutex_;  // guards events_ and hook_
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(const Event &)> hook_;
};

}  // namespace bxtest
