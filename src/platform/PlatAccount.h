// The account the process runs under.
#pragma once

#include "platform/PlatTypes.h"

namespace plat {

// The user name of the process's account (Win32: GetUserName, "SYSTEM" for the local
// system account; POSIX: the effective user's login name). Err::Other with an empty name
// when it cannot be read; at most 260 characters are kept.
Err AccountName(std::string* out);

}  // namespace plat
