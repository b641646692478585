// A fresh UUID in its 36-character text form ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), the
// name the token object model gives a container that a key arrives in without a label.
// Win32: the RPC run-time's UuidCreate and UuidToStringA. POSIX: an RFC 4122 version-4
// value from the system's random source.
#pragma once

#include <string>

#include "platform/PlatTypes.h"

namespace plat {

// Err::Ok with the text in *pOut; another value (and *pOut cleared) when the system gives
// no UUID.
Err NewUuidString(std::string* pOut);

}  // namespace plat
