// Child processes with their standard input and output on pipes, over Win32.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/PlatSync.h"
#include "platform/PlatProcess.h"

namespace plat {

namespace {

// Serialises the window in which a child's pipe ends are inheritable, so that a child
// started by another thread at the same time never inherits them (it would keep the
// pipes open and hide the end of input or output).
SRWLOCK g_lockSpawn = SRWLOCK_INIT;

// Appends one argument quoted as the C runtime's command-line parser reads it back.
void AppendQuotedArg(const std::string& arg, std::string* cmd)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        *cmd += arg;
        return;
    }
    *cmd += '"';
    for (size_t i = 0;; ++i) {
        size_t nBackslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++nBackslashes;
        }
        if (i == arg.size()) {
            // Double them so that the closing quote stays a quote.
            cmd->append(nBackslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            // Doubling keeps the backslashes literal and the extra one escapes the quote: one
            // backslash before a quote becomes three.
            cmd->append(nBackslashes * 2 + 1, '\\');
            *cmd += '"';
        } else {
            cmd->append(nBackslashes, '\\');
            *cmd += arg[i];
        }
    }
    *cmd += '"';
}

// Nulls the handle after closing it, so a second call on the same variable does nothing.
void CloseIf(HANDLE* h)
{
    if (*h != nullptr && *h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(*h);
    }
    *h = nullptr;
}

// The value -1 becomes INVALID_HANDLE_VALUE, which is why the callers test fd against -1.
HANDLE AsHandle(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

// Starts exe with two new pipes as its standard input and output. On success the caller owns the
// process handle and both pipe ends in out, to be released with CloseChild. On failure out keeps
// the empty values set first, the pipe ends are closed, and the thread's last error is that of the
// failed step.
Err SpawnChild(const std::string& exe, const std::vector<std::string>& args, ChildProcess* out)
{
    if (out == nullptr) {
        return Err::Other;
    }
    // Earlier contents are overwritten without being closed, so out must not still hold a child's
    // handles.
    out->process = nullptr;
    out->toChild = -1;
    out->fromChild = -1;
    out->pid = 0;

    std::string strCmd;
    AppendQuotedArg(exe, &strCmd);
    for (const std::string& a : args) {
        strCmd += ' ';
        AppendQuotedArg(a, &strCmd);
    }
    // CreateProcessA takes the command line through a non-const pointer, hence a writable,
    // NUL-terminated copy.
    std::vector<char> cmdBuf(strCmd.begin(), strCmd.end());
    cmdBuf.push_back('\0');

    HANDLE hInRead = nullptr;    // child's stdin
    HANDLE hInWrite = nullptr;   // ours
    HANDLE hOutRead = nullptr;   // ours
    HANDLE hOutWrite = nullptr;  // child's stdout
    HANDLE hErr = nullptr;       // child's stderr: an inheritable copy of ours
    // Created not inheritable; only the child's ends are made inheritable below.
    if (!::CreatePipe(&hInRead, &hInWrite, nullptr, 0)) {
        return Err::Other;
    }
    if (!::CreatePipe(&hOutRead, &hOutWrite, nullptr, 0)) {
        // Saved because the closing calls may replace the last error.
        DWORD dwErr = ::GetLastError();
        CloseIf(&hInRead);
        CloseIf(&hInWrite);
        ::SetLastError(dwErr);
        return Err::Other;
    }
    HANDLE hOurErr = ::GetStdHandle(STD_ERROR_HANDLE);
    // A process without a console may have no standard error; the child is then started without
    // one.
    if (hOurErr != nullptr && hOurErr != INVALID_HANDLE_VALUE) {
        if (!::DuplicateHandle(::GetCurrentProcess(), hOurErr, ::GetCurrentProcess(), &hErr, 0, TRUE,
                               DUPLICATE_SAME_ACCESS)) {
            hErr = nullptr;
        }
    }

    AcquireSRWLockExclusive(&g_lockSpawn);
    ::SetHandleInformation(hInRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(hOutWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    // Restrict inheritance to exactly these handles where the system supports it.
    HANDLE inherit[3] = {hInRead, hOutWrite, hErr};
    // hErr stands last in the array so that the count can leave it out; a null entry would spoil
    // the list. Without it, the size passed on a 64-bit system is 2 * 8 = 16 bytes.
    DWORD nInherit = hErr != nullptr ? 3 : 2;
    std::vector<uint8_t> attrBuf;
    LPPROC_THREAD_ATTRIBUTE_LIST pAttrs = nullptr;
    SIZE_T cbAttrs = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &cbAttrs);
    // The first call fails by design and yields the size. If a later step fails, pAttrs stays null
    // and the child is started without the list, leaving the lock as the guard between spawns made
    // here. The list refers to attrBuf and inherit, so both must outlive the process creation.
    if (cbAttrs > 0) {
        attrBuf.resize(cbAttrs);
        LPPROC_THREAD_ATTRIBUTE_LIST pList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
        if (::InitializeProcThreadAttributeList(pList, 1, 0, &cbAttrs)) {
            if (::UpdateProcThreadAttribute(pList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                            nInherit * sizeof(HANDLE), nullptr, nullptr)) {
                pAttrs = pList;
            } else {
                ::DeleteProcThreadAttributeList(pList);
            }
        }
    }

    STARTUPINFOEXA si;
    memset(&si, 0, sizeof(si));
    // The size must agree with EXTENDED_STARTUPINFO_PRESENT below: the larger structure is
    // announced just when there is a list to read.
    si.StartupInfo.cb = pAttrs != nullptr ? sizeof(STARTUPINFOEXA) : sizeof(STARTUPINFOA);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = hInRead;
    si.StartupInfo.hStdOutput = hOutWrite;
    si.StartupInfo.hStdError = hErr != nullptr ? hErr : INVALID_HANDLE_VALUE;
    si.lpAttributeList = pAttrs;

    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    DWORD dwFlags = pAttrs != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0;
    // Inheritance must be TRUE even with the handle list, which narrows what is inherited but does
    // not turn it on.
    BOOL bStarted = ::CreateProcessA(exe.c_str(), cmdBuf.data(), nullptr, nullptr, TRUE, dwFlags, nullptr, nullptr,
                                     &si.StartupInfo, &pi);
    DWORD dwErr = ::GetLastError();
    if (pAttrs != nullptr) {
        ::DeleteProcThreadAttributeList(pAttrs);
    }
    // The child has its copies now; ours must go so that the pipes end with the child.
    CloseIf(&hInRead);
    CloseIf(&hOutWrite);
    CloseIf(&hErr);
    // Released after the inheritable ends are closed, so that the next spawn cannot find them
    // open.
    ReleaseSRWLockExclusive(&g_lockSpawn);

    if (!bStarted) {
        CloseIf(&hInWrite);
        CloseIf(&hOutRead);
        ::SetLastError(dwErr);
        return dwErr == ERROR_FILE_NOT_FOUND || dwErr == ERROR_PATH_NOT_FOUND ? Err::NotFound
               : dwErr == ERROR_ACCESS_DENIED                                 ? Err::AccessDenied
                                                                              : Err::Other;
    }
    ::CloseHandle(pi.hThread);
    out->process = pi.hProcess;
    out->toChild = reinterpret_cast<intptr_t>(hInWrite);
    out->fromChild = reinterpret_cast<intptr_t>(hOutRead);
    out->pid = pi.dwProcessId;
    return Err::Ok;
}

// Acquired means that the child has ended. The process handle stays open, so the call can be
// repeated, and a time-out of 0 just polls.
WaitResult WaitChild(ChildProcess* child, uint32_t timeoutMs, uint32_t* exitCode)
{
    if (child == nullptr || child->process == nullptr) {
        return WaitResult::Failed;
    }
    DWORD dwWait = ::WaitForSingleObject(child->process, timeoutMs);
    if (dwWait == WAIT_TIMEOUT) {
        return WaitResult::Timeout;
    }
    if (dwWait != WAIT_OBJECT_0) {
        return WaitResult::Failed;
    }
    // Read after the wait has succeeded, since a running process would report STILL_ACTIVE (259)
    // as its code.
    DWORD dwCode = 0;
    if (!::GetExitCodeProcess(child->process, &dwCode)) {
        return WaitResult::Failed;
    }
    if (exitCode != nullptr) {
        *exitCode = dwCode;
    }
    return WaitResult::Acquired;
}

// Requests termination with exit code 1 and returns without waiting. The handles stay open:
// WaitChild can confirm the end, and CloseChild is still needed.
void KillChild(ChildProcess* child)
{
    if (child != nullptr && child->process != nullptr) {
        ::TerminateProcess(child->process, 1);
    }
}

// Closes our handles without stopping the child, which sees the end of its input once toChild is
// gone. Each field is reset, so calling this twice does no harm.
void CloseChild(ChildProcess* child)
{
    if (child == nullptr) {
        return;
    }
    if (child->toChild != -1) {
        ::CloseHandle(AsHandle(child->toChild));
        child->toChild = -1;
    }
    if (child->fromChild != -1) {
        ::CloseHandle(AsHandle(child->fromChild));
        child->fromChild = -1;
    }
    if (child->process != nullptr) {
        ::CloseHandle(child->process);
        child->process = nullptr;
    }
}

// Returns len once everything is written, or -1 without telling how much went out before the
// error. It blocks while the pipe is full and the child does not read.
int64_t WritePipe(intptr_t fd, const void* data, size_t len)
{
    HANDLE h = AsHandle(fd);
    if (fd == -1 || h == nullptr || (data == nullptr && len > 0)) {
        return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t nDone = 0;
    while (nDone < len) {
        size_t nLeft = len - nDone;
        // Chunks also keep the length within a DWORD: 150000 bytes go out as 65536, 65536 and
        // 18928 if each write is complete.
        DWORD dwChunk = nLeft > 0x10000u ? 0x10000u : static_cast<DWORD>(nLeft);
        DWORD dwWritten = 0;
        if (!::WriteFile(h, p + nDone, dwChunk, &dwWritten, nullptr)) {
            return -1;
        }
        nDone += dwWritten;
    }
    return static_cast<int64_t>(nDone);
}

// Returns the number of bytes read, which may be less than len, 0 at the end of input, -1 on an
// error and -2 on a time-out. A len of 0 gives 0 as well.
int64_t ReadPipe(intptr_t fd, void* data, size_t len, uint32_t timeoutMs)
{
    HANDLE h = AsHandle(fd);
    if (fd == -1 || h == nullptr || data == nullptr) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    DWORD dwWant = len > 0x10000u ? 0x10000u : static_cast<DWORD>(len);
    if (timeoutMs != WAIT_FOREVER) {
        // Anonymous pipes have no overlapped reads: look for data until the time-out.
        uint64_t ullStart = ::GetTickCount64();
        // The pipe is examined before the clock, so a time-out of 0 still finds waiting data and
        // otherwise returns -2 after one look.
        for (unsigned nRound = 0;; ++nRound) {
            DWORD dwAvail = 0;
            if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &dwAvail, nullptr)) {
                DWORD dwErr = ::GetLastError();
                if (dwErr == ERROR_BROKEN_PIPE || dwErr == ERROR_HANDLE_EOF) {
                    return 0;
                }
                // Not a pipe (a file or a console): a plain read below.
                break;
            }
            // Asks for no more than has arrived: with 10 bytes waiting and len 100, 10 are read.
            if (dwAvail > 0) {
                if (dwAvail < dwWant) {
                    dwWant = dwAvail;
                }
                break;
            }
            if (::GetTickCount64() - ullStart >= timeoutMs) {
                return -2;
            }
            // Yield first for a quick answer, then sleep briefly.
            if (nRound < 64) {
                ::SwitchToThread();
            } else {
                ::Sleep(1);
            }
        }
    }
    DWORD dwRead = 0;
    if (!::ReadFile(h, data, dwWant, &dwRead, nullptr)) {
        DWORD dwErr = ::GetLastError();
        // The writer has closed its end, which is the normal end of input and not an error.
        if (dwErr == ERROR_BROKEN_PIPE || dwErr == ERROR_HANDLE_EOF) {
            return 0;
        }
        return -1;
    }
    return static_cast<int64_t>(dwRead);
}

// The handle belongs to the process. A missing one comes out as 0 or -1, and ReadPipe and
// WritePipe refuse both.
intptr_t StdinHandle() { return reinterpret_cast<intptr_t>(::GetStdHandle(STD_INPUT_HANDLE)); }

intptr_t StdoutHandle() { return reinterpret_cast<intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE)); }

}  // namespace plat
