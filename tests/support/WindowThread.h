// A hidden window on a thread of its own for tests: its procedure records what it is
// sent, WM_DESTROY ends its loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatWindow.h"

namespace testsupport {

// What a window's procedure saw, in order.
struct SSeen {
    mutable std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<plat::WindowMessage> m_msgs;
    void* m_pCreateUserData = nullptr;
    bool m_bKillTimerOnFirst = false;

    void Add(const plat::WindowMessage& m)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_msgs.push_back(m);
        m_cv.notify_all();
    }
    // Waits until n messages of kind msg were seen.
    bool WaitFor(uint32_t msg, size_t n, uint32_t timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(msg) >= n; });
    }
    // The window's thread may still be adding.
    size_t Count(uint32_t msg) const
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return CountLocked(msg);
    }
    size_t CountLocked(uint32_t msg) const
    {
        size_t n = 0;
        for (const plat::WindowMessage& m : m_msgs)
            n += m.message == msg ? 1 : 0;
        return n;
    }
};

inline intptr_t TestProc(plat::HWND_T hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    SSeen* seen = static_cast<SSeen*>(plat::GetWindowUserData(hwnd));
    if (seen == nullptr)
        return plat::DefaultWindowProc(hwnd, message, wParam, lParam);
    plat::WindowMessage m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    switch (message) {
    case plat::WM_CREATE_MSG: seen->m_pCreateUserData = seen; break;
    case plat::WM_DESTROY_MSG: plat::PostQuit(); break;
    case plat::WM_TIMER_MSG:
        // A slow handler: the timer must not pile up behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        break;
    case plat::WM_USER_MSG:
    case plat::WM_DEVICECHANGE_MSG: break;
    default: return plat::DefaultWindowProc(hwnd, message, wParam, lParam);
    }
    seen->Add(m);
    return 0;
}

// A window on a thread of its own running the message loop until it is closed.
class CWindowThread {
public:
    CWindowThread(const std::string& cls, SSeen* seen) : m_strClass(cls)
    {
        m_thread = std::thread([this, seen] {
            plat::HWND_T h = plat::CreateHiddenWindow(m_strClass, nullptr, seen);
            {
                std::lock_guard<std::mutex> lock(m_mtx);
                m_hwnd = h;
                m_bReady = true;
            }
            m_cv.notify_all();
            if (h == nullptr)
                return;
            plat::WindowMessage msg;
            int rc;
            while ((rc = plat::GetWindowMessage(h, &msg)) > 0)
                plat::DispatchWindowMessage(msg);
            m_nLastRc = rc;
        });
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait(lock, [this] { return m_bReady; });
    }
    ~CWindowThread()
    {
        if (m_thread.joinable()) {
            plat::PostWindowMessage(m_hwnd, plat::WM_CLOSE_MSG, 0, 0);
            m_thread.join();
        }
    }
    plat::HWND_T Hwnd() const { return m_hwnd; }
    int Join()
    {
        m_thread.join();
        return m_nLastRc;
    }

private:
    std::string m_strClass;
    std::thread m_thread;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bReady = false;
    plat::HWND_T m_hwnd = nullptr;
    std::atomic<int> m_nLastRc{99};
};

// A window class with TestProc under a name of this run and test; unregistered at the end.
class CTestWindowClass {
public:
    explicit CTestWindowClass(const std::string& strTag)
        : m_strName("ZMT300-TEST-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + strTag),
          m_bOk(plat::RegisterWindowClass(m_strName, &TestProc, nullptr))
    {
    }
    ~CTestWindowClass()
    {
        if (m_bOk)
            plat::UnregisterWindowClass(m_strName, nullptr);
    }
    const std::string& Name() const { return m_strName; }
    bool Ok() const { return m_bOk; }

private:
    std::string m_strName;
    bool m_bOk;
};

// The number of WM_DEVICECHANGE messages with this code.
inline size_t CountDeviceChange(SSeen& seen, uintptr_t code)
{
    std::lock_guard<std::mutex> lock(seen.m_mtx);
    size_t n = 0;
    for (const plat::WindowMessage& m : seen.m_msgs)
        n += (m.message == plat::WM_DEVICECHANGE_MSG && m.wParam == code) ? 1 : 0;
    return n;
}

}  // namespace testsupport
