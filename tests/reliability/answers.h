// The answers of randomized runs that no rule allows, kept with the call that gave them, so that
// a run reports them all at its end rather than failing inside a callback.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace bxtest {

class UnexpectedAnswers {
  public:
    static constexpr size_t kKept = 32;  // enough to see the pattern

    // Any thread, also inside the driver's callbacks.
    void check(const char *what, const std::string &id, int32_t result,
               std::initializer_list<int32_t> allowed) {
        if (std::find(allowed.begin(), allowed.end(), result) != allowed.end()) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (answers_.size() < kKept) {
            answers_.push_back(std::string(what) + "(" + id + ") = " + std::to_string(result));
        }
    }

    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }

  private:
    std::mutex mutex_;  // guards answers_
    std::vector<std::string> answers_;
};

}  // namespace bxtest
