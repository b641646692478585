// Asymmetric commands. Keys live in the files of the current directory in card items
// [tag][length][value] (a length byte 0 meaning 256): public-key files 'n' 'e' (RSA) or
// 'x' 'y' (SM2), private-key files 'p' 'q' 'P' 'Q' 'I' (RSA, the CRT values) or 'd' (SM2).
// Long data travel in pieces with P2 00 (first), 01 (middle) and 02 (last); the answer of
// the last piece is the result.
//   80 CE 01 00 05 gen pri pub   generate into key files (gen 00 RSA-1024, 01 RSA-2048, 80 SM2)
//   80 CE 00 i 01 size           item i of an exportable RSA pair (n d p q P Q I e)
//   80 CA 02 00 02 fid           choose a private key; 80 CA 00 P2 data: RSA block or SM2 value
//   80 CA 80 P2 key              upload an RSA private key; 80 CA 82 P2 'd' 20 d: an SM2 one
//   80 C6 00 00 02 fid           choose a public key; 80 C6 00 P2 / 80 C6 01 P2 / 8C C6 01 P2 block
//   80 C6 80 P2 key              upload a public key; 80 C6 81 01 01 alg: new wrapped session key
//   80 E6 80 00 A4               SM2 verification: key (68), value (32), signature (64)
//   80 EA 00 00 44 key / 00 02   SM2 encryption with a caller's key: C1, then C2 || C3
//   80 EA 00 00 fid data         SM2 encryption with a key file (also chained, fid alone first)
//   80 E8 00 00 62 fid C1 C3 / 00 02 C2, 80 E8 81 00 82 'd' 20 d C1 C3 / 00 02 C2: SM2 decryption
//   80 E8 00 00 02 fid, 00 01, 00 02   chained SM2 decryption of X || Y || C2 || C3
//   80 E8 00 00 fid wrapped alg  a session key unwrapped with an SM2 key file
//   00 CB 01 00 22 fid value     one-command SM2 signing (an option answers 6D00)
#include <algorithm>

#include "common/base/ByteOrder.h"
#include "vtoken/VtAccessPolicy.h"
#include "vtoken/VtAsymCrypto.h"
#include "vtoken/VtCommands.h"
#include "vtoken/VtCrypto.h"

namespace vtoken {

namespace {

const size_t kMaxChain = 1024;

enum : uint8_t { KIND_NONE = 0, KIND_FILE = 1, KIND_UPLOAD = 2, KIND_ECC_DEC = 3, KIND_CHAIN = 4, KIND_EXT = 5 };

struct SItem {
    uint8_t m_byTag = 0;
    const uint8_t* m_p = nullptr;
    size_t m_n = 0;
};

// The items up to the end or the first zero tag (files are zero-filled behind their key);
// false for an item that runs past the end.
bool ParseItems(const uint8_t* p, size_t n, std::vector<SItem>* pItems)
{
    size_t i = 0;
    while (i < n && p[i] != 0) {
        if (n - i < 2)
            return false;
        size_t nLen = p[i + 1] == 0 ? 256 : p[i + 1];
        if (n - i - 2 < nLen)
            return false;
        pItems->push_back(SItem{p[i], p + i + 2, nLen});
        i += 2 + nLen;
    }
    return true;
}

const SItem* Find(const std::vector<SItem>& items, uint8_t byTag)
{
    for (const SItem& it : items)
        if (it.m_byTag == byTag)
            return &it;
    return nullptr;
}

std::vector<uint8_t> Vec(const SItem* p) { return std::vector<uint8_t>(p->m_p, p->m_p + p->m_n); }

void PutItem(std::vector<uint8_t>& out, uint8_t byTag, const std::vector<uint8_t>& v)
{
    out.push_back(byTag);
    out.push_back(static_cast<uint8_t>(v.size() & 0xFF));
    out.insert(out.end(), v.begin(), v.end());
}

struct SPubKey {
    bool m_bRsa = false;
    std::vector<uint8_t> m_n, m_e, m_x, m_y;
};

bool ParsePub(const std::vector<uint8_t>& v, SPubKey* pKey)
{
    std::vector<SItem> items;
    if (!ParseItems(v.data(), v.size(), &items))
        return false;
    const SItem *n = Find(items, 'n'), *e = Find(items, 'e'), *x = Find(items, 'x'), *y = Find(items, 'y');
    if (n != nullptr && e != nullptr && (n->m_n == 128 || n->m_n == 256) && e->m_n >= 1 && e->m_n <= 4) {
        pKey->m_bRsa = true;
        pKey->m_n = Vec(n);
        pKey->m_e = Vec(e);
        return true;
    }
    if (x != nullptr && y != nullptr && x->m_n == VT_SM2_LEN && y->m_n == VT_SM2_LEN) {
        pKey->m_x = Vec(x);
        pKey->m_y = Vec(y);
        return true;
    }
    return false;
}

struct SPriKey {
    bool m_bRsa = false;
    std::vector<uint8_t> m_p, m_q, m_dp, m_dq, m_qi, m_d;
    ~SPriKey()
    {
        for (std::vector<uint8_t>* p : {&m_p, &m_q, &m_dp, &m_dq, &m_qi, &m_d})
            VtWipe(*p);
    }
};

bool ParsePri(const std::vector<uint8_t>& v, SPriKey* pKey)
{
    std::vector<SItem> items;
    if (!ParseItems(v.data(), v.size(), &items))
        return false;
    const SItem* d = Find(items, 'd');
    if (d != nullptr && d->m_n == VT_SM2_LEN && Find(items, 'p') == nullptr) {
        pKey->m_d = Vec(d);
        return true;
    }
    const SItem* it[5] = {Find(items, 'p'), Find(items, 'q'), Find(items, 'P'), Find(items, 'Q'), Find(items, 'I')};
    for (const SItem* p : it)
        if (p == nullptr || (p->m_n != 64 && p->m_n != 128) || p->m_n != it[0]->m_n)
            return false;
    pKey->m_bRsa = true;
    pKey->m_p = Vec(it[0]);
    pKey->m_q = Vec(it[1]);
    pKey->m_dp = Vec(it[2]);
    pKey->m_dq = Vec(it[3]);
    pKey->m_qi = Vec(it[4]);
    return true;
}

// SM2 encryption of a whole message. A key stream that comes out all zero must not be used:
// start again with a new random k, as the algorithm requires.
bool Sm2EncryptWithRetry(const uint8_t* pX, const uint8_t* pY, const uint8_t* pMsg, size_t nMsg,
                         std::vector<uint8_t>* pC1, std::vector<uint8_t>* pC2C3)
{
    for (int nTry = 0; nTry < 16; ++nTry) {
        std::vector<uint8_t> vecShared;
        const bool bOk = VtSm2EncryptStart(pX, pY, pC1, &vecShared) && VtSm2EncryptFinish(vecShared, pMsg, nMsg, pC2C3);
        VtWipe(vecShared);
        if (bOk)
            return true;
    }
    return false;
}

// A private-key file of the current directory that the policy lets us use: its items.
uint16_t UsePrivateFile(CVtCardState& st, uint16_t wFid, std::vector<uint8_t>* pKey)
{
    CVtFile* pDF = st.m_fs.m_pCurDF;
    CVtFile* pFile = pDF != nullptr ? pDF->FindChild(wFid) : nullptr;
    if (pFile == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    uint16_t sw = VtCheckAccess(st, *pFile, VT_OP_USE_KEY);
    if (sw != VT_SW_OK)
        return sw;
    SPriKey k;
    if (pFile->m_eKind != VT_FILE_EF || pFile->m_byType != VT_EF_PRIVATE_KEY || !ParsePri(pFile->m_vecContent, &k))
        return VT_SW_CONDITIONS;
    *pKey = pFile->m_vecContent;
    return VT_SW_OK;
}

uint16_t PublicFile(CVtCardState& st, uint16_t wFid, std::vector<uint8_t>* pKey)
{
    CVtFile* pDF = st.m_fs.m_pCurDF;
    CVtFile* pFile = pDF != nullptr ? pDF->FindChild(wFid) : nullptr;
    if (pFile == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    SPubKey k;
    if (pFile->m_eKind != VT_FILE_EF || pFile->m_byType != VT_EF_BINARY || !ParsePub(pFile->m_vecContent, &k))
        return VT_SW_CONDITIONS;
    *pKey = pFile->m_vecContent;
    return VT_SW_OK;
}

// Adds a data piece by P2; true in *pDone when it was the last.
uint16_t Piece(std::vector<uint8_t>& vec, uint8_t byP2, const std::vector<uint8_t>& data, bool* pDone)
{
    if (byP2 > 2)
        return VT_SW_WRONG_P1P2;
    if (byP2 == 0)
        VtWipe(vec);
    if (vec.size() + data.size() > kMaxChain)
        return VT_SW_WRONG_LENGTH;
    vec.insert(vec.end(), data.begin(), data.end());
    *pDone = byP2 == 2;
    return VT_SW_OK;
}

// The private-key block: RSA raw block of the modulus length, or an SM2 signature of a
// 32-byte value.
uint16_t PrivateBlock(const std::vector<uint8_t>& vecKey, const std::vector<uint8_t>& data, std::vector<uint8_t>& out)
{
    SPriKey k;
    if (!ParsePri(vecKey, &k))
        return VT_SW_CONDITIONS;
    if (k.m_bRsa) {
        if (data.size() != 2 * k.m_p.size())
            return VT_SW_WRONG_LENGTH;
        return VtRsaPrivateCrt(k.m_p, k.m_q, k.m_dp, k.m_dq, k.m_qi, data.data(), data.size(), &out) ? VT_SW_OK
                                                                                                     : VT_SW_WRONG_DATA;
    }
    if (data.size() != VT_SM2_LEN)
        return VT_SW_WRONG_LENGTH;
    return VtSm2Sign(k.m_d.data(), data.data(), &out) ? VT_SW_OK : VT_SW_UNKNOWN;
}

uint16_t GenerateIntoFiles(CVtCardState& st, const CVtApdu& apdu)
{
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() != 5)
        return VT_SW_WRONG_LENGTH;
    CVtFile* pDF = st.m_fs.m_pCurDF;
    CVtFile* pPri = pDF != nullptr ? pDF->FindChild(GetBE16(&d[1])) : nullptr;
    CVtFile* pPub = pDF != nullptr ? pDF->FindChild(GetBE16(&d[3])) : nullptr;
    if (pPri == nullptr || pPub == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    if (pPri->m_eKind != VT_FILE_EF || pPri->m_byType != VT_EF_PRIVATE_KEY || pPub->m_eKind != VT_FILE_EF ||
        pPub->m_byType != VT_EF_BINARY || pPri == pPub)
        return VT_SW_INCOMPATIBLE_FILE;
    uint16_t sw = VtCheckAccess(st, *pPri, VT_OP_GENERATE);
    if (sw != VT_SW_OK)
        return sw;
    std::vector<uint8_t> vecPub, vecPri;
    if (d[0] == 0x00 || d[0] == 0x01) {
        SVtRsaPrivate k;
        if (!VtRsaGenerate(d[0] == 0 ? 1024 : 2048, &k))
            return VT_SW_UNKNOWN;
        PutItem(vecPub, 'n', k.m_n);
        PutItem(vecPub, 'e', k.m_e);
        PutItem(vecPri, 'p', k.m_p);
        PutItem(vecPri, 'q', k.m_q);
        PutItem(vecPri, 'P', k.m_dp);
        PutItem(vecPri, 'Q', k.m_dq);
        PutItem(vecPri, 'I', k.m_qi);
    } else if (d[0] == 0x80) {
        std::vector<uint8_t> vd, vx, vy;
        if (!VtSm2Generate(&vd, &vx, &vy))
            return VT_SW_UNKNOWN;
        PutItem(vecPub, 'x', vx);
        PutItem(vecPub, 'y', vy);
        PutItem(vecPri, 'd', vd);
        VtWipe(vd);
    } else {
        return VT_SW_WRONG_DATA;
    }
    if (vecPub.size() > pPub->m_vecContent.size() || vecPri.size() > pPri->m_vecContent.size()) {
        VtWipe(vecPri);
        return VT_SW_NO_ROOM;
    }
    std::fill(pPub->m_vecContent.begin(), pPub->m_vecContent.end(), 0);
    std::copy(vecPub.begin(), vecPub.end(), pPub->m_vecContent.begin());
    VtWipe(pPri->m_vecContent.data(), pPri->m_vecContent.size());
    std::copy(vecPri.begin(), vecPri.end(), pPri->m_vecContent.begin());
    VtWipe(vecPri);
    return VT_SW_OK;
}

// 80 CE 00 i 01 size: item i of an exportable RSA pair; item 0 makes a new pair.
uint16_t ExportItem(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    SVtChain& ex = st.m_ops.m_export;
    uint8_t i = apdu.m_byP2;
    if (apdu.m_vecData.size() != 1)
        return VT_SW_WRONG_LENGTH;
    uint8_t bySize = apdu.m_vecData[0];
    if (i > 7 || bySize > 1)
        return VT_SW_WRONG_P1P2;
    if (i == 0) {
        ex.Clear();
        SVtRsaPrivate k;
        if (!VtRsaGenerate(bySize == 0 ? 1024 : 2048, &k))
            return VT_SW_UNKNOWN;
        PutItem(ex.m_vecKey, 'n', k.m_n);
        PutItem(ex.m_vecKey, 'd', k.m_d);
        PutItem(ex.m_vecKey, 'p', k.m_p);
        PutItem(ex.m_vecKey, 'q', k.m_q);
        PutItem(ex.m_vecKey, 'P', k.m_dp);
        PutItem(ex.m_vecKey, 'Q', k.m_dq);
        PutItem(ex.m_vecKey, 'I', k.m_qi);
        PutItem(ex.m_vecKey, 'e', k.m_e);
        ex.m_byKind = static_cast<uint8_t>(bySize + 1);
    } else if (ex.m_byKind != bySize + 1) {
        return VT_SW_CONDITIONS;
    }
    if (i == 1 && st.m_pOptions != nullptr && st.m_pOptions->m_bWithholdExportD)
        return VT_SW_WRONG_P1P2;
    std::vector<SItem> items;
    if (!ParseItems(ex.m_vecKey.data(), ex.m_vecKey.size(), &items) || items.size() != 8)
        return VT_SW_UNKNOWN;
    const SItem& it = items[i];
    out.push_back(it.m_byTag);
    out.push_back(static_cast<uint8_t>(it.m_n & 0xFF));
    out.insert(out.end(), it.m_p, it.m_p + it.m_n);
    if (i == 7)
        ex.Clear();
    return VT_SW_OK;
}

uint16_t CmdGenerate(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_byP1 == 0x01 && apdu.m_byP2 == 0x00)
        return GenerateIntoFiles(st, apdu);
    if (apdu.m_byP1 == 0x00)
        return ExportItem(st, apdu, out);
    return VT_SW_WRONG_P1P2;
}

// One piece of a key upload: P2 0 starts a new upload, a later piece continues the one
// still open. A bad piece drops the chain.
uint16_t UploadPiece(SVtChain& c, const CVtApdu& apdu, bool* pDone)
{
    if (apdu.m_byP2 == 0)
        c.Clear();
    else if (c.m_byKind != KIND_UPLOAD || c.m_bKeyClosed)
        return VT_SW_CONDITIONS;
    uint16_t sw = Piece(c.m_vecKey, apdu.m_byP2, apdu.m_vecData, pDone);
    if (sw != VT_SW_OK) {
        c.Clear();
        return sw;
    }
    c.m_byKind = KIND_UPLOAD;
    return VT_SW_OK;
}

// 80 CA: private-key blocks.
uint16_t CmdPrivate(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    SVtChain& c = st.m_ops.m_pri;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    bool bDone = false;
    uint16_t sw;
    switch (apdu.m_byP1) {
    case 0x02:
        if (apdu.m_byP2 != 0)
            return VT_SW_WRONG_P1P2;
        if (d.size() != 2)
            return VT_SW_WRONG_LENGTH;
        c.Clear();
        sw = UsePrivateFile(st, GetBE16(d.data()), &c.m_vecKey);
        if (sw != VT_SW_OK)
            return sw;
        c.m_byKind = KIND_FILE;
        c.m_bKeyClosed = true;
        return VT_SW_OK;
    case 0x80:
    case 0x82:
        sw = UploadPiece(c, apdu, &bDone);
        if (sw != VT_SW_OK)
            return sw;
        if (bDone) {
            SPriKey k;
            c.m_bKeyClosed = true;
            if (!ParsePri(c.m_vecKey, &k) || k.m_bRsa != (apdu.m_byP1 == 0x80)) {
                c.Clear();
                return VT_SW_WRONG_DATA;
            }
        }
        return VT_SW_OK;
    case 0x00:
        if (!c.m_bKeyClosed)
            return VT_SW_CONDITIONS;
        sw = Piece(c.m_vecData, apdu.m_byP2, d, &bDone);
        if (sw != VT_SW_OK || !bDone)
            return sw;
        sw = PrivateBlock(c.m_vecKey, c.m_vecData, out);
        c.ClearData();
        return sw;
    default: return VT_SW_WRONG_P1P2;
    }
}

// 80 C6 and 8C C6: public-key blocks, key uploads and the wrapped new session key.
uint16_t CmdPublic(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    SVtChain& c = st.m_ops.m_pub;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    bool bDone = false;
    uint16_t sw;
    if (apdu.m_byP1 == 0x00 && apdu.m_byP2 == 0x00 && d.size() == 2) {
        c.Clear();
        sw = PublicFile(st, GetBE16(d.data()), &c.m_vecKey);
        if (sw != VT_SW_OK)
            return sw;
        c.m_byKind = KIND_FILE;
        c.m_bKeyClosed = true;
        return VT_SW_OK;
    }
    switch (apdu.m_byP1) {
    case 0x80:
        sw = UploadPiece(c, apdu, &bDone);
        if (sw != VT_SW_OK)
            return sw;
        c.m_bKeyClosed = bDone;
        return VT_SW_OK;
    case 0x81: {
        // A new session key wrapped under the uploaded key (SM2, or RSA with PKCS #1
        // block type 2; a truncated RSA exponent item stands for 65537).
        if (apdu.m_byP2 != 0x01)
            return VT_SW_WRONG_P1P2;
        if (d.size() != 1)
            return VT_SW_WRONG_LENGTH;
        if (c.m_byKind != KIND_UPLOAD)
            return VT_SW_CONDITIONS;
        std::vector<uint8_t> vecKey = c.m_vecKey;
        if (vecKey.size() >= 2 && vecKey[0] == 'n') {
            size_t nMod = vecKey[1] == 0 ? 256 : vecKey[1];
            if (vecKey.size() == nMod + 4 && vecKey[nMod + 2] == 'e') {
                vecKey.resize(nMod + 4);
                vecKey.insert(vecKey.end(), {0x00, 0x01, 0x00, 0x01});
                vecKey[nMod + 3] = 4;
            }
        }
        SPubKey k;
        if (!ParsePub(vecKey, &k))
            return VT_SW_WRONG_DATA;
        static const uint8_t kLen[] = {8, 16, 24, 16, 16, 16, 16};
        uint8_t byAlg = d[0];
        if (byAlg >= sizeof(kLen))
            return VT_SW_WRONG_DATA;
        CVtSecretBytes key(kLen[byAlg]);
        std::vector<uint8_t> vecId, vecWrapped;
        if (!VtRandom(key.data(), key.size()))
            return VT_SW_UNKNOWN;
        if (k.m_bRsa) {
            // 00 02 PS 00 key with non-zero random PS.
            size_t nMod = k.m_n.size();
            std::vector<uint8_t> em(nMod, 0);
            em[1] = 0x02;
            size_t nPs = nMod - 3 - key.size();
            for (size_t i = 0; i < nPs; ++i)
                do
                    VtRandom(&em[2 + i], 1);
                while (em[2 + i] == 0);
            std::copy(key.data(), key.data() + key.size(), em.begin() + static_cast<std::ptrdiff_t>(nMod - key.size()));
            bool bOk = VtRsaPublic(k.m_n, k.m_e, em.data(), em.size(), &vecWrapped);
            VtWipe(em);
            if (!bOk)
                return VT_SW_WRONG_DATA;
        } else {
            std::vector<uint8_t> c1, c2c3;
            bool bOk = Sm2EncryptWithRetry(k.m_x.data(), k.m_y.data(), key.data(), key.size(), &c1, &c2c3);
            if (!bOk)
                return VT_SW_WRONG_DATA;
            vecWrapped = c1;
            vecWrapped.insert(vecWrapped.end(), c2c3.begin(), c2c3.end());
        }
        sw = VtStoreSessionKey(st, byAlg, key.data(), key.size(), vecId);
        if (sw != VT_SW_OK)
            return sw;
        c.Clear();
        out = vecId;
        out.insert(out.end(), vecWrapped.begin(), vecWrapped.end());
        return VT_SW_OK;
    }
    case 0x00:
    case 0x01: {
        if (!c.m_bKeyClosed)
            return VT_SW_CONDITIONS;
        sw = Piece(c.m_vecData, apdu.m_byP2, d, &bDone);
        if (sw != VT_SW_OK || !bDone)
            return sw;
        SPubKey k;
        std::vector<uint8_t> data;
        data.swap(c.m_vecData);
        if (!ParsePub(c.m_vecKey, &k) || !k.m_bRsa)
            return VT_SW_CONDITIONS;
        if (data.size() != k.m_n.size())
            return VT_SW_WRONG_LENGTH;
        return VtRsaPublic(k.m_n, k.m_e, data.data(), data.size(), &out) ? VT_SW_OK : VT_SW_WRONG_DATA;
    }
    default: return VT_SW_WRONG_P1P2;
    }
}

// 80 E6 80 00: SM2 verification; the status word is the verdict.
uint16_t CmdSm2Verify(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)st;
    (void)out;
    if (apdu.m_byP1 != 0x80 || apdu.m_byP2 != 0x00)
        return VT_SW_WRONG_P1P2;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() != 68 + 32 + 64)
        return VT_SW_WRONG_LENGTH;
    SPubKey k;
    std::vector<uint8_t> vecKey(d.begin(), d.begin() + 68);
    if (!ParsePub(vecKey, &k) || k.m_bRsa)
        return VT_SW_WRONG_DATA;
    return VtSm2Verify(k.m_x.data(), k.m_y.data(), &d[68], &d[100]) ? VT_SW_OK : VT_SW_WRONG_DATA;
}

uint16_t Sm2EncryptWhole(const std::vector<uint8_t>& vecKey, const uint8_t* pMsg, size_t nMsg,
                         std::vector<uint8_t>& out)
{
    SPubKey k;
    if (!ParsePub(vecKey, &k) || k.m_bRsa)
        return VT_SW_CONDITIONS;
    if (nMsg == 0)
        return VT_SW_WRONG_LENGTH;
    std::vector<uint8_t> c1, c2c3;
    bool bOk = Sm2EncryptWithRetry(k.m_x.data(), k.m_y.data(), pMsg, nMsg, &c1, &c2c3);
    if (!bOk)
        return VT_SW_UNKNOWN;
    out = c1;
    out.insert(out.end(), c2c3.begin(), c2c3.end());
    return VT_SW_OK;
}

// 80 EA: SM2 encryption.
uint16_t CmdSm2Encrypt(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    SVtChain& c = st.m_ops.m_enc;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (apdu.m_byP1 != 0x00)
        return VT_SW_WRONG_P1P2;
    uint16_t sw;
    if (apdu.m_byP2 == 0x00) {
        c.Clear();
        if (d.size() == 68) {
            SPubKey k;
            std::vector<uint8_t> c1;
            if (!ParsePub(d, &k) || k.m_bRsa)
                return VT_SW_WRONG_DATA;
            if (!VtSm2EncryptStart(k.m_x.data(), k.m_y.data(), &c1, &c.m_vecAux))
                return VT_SW_UNKNOWN;
            c.m_byKind = KIND_EXT;
            out = c1;
            return VT_SW_OK;
        }
        if (d.size() < 2)
            return VT_SW_WRONG_LENGTH;
        sw = PublicFile(st, GetBE16(d.data()), &c.m_vecKey);
        if (sw != VT_SW_OK)
            return sw;
        if (d.size() == 2) {
            c.m_byKind = KIND_CHAIN;
            return VT_SW_OK;
        }
        sw = Sm2EncryptWhole(c.m_vecKey, d.data() + 2, d.size() - 2, out);
        c.Clear();
        return sw;
    }
    if (apdu.m_byP2 == 0x01) {
        if (c.m_byKind != KIND_CHAIN)
            return VT_SW_CONDITIONS;
        bool bDone;
        return Piece(c.m_vecData, 1, d, &bDone);
    }
    if (apdu.m_byP2 != 0x02)
        return VT_SW_WRONG_P1P2;
    if (c.m_byKind == KIND_EXT) {
        std::vector<uint8_t> c2c3;
        if (d.empty())
            return VT_SW_WRONG_LENGTH;
        bool bOk = VtSm2EncryptFinish(c.m_vecAux, d.data(), d.size(), &c2c3);
        c.Clear();
        if (!bOk)
            return VT_SW_UNKNOWN;
        out = c2c3;
        return VT_SW_OK;
    }
    if (c.m_byKind != KIND_CHAIN)
        return VT_SW_CONDITIONS;
    bool bDone;
    sw = Piece(c.m_vecData, 1, d, &bDone);
    if (sw == VT_SW_OK)
        sw = Sm2EncryptWhole(c.m_vecKey, c.m_vecData.data(), c.m_vecData.size(), out);
    c.Clear();
    return sw;
}

// SM2 decryption of X || Y || C2 || C3 with the 'd' item of a key.
uint16_t Sm2DecryptWhole(const std::vector<uint8_t>& vecKey, const uint8_t* p, size_t n, std::vector<uint8_t>* pOut)
{
    SPriKey k;
    if (!ParsePri(vecKey, &k) || k.m_bRsa)
        return VT_SW_CONDITIONS;
    if (n <= 64 + 32)
        return VT_SW_WRONG_LENGTH;
    return VtSm2Decrypt(k.m_d.data(), p, p + 64, n - 96, p + n - 32, pOut) ? VT_SW_OK : VT_SW_WRONG_DATA;
}

// 80 E8: SM2 decryption and session-key unwrapping.
uint16_t CmdSm2Decrypt(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    SVtChain& c = st.m_ops.m_dec;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    uint16_t sw;
    bool bDone;
    if (apdu.m_byP1 == 0x81 && apdu.m_byP2 == 0x00) {
        c.Clear();
        if (d.size() != 2 + 32 + 64 + 32)
            return VT_SW_WRONG_LENGTH;
        c.m_vecKey.assign(d.begin(), d.begin() + 34);
        SPriKey k;
        if (!ParsePri(c.m_vecKey, &k) || k.m_bRsa) {
            c.Clear();
            return VT_SW_WRONG_DATA;
        }
        c.m_vecAux.assign(d.begin() + 34, d.end());  // C1 || C3
        c.m_byKind = KIND_ECC_DEC;
        return VT_SW_OK;
    }
    if (apdu.m_byP1 != 0x00)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_byP2 == 0x00) {
        c.Clear();
        if (d.size() < 2)
            return VT_SW_WRONG_LENGTH;
        sw = UsePrivateFile(st, GetBE16(d.data()), &c.m_vecKey);
        if (sw != VT_SW_OK) {
            c.Clear();
            return sw;
        }
        if (d.size() == 2) {
            c.m_byKind = KIND_CHAIN;
            return VT_SW_OK;
        }
        if (d.size() == 2 + 64 + 32) {
            c.m_vecAux.assign(d.begin() + 2, d.end());
            c.m_byKind = KIND_ECC_DEC;
            return VT_SW_OK;
        }
        // Wrapped session key: fid, the wrapped key, the algorithm byte.
        std::vector<uint8_t> key;
        sw = Sm2DecryptWhole(c.m_vecKey, d.data() + 2, d.size() - 3, &key);
        c.Clear();
        if (sw == VT_SW_OK)
            sw = VtStoreSessionKey(st, d.back(), key.data(), key.size(), out);
        VtWipe(key);
        return sw;
    }
    if (apdu.m_byP2 == 0x01) {
        if (c.m_byKind != KIND_CHAIN)
            return VT_SW_CONDITIONS;
        return Piece(c.m_vecData, 1, d, &bDone);
    }
    if (apdu.m_byP2 != 0x02)
        return VT_SW_WRONG_P1P2;
    if (c.m_byKind == KIND_ECC_DEC) {
        SPriKey k;
        std::vector<uint8_t> m;
        bool bOk = ParsePri(c.m_vecKey, &k) && !d.empty() && d.size() <= 255 &&
                   VtSm2Decrypt(k.m_d.data(), c.m_vecAux.data(), d.data(), d.size(), c.m_vecAux.data() + 64, &m);
        c.Clear();
        if (!bOk)
            return VT_SW_WRONG_DATA;
        out.swap(m);
        return VT_SW_OK;
    }
    if (c.m_byKind != KIND_CHAIN)
        return VT_SW_CONDITIONS;
    sw = Piece(c.m_vecData, 1, d, &bDone);
    if (sw == VT_SW_OK)
        sw = Sm2DecryptWhole(c.m_vecKey, c.m_vecData.data(), c.m_vecData.size(), &out);
    c.Clear();
    return sw;
}

// 00 CB 01 00 22 fid value: SM2 signature in one command.
uint16_t CmdSm2SignOne(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (st.m_pOptions != nullptr && !st.m_pOptions->m_bSm2SignOneCommand)
        return VT_SW_INS;
    if (apdu.m_byP1 != 0x01 || apdu.m_byP2 != 0x00)
        return VT_SW_WRONG_P1P2;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() != 2 + VT_SM2_LEN)
        return VT_SW_WRONG_LENGTH;
    std::vector<uint8_t> vecKey, data(d.begin() + 2, d.end());
    uint16_t sw = UsePrivateFile(st, GetBE16(d.data()), &vecKey);
    SPriKey k;
    if (sw == VT_SW_OK && (!ParsePri(vecKey, &k) || k.m_bRsa))
        sw = VT_SW_CONDITIONS;
    if (sw == VT_SW_OK)
        sw = PrivateBlock(vecKey, data, out);
    VtWipe(vecKey);
    return sw;
}

}  // namespace

void VtRegisterAsymCommands(CVtCommandTable& table)
{
    table.Register(0x80, 0xCE, CmdGenerate);
    table.Register(0x80, 0xCA, CmdPrivate);
    table.Register(0x80, 0xC6, CmdPublic);
    table.Register(0x8C, 0xC6, CmdPublic);
    table.Register(0x80, 0xE6, CmdSm2Verify);
    table.Register(0x80, 0xEA, CmdSm2Encrypt);
    table.Register(0x80, 0xE8, CmdSm2Decrypt);
    table.Register(0x00, 0xCB, CmdSm2SignOne);
}

}  // namespace vtoken
