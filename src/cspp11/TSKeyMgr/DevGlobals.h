// Process-wide state of the device layer: its lock, the name-to-type map of the last
// enumeration, the PIN cache, the transports' entry points and the device-path filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatSync.h"

class ICache;
class CDevice;
class ISoftHash;

// The device layer's process-wide lock: guards the name-to-type map, whole enumerations,
// the look-ups of IDevice::CreateIDevice and the opening of the PIN cache. Made by
// TSKeyMgrInit and deleted by TSKeyMgrFinal.
extern plat::CriticalSection* g_DevCS;

// The process-wide login-state cache; null until opened (or when it could not be).
extern ICache* g_pPinCache;

// Sets up the device layer's globals (process attach, or a test's set-up).
void TSKeyMgrInit();
// Releases the PIN cache and the PC/SC context and deletes g_DevCS (process detach).
void TSKeyMgrFinal();

// Opens the PIN cache when it is not open, under g_DevCS. A failure is not reported: the
// pointer stays null and the next call tries again.
ICache* OpenPinCache();

// Holds g_DevCS for a scope (nothing when the layer was not initialised).
class CDevCSLock {
public:
    CDevCSLock();
    ~CDevCSLock();

private:
    CDevCSLock(const CDevCSLock&) = delete;
    CDevCSLock& operator=(const CDevCSLock&) = delete;
    plat::CriticalSection* m_pCS;
};

// A transport's enumerator: appends the names of the devices it accepts for the type.
typedef TSRV (*PFN_DevEnumerate)(u32 type, std::vector<std::string>* names);
// A transport's factory: a new, unopened device object for the type (null without memory).
typedef CDevice* (*PFN_DevCreate)(u32 type);

struct DevTransport {
    PFN_DevEnumerate pfnEnumerate;  // null: the transport lists no devices
    PFN_DevCreate pfnCreate;        // null: no device object can be made
};

// The library's own entry points of a type's transport (null ones for a transport that is
// not built), and the release of the transports' process-wide state at detach.
DevTransport BuiltInDevTransport(u32 type);
void DevTransportsFinal();

// The entry points of the transport of a device type (1, 2, 4, 8 or 16); null for
// another type.
const DevTransport* GetDevTransport(u32 type);
// Puts a test transport in place of a type's; null entry points restore the built-in one.
void SetDevTransportForTests(u32 type, PFN_DevEnumerate pfnEnumerate, PFN_DevCreate pfnCreate);

// The hash factory of the per-device mutex names (the library's CreateSoftHash unless a
// test put another in place; null restores it). A test makes the hash fail with it.
typedef TSRV (*PFN_CreateHash)(const u32* algId, ISoftHash** out);
PFN_CreateHash DeviceMutexHash();
void SetDeviceMutexHashForTests(PFN_CreateHash pfnCreate);

// True when the device path belongs to the maker for that transport type.
bool IsOwnDevicePath(const char* path, u32 type);
// Fills the list with the pieces of the text between '|' separators; a '|' ends a piece
// even when it is empty, and the text after the last '|' is added only when not empty.
void SplitString(std::vector<std::string>& out, const char* text);

// Deletes the name-to-type map of the last enumeration (detach); the next enumeration
// builds a new one.
void DevNameTypeMapFinal();

// Looks a device name up in the map of the last enumeration without records (letter
// case ignored). False when absent.
bool LookupDevNameType(const char* name, u32* type);

// IDevice::EnumDevice that also reports, in *failedTypes (may be null), the types whose
// enumerator failed: a caller can then tell a device that is gone from one whose
// transport could not be asked.
TSRV EnumDeviceReport(u32* mask, DeviceEnumRecord* records, char (*names)[TS_DEV_NAME_LEN], u32* count,
                      u32* failedTypes);

// The transport a device name's form belongs to: a drive letter with its colon (SD), an
// interface path by its class part (disk or CD-ROM mass storage, HID; 0 for another), any
// other text a reader name (PC/SC); 0 for no name.
u32 DevTypeOfName(const char* name);
