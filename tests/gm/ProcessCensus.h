// What a process holds, as the system sees it: threads, open descriptors or handles, and
// named shared-memory mappings; and loading a library by path. Test code only.
#pragma once

#include <string>

namespace entrytest {

struct SCensus {
    long nThreads = -1;
    long nHandles = -1;   // open descriptors (Linux) or handles (Windows)
    long nShmViews = -1;  // mapped named shared-memory objects (Linux); -1 where not counted
};

SCensus TakeCensus();

// Null on failure; the error text in *pstrError.
void* LoadLibraryByPath(const std::string& strPath, std::string* pstrError);
bool FreeLibraryHandle(void* hLibrary);
// An exported function of a loaded library; null when it has none of that name.
void* LibrarySymbol(void* hLibrary, const char* szName);

}  // namespace entrytest
