// Denied access on Win32 includes sharing violations (another writer or a viewer holding
// the file), which pass once the other handle is closed.
#include "platform/PlatFile.h"

namespace plat {

bool AccessDeniedIsTransient() { return true; }

}  // namespace plat
