// Named mutexes, handles, critical sections, thread-local slots, threads and events.
#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/base/NoThrowGuard.h"
#include "platform/PlatStaticInstance.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "platform/posix/PosixHandle.h"
#include "platform/posix/PosixIpc.h"

// The ThreadSanitizer build: see TsanTimedLock and TsanOwns below.
#if defined(__SANITIZE_THREAD__)
#define SKF_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKF_TSAN_BUILD 1
#endif
#endif
#ifdef SKF_TSAN_BUILD
#include <linux/futex.h>
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {

namespace {

timespec DeadlineAfter(uint32_t timeoutMs)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// A condition variable that times out on the monotonic clock.
bool InitMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0)
        return false;
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    bool ok = pthread_cond_init(cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    return ok;
}

// Waits on cond until pred() holds or the time-out ends; mutex held by the caller.
template <class Pred>
bool WaitCondFor(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs, Pred pred)
{
    if (timeoutMs == WAIT_FOREVER) {
        while (!pred())
            pthread_cond_wait(cond, mutex);
        return true;
    }
    timespec deadline = DeadlineAfter(timeoutMs);
    while (!pred()) {
        if (pthread_cond_timedwait(cond, mutex, &deadline) == ETIMEDOUT)
            return pred();
    }
    return true;
}

// ---- Named mutex ----------------------------------------------------------------

const uint32_t kMutexMagic = 0x5A4D5458u;  // "ZMTX"

// The shm object's contents. Written only by the creator, before others can open it.
struct NamedMutexBlock {
    uint32_t m_nMagic;
    uint32_t m_nBlockSize;
    pthread_mutex_t m_mutex;
};

class CPosixNamedMutex;

// Handles closed while their mutex was still owned (kept mapped and reachable).
void KeepForever(CPosixNamedMutex* m)
{
    static std::mutex* s_pLock = new std::mutex;
    static std::vector<CPosixNamedMutex*>* s_pKept = new std::vector<CPosixNamedMutex*>;
    std::lock_guard<std::mutex> g(*s_pLock);
    s_pKept->push_back(m);
}

class CPosixNamedMutex : public CPosixObject {
public:
    CPosixNamedMutex(int fd, NamedMutexBlock* block) : CPosixObject(ObjKind::Mutex), m_nFd(fd), m_pBlock(block) {}

    void Close() override
    {
        // A robust mutex that this process still owns through this view is on the
        // owning thread's robust list: unmapping it would leave the kernel a dangling
        // address to mark at thread exit. Such a view stays mapped (and held) instead.
        if (m_nHeld.load() > 0) {
            KeepForever(this);
            return;
        }
        munmap(m_pBlock, sizeof(NamedMutexBlock));
        close(m_nFd);
        delete this;
    }

    int m_nFd;
    NamedMutexBlock* m_pBlock;
    std::atomic<int> m_nHeld{0};  // acquisitions through this handle not yet released
};

bool InitMutexBlock(NamedMutexBlock* block)
{
    pthread_mutexattr_t ma;
    if (pthread_mutexattr_init(&ma) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&block->m_mutex, &ma) == 0;
    pthread_mutexattr_destroy(&ma);
    if (!ok)
        return false;
    block->m_nBlockSize = sizeof(NamedMutexBlock);
    block->m_nMagic = kMutexMagic;
    return true;
}

#ifdef SKF_TSAN_BUILD
// ThreadSanitizer follows a mutex through its lock and unlock calls, but it does not intercept
// pthread_mutex_clocklock nor repair a robust mutex whose owner ended inside a timed lock.
// Its build waits with trylock (which it follows) until the deadline instead.
int TsanTimedLock(pthread_mutex_t* pm, uint32_t timeoutMs)
{
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        int rc = pthread_mutex_trylock(pm);
        if (rc != EBUSY)
            return rc;
        if (MonotonicMs() >= deadline)
            return ETIMEDOUT;
        SleepMs(1);
    }
}

// The release of a mutex that the thread does not own is refused here rather than by
// pthread_mutex_unlock (which refuses it too), since ThreadSanitizer reports such an unlock as
// a fault. The robust mutex's lock word holds its owner's thread id.
bool TsanOwns(pthread_mutex_t* pm)
{
    unsigned word = __atomic_load_n(reinterpret_cast<unsigned*>(&pm->__data.__lock), __ATOMIC_RELAXED);
    return (word & FUTEX_TID_MASK) == static_cast<unsigned>(ThreadId());
}
#endif

}  // namespace

Err CreateNamedMutex(const std::string& name, bool initialOwner, HANDLE_T* out, bool* created)
{
    if (out == nullptr)
        return Err::Other;
    *out = nullptr;
    if (created != nullptr)
        *created = false;

    int fd = -1;
    bool alone = false;
    Err err = ipc::BeginOpen(ipc::ShmName(name, ipc::ObjectClass::Mutex), true, &fd, &alone);
    if (err != Err::Ok)
        return err;

    const size_t size = sizeof(NamedMutexBlock);
    if (alone) {
        err = ipc::Reinitialise(fd, size);
        if (err != Err::Ok) {
            close(fd);
            return err;
        }
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
            close(fd);
            return Err::Other;  // not a mutex object of ours
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        close(fd);
        return ipc::ErrFromErrno(e) == Err::Ok ? Err::Other : ipc::ErrFromErrno(e);
    }
    NamedMutexBlock* block = static_cast<NamedMutexBlock*>(p);
    if (alone) {
        if (!InitMutexBlock(block)) {
            munmap(p, size);
            close(fd);
            return Err::Other;
        }
    } else if (block->m_nMagic != kMutexMagic || block->m_nBlockSize != size) {
        munmap(p, size);
        close(fd);
        return Err::Other;
    }
#ifdef SKF_TSAN_BUILD
    else {
        // Another view initialised it: ThreadSanitizer learns here that it is recursive.
        __tsan_mutex_create(&block->m_mutex, __tsan_mutex_write_reentrant);
    }
#endif

    CPosixNamedMutex* m = new CPosixNamedMutex(fd, block);
    // A new mutex owned from the start is taken before anyone else can see it.
    if (alone && initialOwner && pthread_mutex_lock(&block->m_mutex) == 0)
        m->m_nHeld = 1;
    ipc::FinishOpen(fd);
    *out = m;
    if (created != nullptr)
        *created = alone;
    return Err::Ok;
}

WaitResult WaitMutex(HANDLE_T mutex, uint32_t timeoutMs)
{
    CPosixNamedMutex* m = HandleAs<CPosixNamedMutex>(mutex, ObjKind::Mutex);
    if (m == nullptr)
        return WaitResult::Failed;
    pthread_mutex_t* pm = &m->m_pBlock->m_mutex;
    int rc;
    if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(pm);
    } else if (timeoutMs == WAIT_FOREVER) {
        rc = pthread_mutex_lock(pm);
    } else {
#ifdef SKF_TSAN_BUILD
        rc = TsanTimedLock(pm, timeoutMs);
#else
        timespec deadline = DeadlineAfter(timeoutMs);
        rc = pthread_mutex_clocklock(pm, CLOCK_MONOTONIC, &deadline);
#endif
    }
    switch (rc) {
    case 0: ++m->m_nHeld; return WaitResult::Acquired;
    case EOWNERDEAD:
        // The previous owner ended while holding it; we own it now.
        if (pthread_mutex_consistent(pm) != 0) {
            pthread_mutex_unlock(pm);
            return WaitResult::Failed;
        }
        ++m->m_nHeld;
        return WaitResult::Abandoned;
    case EBUSY:
    case ETIMEDOUT: return WaitResult::Timeout;
    default: return WaitResult::Failed;
    }
}

bool ReleaseMutexHandle(HANDLE_T mutex)
{
    CPosixNamedMutex* m = HandleAs<CPosixNamedMutex>(mutex, ObjKind::Mutex);
    if (m == nullptr)
        return false;
#ifdef SKF_TSAN_BUILD
    if (!TsanOwns(&m->m_pBlock->m_mutex))
        return false;
#endif
    // A robust recursive mutex refuses (EPERM) an unlock by a thread that does not own it.
    if (pthread_mutex_unlock(&m->m_pBlock->m_mutex) != 0)
        return false;
    int held = m->m_nHeld.load();
    while (held > 0 && !m->m_nHeld.compare_exchange_weak(held, held - 1)) {
    }
    return true;
}

void CloseHandle(HANDLE_T handle)
{
    if (handle == nullptr)
        return;
    static_cast<CPosixObject*>(handle)->Close();
}

void UnlinkNamedObjects(const std::string& name)
{
    shm_unlink(ipc::ShmName(name, ipc::ObjectClass::Mapping).c_str());
    shm_unlink(ipc::ShmName(name, ipc::ObjectClass::Mutex).c_str());
}

// ---- Critical section -------------------------------------------------------------

CriticalSection::CriticalSection() : m_pImpl(nullptr)
{
    pthread_mutex_t* pm = new pthread_mutex_t;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(pm, &ma);
    pthread_mutexattr_destroy(&ma);
    m_pImpl = pm;
}

CriticalSection::~CriticalSection()
{
    pthread_mutex_t* pm = static_cast<pthread_mutex_t*>(m_pImpl);
    pthread_mutex_destroy(pm);
    delete pm;
}

void CriticalSection::Enter() { pthread_mutex_lock(static_cast<pthread_mutex_t*>(m_pImpl)); }
void CriticalSection::Leave() { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_pImpl)); }
bool CriticalSection::TryEnter() { return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(m_pImpl)) == 0; }

// ---- Thread-local slots -----------------------------------------------------------

uint32_t TlsAllocSlot()
{
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0)
        return TLS_INVALID;
    return static_cast<uint32_t>(key);
}

void TlsFreeSlot(uint32_t slot)
{
    if (slot != TLS_INVALID)
        pthread_key_delete(static_cast<pthread_key_t>(slot));
}

void* TlsGetSlot(uint32_t slot)
{
    if (slot == TLS_INVALID)
        return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool TlsSetSlot(uint32_t slot, void* value)
{
    if (slot == TLS_INVALID)
        return false;
    return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

// ---- Threads ----------------------------------------------------------------------

namespace {

struct ThreadState {
    ThreadState()
    {
        pthread_mutex_init(&m_mutex, nullptr);
        InitMonotonicCond(&m_cond);
    }
    ~ThreadState()
    {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
    }
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    ThreadProc m_pProc = nullptr;
    void* m_pArg = nullptr;
    pthread_t m_thread{};
    uint32_t m_nTid = 0;
    uint32_t m_nExitCode = 0;
    bool m_bStarted = false;
    bool m_bDone = false;
    bool m_bJoined = false;  // joined or detached
};

class CPosixThread : public CPosixObject {
public:
    explicit CPosixThread(std::shared_ptr<ThreadState> st) : CPosixObject(ObjKind::Thread), m_pState(std::move(st)) {}
    ~CPosixThread() override
    {
        // Closing the handle does not stop the thread; it only gives up joining it.
        pthread_mutex_lock(&m_pState->m_mutex);
        bool detach = !m_pState->m_bJoined;
        m_pState->m_bJoined = true;
        pthread_mutex_unlock(&m_pState->m_mutex);
        if (detach)
            pthread_detach(m_pState->m_thread);
    }
    std::shared_ptr<ThreadState> m_pState;
};

// The threads StartThread started whose procedure has not returned yet.
struct SRunningThreads {
    SRunningThreads()
    {
        pthread_mutex_init(&m_mutex, nullptr);
        InitMonotonicCond(&m_cond);
    }
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    uint32_t m_nRunning = 0;
};

SRunningThreads* RunningThreads()
{
    static CStaticInstance<SRunningThreads> s_running;
    return s_running.Get();
}

void CountThread(int nDelta)
{
    SRunningThreads* r = RunningThreads();
    pthread_mutex_lock(&r->m_mutex);
    r->m_nRunning = static_cast<uint32_t>(static_cast<int>(r->m_nRunning) + nDelta);
    if (r->m_nRunning == 0)
        pthread_cond_broadcast(&r->m_cond);
    pthread_mutex_unlock(&r->m_mutex);
}

void* ThreadTrampoline(void* arg)
{
    std::shared_ptr<ThreadState> st = *static_cast<std::shared_ptr<ThreadState>*>(arg);
    delete static_cast<std::shared_ptr<ThreadState>*>(arg);
    pthread_mutex_lock(&st->m_mutex);
    st->m_nTid = ThreadId();
    st->m_bStarted = true;
    pthread_cond_broadcast(&st->m_cond);
    pthread_mutex_unlock(&st->m_mutex);

    // No exception leaves the thread: one that escapes the procedure ends it with
    // TSR_NO_MEMORY as its exit code.
    uint32_t code = GuardedCall([&] { return st->m_pProc(st->m_pArg); });

    pthread_mutex_lock(&st->m_mutex);
    st->m_nExitCode = code;
    st->m_bDone = true;
    pthread_cond_broadcast(&st->m_cond);
    pthread_mutex_unlock(&st->m_mutex);
    CountThread(-1);
    return nullptr;
}

}  // namespace

HANDLE_T StartThread(ThreadProc proc, void* arg, uint32_t* threadId)
{
    if (proc == nullptr)
        return nullptr;
    std::shared_ptr<ThreadState> st = std::make_shared<ThreadState>();
    st->m_pProc = proc;
    st->m_pArg = arg;
    auto* pass = new std::shared_ptr<ThreadState>(st);
    CountThread(1);
    if (pthread_create(&st->m_thread, nullptr, ThreadTrampoline, pass) != 0) {
        CountThread(-1);
        delete pass;
        return nullptr;
    }
    // The id is known before the caller goes on, as with CreateThread.
    pthread_mutex_lock(&st->m_mutex);
    while (!st->m_bStarted)
        pthread_cond_wait(&st->m_cond, &st->m_mutex);
    uint32_t tid = st->m_nTid;
    pthread_mutex_unlock(&st->m_mutex);
    if (threadId != nullptr)
        *threadId = tid;
    return new CPosixThread(st);
}

WaitResult WaitThread(HANDLE_T thread, uint32_t timeoutMs)
{
    CPosixThread* t = HandleAs<CPosixThread>(thread, ObjKind::Thread);
    if (t == nullptr)
        return WaitResult::Failed;
    ThreadState* st = t->m_pState.get();
    pthread_mutex_lock(&st->m_mutex);
    bool done = WaitCondFor(&st->m_cond, &st->m_mutex, timeoutMs, [st] { return st->m_bDone; });
    bool join = done && !st->m_bJoined;
    if (join)
        st->m_bJoined = true;
    pthread_mutex_unlock(&st->m_mutex);
    if (!done)
        return WaitResult::Timeout;
    // Joined so that the thread has really left its code when the wait returns.
    if (join)
        pthread_join(st->m_thread, nullptr);
    return WaitResult::Acquired;
}

bool WaitStartedThreadsLeft(uint32_t timeoutMs)
{
    SRunningThreads* r = RunningThreads();
    pthread_mutex_lock(&r->m_mutex);
    bool bNone = WaitCondFor(&r->m_cond, &r->m_mutex, timeoutMs, [r] { return r->m_nRunning == 0; });
    pthread_mutex_unlock(&r->m_mutex);
    return bNone;
}

// ---- Events -----------------------------------------------------------------------

namespace {

class CPosixEvent : public CPosixObject {
public:
    CPosixEvent(bool manualReset, bool initiallySet)
        : CPosixObject(ObjKind::Event), m_bManualReset(manualReset), m_bSignaled(initiallySet)
    {
        pthread_mutex_init(&m_mutex, nullptr);
        InitMonotonicCond(&m_cond);
    }
    ~CPosixEvent() override
    {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
    }
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_bManualReset;
    bool m_bSignaled;
};

}  // namespace

HANDLE_T CreateEventObject(bool manualReset, bool initiallySet)
{
    return new (std::nothrow) CPosixEvent(manualReset, initiallySet);
}

bool SetEventObject(HANDLE_T event)
{
    CPosixEvent* e = HandleAs<CPosixEvent>(event, ObjKind::Event);
    if (e == nullptr)
        return false;
    pthread_mutex_lock(&e->m_mutex);
    e->m_bSignaled = true;
    if (e->m_bManualReset)
        pthread_cond_broadcast(&e->m_cond);
    else
        pthread_cond_signal(&e->m_cond);
    pthread_mutex_unlock(&e->m_mutex);
    return true;
}

bool ResetEventObject(HANDLE_T event)
{
    CPosixEvent* e = HandleAs<CPosixEvent>(event, ObjKind::Event);
    if (e == nullptr)
        return false;
    pthread_mutex_lock(&e->m_mutex);
    e->m_bSignaled = false;
    pthread_mutex_unlock(&e->m_mutex);
    return true;
}

WaitResult WaitEvent(HANDLE_T event, uint32_t timeoutMs)
{
    CPosixEvent* e = HandleAs<CPosixEvent>(event, ObjKind::Event);
    if (e == nullptr)
        return WaitResult::Failed;
    pthread_mutex_lock(&e->m_mutex);
    bool set = WaitCondFor(&e->m_cond, &e->m_mutex, timeoutMs, [e] { return e->m_bSignaled; });
    if (set && !e->m_bManualReset)
        e->m_bSignaled = false;  // an auto-reset event wakes one waiter
    pthread_mutex_unlock(&e->m_mutex);
    return set ? WaitResult::Acquired : WaitResult::Timeout;
}

}  // namespace plat
