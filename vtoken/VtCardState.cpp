/*
 * Keeps the card's working state consistent as directories, keys and command chains change. The
 * current directory steers most of it: EnterDF moves the selection and the directory's security
 * state together, and the key and room lookups start from that directory. Cached PINs are keyed by
 * directory path, so clearing security has to empty that cache as well as m_sec.
 */
#include "vtoken/VtCardState.h"

#include "vtoken/VtCrypto.h"

namespace vtoken {

bool SVtDeviceAttributes::IsValid() const
{
    // CmdQuery sends the serial and label sizes in one byte each, which the limit of 32 respects.
    // An empty label passes, an empty serial does not.
    return !m_vecSerial.empty() && m_vecSerial.size() <= 32 && m_strLabel.size() <= 32 && !m_vecFirmware.empty() &&
           m_vecFirmware.size() <= 32 && m_vecATR.size() >= 2 && m_vecATR.size() <= 33;
}

void SVtChain::ClearData()
{
    VtWipe(m_vecData);
    m_vecData.clear();
}

void SVtChain::Clear()
{
    ClearData();
    VtWipe(m_vecKey);
    VtWipe(m_vecAux);
    m_vecKey.clear();
    m_vecAux.clear();
    m_byKind = 0;
    m_bKeyClosed = false;
}

void SVtOperations::Clear()
{
    m_pub.Clear();
    m_pri.Clear();
    m_dec.Clear();
    m_enc.Clear();
    m_export.Clear();
    VtWipe(m_cipher.m_vecChain);
    // Wiped before the context is replaced below, since assigning a vector does not overwrite its
    // old bytes.
    for (auto& v : m_cipher.m_vecStream)
        VtWipe(v);
    m_cipher = SVtCipherContext();
    m_byDigest = 0xFF;
    m_vecDigestData.clear();
}

std::vector<uint8_t> CVtCardState::TakeChallenge()
{
    std::vector<uint8_t> vec;
    vec.swap(m_vecChallenge);
    return vec;
}

uint32_t CVtCardState::CurrentFreeRoom() const
{
    const CVtFile* pDF = m_fs.m_pCurDF != nullptr ? m_fs.m_pCurDF : m_fs.m_pMF.get();
    if (pDF == nullptr)
        return m_attr.m_nCapacity;
    return m_fs.FreeRoom(*pDF, m_attr.m_nCapacity);
}

void CVtCardState::EnterDF(CVtFile* pDF)
{
    // Must run before m_pCurDF changes: the flags in m_sec still belong to the directory being
    // left. With no PIN verified the entry is erased, so an older one cannot come back later.
    if (m_bKeepDirPins && m_fs.m_pCurDF != nullptr) {
        const std::vector<uint16_t> vecOld = CVtFileSystem::PathOf(m_fs.m_pCurDF);
        if (m_sec.m_bUserPin || m_sec.m_bAdminPin)
            m_mapKeptPins[vecOld] = std::make_pair(m_sec.m_bUserPin, m_sec.m_bAdminPin);
        else
            m_mapKeptPins.erase(vecOld);
    }
    m_fs.m_pCurDF = pDF;
    m_fs.m_pCurEF = nullptr;
    // Has to precede the restore below, which it would otherwise undo. Only the two PIN flags
    // return; m_byDFLevel stays 0 even for a directory with kept PINs.
    m_sec.ClearDF();
    if (m_bKeepDirPins && pDF != nullptr) {
        auto it = m_mapKeptPins.find(CVtFileSystem::PathOf(pDF));
        if (it != m_mapKeptPins.end()) {
            m_sec.m_bUserPin = it->second.first;
            m_sec.m_bAdminPin = it->second.second;
        }
    }
}

void CVtCardState::ClearSecurity()
{
    m_sec.Clear();
    m_mapKeptPins.clear();
}

SVtKeyRecord* CVtCardState::FindDFKey(uint8_t byType, uint8_t byId)
{
    CVtFile* pKeys = m_fs.m_pCurDF != nullptr ? m_fs.m_pCurDF->KeyFile() : nullptr;
    return pKeys != nullptr ? pKeys->FindKey(byType, byId) : nullptr;
}

SVtKeyRecord* CVtCardState::FindMFKey(uint8_t byType, uint8_t byId)
{
    CVtFile* pKeys = m_fs.m_pMF ? m_fs.m_pMF->KeyFile() : nullptr;
    return pKeys != nullptr ? pKeys->FindKey(byType, byId) : nullptr;
}

const SVtKeyRecord* CVtCardState::FindMFKey(uint8_t byType, uint8_t byId) const
{
    return const_cast<CVtCardState*>(this)->FindMFKey(byType, byId);
}

const SVtKeyRecord* CVtCardState::TransferKey()
{
    const SVtKeyRecord* p = FindDFKey(VT_KEY_TRANSFER, 0x00);
    return p != nullptr ? p : FindMFKey(VT_KEY_MF_TRANSFER, 0x00);
}

}  // namespace vtoken
