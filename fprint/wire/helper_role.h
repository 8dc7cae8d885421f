// Compiled into both processes: the helper's one argument, which helper it is, so that it knows
// when it has what it needs and enters its sandbox (the listing one once its context is up, a
// reader's once its reader is open).
#pragma once

namespace bxfprint {

inline constexpr const char *kListingHelper = "--listing";
inline constexpr const char *kReaderHelper = "--reader";

}  // namespace bxfprint
