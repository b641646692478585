// The shared library's entry: DllMain on Windows, a constructor/destructor pair on Linux,
// both running the same attach and detach. Kept out of the static library of the exports,
// so that test programs linking it attach when they choose.
#include "common/base/NoThrowGuard.h"
#include "gm/SkfEntry.h"
#include "platform/PlatTime.h"

// The module handle is not needed on Linux: nothing registers a window class there.
#if defined(_WIN32)
// DllMain's own types, without the system's header: BOOL, HINSTANCE, DWORD and LPVOID.
extern "C" int __stdcall DllMain(void* hModule, unsigned long nReason, void* pReserved)
{
    // Nothing may escape into the loader: an allocation failure during attach or detach
    // leaves the library as far as it got.
    if (nReason == 1)
        (void)GuardedCall([&] { SkfLibraryAttach(hModule); });
    else if (nReason == 0)
        (void)GuardedCall([&] {
            // A non-null reserved argument: the process is ending (ExitProcess has ended
            // every other thread wherever it stood).
            if (pReserved != nullptr)
                plat::SetProcessEnding(true);
            SkfLibraryDetach();
        });
    return 1;
}
#else
__attribute__((constructor)) static void SkfLibraryConstructor()
{
    (void)GuardedCall([] { SkfLibraryAttach(nullptr); });
}
// exit() tells the library through the handler the attach or the first export registered.
__attribute__((destructor)) static void SkfLibraryDestructor()
{
    (void)GuardedCall([] { SkfLibraryDetach(); });
}
#endif
