// bxhost check's report: one verdict per check, printed the moment it is known (so a run that
// must give up has shown everything before it), the timings seen, and the summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace bxhost {

enum class Verdict { Pass, Fail, Warn, Skip };

class CheckReport {
  public:
    // `quiet`: only FAIL, WARN and SKIP lines and the summary (no PASS, TIME or NOTE lines).
    CheckReport(bool json, bool quiet) : json_(json), quiet_(quiet) {}
    // In the checked process: every line goes, as one JSON object, to `socket` (the checking
    // process's end, which prints it), and nothing is printed here.
    explicit CheckReport(int socket) : json_(true), quiet_(false), socket_(socket) {}

    // What the checking process hears besides the lines (nothing is sent without a socket): a
    // driver call begins and returns, the readers to be checked, the run gave up on a call, it
    // is alive while it waits, and it ended with `code`.
    void callBegins(const std::string &check, const std::string &reader, const std::string &what);
    void callReturned();
    void readers(const std::vector<std::string> &ids);
    void gaveUp(const std::string &what);
    void alive();
    void done(int code);

    // Prints "PASS  NAME: REASON" (or one JSON object) at once; `reader` is "" for a check that
    // is not about one reader.
    void add(Verdict verdict, const std::string &name, const std::string &reader,
             const std::string &reason);
    // A measured figure, shown and never judged: "TIME  NAME: 0.412 s".
    void timing(const std::string &name, const std::string &reader, double value,
                const std::string &unit);
    // A line of context that is no verdict ("NOTE  ..."), e.g. the files loaded.
    void note(const std::string &text, bool always = false);  // `always`: also when quiet

    // "N checks: P passed, F failed, W warnings, S skipped", or its JSON object.
    void summary();
    bool failed() const { return failed_ > 0; }
    int exitCode() const;

  private:
    // One line to the socket, whole or not at all as far as this process can tell.
    void send(const std::string &line);
    // A verdict's or timing's JSON object, with its reader when it has one, to the socket or
    // stdout.
    void emit(nlohmann::json &object, const std::string &reader);

    bool json_;
    bool quiet_;
    int socket_ = -1;
    double lastAlive_ = 0;  // when alive() last sent, in seconds since bxhost started
    int passed_ = 0, failed_ = 0, warned_ = 0, skipped_ = 0;
};

const char *verdictName(Verdict verdict);

// The words of the reasons: "0.412 s" (or "3.2 ms" below a second), "-11 (CAP_ERROR_...)".
std::string secondsText(double seconds);
std::string codeText(int32_t code);
// "1 image", "3 images".
std::string counted(size_t count, const std::string &thing);

}  // namespace bxhost
