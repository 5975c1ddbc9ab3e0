#pragma once

namespace trvx {

// What a user refused by the client's sockets (their folder admits root and group tarvex
// only) must hear, and how the refusal ends: the group is read at login.
inline constexpr const char* kNotMemberHint =
    "you are not a member of group tarvex (an administrator adds you with "
    "\"adduser USER tarvex\"; then log in again)";

}  // namespace trvx
