// Broadcast of a registered window message to the desktop's top-level windows, which is
// how other modules of the installation learn that a token's certificates changed.
#pragma once

#include <string>

#include "platform/PlatTypes.h"

namespace plat {

// Registers the message name and posts it (never sends) to every top-level window with
// the two parameters; the result is not reported. On POSIX there are no such windows and
// nothing is posted: the caller writes its own log line.
void PostRegisteredMessageToAll(const char* szName, uintptr_t wParam, intptr_t lParam);

// Test hook, on every target: called once for each PostRegisteredMessageToAll, before the
// post. Null removes it.
typedef void (*PFN_MessagePostHook)(void* pContext, const char* szName, uintptr_t wParam, intptr_t lParam);
void SetMessagePostHookForTests(PFN_MessagePostHook pfnHook, void* pContext);

// True on targets where the message really goes to windows.
bool MessagePostsToWindows();

}  // namespace plat
