// A message loop with hidden windows and timers: what a device monitor needs to receive
// device-change messages on a thread of its own.
//
// Win32: window classes, CreateWindowExA, GetMessageA/DispatchMessageA, SetTimer.
// POSIX: windows are ids in a process-wide registry (never pointers); each window has its
// own queue with a condition variable. As on Windows, WM_TIMER is made up when the queue is
// empty and a timer is due, so at most one is pending per timer and posted messages come
// first.
//
// A window's procedure reaches its owner through the window's user data, which
// CreateHiddenWindow sets before WM_CREATE is delivered (inside the call).
#pragma once

#include "platform/PlatTypes.h"

namespace plat {

// A window; null is none. On POSIX an id, on Win32 the HWND.
typedef void* HWND_T;

const uint32_t WM_CREATE_MSG = 0x0001;
const uint32_t WM_DESTROY_MSG = 0x0002;
const uint32_t WM_CLOSE_MSG = 0x0010;
const uint32_t WM_QUIT_MSG = 0x0012;
const uint32_t WM_TIMER_MSG = 0x0113;
const uint32_t WM_DEVICECHANGE_MSG = 0x0219;
const uint32_t WM_USER_MSG = 0x0400;

// Device-change codes (wParam of WM_DEVICECHANGE).
const uint32_t DBT_DEVICE_ARRIVAL = 0x8000;
const uint32_t DBT_DEVICE_REMOVECOMPLETE = 0x8004;

typedef intptr_t (*WindowProc)(HWND_T hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct WindowMessage {
    HWND_T hwnd = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// The module handle of the code that registers classes (the DLL on Win32; null is the
// executable). POSIX ignores it.
typedef void* MODULE_T;

bool RegisterWindowClass(const std::string& className, WindowProc proc, MODULE_T module);
// False while a window of the class exists or when the class is unknown.
bool UnregisterWindowClass(const std::string& className, MODULE_T module);

// Creates a hidden top-level window of a registered class owned by the calling thread.
// userData is the window's user data from the start; WM_CREATE reaches the procedure
// before the call returns. Null on failure.
HWND_T CreateHiddenWindow(const std::string& className, MODULE_T module, void* userData);
// Delivers WM_DESTROY, then the window is gone. Only the owning thread may destroy it.
bool DestroyHiddenWindow(HWND_T hwnd);
bool IsWindowAlive(HWND_T hwnd);
// A live window of the class, or null.
HWND_T FindWindowOfClass(const std::string& className);

void* GetWindowUserData(HWND_T hwnd);
void SetWindowUserData(HWND_T hwnd, void* data);

// Queues a message for the window's thread; false when the window is gone.
bool PostWindowMessage(HWND_T hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Ends the calling thread's message loop: the next GetWindowMessage of this thread
// answers 0.
void PostQuit();

// Waits for the next message of the calling thread's window hwnd: 1 with a message, 0 for
// the quit message, -1 when the window is gone or on error.
int GetWindowMessage(HWND_T hwnd, WindowMessage* msg);
// Calls the window's procedure for the message (translating it first on Win32).
intptr_t DispatchWindowMessage(const WindowMessage& msg);
// What a window does with a message it does not handle (WM_CLOSE destroys it).
intptr_t DefaultWindowProc(HWND_T hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Periodic timer of a window: WM_TIMER with wParam = id every periodMs. Setting an existing
// id restarts it.
bool SetWindowTimer(HWND_T hwnd, uintptr_t id, uint32_t periodMs);
bool KillWindowTimer(HWND_T hwnd, uintptr_t id);

// Frees the window layer's bookkeeping when no class and no window is registered (a
// library's detach); nothing on Windows, where the system keeps it.
void ReleaseIdleWindowState();

}  // namespace plat
