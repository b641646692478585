// Hidden windows, the message loop and timers over user32.
//
// Every class of this layer has one window procedure: it keeps a small cell (the
// caller's procedure and user data) in the window's GWLP_USERDATA from WM_NCCREATE on and
// frees it at WM_NCDESTROY, so that the caller's procedure sees its user data already in
// WM_CREATE.
#include <windows.h>

#include <map>
#include <mutex>

#include "platform/PlatWindow.h"

namespace plat {

namespace {

// CreateHiddenWindow allocates one per window. From WM_NCCREATE on the window owns it.
struct SCell {
    WindowProc m_pfnProc;
    void* m_pUserData;
    bool* m_pbTaken;  // set while CreateWindowExA runs: the window took the cell
};

// Allocated on first use and never deleted, so the lock still works while static objects are
// destroyed at exit.
std::mutex& ClassLock()
{
    static std::mutex* s_pLock = new std::mutex;
    return *s_pLock;
}

// Maps a class name, matched by exact case, to the caller's procedure. Hold ClassLock for every
// access.
std::map<std::string, WindowProc>& Classes()
{
    static auto* s_pClasses = new std::map<std::string, WindowProc>;
    return *s_pClasses;
}

// Null stands for the executable. Register, create and unregister must be given the same module,
// because the system looks a class up by name and instance.
HINSTANCE InstanceOf(MODULE_T module)
{
    return module != nullptr ? static_cast<HINSTANCE>(module) : ::GetModuleHandleA(nullptr);
}

SCell* CellOf(HWND hwnd) { return reinterpret_cast<SCell*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA)); }

LRESULT CALLBACK CellWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        CREATESTRUCTA* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SCell* cell = static_cast<SCell*>(cs->lpCreateParams);
        // The flag is a local of CreateHiddenWindow, reachable only while CreateWindowExA runs.
        if (cell != nullptr && cell->m_pbTaken != nullptr)
            *cell->m_pbTaken = true;
        ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cell));
        // The caller's procedure gets neither WM_NCCREATE nor WM_NCDESTROY, so its own cleanup
        // belongs in WM_DESTROY.
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    }
    SCell* cell = CellOf(hwnd);
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        // The slot was zeroed first, so a later CellOf yields null instead of a freed pointer.
        delete cell;
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    }
    // Some messages, such as WM_GETMINMAXINFO, arrive before WM_NCCREATE has stored the cell.
    if (cell == nullptr || cell->m_pfnProc == nullptr)
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    return static_cast<LRESULT>(
        cell->m_pfnProc(hwnd, message, static_cast<uintptr_t>(wParam), static_cast<intptr_t>(lParam)));
}

}  // namespace

bool RegisterWindowClass(const std::string& className, WindowProc proc, MODULE_T module)
{
    if (className.empty() || proc == nullptr)
        return false;
    WNDCLASSA wc = {};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = CellWindowProc;
    wc.hInstance = InstanceOf(module);
    wc.hIcon = ::LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = className.c_str();
    // Held over both steps, so that the system's class and the map entry change together.
    std::lock_guard<std::mutex> lock(ClassLock());
    if (::RegisterClassA(&wc) == 0)
        return false;
    Classes()[className] = proc;
    return true;
}

bool UnregisterWindowClass(const std::string& className, MODULE_T module)
{
    std::lock_guard<std::mutex> lock(ClassLock());
    // Fails while a window of the class still exists; the map entry then stays and the class
    // remains usable.
    if (::UnregisterClassA(className.c_str(), InstanceOf(module)) == FALSE)
        return false;
    Classes().erase(className);
    return true;
}

HWND_T CreateHiddenWindow(const std::string& className, MODULE_T module, void* userData)
{
    // Kept outside the cell, because after a failed creation the cell may already be freed and
    // cannot be asked.
    bool bTaken = false;
    SCell* cell = new SCell{nullptr, userData, &bTaken};
    {
        // The lock ends with this block: CreateWindowExA runs the caller's procedure for
        // WM_CREATE, and if that registered a class or created a window, it would deadlock on the
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(ClassLock());
        auto it = Classes().find(className);
        if (it == Classes().end()) {
            delete cell;
            return nullptr;
        }
        cell->m_pfnProc = it->second;
    }
    HWND hwnd = ::CreateWindowExA(0, className.c_str(), "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, InstanceOf(module), cell);
    if (hwnd == nullptr) {
        // WM_NCDESTROY freed the cell when the window got as far as WM_NCCREATE.
        if (!bTaken)
            delete cell;
        return nullptr;
    }
    // bTaken goes out of scope on return, so the cell must not keep its address.
    cell->m_pbTaken = nullptr;
    ::ShowWindow(hwnd, SW_HIDE);
    ::UpdateWindow(hwnd);
    return hwnd;
}

// Works only on the thread that created the window; the cell is freed inside this call.
bool DestroyHiddenWindow(HWND_T hwnd) { return ::DestroyWindow(static_cast<HWND>(hwnd)) != FALSE; }

bool IsWindowAlive(HWND_T hwnd) { return hwnd != nullptr && ::IsWindow(static_cast<HWND>(hwnd)) != FALSE; }

HWND_T FindWindowOfClass(const std::string& className) { return ::FindWindowA(className.c_str(), nullptr); }

// The window must be of a class registered here, since its GWLP_USERDATA is read as a cell.
void* GetWindowUserData(HWND_T hwnd)
{
    SCell* cell = CellOf(static_cast<HWND>(hwnd));
    return cell != nullptr ? cell->m_pUserData : nullptr;
}

void SetWindowUserData(HWND_T hwnd, void* data)
{
    SCell* cell = CellOf(static_cast<HWND>(hwnd));
    if (cell != nullptr)
        cell->m_pUserData = data;
}

bool PostWindowMessage(HWND_T hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // PostMessageA with a null window would post to the calling thread's own queue instead.
    if (hwnd == nullptr)
        return false;
    return ::PostMessageA(static_cast<HWND>(hwnd), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) !=
           FALSE;
}

// Makes GetWindowMessage return 0 on the calling thread, once its posted messages are drained.
void PostQuit() { ::PostQuitMessage(0); }

// The whole thread's messages: WM_QUIT is a thread message that a window filter would
// never let through.
int GetWindowMessage(HWND_T, WindowMessage* out)
{
    if (out == nullptr)
        return -1;
    MSG msg;
    BOOL b = ::GetMessageA(&msg, nullptr, 0, 0);
    if (b == -1)
        return -1;
    out->hwnd = msg.hwnd;
    out->message = msg.message;
    out->wParam = static_cast<uintptr_t>(msg.wParam);
    out->lParam = static_cast<intptr_t>(msg.lParam);
    // 1 for a message, 0 for WM_QUIT, -1 on failure: a loop must test for > 0, not for nonzero.
    return b == 0 ? 0 : 1;
}

intptr_t DispatchWindowMessage(const WindowMessage& in)
{
    // WindowMessage carries four fields only, so the time and cursor position stay zero.
    MSG msg = {};
    msg.hwnd = static_cast<HWND>(in.hwnd);
    msg.message = in.message;
    msg.wParam = static_cast<WPARAM>(in.wParam);
    msg.lParam = static_cast<LPARAM>(in.lParam);
    ::TranslateMessage(&msg);
    return static_cast<intptr_t>(::DispatchMessageA(&msg));
}

intptr_t DefaultWindowProc(HWND_T hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return static_cast<intptr_t>(
        ::DefWindowProcA(static_cast<HWND>(hwnd), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)));
}

bool SetWindowTimer(HWND_T hwnd, uintptr_t id, uint32_t periodMs)
{
    // Without a callback the timer arrives as WM_TIMER with the id in wParam. Reusing an id on the
    // same window replaces its timer.
    return ::SetTimer(static_cast<HWND>(hwnd), static_cast<UINT_PTR>(id), periodMs, nullptr) != 0;
}

bool KillWindowTimer(HWND_T hwnd, uintptr_t id)
{
    // A WM_TIMER already in the queue is not removed and can still arrive afterwards.
    return ::KillTimer(static_cast<HWND>(hwnd), static_cast<UINT_PTR>(id)) != FALSE;
}

}  // namespace plat

namespace plat {

void ReleaseIdleWindowState() {}

}  // namespace plat
