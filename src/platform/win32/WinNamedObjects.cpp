// Named mutexes and page-file mappings over Win32.
#include <windows.h>

#include "platform/PlatNames.h"
#include "platform/PlatShm.h"
#include "platform/PlatSync.h"
#include "platform/win32/WinHandles.h"

namespace plat {

namespace {

// The object's own name with $ZMT300_IPC_PREFIX in front of it; a "Global\" namespace
// stays in front, since a name must start with its namespace.
std::string KernelObjectName(const std::string& name) { return names::WithIpcPrefix(name); }

Err MapObjectError(DWORD dwErr)
{
    switch (dwErr) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Err::NotFound;
    case ERROR_ACCESS_DENIED: return Err::AccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT: return Err::NoSpace;
    default: return Err::Other;
    }
}

// Opens a creating call: false for a null out; clears *out and *created.
bool BeginCreate(HANDLE_T* out, bool* created)
{
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    if (created != nullptr) {
        *created = false;
    }
    return true;
}

// Ends a call that creates an object or opens the existing one: dwErr is the thread's last
// error right after it, which tells the two apart.
Err EndCreate(HANDLE h, DWORD dwErr, HANDLE_T* out, bool* created)
{
    if (h == nullptr) {
        return MapObjectError(dwErr);
    }
    if (created != nullptr) {
        *created = dwErr != ERROR_ALREADY_EXISTS;
    }
    *out = h;
    return Err::Ok;
}

}  // namespace

Err CreateNamedMutex(const std::string& name, bool initialOwner, HANDLE_T* out, bool* created)
{
    if (!BeginCreate(out, created)) {
        return Err::Other;
    }
    std::string strName = KernelObjectName(name);
    HANDLE hMutex = ::CreateMutexA(nullptr, initialOwner ? TRUE : FALSE, strName.c_str());
    return EndCreate(hMutex, ::GetLastError(), out, created);
}

WaitResult WaitMutex(HANDLE_T mutex, uint32_t timeoutMs) { return win::WaitObject(mutex, timeoutMs); }

bool ReleaseMutexHandle(HANDLE_T mutex)
{
    if (mutex == nullptr) {
        return false;
    }
    return ::ReleaseMutex(mutex) != FALSE;
}

void CloseHandle(HANDLE_T handle)
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
}

void UnlinkNamedObjects(const std::string& /*name*/)
{
    // The kernel frees named objects with their last handle.
}

// MapScope is ignored here: every mapping keeps the security its creator gives new named
// objects (open to everyone), which the maker's other modules rely on.
Err OpenMapping(const std::string& name, size_t /*size*/, HANDLE_T* out, MapScope /*scope*/)
{
    if (out == nullptr) {
        return Err::Other;
    }
    *out = nullptr;
    std::string strName = KernelObjectName(name);
    HANDLE hMap = ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, strName.c_str());
    if (hMap == nullptr) {
        return MapObjectError(::GetLastError());
    }
    *out = hMap;
    return Err::Ok;
}

Err CreateMapping(const std::string& name, size_t size, HANDLE_T* out, bool* created, MapScope /*scope*/)
{
    if (!BeginCreate(out, created)) {
        return Err::Other;
    }
    std::string strName = KernelObjectName(name);
    uint64_t ullSize = static_cast<uint64_t>(size);
    // Backed by the page file, committed at once; a new section starts zero-filled.
    HANDLE hMap = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                       static_cast<DWORD>(ullSize >> 32), static_cast<DWORD>(ullSize & 0xFFFFFFFFu),
                                       strName.c_str());
    return EndCreate(hMap, ::GetLastError(), out, created);
}

std::string UserMappingName(const std::string& name) { return name; }

void* MapView(HANDLE_T mapping, size_t size)
{
    if (mapping == nullptr) {
        return nullptr;
    }
    // Fails when the existing mapping is smaller than the size asked for.
    return ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
}

void UnmapView(void* view, size_t /*size*/)
{
    if (view != nullptr) {
        ::UnmapViewOfFile(view);
    }
}

}  // namespace plat
