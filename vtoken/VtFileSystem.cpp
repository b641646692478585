/*
 * Keeps the card's files as a tree: a directory owns its children through unique pointers, while
 * raw pointers lead back to parents and mark the selected directory and elementary file. Lookups
 * search one level, so Resolve descends a path by repeated FindChild calls. Used and free room are
 * computed from the children on demand, not stored. The selection pointers must leave a file
 * before it is destroyed, which is why removal and erasing touch them first.
 */
#include "vtoken/VtFileSystem.h"

#include <algorithm>

namespace vtoken {

CVtFile* CVtFile::FindChild(uint16_t wFid) const
{
    for (const auto& p : m_vecChildren)
        if (p->m_wFid == wFid)
            return p.get();
    return nullptr;
}

CVtFile* CVtFile::KeyFile() const
{
    for (const auto& p : m_vecChildren)
        if (p->IsKeyFile())
            return p.get();
    return nullptr;
}

SVtKeyRecord* CVtFile::FindKey(uint8_t byType, uint8_t byId)
{
    for (SVtKeyRecord& k : m_vecKeys)
        if (k.m_byType == byType && k.m_byId == byId)
            return &k;
    return nullptr;
}

const SVtKeyRecord* CVtFile::FindKey(uint8_t byType, uint8_t byId) const
{
    return const_cast<CVtFile*>(this)->FindKey(byType, byId);
}

size_t CVtFile::KeyRoom() const
{
    size_t n = 0;
    for (const SVtKeyRecord& k : m_vecKeys)
        n += k.Room();
    return n;
}

uint32_t CVtFile::UsedRoom() const
{
    // Summed in 64 bits so that 32-bit sizes cannot wrap; a larger total is held at the 32-bit
    // maximum.
    uint64_t n = 0;
    for (const auto& p : m_vecChildren)
        n += p->m_nSize;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

size_t CVtFile::Depth() const
{
    size_t n = 0;
    // An elementary file starts at its parent, so a file directly under the master file has depth
    // 1.
    for (const CVtFile* p = IsDF() ? this : m_pParent; p != nullptr; p = p->m_pParent)
        ++n;
    return n;
}

uint32_t CVtFileSystem::Capacity(const CVtFile& df, uint32_t nCardCapacity) const
{
    return df.m_eKind == VT_FILE_MF ? nCardCapacity : df.m_nSize;
}

uint32_t CVtFileSystem::FreeRoom(const CVtFile& df, uint32_t nCardCapacity) const
{
    uint32_t nCap = Capacity(df, nCardCapacity);
    uint32_t nUsed = df.UsedRoom();
    // Gives 0 when the children already exceed the capacity, where the unsigned subtraction would
    // wrap.
    return nUsed >= nCap ? 0 : nCap - nUsed;
}

CVtFile* CVtFileSystem::AddChild(CVtFile& parent, std::unique_ptr<CVtFile> pChild)
{
    pChild->m_pParent = &parent;
    parent.m_vecChildren.push_back(std::move(pChild));
    return parent.m_vecChildren.back().get();
}

namespace {

bool IsWithin(const CVtFile* p, const CVtFile* pTop)
{
    for (; p != nullptr; p = p->m_pParent)
        if (p == pTop)
            return true;
    return false;
}

}  // namespace

void CVtFileSystem::RemoveChild(CVtFile& parent, const CVtFile* pChild)
{
    // Both tests follow parent pointers, so they must run while the subtree still exists.
    if (IsWithin(m_pCurEF, pChild))
        m_pCurEF = nullptr;
    if (IsWithin(m_pCurDF, pChild)) {
        m_pCurDF = &parent;
        m_pCurEF = nullptr;
    }
    auto it = std::find_if(parent.m_vecChildren.begin(), parent.m_vecChildren.end(),
                           [pChild](const std::unique_ptr<CVtFile>& p) { return p.get() == pChild; });
    if (it != parent.m_vecChildren.end())
        parent.m_vecChildren.erase(it);
}

void CVtFileSystem::Erase()
{
    m_pCurDF = nullptr;
    m_pCurEF = nullptr;
    m_pMF.reset();
}

std::vector<uint16_t> CVtFileSystem::PathOf(const CVtFile* pFile)
{
    std::vector<uint16_t> vec;
    for (const CVtFile* p = pFile; p != nullptr; p = p->m_pParent)
        vec.push_back(p->m_wFid);
    // The walk collects 0001, 1000, 3F00 for a file 0001 in directory 1000; reversed, it is the
    // form Resolve takes.
    std::reverse(vec.begin(), vec.end());
    return vec;
}

CVtFile* CVtFileSystem::Resolve(const std::vector<uint16_t>& vecPath) const
{
    if (!m_pMF || vecPath.empty() || vecPath[0] != m_pMF->m_wFid)
        return nullptr;
    CVtFile* p = m_pMF.get();
    // An elementary file in the middle of the path gives null.
    for (size_t i = 1; i < vecPath.size() && p != nullptr; ++i)
        p = p->IsDF() ? p->FindChild(vecPath[i]) : nullptr;
    return p;
}

}  // namespace vtoken
