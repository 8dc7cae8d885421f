// How anything in bxhost that can fail says so: a value, or a Failure that names what failed and
// the exit code a command that gives up on it ends with.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace bxhost {

// Exit codes, as documented in README.md and in `bxhost --help`.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;       // a driver call failed, reader missing, write failed
inline constexpr int kExitUsage = 2;         // the command line is wrong
inline constexpr int kExitLoad = 3;          // reader library or plug-in unusable
inline constexpr int kExitSignalBase = 128;  // + the signal that interrupted bxhost

// Why something failed. `message` is one line, printed after "bxhost: ", and names the file,
// folder or call it is about ("cannot write out/a-1.png: No space left on device",
// "ABSOpen(Upek1) failed: ..."), so that the caller adds nothing to say where. `exitCode` is the
// status of a command that ends on this failure (one of the above): it is the one that failed
// that knows whether it was the command line, the loading or the work.
struct Failure {
    std::string message;
    int exitCode = kExitFailure;
};

// A T, or the Failure that stands in its place; never both, never neither. value(), operator*
// and operator-> may be used only when ok(); failure() and message() only when not; exitCode()
// always (kExitOk when ok). Copyable and movable as T is. [[nodiscard]]: a failure nobody
// looked at is a failure reported as success.
template <typename T>
class [[nodiscard]] Result {
  public:
    // Both convert, so that a function returns its value or its Failure as it is.
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T &value() { return *value_; }
    const T &value() const { return *value_; }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }

    const Failure &failure() const { return failure_; }
    const std::string &message() const { return failure_.message; }
    int exitCode() const { return ok() ? kExitOk : failure_.exitCode; }

  private:
    std::optional<T> value_;
    Failure failure_;
};

// Success with nothing to give, or a Failure. A default-constructed one is a success.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    const Failure &failure() const { return failure_; }
    const std::string &message() const { return failure_.message; }
    int exitCode() const { return ok() ? kExitOk : failure_.exitCode; }

  private:
    bool failed_ = false;
    Failure failure_;
};

using Status = Result<void>;

}  // namespace bxhost
