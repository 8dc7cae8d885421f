// A non-recursive mutex, its scoped lock and a condition variable, annotated so that clang's
// -Wthread-safety checks what each lock guards. Thin wrappers over POSIX; nothing allocates.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#if defined(__clang__)
#define BX_TSA(x) __attribute__((x))
#else
#define BX_TSA(x)
#endif

#define BX_CAPABILITY(name) BX_TSA(capability(name))
#define BX_SCOPED_CAPABILITY BX_TSA(scoped_lockable)
#define BX_GUARDED_BY(m) BX_TSA(guarded_by(m))
#define BX_PT_GUARDED_BY(m) BX_TSA(pt_guarded_by(m))
#define BX_REQUIRES(...) BX_TSA(requires_capability(__VA_ARGS__))
#define BX_EXCLUDES(...) BX_TSA(locks_excluded(__VA_ARGS__))
#define BX_ACQUIRE(...) BX_TSA(acquire_capability(__VA_ARGS__))
#define BX_RELEASE(...) BX_TSA(release_capability(__VA_ARGS__))
#define BX_TRY_ACQUIRE(...) BX_TSA(try_acquire_capability(__VA_ARGS__))
#define BX_NO_THREAD_SAFETY_ANALYSIS BX_TSA(no_thread_safety_analysis)

namespace bx {

class BX_CAPABILITY("mutex") Mutex {
  public:
    Mutex() { pthread_mutex_init(&mutex_, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mutex_); }
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() BX_ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() BX_RELEASE() { pthread_mutex_unlock(&mutex_); }

  private:
    friend class CondVar;
    pthread_mutex_t mutex_;
};

class BX_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex &mutex) BX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() BX_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    Mutex &mutex_;
};

// Releases a held mutex for its scope and takes it back at the end: for a wait that must not
// hold it (another thread's end, a call that may call back). Pairs can then never be unbalanced.
class BX_SCOPED_CAPABILITY MutexUnlock {
  public:
    explicit MutexUnlock(Mutex &mutex) BX_RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
    ~MutexUnlock() BX_RELEASE() { mutex_.lock(); }
    MutexUnlock(const MutexUnlock &) = delete;
    MutexUnlock &operator=(const MutexUnlock &) = delete;

  private:
    Mutex &mutex_;
};

// Waits on the monotonic clock, so a change of the wall clock never stretches a timed wait.
class CondVar {
  public:
    CondVar() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&cond_, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~CondVar() { pthread_cond_destroy(&cond_); }
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;

    void wait(Mutex &mutex) BX_REQUIRES(mutex) { pthread_cond_wait(&cond_, &mutex.mutex_); }

    // Waits until notified or until `deadline` (see deadlineAfter) has passed; returns false on
    // time-out. Spurious wake-ups return true: callers re-test their condition.
    bool waitUntil(Mutex &mutex, const timespec &deadline) BX_REQUIRES(mutex) {
        return pthread_cond_timedwait(&cond_, &mutex.mutex_, &deadline) == 0;
    }

    // Predicate waits: until `done()` holds (it is tested first, and again after every wake-up).
    // The predicate runs with `mutex` held; a predicate that reads what `mutex` guards says so
    // with BX_REQUIRES on the lambda, where the analysis checks it (it cannot follow the call).
    template <typename Predicate>
    void wait(Mutex &mutex, Predicate done) BX_REQUIRES(mutex) BX_NO_THREAD_SAFETY_ANALYSIS {
        while (!done()) {
            wait(mutex);
        }
    }

    // The same, for at most `milliseconds`; returns done() as it stands at the end.
    template <typename Predicate>
    bool waitFor(Mutex &mutex, uint32_t milliseconds, Predicate done)
        BX_REQUIRES(mutex) BX_NO_THREAD_SAFETY_ANALYSIS {
        const timespec deadline = deadlineAfter(milliseconds);
        while (!done()) {
            if (passed(deadline)) {
                return false;
            }
            waitUntil(mutex, deadline);
        }
        return true;
    }

    void notifyAll() { pthread_cond_broadcast(&cond_); }

    // The monotonic time `milliseconds` from now.
    static timespec deadlineAfter(uint32_t milliseconds) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        now.tv_sec += static_cast<time_t>(milliseconds / 1000u);
        now.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
        if (now.tv_nsec >= 1000000000L) {
            now.tv_sec += 1;
            now.tv_nsec -= 1000000000L;
        }
        return now;
    }

    // True once the monotonic clock has reached `deadline`.
    static bool passed(const timespec &deadline) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > deadline.tv_sec ||
               (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
    }

  private:
    pthread_cond_t cond_;
};

}  // namespace bx
