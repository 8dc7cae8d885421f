// The simulated library's one lock and the waits that release it.
#include "simulator/library_lock.h"

namespace bxsim {

constinit LibraryLock libraryLock;

namespace {

// Lends the held std::mutex to a unique_lock for one wait and takes it back unreleased: the
// condition variable unlocks and relocks it, the unique_lock never does.
class Lent {
  public:
    explicit Lent(std::mutex &mutex) : lock_(mutex, std::adopt_lock) {}
    ~Lent() { lock_.release(); }
    Lent(const Lent &) = delete;
    Lent &operator=(const Lent &) = delete;
    std::unique_lock<std::mutex> &lock() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace

void waitOn(std::condition_variable &wake) {
    Lent lent(libraryLock.mutex_);
    wake.wait(lent.lock());
}

bool waitOnUntil(std::condition_variable &wake, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        waitOn(wake);
        return true;
    }
    Lent lent(libraryLock.mutex_);
    return wake.wait_until(lent.lock(), deadline) == std::cv_status::no_timeout;
}

}  // namespace bxsim
