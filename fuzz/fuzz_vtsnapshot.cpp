// The virtual token's saved-state loader, which vtokend runs on the state files it finds
// at start. Input: any bytes, read as a saved state. Checked for a state that loads: the
// tree and the selection hold together (parents, depth, sizes, room, the current files),
// the state saves back to the very bytes it came from (one form per state), those bytes
// load again into the same state, and a token restored from them answers a few commands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/VtSnapshot.h"

namespace {

using namespace vtoken;

inline void Check(bool bOk)
{
    if (!bOk)
        __builtin_trap();
}

// Walks the tree below pFile; returns whether pFind was met on the way.
bool CheckNode(const CVtFileSystem& fs, const CVtFile* pFile, const CVtFile* pParent, size_t nDepth, uint32_t nCapacity,
               const CVtFile* pFind)
{
    Check(pFile != nullptr && pFile->m_pParent == pParent);
    Check((pFile->m_eKind == VT_FILE_MF) == (pParent == nullptr));
    bool bFound = pFile == pFind;
    if (pFile->IsDF()) {
        Check(nDepth < VT_MAX_DF_DEPTH);
        Check(pFile->m_vecContent.empty() && pFile->m_vecKeys.empty());
        Check(pFile->Depth() == nDepth + 1);
        Check(pFile->UsedRoom() <= fs.Capacity(*pFile, nCapacity));
        for (const auto& p : pFile->m_vecChildren) {
            Check(pFile->FindChild(p->m_wFid) == p.get());
            bFound = CheckNode(fs, p.get(), pFile, nDepth + 1, nCapacity, pFind) || bFound;
        }
    } else {
        Check(pFile->m_vecChildren.empty());
        Check(pFile->m_vecContent.size() == (pFile->IsTransparent() ? pFile->m_nSize : 0));
        Check(pFile->m_vecKeys.empty() || pFile->IsKeyFile());
        Check(pFile->KeyRoom() <= pFile->m_nSize);
        for (const SVtKeyRecord& k : pFile->m_vecKeys)
            Check(!k.m_vecKey.empty() && k.m_vecKey.size() <= VT_MAX_KEY_LEN);
    }
    return bFound;
}

void CheckState(const CVtCardState& st)
{
    Check(st.m_attr.IsValid());
    const CVtFileSystem& fs = st.m_fs;
    if (!fs.m_pMF) {
        Check(fs.m_pCurDF == nullptr && fs.m_pCurEF == nullptr);
        return;
    }
    Check(fs.m_pCurDF != nullptr && fs.m_pCurDF->IsDF());
    Check(CheckNode(fs, fs.m_pMF.get(), nullptr, 0, st.m_attr.m_nCapacity, fs.m_pCurDF));
    Check(fs.Resolve(CVtFileSystem::PathOf(fs.m_pCurDF)) == fs.m_pCurDF);
    if (fs.m_pCurEF != nullptr)
        Check(!fs.m_pCurEF->IsDF() && fs.m_pCurEF->m_pParent == fs.m_pCurDF);
}

// Commands that touch the restored state without changing the card much: reset, the
// room left, a read of the current file, the master file's selection and a challenge.
const std::vector<std::vector<uint8_t>>& Commands()
{
    static const std::vector<std::vector<uint8_t>> s_vec = {
        {0x80, 0x26, 0x00, 0x00, 0x02},
        {0x00, 0xB0, 0x00, 0x00, 0x10},
        {0x00, 0x00, 0x00, 0x00},
        {0x80, 0x26, 0x00, 0x00, 0x02},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
        {0x00, 0x84, 0x00, 0x00, 0x08},
    };
    return s_vec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CVtCardState st;
    if (VtLoadState(data, size, &st) != TSR_OK)
        return 0;
    CheckState(st);

    const std::vector<uint8_t> vecSaved = VtSaveState(st);
    Check(vecSaved.size() == size && std::equal(vecSaved.begin(), vecSaved.end(), data));

    CVtCardState st2;
    Check(VtLoadState(vecSaved.data(), vecSaved.size(), &st2) == TSR_OK);
    CheckState(st2);
    Check(VtSaveState(st2) == vecSaved);

    CVirtualToken t;
    SVtOptions opt;
    opt.m_bLogApdus = false;
    t.SetOptions(opt);
    Check(t.LoadState(vecSaved) == TSR_OK);
    Check(t.SaveState() == vecSaved);
    for (const std::vector<uint8_t>& vecCmd : Commands())
        t.Transmit(vecCmd);
    // Whatever the commands did, the token's state still saves and loads.
    const std::vector<uint8_t> vecAfter = t.SaveState();
    CVtCardState st3;
    Check(VtLoadState(vecAfter.data(), vecAfter.size(), &st3) == TSR_OK);
    CheckState(st3);
    return 0;
}
