// Resolving the handles an export takes: the table's check (its code unconverted) and,
// for the objects of an application, the switch of the token to that application (its
// failure converted, so that no internal code or status word reaches the caller).
#pragma once

#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SkfFrame.h"

// The device; with bInMF also the switch to the master file (its code unconverted).
u32 SkfResolveDevice(const char* szFunc, DEVHANDLE hDev, u32 bNeedInit, bool bInMF, CSKeyRef<CSKeyDevice>* pRef);
// The application; with bSwitch also made current on the token.
u32 SkfResolveApp(const char* szFunc, HAPPLICATION hApp, bool bSwitch, CSKeyRef<CSKeyApplication>* pRef);
// The container, its application made current on the token.
u32 SkfResolveContainer(const char* szFunc, HCONTAINER hCon, CSKeyRef<CSKeyContainer>* pRef);
// CSKeyApplication::SwitchToCurrent, a failure logged and converted.
u32 SkfSwitchApp(CSKeyApplication* pApp);
