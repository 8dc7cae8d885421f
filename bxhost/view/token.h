// The view's per-run secret: made from the system's random source, compared in constant time,
// and optionally written to a file only its owner can read.
#pragma once

#include <string>

#include "bxhost/result.h"

namespace bxhost::view {

// 32 random bytes from getrandom, as 64 hexadecimal digits; a failure when the system gives none.
Result<std::string> newToken();

// Whether `given` equals `token`, in a time that does not depend on where they differ.
bool tokenMatches(const std::string &given, const std::string &token);

// The run's --token-file: the address with the token, for a script to connect with. It goes
// with the run, so that no file is left holding a token that opens nothing any more.
class TokenFile {
  public:
    TokenFile() = default;
    ~TokenFile() { remove(); }
    TokenFile(const TokenFile &) = delete;
    TokenFile &operator=(const TokenFile &) = delete;

    // Writes `text` and a newline to a new file `path`, mode 0600, refusing to follow a
    // symbolic link or to open anything but a new regular file (an old file of this user's is
    // replaced). A failure names the file.
    Status write(const std::string &path, const std::string &text);

    // Removes the file written, unless another has taken its name since. Also before an
    // abandon(), which runs no destructor.
    void remove();

  private:
    std::string path_;  // "" until written, and once removed
    // The file written, held open so that its inode cannot be given to one put in its place.
    int fd_ = -1;
};

}  // namespace bxhost::view
