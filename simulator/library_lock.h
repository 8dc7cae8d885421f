// The simulated library's one lock, annotated for clang's -Wthread-safety, and the waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "threads/mutex.h"

namespace bxsim {

using Clock = std::chrono::steady_clock;

// A std::mutex with the annotations of threads/mutex.h. Constant-initialized and trivially
// destroyed, so it is usable from the load-time constructor and still there for a thread that is
// inside a call at exit.
class BX_CAPABILITY("mutex") LibraryLock {
  public:
    constexpr LibraryLock() noexcept = default;
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;

    void lock() BX_ACQUIRE() { mutex_.lock(); }
    void unlock() BX_RELEASE() { mutex_.unlock(); }

  private:
    friend void waitOn(std::condition_variable &wake);
    friend bool waitOnUntil(std::condition_variable &wake, Clock::time_point deadline);
    std::mutex mutex_;
};

// Lock order: libraryLock alone (ImageSource's finger cache lock and FileImageCache's lock are
// never taken while it is held, nor with each other).
// Owner: the library. Rule: guards all its state; never held over a callback, render, join, free.
extern LibraryLock libraryLock;

class BX_SCOPED_CAPABILITY Held {
  public:
    Held() BX_ACQUIRE(libraryLock) { libraryLock.lock(); }
    ~Held() BX_RELEASE() { libraryLock.unlock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// Lets the library lock go for its scope (a callback, a render, a join) and takes it back at the
// end, also when the scope is left by an exception.
class BX_SCOPED_CAPABILITY Released {
  public:
    Released() BX_RELEASE(libraryLock) { libraryLock.unlock(); }
    ~Released() BX_RELEASE() { libraryLock.lock(); }
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;
};

// Waits on `wake` with the library lock (released while waiting, held again on return).
void waitOn(std::condition_variable &wake) BX_REQUIRES(libraryLock);
// The same until `deadline`; false on time-out.
bool waitOnUntil(std::condition_variable &wake, Clock::time_point deadline)
    BX_REQUIRES(libraryLock);

// Predicate wait until `done()` or `deadline`; returns done() as it stands at the end. The
// predicate runs with the lock held.
template <class P>
bool waitOnUntil(std::condition_variable &wake, Clock::time_point deadline, P done)
    BX_REQUIRES(libraryLock) {
    while (!done()) {
        if (!waitOnUntil(wake, deadline)) {
            return done();
        }
    }
    return true;
}

}  // namespace bxsim
