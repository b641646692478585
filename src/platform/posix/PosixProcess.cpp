// Child processes: posix_spawn with the child's stdin and stdout on pipes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "platform/PlatProcess.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "platform/posix/PosixHandle.h"
#include "platform/posix/PosixIpc.h"

extern char** environ;

namespace plat {

namespace {

// A child process behind a handle. The exit status can be fetched from the kernel only once, so
// the first successful TryReap keeps it here and later waits answer from m_nExitCode.
class CPosixProcess : public CPosixObject {
public:
    explicit CPosixProcess(pid_t pid) : CPosixObject(ObjKind::Process), m_nPid(pid)
    {
#ifdef SYS_pidfd_open
        // Fails with -1 on a kernel without this call; WaitChild then falls back to looking at
        // intervals.
        m_nPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (m_nPidFd >= 0)
            fcntl(m_nPidFd, F_SETFD, FD_CLOEXEC);
#endif
    }
    ~CPosixProcess() override
    {
        if (!m_bReaped)
            TryReap();  // does not wait: a running child is left running
        if (m_nPidFd >= 0)
            close(m_nPidFd);
    }
    // Exit code 3 stays 3, and a child killed by SIGKILL (9) gives 128 + 9 = 137, as in a shell.
    // Other statuses give 255.
    void RecordStatus(int status)
    {
        m_bReaped = true;
        if (WIFEXITED(status))
            m_nExitCode = static_cast<uint32_t>(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            m_nExitCode = 128u + static_cast<uint32_t>(WTERMSIG(status));
        else
            m_nExitCode = 255u;
    }
    // Collects the exit status without waiting; true once the child has ended.
    bool TryReap(int flags = WNOHANG)
    {
        // A second waitpid would find no such child and replace the real exit code with 255.
        if (m_bReaped)
            return true;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(m_nPid, &status, flags);
        } while (r < 0 && errno == EINTR);
        if (r == m_nPid) {
            RecordStatus(status);
            return true;
        }
        // The child has ended but its status is lost, so waiters are released with 255.
        if (r < 0 && errno == ECHILD) {  // reaped elsewhere
            m_bReaped = true;
            m_nExitCode = 255u;
            return true;
        }
        return false;
    }

    pid_t m_nPid;
    int m_nPidFd = -1;
    bool m_bReaped = false;
    uint32_t m_nExitCode = 0;
};

// Sets the field to -1, which makes a second close do nothing. Without that, it could hit a
// descriptor that has since been given the same number.
void CloseFd(intptr_t* fd)
{
    if (*fd >= 0)
        close(static_cast<int>(*fd));
    *fd = -1;
}

int PollTimeout(uint32_t timeoutMs)
{
    if (timeoutMs == WAIT_FOREVER)
        return -1;
    return timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
}

}  // namespace

Err SpawnChild(const std::string& exe, const std::vector<std::string>& args, ChildProcess* out)
{
    if (out == nullptr)
        return Err::Other;
    *out = ChildProcess();
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
    // of its own stdin, it would not see end of file when the parent closes it. The dup2 copies at
    // 0 and 1 lack the flag and survive the exec.
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return ipc::ErrFromErrno(errno);
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        Err e = ipc::ErrFromErrno(errno);
        close(toChild[0]);
        close(toChild[1]);
        return e;
    }

    std::vector<std::string> argStore;
    argStore.reserve(args.size() + 1);
    argStore.push_back(exe);
    argStore.insert(argStore.end(), args.begin(), args.end());
    // Filled only once argStore is complete: argv points into its strings, and a growing vector
    // could move them.
    std::vector<char*> argv;
    for (std::string& a : argStore)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    // The child starts with default signal handling and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and the signal mask is inherited too. A child
    // started while SIGPIPE is blocked or ignored here would otherwise not be ended by a broken
    // pipe.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn ignores the mask and the defaults set above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Returns the error number itself and does not search PATH for exe.
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies. If the parent kept the write end of fromChild, ReadPipe would
    // not see end of file after the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        errno = rc;
        Err e = ipc::ErrFromErrno(rc);
        return e == Err::Ok ? Err::Other : e;
    }
    // From here on *out owns the process object and both pipe ends; CloseChild releases them.
    out->process = new CPosixProcess(pid);
    out->toChild = toChild[1];
    out->fromChild = fromChild[0];
    out->pid = static_cast<uint32_t>(pid);
    return Err::Ok;
}

WaitResult WaitChild(ChildProcess* child, uint32_t timeoutMs, uint32_t* exitCode)
{
    if (child == nullptr)
        return WaitResult::Failed;
    CPosixProcess* p = HandleAs<CPosixProcess>(child->process, ObjKind::Process);
    if (p == nullptr)
        return WaitResult::Failed;
    uint64_t deadline = MonotonicMs() + timeoutMs;
    // The child is checked before the clock, so a timeout of 0 still reports one that has already
    // ended.
    while (!p->TryReap()) {
        int wait = -1;
        if (timeoutMs != WAIT_FOREVER) {
            uint64_t now = MonotonicMs();
            if (now >= deadline)
                return WaitResult::Timeout;
            wait = PollTimeout(static_cast<uint32_t>(deadline - now));
        }
        if (p->m_nPidFd >= 0) {
            // The process descriptor becomes readable when the child ends.
            pollfd pfd = {p->m_nPidFd, POLLIN, 0};
            int r = poll(&pfd, 1, wait);
            if (r > 0) {
                // The child has ended, so this blocking wait returns at once. The loop condition
                // then sees m_bReaped.
                p->TryReap(0);
            } else if (r < 0 && errno != EINTR) {
                return WaitResult::Failed;
            }
        } else {
            // Without process descriptors: look every few milliseconds.
            SleepMs(5);
        }
    }
    if (exitCode != nullptr)
        *exitCode = p->m_nExitCode;
    return WaitResult::Acquired;
}

void KillChild(ChildProcess* child)
{
    if (child == nullptr)
        return;
    CPosixProcess* p = HandleAs<CPosixProcess>(child->process, ObjKind::Process);
    // Once reaped, the pid may belong to another process and must not be signalled. A child not
    // yet reaped keeps its pid, even if it ends just before the kill.
    if (p == nullptr || p->TryReap())
        return;
    // Does not wait for the end; WaitChild collects the status afterwards.
    kill(p->m_nPid, SIGKILL);
}

// Does not end the child: one that is still running only finds its pipes closed.
void CloseChild(ChildProcess* child)
{
    if (child == nullptr)
        return;
    CloseFd(&child->toChild);
    CloseFd(&child->fromChild);
    if (child->process != nullptr) {
        CloseHandle(child->process);
        child->process = nullptr;
    }
}

// Writes everything or returns -1; after an error the caller does not learn how much went out.
int64_t WritePipe(intptr_t fd, const void* data, size_t len)
{
    if (fd < 0)
        return -1;
    // A reader that went away must give EPIPE here, not end this process: SIGPIPE is
    // blocked for the write and a SIGPIPE raised by it is taken off again.
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else and must not be consumed below.
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int64_t result = 0;
    while (done < len) {
        ssize_t n = write(static_cast<int>(fd), p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE && !wasPending) {
                // The zero timeout makes this a check without waiting. It has to happen before the
                // old mask returns, or the pending signal would be delivered then.
                timespec zero = {0, 0};
                sigtimedwait(&pipeSet, nullptr, &zero);
            }
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return result < 0 ? -1 : static_cast<int64_t>(done);
}

// Returns the bytes read, 0 at end of file, -1 on an error and -2 on a timeout. One successful
// read ends the call, so the result may be shorter than len.
int64_t ReadPipe(intptr_t fd, void* data, size_t len, uint32_t timeoutMs)
{
    if (fd < 0)
        return -1;
    uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs != WAIT_FOREVER) {
            uint64_t now = MonotonicMs();
            // Past the deadline poll still runs once with 0, so data that is already there is
            // returned even with a timeout of 0.
            wait = now >= deadline ? 0 : PollTimeout(static_cast<uint32_t>(deadline - now));
        }
        pollfd pfd = {static_cast<int>(fd), POLLIN, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            return -2;
        ssize_t n = read(static_cast<int>(fd), data, len);
        if (n < 0) {
            // Nothing was read after all, so it polls again for the time that is left.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        return static_cast<int64_t>(n);
    }
}

// The same numbers onto which SpawnChild puts the pipes, so a spawned child reaches its parent
// through these two.
intptr_t StdinHandle() { return 0; }
intptr_t StdoutHandle() { return 1; }

}  // namespace plat
