// Registered window messages posted to every top-level window, over Win32.
#include <windows.h>

#include "platform/PlatMessage.h"

namespace plat {

void CallMessagePostHook(const char* szName, uintptr_t wParam, intptr_t lParam);

void PostRegisteredMessageToAll(const char* szName, uintptr_t wParam, intptr_t lParam)
{
    if (szName == nullptr)
        return;
    CallMessagePostHook(szName, wParam, lParam);
    const UINT nMsg = RegisterWindowMessageA(szName);
    if (nMsg != 0)
        (void)PostMessageA(HWND_BROADCAST, nMsg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

bool MessagePostsToWindows() { return true; }

}  // namespace plat
