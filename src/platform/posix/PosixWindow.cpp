// Hidden windows, message queues and timers on POSIX.
//
// Windows are ids in one registry; a window belongs to the thread that made it and has its
// own queue and condition variable. Timers are kept per window and become WM_TIMER only
// when the queue is empty, so that a slow procedure never piles them up (as on Windows).
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/PlatTime.h"
#include "platform/PlatWindow.h"

namespace plat {

namespace {

struct STimer {
    uint32_t m_nPeriodMs = 0;
    // A point on the MonotonicMs clock and not a delay, so setting the wall clock does not move
    // it.
    uint64_t m_nDueMs = 0;
};

// The class name, procedure and owner are set before the window enters the registry and not
// changed afterwards, which is why they can be read without the lock. User data, queue and timers
// change later and are touched only under the registry's mutex.
struct SWindow {
    std::string m_strClass;
    WindowProc m_pfnProc = nullptr;
    void* m_pUserData = nullptr;
    std::thread::id m_owner;
    std::deque<WindowMessage> m_queue;
    std::map<uintptr_t, STimer> m_timers;
    std::condition_variable m_cv;
};

struct SRegistry {
    // Guards both maps, the id counter and the changing state of each window; the windows'
    // condition variables wait on it too. It is not recursive, so window procedures are called
    // with it released: they may call back into functions that lock it.
    std::mutex m_mtx;
    std::map<std::string, WindowProc> m_classes;
    std::map<uintptr_t, std::shared_ptr<SWindow>> m_windows;
    uintptr_t m_nNextId = 0x10000;
};

// Not destroyed at exit: windows may still be posted to while the process exits. Freed by
// ReleaseIdleWindowState when nothing is registered (a library's detach), so that an
// unloaded library leaves nothing behind; made again on the next use.
std::atomic<SRegistry*> g_pRegistry{nullptr};
std::mutex g_mtxRegistry;  // constant-initialised, trivially destructible

// The first load avoids the mutex once the registry exists; its acquire pairs with the release
// store, so a thread that sees the pointer also sees the finished object. The second load, under
// the mutex, keeps two first callers from each making one.
SRegistry& Registry()
{
    SRegistry* p = g_pRegistry.load(std::memory_order_acquire);
    if (p != nullptr)
        return *p;
    std::lock_guard<std::mutex> lock(g_mtxRegistry);
    p = g_pRegistry.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new SRegistry;
        g_pRegistry.store(p, std::memory_order_release);
    }
    return *p;
}

// Belongs to the thread and not to a window: whichever GetWindowMessage call the thread makes next
// consumes it.
thread_local bool t_bQuit = false;

uintptr_t IdOf(HWND_T hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

std::shared_ptr<SWindow> FindLocked(SRegistry& r, HWND_T hwnd)
{
    auto it = r.m_windows.find(IdOf(hwnd));
    return it == r.m_windows.end() ? nullptr : it->second;
}

std::shared_ptr<SWindow> Find(HWND_T hwnd)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    return FindLocked(r, hwnd);
}

}  // namespace

// A name that is already registered keeps its first procedure, and the call returns false.
bool RegisterWindowClass(const std::string& className, WindowProc proc, MODULE_T)
{
    if (className.empty() || proc == nullptr)
        return false;
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    return r.m_classes.emplace(className, proc).second;
}

bool UnregisterWindowClass(const std::string& className, MODULE_T)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    // A class stays registered while a window of it exists, so the caller has to destroy its
    // windows first.
    for (const auto& w : r.m_windows) {
        if (w.second->m_strClass == className)
            return false;
    }
    return r.m_classes.erase(className) != 0;
}

HWND_T CreateHiddenWindow(const std::string& className, MODULE_T, void* userData)
{
    SRegistry& r = Registry();
    HWND_T hwnd = nullptr;
    WindowProc proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.m_mtx);
        auto it = r.m_classes.find(className);
        if (it == r.m_classes.end())
            return nullptr;
        auto w = std::make_shared<SWindow>();
        w->m_strClass = className;
        w->m_pfnProc = proc = it->second;
        w->m_pUserData = userData;
        w->m_owner = std::this_thread::get_id();
        uintptr_t id = r.m_nNextId;
        // Ids count up from 0x10000 in steps of 4 (0x10000, 0x10004, ...), so a destroyed window's
        // handle is not handed to the next window, and the first handles are distinct from null.
        r.m_nNextId += 4;
        r.m_windows.emplace(id, w);
        hwnd = reinterpret_cast<HWND_T>(id);
    }
    // As CreateWindow does: -1 from WM_CREATE refuses the window.
    if (proc(hwnd, WM_CREATE_MSG, 0, 0) == -1) {
        DestroyHiddenWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

// Works only on the owner's thread; a call from another thread returns false and changes nothing.
bool DestroyHiddenWindow(HWND_T hwnd)
{
    std::shared_ptr<SWindow> w = Find(hwnd);
    if (!w || w->m_owner != std::this_thread::get_id())
        return false;
    // Sent before the entry is erased, so that the procedure can still reach its user data through
    // the handle.
    w->m_pfnProc(hwnd, WM_DESTROY_MSG, 0, 0);
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    r.m_windows.erase(IdOf(hwnd));
    w->m_cv.notify_all();
    return true;
}

bool IsWindowAlive(HWND_T hwnd) { return hwnd != nullptr && Find(hwnd) != nullptr; }

HWND_T FindWindowOfClass(const std::string& className)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    for (const auto& w : r.m_windows) {
        if (w.second->m_strClass == className)
            return reinterpret_cast<HWND_T>(w.first);
    }
    return nullptr;
}

void* GetWindowUserData(HWND_T hwnd)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    std::shared_ptr<SWindow> w = FindLocked(r, hwnd);
    return w ? w->m_pUserData : nullptr;
}

void SetWindowUserData(HWND_T hwnd, void* data)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    std::shared_ptr<SWindow> w = FindLocked(r, hwnd);
    if (w)
        w->m_pUserData = data;
}

bool PostWindowMessage(HWND_T hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    // Lookup and push happen under one lock, so the window cannot leave the registry between them.
    std::shared_ptr<SWindow> w = FindLocked(r, hwnd);
    if (!w)
        return false;
    WindowMessage m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    w->m_queue.push_back(m);
    w->m_cv.notify_all();
    return true;
}

void PostQuit() { t_bQuit = true; }

// Returns 1 with a message, 0 for quit and -1 for a null msg, an unknown window or a thread that
// is not the owner. Quit is tested before the window, so it is delivered ahead of queued messages
// and even when the handle is no longer valid.
int GetWindowMessage(HWND_T hwnd, WindowMessage* msg)
{
    if (msg == nullptr)
        return -1;
    if (t_bQuit) {
        t_bQuit = false;
        *msg = WindowMessage();
        msg->message = WM_QUIT_MSG;
        return 0;
    }
    SRegistry& r = Registry();
    std::unique_lock<std::mutex> lock(r.m_mtx);
    std::shared_ptr<SWindow> w = FindLocked(r, hwnd);
    if (!w || w->m_owner != std::this_thread::get_id())
        return -1;
    // Each wake-up, spurious ones included, starts again from the registry check, so nothing is
    // assumed about why the wait ended.
    for (;;) {
        if (r.m_windows.find(IdOf(hwnd)) == r.m_windows.end())
            return -1;
        if (!w->m_queue.empty()) {
            *msg = w->m_queue.front();
            w->m_queue.pop_front();
            return 1;
        }
        uint64_t now = MonotonicMs();
        auto due = w->m_timers.end();
        for (auto it = w->m_timers.begin(); it != w->m_timers.end(); ++it) {
            // The strict comparison lets the lower id win when two timers are due at the same
            // time.
            if (due == w->m_timers.end() || it->second.m_nDueMs < due->second.m_nDueMs)
                due = it;
        }
        if (due != w->m_timers.end() && due->second.m_nDueMs <= now) {
            // The next due time counts from now, not from the missed one: a 100 ms timer due at
            // 1000 but read at 1350 gives one message and is next due at 1450.
            due->second.m_nDueMs = now + due->second.m_nPeriodMs;
            *msg = WindowMessage();
            msg->hwnd = hwnd;
            msg->message = WM_TIMER_MSG;
            msg->wParam = due->first;
            return 1;
        }
        // Without timers only a notification ends the wait. Otherwise the earliest timer limits
        // it; that timer is still in the future here, so the unsigned subtraction cannot wrap.
        if (due == w->m_timers.end())
            w->m_cv.wait(lock);
        else
            w->m_cv.wait_for(lock, std::chrono::milliseconds(due->second.m_nDueMs - now));
    }
}

intptr_t DispatchWindowMessage(const WindowMessage& msg)
{
    // The shared pointer keeps the window object alive through the call even if the procedure
    // destroys its own window.
    std::shared_ptr<SWindow> w = Find(msg.hwnd);
    if (!w)
        return 0;
    return w->m_pfnProc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

intptr_t DefaultWindowProc(HWND_T hwnd, uint32_t message, uintptr_t, intptr_t)
{
    if (message == WM_CLOSE_MSG)
        DestroyHiddenWindow(hwnd);
    return 0;
}

bool SetWindowTimer(HWND_T hwnd, uintptr_t id, uint32_t periodMs)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    std::shared_ptr<SWindow> w = FindLocked(r, hwnd);
    if (!w)
        return false;
    // An existing id is restarted with the new period rather than added a second time.
    STimer& t = w->m_timers[id];
    // A period of 0 becomes 1 ms; otherwise the timer would be due again at once and
    // GetWindowMessage would never block.
    t.m_nPeriodMs = std::max<uint32_t>(periodMs, 1);
    t.m_nDueMs = MonotonicMs() + t.m_nPeriodMs;
    // A waiting owner must work out its timeout again, since the new timer may be due before the
    // one it waits for.
    w->m_cv.notify_all();
    return true;
}

bool KillWindowTimer(HWND_T hwnd, uintptr_t id)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.m_mtx);
    std::shared_ptr<SWindow> w = FindLocked(r, hwnd);
    // No wake-up is needed: a waiter still using the old deadline finds no due timer and waits
    // again.
    return w && w->m_timers.erase(id) != 0;
}

}  // namespace plat

namespace plat {

void ReleaseIdleWindowState()
{
    std::lock_guard<std::mutex> lock(g_mtxRegistry);
    SRegistry* p = g_pRegistry.load();
    if (p == nullptr)
        return;
    {
        // Taken inside g_mtxRegistry, and released at the end of this block because the mutex is
        // part of the object deleted below.
        std::lock_guard<std::mutex> inner(p->m_mtx);
        if (!p->m_classes.empty() || !p->m_windows.empty())
            return;
    }
    g_pRegistry.store(nullptr);
    delete p;
}

}  // namespace plat
