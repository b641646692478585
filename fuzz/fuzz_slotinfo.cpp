// The token slot table as anyone may have written it: the input is laid over the mapping
// (filled mark, then the twelve records), and every reading operation runs on it. Nothing
// may be read outside a field, and what a search reports must be a used slot.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "platform/PlatShm.h"

namespace {

void Check(bool bOk)
{
    if (!bOk)
        __builtin_trap();
}

CSlotInfoShareMemory* g_pTable = nullptr;
plat::HANDLE_T g_hMapping = nullptr;
uint8_t* g_pView = nullptr;  // a second view of the same mapping

bool Setup()
{
    g_pTable = CSlotInfoShareMemory::GetInstance();
    if (!g_pTable->Init())
        return false;
    if (plat::OpenMapping(g_pTable->GetShareMemoryName(), sizeof(SlotInfoTable), &g_hMapping) != plat::Err::Ok)
        return false;
    g_pView = static_cast<uint8_t*>(plat::MapView(g_hMapping, sizeof(SlotInfoTable)));
    return g_pView != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_bReady = Setup();
    if (!s_bReady)
        return 0;
    std::memset(g_pView, 0, sizeof(SlotInfoTable));
    std::memcpy(g_pView, data, size < sizeof(SlotInfoTable) ? size : sizeof(SlotInfoTable));

    std::vector<std::string> names, descs;
    std::vector<uint32_t> ids;
    g_pTable->GetDevNames(&names);
    g_pTable->GetSlotDescriptions(&descs);
    g_pTable->GetUsedSlotIds(&ids);
    Check(names.size() == descs.size() && names.size() == ids.size());
    for (const std::string& s : names)
        Check(s.size() < SLOT_INFO_NAME_LEN + 1);
    for (const std::string& s : descs)
        Check(s.size() <= 2 * SLOT_INFO_TEXT_LEN + 2);
    for (uint32_t id = 0; id <= SLOT_INFO_SLOT_COUNT + 1; ++id)
        Check(g_pTable->IsSlotUsed(id) <= 1);
    uint32_t nSlot = 0;
    const std::string strProbe = size > 8 ? std::string(reinterpret_cast<const char*>(data) + size - 8, 8) : "";
    if (g_pTable->FindSlotByDescription(strProbe.c_str(), &nSlot))
        Check(g_pTable->IsSlotUsed(nSlot) == 1);
    for (const std::string& s : names) {
        if (g_pTable->FindSlotByDevName(s.c_str(), &nSlot))
            Check(nSlot >= 1 && nSlot <= SLOT_INFO_SLOT_COUNT);
    }
    g_pTable->RemoveSlot(static_cast<uint32_t>(size % 14));
    return 0;
}
