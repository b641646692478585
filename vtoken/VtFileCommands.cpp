// File commands: CREATE FILE 80 E0, SELECT 00 A4, DELETE 80 EE, ERASE 80 0E, READ BINARY
// 00 B0 and 04 B0 (protected), UPDATE BINARY 00 D6 and 04 D6 (protected), current
// directory 80 A6 and file information 80 34. File ids and offsets travel high byte first.
#include <algorithm>

#include "common/base/ByteOrder.h"
#include "vtoken/VtAccessPolicy.h"
#include "vtoken/VtCommands.h"
#include "vtoken/VtCrypto.h"

namespace vtoken {

namespace {

// Sizes above 16 bits are reported as 0xFFFF.
uint32_t Clamp16(uint32_t n) { return n > 0xFFFF ? 0xFFFF : n; }

// CREATE FILE data:
//   MF (P1 00), DF (P1 01): fid(2) size(2) access(4) one byte, then the directory name
//     (trailing zero bytes are not part of it);
//   EF (P1 02): type, fid(2) size(2) access(4), then the rest of the template: two bytes,
//     or five for a private-key file.
uint16_t CmdCreateFile(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    if (apdu.m_byP2 != 0 || apdu.m_byP1 > 2)
        return VT_SW_WRONG_P1P2;
    if (!apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    const std::vector<uint8_t>& d = apdu.m_vecData;

    auto pFile = std::make_unique<CVtFile>();
    if (apdu.m_byP1 <= 1) {
        if (d.size() < 10)
            return VT_SW_WRONG_LENGTH;
        pFile->m_eKind = apdu.m_byP1 == 0 ? VT_FILE_MF : VT_FILE_DF;
        pFile->m_wFid = GetBE16(&d[0]);
        pFile->m_nSize = GetBE16(&d[2]);
        std::copy(d.begin() + 4, d.begin() + 8, pFile->m_byAccess);
        pFile->m_vecExtra.assign(d.begin() + 8, d.begin() + 9);
        size_t nEnd = d.size();
        while (nEnd > 9 && d[nEnd - 1] == 0)
            --nEnd;
        if (nEnd == 9 || nEnd - 9 > VT_MAX_DF_NAME)
            return VT_SW_WRONG_DATA;
        pFile->m_vecName.assign(d.begin() + 9, d.begin() + static_cast<std::ptrdiff_t>(nEnd));
    } else {
        uint8_t byType = d[0];
        size_t nExpected;
        switch (byType) {
        case VT_EF_BINARY:
        case VT_EF_TYPE01:
        case VT_EF_TYPE02:
        case VT_EF_TYPE03:
        case VT_EF_KEY_FILE: nExpected = 11; break;
        case VT_EF_PRIVATE_KEY: nExpected = 14; break;
        default: return VT_SW_WRONG_DATA;
        }
        if (d.size() != nExpected)
            return VT_SW_WRONG_LENGTH;
        pFile->m_eKind = VT_FILE_EF;
        pFile->m_byType = byType;
        pFile->m_wFid = GetBE16(&d[1]);
        pFile->m_nSize = GetBE16(&d[3]);
        std::copy(d.begin() + 5, d.begin() + 9, pFile->m_byAccess);
        pFile->m_vecExtra.assign(d.begin() + 9, d.end());
    }

    if (pFile->m_eKind == VT_FILE_MF) {
        if (pFile->m_wFid != VT_FID_MF)
            return VT_SW_WRONG_DATA;
        if (st.m_fs.m_pMF)
            return VT_SW_FILE_EXISTS;
        st.m_fs.m_pMF = std::move(pFile);
        st.EnterDF(st.m_fs.m_pMF.get());
        return VT_SW_OK;
    }

    CVtFile* pParent = st.m_fs.m_pCurDF;
    if (pParent == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    uint16_t sw = VtCheckAccess(st, *pParent, VT_OP_CREATE);
    if (sw != VT_SW_OK)
        return sw;
    if (pFile->m_wFid == VT_FID_MF || pFile->m_wFid == 0xFFFF)
        return VT_SW_WRONG_DATA;
    if (pFile->m_wFid == pParent->m_wFid || pParent->FindChild(pFile->m_wFid) != nullptr)
        return VT_SW_FILE_EXISTS;
    if (pFile->IsDF() && pParent->Depth() >= VT_MAX_DF_DEPTH)
        return VT_SW_CONDITIONS;
    if (pFile->m_nSize > st.m_fs.FreeRoom(*pParent, st.m_attr.m_nCapacity))
        return VT_SW_NO_ROOM;
    if (pFile->IsTransparent())
        pFile->m_vecContent.assign(pFile->m_nSize, 0);
    st.m_fs.AddChild(*pParent, std::move(pFile));
    return VT_SW_OK;
}

// File control information of a directory: 6F L, then 83 (file id), 84 (name) and 85
// (size and access bytes).
std::vector<uint8_t> BuildFci(const CVtFile& df)
{
    std::vector<uint8_t> body;
    body.push_back(0x83);
    body.push_back(2);
    AppendBE16(body, df.m_wFid);
    if (!df.m_vecName.empty()) {
        body.push_back(0x84);
        body.push_back(static_cast<uint8_t>(df.m_vecName.size()));
        body.insert(body.end(), df.m_vecName.begin(), df.m_vecName.end());
    }
    body.push_back(0x85);
    body.push_back(6);
    AppendBE16(body, Clamp16(df.m_nSize));
    body.insert(body.end(), df.m_byAccess, df.m_byAccess + 4);
    std::vector<uint8_t> fci{0x6F, static_cast<uint8_t>(body.size())};
    fci.insert(fci.end(), body.begin(), body.end());
    return fci;
}

// 00 A4 00 00 02 fid: the master file, a child of the current directory, the current
// directory itself or its parent. A directory answers with its FCI, a file without data.
uint16_t CmdSelect(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_vecData.size() != 2)
        return VT_SW_WRONG_LENGTH;
    uint16_t wFid = GetBE16(apdu.m_vecData.data());
    CVtFile* pCur = st.m_fs.m_pCurDF;
    if (!st.m_fs.m_pMF || pCur == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    CVtFile* pFile = wFid == VT_FID_MF ? st.m_fs.m_pMF.get() : pCur->FindChild(wFid);
    if (pFile == nullptr && pCur->m_wFid == wFid)
        pFile = pCur;
    if (pFile == nullptr && pCur->m_pParent != nullptr && pCur->m_pParent->m_wFid == wFid)
        pFile = pCur->m_pParent;
    if (pFile == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    if (pFile->IsDF()) {
        st.EnterDF(pFile);
        out = BuildFci(*pFile);
    } else {
        st.m_fs.m_pCurEF = pFile;
    }
    return VT_SW_OK;
}

// 80 EE 00 01 02 fid: an elementary file of the current directory.
// 80 EE 00 00 02 fid: a directory below the current one, with everything in it.
// 80 EE 00 00 00: empties the current directory (not the master file), which stays current.
uint16_t CmdDelete(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    if (apdu.m_byP1 != 0 || apdu.m_byP2 > 1)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData ? apdu.m_vecData.size() != 2 : apdu.m_byP2 == 1)
        return VT_SW_WRONG_LENGTH;
    CVtFile* pCur = st.m_fs.m_pCurDF;
    if (pCur == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    CVtFile* pFile;
    if (apdu.m_bHasData) {
        pFile = pCur->FindChild(GetBE16(apdu.m_vecData.data()));
        if (pFile == nullptr || pFile->IsDF() != (apdu.m_byP2 == 0))
            return VT_SW_FILE_NOT_FOUND;
    } else {
        if (pCur->m_eKind == VT_FILE_MF)
            return VT_SW_CONDITIONS;
        pFile = pCur;
    }
    uint16_t sw = VtCheckAccess(st, *pFile, VT_OP_DELETE);
    if (sw != VT_SW_OK)
        return sw;
    if (pFile == pCur) {
        // The current application is emptied and stays current, so that its files can be
        // made again in it.
        while (!pCur->m_vecChildren.empty())
            st.m_fs.RemoveChild(*pCur, pCur->m_vecChildren.back().get());
        return VT_SW_OK;
    }
    st.m_fs.RemoveChild(*pFile->m_pParent, pFile);
    return VT_SW_OK;
}

// 80 0E 00 00 00: removes the whole file system, the master file included.
uint16_t CmdErase(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    if (st.m_fs.m_pMF) {
        uint16_t sw = VtCheckAccess(st, *st.m_fs.m_pMF, VT_OP_ERASE);
        if (sw != VT_SW_OK)
            return sw;
    }
    st.m_fs.Erase();
    st.ClearSecurity();
    return VT_SW_OK;
}

// The selected transparent file for READ and UPDATE BINARY. The policy is asked before the
// file's structure is looked at, so that its refusal of a key file shows.
uint16_t BinaryTarget(CVtCardState& st, EVtFileOp eOp, CVtFile** ppFile)
{
    CVtFile* pFile = st.m_fs.m_pCurEF;
    if (pFile == nullptr)
        return VT_SW_NO_CURRENT_EF;
    uint16_t sw = VtCheckAccess(st, *pFile, eOp);
    if (sw != VT_SW_OK)
        return sw;
    if (!pFile->IsTransparent())
        return VT_SW_INCOMPATIBLE_FILE;
    *ppFile = pFile;
    return VT_SW_OK;
}

size_t Offset(const CVtApdu& apdu) { return static_cast<size_t>((apdu.m_byP1 << 8) | apdu.m_byP2); }

// 00 B0 offHi offLo Le: up to Le bytes (0 meaning 256); 6B00 at or past the end.
uint16_t CmdReadBinary(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    CVtFile* pFile = nullptr;
    uint16_t sw = BinaryTarget(st, VT_OP_READ, &pFile);
    if (sw != VT_SW_OK)
        return sw;
    size_t nOff = Offset(apdu);
    const std::vector<uint8_t>& c = pFile->m_vecContent;
    if (nOff >= c.size())
        return VT_SW_OFFSET;
    size_t n = std::min(apdu.Ne(), c.size() - nOff);
    out.assign(c.begin() + static_cast<std::ptrdiff_t>(nOff), c.begin() + static_cast<std::ptrdiff_t>(nOff + n));
    return VT_SW_OK;
}

// Writes n bytes at an offset. An empty write at or before the end does nothing (the host
// may send the empty rest of a write whose length is a multiple of the piece size).
uint16_t WriteAt(CVtFile& file, size_t nOff, const uint8_t* pData, size_t n)
{
    std::vector<uint8_t>& c = file.m_vecContent;
    if (n == 0)
        return nOff <= c.size() ? VT_SW_OK : VT_SW_OFFSET;
    if (nOff >= c.size())
        return VT_SW_OFFSET;
    if (n > c.size() - nOff)
        return VT_SW_WRONG_LENGTH;
    std::copy(pData, pData + n, c.begin() + static_cast<std::ptrdiff_t>(nOff));
    return VT_SW_OK;
}

// 00 D6 offHi offLo Lc data.
uint16_t CmdUpdateBinary(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    CVtFile* pFile = nullptr;
    uint16_t sw = BinaryTarget(st, VT_OP_UPDATE, &pFile);
    if (sw != VT_SW_OK)
        return sw;
    return WriteAt(*pFile, Offset(apdu), apdu.m_vecData.data(), apdu.m_vecData.size());
}

// Protected transfer: a piece of n data bytes travels as the block n, the data, and (when
// n + 1 is not a multiple of 8) 80 and zero bytes up to the next multiple of 8, enciphered
// with triple DES in ECB under the transfer key; the MAC is made as for the PIN commands,
// under the transfer key with the last challenge as initial value.
const size_t kChallengeLen = 8;

size_t ProtectedBlockLen(size_t n) { return (n + 1 + VT_DES_BLOCK - 1) / VT_DES_BLOCK * VT_DES_BLOCK; }

// Deciphers a protected block into its data; false when it has not the form above.
bool OpenProtectedBlock(const uint8_t* pKey, const uint8_t* pIn, size_t nLen, CVtSecretBytes* pPlain, size_t* pN)
{
    if (!VtDes3Ecb(pKey, pIn, nLen, pPlain->data(), false))
        return false;
    size_t n = (*pPlain)[0];
    if (ProtectedBlockLen(n) != nLen)
        return false;
    for (size_t i = n + 1; i < nLen; ++i)
        if ((*pPlain)[i] != (i == n + 1 ? 0x80 : 0x00))
            return false;
    *pN = n;
    return true;
}

bool TakeChallenge8(CVtCardState& st, uint8_t pOut[kChallengeLen])
{
    std::vector<uint8_t> vec = st.TakeChallenge();
    if (vec.size() != kChallengeLen)
        return false;
    std::copy(vec.begin(), vec.end(), pOut);
    return true;
}

const uint8_t* TransferKey(CVtCardState& st)
{
    const SVtKeyRecord* p = st.TransferKey();
    return p != nullptr && p->m_vecKey.size() == 16 ? p->m_vecKey.data() : nullptr;
}

// 04 D6 offHi offLo Lc E MAC.
uint16_t CmdUpdateBinaryProtected(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    uint8_t chal[kChallengeLen];
    bool bChallenge = TakeChallenge8(st, chal);
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() < VT_DES_BLOCK + VT_MAC_LEN || (d.size() - VT_MAC_LEN) % VT_DES_BLOCK != 0)
        return VT_SW_WRONG_LENGTH;
    if (!bChallenge)
        return VT_SW_CONDITIONS;
    CVtFile* pFile = nullptr;
    uint16_t sw = BinaryTarget(st, VT_OP_UPDATE_PROTECTED, &pFile);
    if (sw != VT_SW_OK)
        return sw;
    const uint8_t* pKey = TransferKey(st);
    if (pKey == nullptr)
        return VT_SW_NO_KEY;
    size_t nLen = d.size() - VT_MAC_LEN;
    const uint8_t header[4] = {apdu.m_byCla, apdu.m_byIns, apdu.m_byP1, apdu.m_byP2};
    uint8_t mac[VT_MAC_LEN];
    if (!VtDes3CommandMac(pKey, chal, header, d.data(), nLen, mac) || !VtSecretEqual(mac, &d[nLen], VT_MAC_LEN))
        return VT_SW_SM_WRONG;
    CVtSecretBytes plain(nLen);
    size_t n = 0;
    if (!OpenProtectedBlock(pKey, d.data(), nLen, &plain, &n))
        return VT_SW_WRONG_DATA;
    return WriteAt(*pFile, Offset(apdu), &plain[1], n);
}

// 04 B0 offHi offLo Le: up to Le bytes (1 to 255) as a protected block followed by the MAC
// of the block (the block padded, enciphered in CBC mode with the challenge as initial
// value). The answer is longer than Le, so a T=0 reader fetches it with GET RESPONSE.
uint16_t CmdReadBinaryProtected(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    uint8_t chal[kChallengeLen];
    bool bChallenge = TakeChallenge8(st, chal);
    if (apdu.m_bHasData || apdu.m_byP3 == 0)
        return VT_SW_WRONG_LENGTH;
    if (!bChallenge)
        return VT_SW_CONDITIONS;
    CVtFile* pFile = nullptr;
    uint16_t sw = BinaryTarget(st, VT_OP_READ_PROTECTED, &pFile);
    if (sw != VT_SW_OK)
        return sw;
    const uint8_t* pKey = TransferKey(st);
    if (pKey == nullptr)
        return VT_SW_NO_KEY;
    size_t nOff = Offset(apdu);
    const std::vector<uint8_t>& c = pFile->m_vecContent;
    if (nOff >= c.size())
        return VT_SW_OFFSET;
    size_t n = std::min<size_t>(apdu.m_byP3, c.size() - nOff);
    CVtSecretBytes plain(ProtectedBlockLen(n));
    plain[0] = static_cast<uint8_t>(n);
    std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(nOff), n, &plain[1]);
    if (n + 1 < plain.size())
        plain[n + 1] = 0x80;
    std::vector<uint8_t> vecOut(plain.size() + VT_MAC_LEN);
    if (!VtDes3Ecb(pKey, plain.data(), plain.size(), vecOut.data(), true) ||
        !VtDes3Mac(pKey, chal, vecOut.data(), plain.size(), &vecOut[plain.size()]))
        return VT_SW_UNKNOWN;
    out.swap(vecOut);
    st.m_bAnswerByGetResponse = true;
    return VT_SW_OK;
}

// 80 A6 00 00 02: file id of the current directory.
uint16_t CmdCurrentDF(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    if (st.m_fs.m_pCurDF == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    AppendBE16(out, st.m_fs.m_pCurDF->m_wFid);
    return VT_SW_OK;
}

// 80 34 P1 00 0A (P1 0, 1 or 2): the selected file (the current directory when no
// elementary file is selected): file id, size, kind and type (3F00 master file, 3800
// directory, 00tt elementary file of type tt), then the four access bytes.
uint16_t CmdFileInfo(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_byP1 > 2 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    const CVtFile* pFile = st.m_fs.m_pCurEF != nullptr ? st.m_fs.m_pCurEF : st.m_fs.m_pCurDF;
    if (pFile == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    AppendBE16(out, pFile->m_wFid);
    AppendBE16(out, Clamp16(pFile->m_nSize));
    switch (pFile->m_eKind) {
    case VT_FILE_MF: AppendBE16(out, 0x3F00); break;
    case VT_FILE_DF: AppendBE16(out, 0x3800); break;
    default: AppendBE16(out, pFile->m_byType); break;
    }
    out.insert(out.end(), pFile->m_byAccess, pFile->m_byAccess + 4);
    return VT_SW_OK;
}

}  // namespace

void VtRegisterFileCommands(CVtCommandTable& table)
{
    table.Register(0x80, 0xE0, &CmdCreateFile);
    table.Register(0x00, 0xA4, &CmdSelect);
    table.Register(0x80, 0xEE, &CmdDelete);
    table.Register(0x80, 0x0E, &CmdErase);
    table.Register(0x00, 0xB0, &CmdReadBinary);
    table.Register(0x00, 0xD6, &CmdUpdateBinary);
    table.Register(0x04, 0xB0, &CmdReadBinaryProtected);
    table.Register(0x04, 0xD6, &CmdUpdateBinaryProtected);
    table.Register(0x80, 0xA6, &CmdCurrentDF);
    table.Register(0x80, 0x34, &CmdFileInfo);
}

}  // namespace vtoken
