// POSIX has no top-level windows to post to: only the test hook sees the message.
#include "platform/PlatMessage.h"

namespace plat {

void CallMessagePostHook(const char* szName, uintptr_t wParam, intptr_t lParam);

void PostRegisteredMessageToAll(const char* szName, uintptr_t wParam, intptr_t lParam)
{
    if (szName == nullptr)
        return;
    CallMessagePostHook(szName, wParam, lParam);
}

bool MessagePostsToWindows() { return false; }

}  // namespace plat
