// The library's attach and detach: one code path for both targets, called from DllMain on
// Windows and from a constructor/destructor pair on Linux.
#pragma once

#include "common/base/BaseTypes.h"

// Builds the process-wide objects of the lower layers, in their order. Steps of components
// not yet in the library join here when those components are built.
void SkfLibraryAttach(void* hModule);
// Tears every process-wide object of the library down, in the reverse order of its
// building: nothing of the library is left to exit-time destructors, which on Linux run
// before a library's destructor function when the process exits.
// When the process is ending (plat::IsProcessEnding) nothing is freed: on Linux other
// threads may still be inside the library (exit() from one of them), so only the monitor
// threads are stopped, each within its bound; on Windows the system has already ended
// every other thread wherever it stood, so nothing is waited for either.
void SkfLibraryDetach();
// Called by every export: the first call registers the end-of-process handler once more,
// now that the program runs (one registered while a linked library attaches would run only
// after the library's destructor).
void SkfWatchProcessEnd();

// The number of callers inside SKF_WaitForDevEvent.
u32 SkfWaitCallersInside();
// On Windows, starts the device-state manager of an attached library if it is not running
// (the first exported call of any kind, outside the loader lock); nothing elsewhere, where
// the attach starts it. After the first start it costs one atomic read.
void SkfStartDevStateManager();
