// Files and directories over Win32.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/PlatFile.h"

namespace plat {

namespace {

// Folds system codes into the few results callers act on. A file held open by someone else
// therefore looks the same as one without permission.
Err MapFileError(DWORD dwErr)
{
    switch (dwErr) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Err::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return Err::AccessDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return Err::Exists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return Err::NoSpace;
    default: return Err::Other;
    }
}

// Must directly follow the failed call, before another API call can overwrite the thread's last
// error.
Err LastFileError() { return MapFileError(::GetLastError()); }

}  // namespace

// With a null out this is a plain existence test.
Err StatPath(const std::string& path, FileStat* out)
{
    WIN32_FILE_ATTRIBUTE_DATA fad;
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &fad)) {
        return LastFileError();
    }
    if (out != nullptr) {
        out->isDirectory = (fad.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Joins the two 32-bit halves: high 1 and low 5 give 4294967301. Widening before the shift
        // keeps the high half from being lost.
        out->size = static_cast<int64_t>((static_cast<uint64_t>(fad.nFileSizeHigh) << 32) | fad.nFileSizeLow);
    }
    return Err::Ok;
}

Err CreateDir(const std::string& path)
{
    if (!::CreateDirectoryA(path.c_str(), nullptr)) {
        return LastFileError();
    }
    return Err::Ok;
}

Err DeleteFilePath(const std::string& path)
{
    if (!::DeleteFileA(path.c_str())) {
        return LastFileError();
    }
    return Err::Ok;
}

// Removes only an empty directory; one with content fails and is left as it is.
Err RemoveDir(const std::string& path)
{
    if (!::RemoveDirectoryA(path.c_str())) {
        return LastFileError();
    }
    return Err::Ok;
}

// The flags also lack permission to copy, so moving a file to another volume fails.
Err RenameNoReplace(const std::string& from, const std::string& to)
{
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
    if (!::MoveFileExA(from.c_str(), to.c_str(), 0)) {
        return LastFileError();
    }
    return Err::Ok;
}

// Ownership passes from the handle to the descriptor to the FILE, and each failure closes the
// current owner only. The caller's fclose then closes all three.
Err OpenAppendText(const std::string& path, FILE** out)
{
    if (out == nullptr) {
        return Err::Other;
    }
    *out = nullptr;
    // Share mode 0: no other process or handle may open the file while we hold it.
    HANDLE hFile = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return LastFileError();
    }
    // Text mode writes "\n" as "\r\n", and append mode moves each write to the end of the file.
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_APPEND | _O_TEXT);
    if (fd == -1) {
        ::CloseHandle(hFile);
        return Err::Other;
    }
    // From here the descriptor owns the handle.
    FILE* fp = ::_fdopen(fd, "at");
    if (fp == nullptr) {
        ::_close(fd);
        return Err::Other;
    }
    *out = fp;
    return Err::Ok;
}

Err ReadWholeFile(const std::string& path, std::string* out)
{
    if (out == nullptr) {
        return Err::Other;
    }
    out->clear();
    // Full sharing allows reading a file that others are writing, renaming or deleting. One held
    // by OpenAppendText still refuses, which gives AccessDenied.
    HANDLE hFile = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return LastFileError();
    }
    Err rv = Err::Ok;
    char buf[16384];
    for (;;) {
        DWORD dwRead = 0;
        if (!::ReadFile(hFile, buf, sizeof(buf), &dwRead, nullptr)) {
            rv = LastFileError();
            break;
        }
        // A successful read of 0 bytes marks the end of the file.
        if (dwRead == 0) {
            break;
        }
        out->append(buf, dwRead);
    }
    ::CloseHandle(hFile);
    // A read that fails midway must not leave part of the file looking like its whole content.
    if (rv != Err::Ok) {
        out->clear();
    }
    return rv;
}

// Replaces the content: an existing file is emptied on opening, and empty data leaves it at zero
// length.
Err WriteWholeFile(const std::string& path, const std::string& data)
{
    HANDLE hFile = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return LastFileError();
    }
    Err rv = Err::Ok;
    size_t nDone = 0;
    while (nDone < data.size()) {
        size_t nLeft = data.size() - nDone;
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB; 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB if each completes.
        DWORD dwChunk = nLeft > 0x40000000u ? 0x40000000u : static_cast<DWORD>(nLeft);
        DWORD dwWritten = 0;
        if (!::WriteFile(hFile, data.data() + nDone, dwChunk, &dwWritten, nullptr)) {
            rv = LastFileError();
            break;
        }
        // Success without progress would otherwise repeat forever.
        if (dwWritten == 0) {
            rv = Err::Other;
            break;
        }
        nDone += dwWritten;
    }
    // A failed close is reported too, but it does not replace an earlier write error.
    if (!::CloseHandle(hFile) && rv == Err::Ok) {
        rv = LastFileError();
    }
    return rv;
}

}  // namespace plat
