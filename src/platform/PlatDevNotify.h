// Device-interface notification: a window is told when a CD-ROM or volume interface
// arrives (WM_DEVICECHANGE, DBT_DEVICE_ARRIVAL) or leaves (DBT_DEVICE_REMOVECOMPLETE).
//
// Win32: RegisterDeviceNotificationA with a device-interface filter; lParam is the
// system's broadcast header. POSIX: one thread per process while anything is registered
// watches the device directory for SCSI-generic nodes "sgN" (CD-ROM interfaces) with
// inotify, the mount table for mounts at or under a mapped drive directory and the mapped
// directories for "PlaceHolder.key" (volumes), with a slow fingerprint poll as a fallback
// and a stop descriptor; it posts the messages with lParam 0.
#pragma once

#include <vector>

#include "platform/PlatWindow.h"

namespace plat {

typedef void* DEVNOTIFY_T;

enum class DevInterface : uint32_t {
    CdRom = 0,
    Volume = 1,
};

// Null when the system refuses.
DEVNOTIFY_T RegisterDeviceInterfaceNotification(HWND_T hwnd, DevInterface kind);
// False for null or an unknown registration.
bool UnregisterDeviceInterfaceNotification(DEVNOTIFY_T notification);

// True where smart-card readers do not come and go with a token (pcsc-lite's readers are
// configured, not plugged): a card put into or taken out of a maker reader then announces
// a token as a reader arrival or removal would.
bool CardEventsAnnounceTokens();

// What the POSIX watcher looks at. Defaults: "/dev", "/proc/self/mountinfo", the
// directories of the drive map ($ZMT300_DRIVES), a 2000 ms poll.
struct DevWatchRoots {
    std::string m_strDevDir;
    std::string m_strMountInfo;
    std::vector<std::string> m_vecDriveDirs;
    uint32_t m_nPollMs = 2000;
};
// The mount points of a mount table in the kernel's mountinfo form (escapes such as \040
// undone) that lie at or under one of the directories (given without a trailing '/'), in
// table order. Lines that do not have the fields are skipped.
std::vector<std::string> MountPointsUnder(const std::string& strMountInfo, const std::vector<std::string>& dirs);

// Replaces the roots (null: the defaults) for registrations made afterwards; for tests.
// Not for use while anything is registered. Win32 ignores it.
void SetDevWatchRootsForTests(const DevWatchRoots* roots);

// Frees the notification layer's bookkeeping when nothing is registered (a library's
// detach); nothing on Windows.
void ReleaseIdleDevNotifyState();

}  // namespace plat
