// Helpers of the shared-table tests: a raw second view of a table's mapping, and fresh
// tables for each test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "common/sharedmem/ShortDevNameManager.h"
#include "platform/PlatShm.h"
#include "support/RawMapping.h"
#include "platform/PlatSync.h"

namespace shmtest {

// An independent view of a mapping by its name, as another process would see it.
typedef testsupport::CRawMapping CRawView;

// Destroys the process's table and removes its objects, so that the next Init starts
// from a new, empty mapping.
template <class T>
void ResetTable()
{
    T* pTable = T::GetInstance();
    const std::string strMapping = pTable->GetShareMemoryName();
    const std::string strMutex = pTable->GetMutexName();
    T::DestroyInstance();
    plat::UnlinkNamedObjects(strMapping);
    plat::UnlinkNamedObjects(strMutex);
}

}  // namespace shmtest
