/*
 * Counts the threads, handles and shared-memory mappings of the calling process, and wraps loading
 * a library, finding a symbol in it and freeing it, once for Windows and once for other systems.
 * TakeCensus starts from an SCensus full of -1 and fills in what the system lets it count; the
 * Windows half leaves nShmViews alone. The pointer from LoadLibraryByPath goes to LibrarySymbol
 * and then to FreeLibraryHandle. Nothing is kept between calls, so two censuses can be compared.
 */
#include "ProcessCensus.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <dlfcn.h>

#include <fstream>
#endif

namespace entrytest {

#if defined(_WIN32)

SCensus TakeCensus()
{
    SCensus c;
    // A thread snapshot covers the whole system whatever process id is passed, so the loop has to
    // pick out this process's threads by owner.
    HANDLE hSnap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnap != INVALID_HANDLE_VALUE) {
        THREADENTRY32 te;
        te.dwSize = sizeof(te);
        long n = 0;
        const DWORD pid = ::GetCurrentProcessId();
        for (BOOL b = ::Thread32First(hSnap, &te); b; b = ::Thread32Next(hSnap, &te))
            n += te.th32OwnerProcessID == pid ? 1 : 0;
        ::CloseHandle(hSnap);
        c.nThreads = n;
    }
    DWORD nHandles = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &nHandles))
        c.nHandles = static_cast<long>(nHandles);
    return c;
}

void* LoadLibraryByPath(const std::string& strPath, std::string* pstrError)
{
    // A Unix path under Wine: its drive Z: is the root.
    std::string strNative = strPath;
    if (!strNative.empty() && strNative[0] == '/') {
        for (char& ch : strNative)
            ch = ch == '/' ? '\\' : ch;
        strNative = "Z:" + strNative;
    }
    HMODULE h = ::LoadLibraryA(strNative.c_str());
    if (h == nullptr && pstrError != nullptr)
        *pstrError = "LoadLibrary error " + std::to_string(::GetLastError()) + " for " + strNative;
    return reinterpret_cast<void*>(h);
}

bool FreeLibraryHandle(void* hLibrary) { return ::FreeLibrary(reinterpret_cast<HMODULE>(hLibrary)) != 0; }

void* LibrarySymbol(void* hLibrary, const char* szName)
{
    return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(hLibrary), szName));
}

#else

namespace {

long CountEntries(const char* szDir)
{
    DIR* d = opendir(szDir);
    if (d == nullptr)
        return -1;
    long n = 0;
    while (dirent* e = readdir(d)) {
        // Leaves out "." and ".."; the real entries in the two directories counted here are named
        // by number.
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

SCensus TakeCensus()
{
    SCensus c;
    c.nThreads = CountEntries("/proc/self/task");
    c.nHandles = CountEntries("/proc/self/fd") - 1;  // less the one reading the directory
    std::ifstream maps("/proc/self/maps");
    std::string line;
    long n = 0;
    // Each mapping has its own line, so an object mapped twice adds two.
    while (std::getline(maps, line))
        n += line.find("/dev/shm/") != std::string::npos ? 1 : 0;
    c.nShmViews = n;
    return c;
}

void* LibrarySymbol(void* hLibrary, const char* szName) { return dlsym(hLibrary, szName); }

void* LoadLibraryByPath(const std::string& strPath, std::string* pstrError)
{
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load and not a later
    // call.
    void* h = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr && pstrError != nullptr) {
        const char* szErr = dlerror();
        *pstrError = szErr != nullptr ? szErr : "dlopen failed";
    }
    return h;
}

bool FreeLibraryHandle(void* hLibrary) { return dlclose(hLibrary) == 0; }

#endif

}  // namespace entrytest
