// Calls into a plug-in or reader library that may never return: each runs on a worker thread
// that bxhost can abandon, while the main thread waits for it with a bound.
#pragma once

#include <sys/types.h>

#include <functional>
#include <thread>

#include "threads/mutex.h"

namespace bxhost {

class BoundedCaller {
  public:
    BoundedCaller();  // starts the worker
    // Ends and joins the worker. Only when hung() is false: a hung worker is never joined, and
    // the process then ends with _exit instead of destroying this object.
    ~BoundedCaller();
    BoundedCaller(const BoundedCaller &) = delete;
    BoundedCaller &operator=(const BoundedCaller &) = delete;

    // Runs `job` on the worker and waits at most `seconds` for it. True when it returned; false
    // when it did not, after which the worker is lost and every later run() returns false at
    // once. `job` must own what it touches (capture by value, results through shared_ptr):
    // after a time-out the caller's frame is gone while the job may still run.
    bool run(std::function<void()> job, double seconds) BX_EXCLUDES(mutex_);

    bool hung() BX_EXCLUDES(mutex_);
    // The worker's kernel thread id: a callback on it came from inside a call bxhost made.
    pid_t workerThread() BX_EXCLUDES(mutex_);

  private:
    void work() BX_EXCLUDES(mutex_);

    bx::Mutex mutex_;  // guards the fields below; the worker and the main thread wait on wake_
    bx::CondVar wake_;
    std::function<void()> job_ BX_GUARDED_BY(mutex_);  // set by run, cleared by the worker
    bool running_ BX_GUARDED_BY(mutex_) = false;       // the worker has taken job_ and runs it
    bool hung_ BX_GUARDED_BY(mutex_) = false;          // a job overran its bound: set once
    bool closing_ BX_GUARDED_BY(mutex_) = false;       // set by the destructor
    pid_t worker_ BX_GUARDED_BY(mutex_) = 0;
    std::thread thread_;  // owned by this object; runs work() until closing_
};

}  // namespace bxhost
