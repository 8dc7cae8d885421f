// Runnable and Thread: the worker base class and the small POSIX thread wrapper that runs the
// hot-plug monitor and every capture loop, and never lets a thread wait for itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace bx {

// A worker: its run() is executed by a Thread and its result becomes the thread's exit value.
class Runnable {
  public:
    virtual ~Runnable() = default;
    virtual int32_t run() = 0;
};

// Owns at most one POSIX thread at a time. start, join, cancel and the destructor are called by
// the owner only, one at a time; isCurrent/isNotCurrent may be called from any thread.
// Every operation that would join or cancel the calling thread itself refuses instead.
//
// A worker thread carries a marker naming its Thread for as long as it runs, so "is the caller
// this Thread's worker" needs neither pthread_t (which the system hands out again once a thread
// is joined) nor any record that a join would have to clear. The marker is static thread-local
// storage (initial-exec), allocated with the thread itself: never lazily, so no allocation can
// fail on a worker's first use of it.
class Thread {
  public:
    // Stores `runnable` (not owned); the Thread is idle.
    explicit Thread(Runnable *runnable) : runnable_(runnable) {}

    // If a started thread is still unjoined and the caller is not that thread, requests its
    // cancellation and joins it. On the held thread itself it does neither.
    ~Thread();

    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Starts a thread with default attributes that calls runnable->run(). Returns false (and
    // stays idle) if the thread cannot be created. Undefined if the Thread is not idle, and if
    // the worker destroys its own Thread before start has returned.
    bool start();

    // Waits for the started thread to end and stores its result as the exit value. Returns true
    // at once when idle (never started or already joined), false without waiting when called on
    // the held thread itself.
    bool join();

    // Stores `value` as the exit value and requests cancellation of the held thread. True when
    // idle (nothing to cancel) or when requested; false on the held thread itself.
    bool cancel(intptr_t value);

    // True only on the thread this Thread started, from its first instruction until it ends.
    bool isCurrent() const;
    bool isNotCurrent() const { return !isCurrent(); }

    // The thread's result after join, or the value given to cancel.
    intptr_t exitValue() const { return exitValue_; }

    // The Runnable whose run() the calling thread executes; null on a thread that no Thread
    // started. Any thread.
    static const Runnable *currentRunnable();

  private:
    static void *entry(void *self);

    Runnable *const runnable_;
    intptr_t exitValue_ = 0;  // written by the owner (join, cancel) only
    pthread_t handle_{};  // the owner's only: written by start, used by join, cancel, destructor
    // True while there is no started, unjoined thread. Written by the owner, read by any thread.
    std::atomic<bool> idle_{true};
};

// For the calling thread: enables or disables its cancellation (returns the previous state), and
// acts on a pending cancellation request. The driver's own loops use neither.
bool setThreadCancellation(bool enabled);
void actOnPendingCancellation();

}  // namespace bx
