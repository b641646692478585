// The CSP container of a token and its certificates.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/AlgIdConvert.h"
#include "cspp11/TSSafeHelper/Container.h"
#include "cspp11/TSSafeHelper/Hash.h"
#include "cspp11/TSSafeHelper/IToken.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "cspp11/TSUtility/Certificate/Certificate.h"
#include "platform/PlatWipe.h"

namespace {

// The code below often addresses the record by byte offset instead of by field. For pair s the
// algorithm is at 66 + s, the usage at 68 + s, the key-file bits at 70 + s, the certificate flag
// at 72 + s and the key block at 75 + 95 * s. These numbers must change together with
// ContainerInfoRecord.
u8* Rec(ContainerInfoRecord* p) { return reinterpret_cast<u8*>(p); }

// 0x201 and 0x202 are the internal ids that convert to the card codes of RSA-1024 and RSA-2048.
bool IsRsaAlg(u32 n) { return n == 0x201u || n == 0x202u; }

// The items of a token key file form ([tag][length, 0 = 256][value]...) over exactly n bytes.
bool KeyItems(const u8* p, u32 n, const char* szTags, u32 nLen[8])
{
    u32 i = 0, k = 0;
    for (; szTags[k] != 0; ++k) {
        // i never exceeds n, so n - i cannot wrap; both the tag and the length byte must be
        // present before either is read.
        if (n - i < 2 || p[i] != static_cast<u8>(szTags[k]))
            return false;
        const u32 l = p[i + 1] == 0 ? 256u : p[i + 1];
        // Compared as a remainder rather than as i + 2 + l > n, which keeps the check free of
        // overflow.
        if (n - i - 2 < l)
            return false;
        nLen[k] = l;
        i += 2 + l;
    }
    // Trailing bytes after the last expected item make the blob invalid.
    return i == n;
}

// Both blobs of an RSA pair in the token key forms, at their sizes, for the algorithm.
bool KeyPairBlobsValid(u32 nAlg, const u8* pbPri, u32 nPri, const u8* pbPub, u32 nPub)
{
    const u32 k = nAlg == 0x202u ? 256u : 128u;
    u32 a[8] = {};
    if (pbPub == nullptr || !KeyItems(pbPub, nPub, "ne", a) || a[0] != k || a[1] > 4 || a[1] == 0)
        return false;
    if (pbPri == nullptr || !KeyItems(pbPri, nPri, "pqPQIne", a))
        return false;
    for (u32 j = 0; j < 5; ++j)
        if (a[j] != k / 2)
            return false;
    return a[5] == k && a[6] >= 1 && a[6] <= 4;
}

// The common name of the subject or issuer as text; false when the name has none (the text
// form then falls back to the encoded name) or cannot be read.
bool CommonName(ICertificate* pCert, u32 nAttr, u8* pOut, u32 nRoom)
{
    u8 abEnc[512] = {};
    u32 nText = nRoom, nEnc = sizeof(abEnc);
    if (pCert->GetAttribute(nAttr, pOut, &nText, 1) != TSR_OK || nText == 0 || nText > nRoom)
        return false;
    // Equal text and encoded forms mean the text was only the fallback, so there is no usable
    // common name. If the encoded form cannot be read, the text is accepted as it is.
    if (pCert->GetAttribute(nAttr, abEnc, &nEnc, 0) == TSR_OK && nEnc == nText && std::memcmp(abEnc, pOut, nEnc) == 0)
        return false;
    // The last reported byte is overwritten to guarantee termination inside the buffer; a reported
    // length of 1 therefore leaves an empty string, which counts as no name.
    pOut[nText - 1] = 0;
    return pOut[0] != 0;
}

TSRV ReadWhole(IDevice* pDev, u16 fid, u16 off, u8* out, u32 n)
{
    u32 nRead = n, mode = 1;
    TSRV rv = pDev->ReadFile(&fid, &off, out, &nRead, &mode);
    // A short read becomes an error, so callers may rely on all n bytes of out after TSR_OK.
    if (rv == TSR_OK && nRead != n)
        rv = TSR_DATA_ERROR;
    return rv;
}

// Marks key pair s (0 exchange, 1 signature) of the given algorithm as present in a
// container record, and makes an untyped container an RSA one.
void MarkKeyPair(ContainerInfoRecord* pRec, u32 s, const u32* pnAlgId)
{
    u8* r = Rec(pRec);
    r[70 + s] = KEY_FILE_PAIR;
    r[66 + s] = AlgIDToCardAlg(pnAlgId);
    if (r[65] == CONTAINER_TYPE_NONE)
        r[65] = CONTAINER_TYPE_RSA;
    // For s = 1 the block starts at 75 + 95 = 170, the signKey field. Offsets 91 to 94 are its
    // encrypt, decrypt, sign and verify flags; the derive and wrap flags, the subject and the id
    // keep their values.
    u8* blk = r + 75 + 95 * s;
    blk[91] = blk[92] = blk[93] = blk[94] = 1;
}

// Duplicates a key or hash object and keeps the copy in the container's list.
template <class T>
TSRV DuplicateInto(T* pObj, T** ppOut, std::vector<T*>& vecList)
{
    if (pObj == nullptr || ppOut == nullptr)
        return TSR_INVALID_PARAM;
    TSRV rv = pObj->Duplicate(ppOut);
    // The list keeps the pointer that the caller also receives, so the copy is found by
    // IsValidHandle and released by the destructor unless it is destroyed earlier.
    if (rv == TSR_OK)
        vecList.push_back(*ppOut);
    return rv;
}

// Drops a key or hash object from the container's list and releases it; an object
// the container does not hold is left alone.
template <class T>
TSRV EraseAndRelease(T* pObj, std::vector<T*>& vecList)
{
    auto it = std::find(vecList.begin(), vecList.end(), pObj);
    if (it != vecList.end()) {
        // Removed from the list before the release, so the destructor cannot release the same
        // object a second time.
        vecList.erase(it);
        pObj->Release();
    }
    return TSR_OK;
}

}  // namespace

CContainer::CContainer(IToken* pToken) : CContainerBase(pToken) {}

// Keys and hashes still in the lists are released here, so pointers handed out earlier must not be
// used once the container is gone.
CContainer::~CContainer()
{
    for (IKey* p : m_vecKeys)
        p->Release();
    for (IHash* p : m_vecHashes)
        p->Release();
}

IDevice* CContainer::Device() { return m_pIToken != nullptr ? m_pIToken->GetDevice() : nullptr; }

// Announces a change of the token's objects under its serial number. It is best effort: without a
// device, a manager or a serial number nothing is announced, and the caller's operation still
// counts as done.
void CContainer::StampChange()
{
    char sz[DEV_SN_TEXT_LEN] = {};
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    IDevice* pDev = Device();
    if (pDev != nullptr && pMgr != nullptr && pDev->GetSN(sz) == TSR_OK)
        pMgr->SetObjectChangeEvent(sz, 0);
}

// Writes a whole record to this container's place in the container file, for example at offset 5 *
// 265 = 1325 for index 5. It does not touch m_record: callers change a copy, write it, and assign
// it to m_record only after success, so the memory copy does not run ahead of the token.
TSRV CContainer::_UpdateContainerInfo(const ContainerInfoRecord* pRecord)
{
    IDevice* pDev = Device();
    if (pDev == nullptr || m_byIndex >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    u16 fid = FID_CONTAINERINFO, off = static_cast<u16>(ContainerRecordOffset(m_byIndex));
    u32 n = CONTAINER_RECORD_LEN, mode = 1;
    return pDev->WriteFile(&fid, &off, reinterpret_cast<const u8*>(pRecord), &n, &mode);
}

// Handles three cases by the masked flags: a verify context, which needs no name and no index and
// touches no file; a new key set, which creates the container and its record; and 0, which loads
// an existing record. The last two need a non-empty name, an index below APP_MAX_CONTAINERS and a
// device.
TSRV CContainer::Open(const u32* pnFlags, const char* szName, const u8* pbyIndex)
{
    if (pnFlags == nullptr || pbyIndex == nullptr)
        return TSR_INVALID_PARAM;
    m_nFlags = *pnFlags;
    m_byIndex = *pbyIndex;
    const u32 nKind = *pnFlags & CRYPT_FLAGS_MASK;
    IDevice* pDev = Device();
    if (nKind == CRYPT_VERIFYCONTEXT)
        return szName == nullptr && m_byIndex == CONTAINER_NO_INDEX ? TSR_OK : TSR_INVALID_PARAM;
    if ((nKind != CRYPT_NEWKEYSET && nKind != 0) || szName == nullptr || szName[0] == 0 ||
        m_byIndex >= APP_MAX_CONTAINERS || pDev == nullptr)
        return TSR_INVALID_PARAM;
    ContainerInfoRecord rec;
    if (nKind == CRYPT_NEWKEYSET) {
        TSRV rv = pDev->CreateContainer(m_byIndex, 1);
        // 0x6A84 is the ISO 7816-4 status for too little memory space in the file; it is reported
        // as a full container store.
        if (rv == CARD_SW(0x6A84))
            return TSR_CONTAINER_FULL;
        if (rv != TSR_OK)
            return rv;
        rv = ReadWhole(pDev, FID_CONTAINERINFO, static_cast<u16>(ContainerRecordOffset(m_byIndex)), Rec(&rec),
                       CONTAINER_RECORD_LEN);
        // The slot must be free before the new record is written over it.
        if (rv == TSR_OK && rec.byStatus != 0)
            rv = TSR_INVALID_PARAM;
        if (rv == TSR_OK) {
            std::memset(&rec, 0, sizeof(rec));
            // A name of 64 or more characters fills the field without a NUL and is cut at 64, so
            // readers of byName must bound their reads by CONTAINER_NAME_LEN.
            std::memcpy(rec.byName, szName, strnlen(szName, CONTAINER_NAME_LEN));
            rec.byStatus = CONTAINER_STATUS_IN_USE;
            rec.bType = CONTAINER_TYPE_RSA;
            rv = _UpdateContainerInfo(&rec);
        }
        if (rv != TSR_OK) {
            // The container was already created on the card, so a failure in any later step asks
            // for its removal; the first error is what the caller sees.
            pDev->DeleteContainer(m_byIndex);
            return rv;
        }
        m_record = rec;
        return TSR_OK;
    }
    TSRV rv = ReadWhole(pDev, FID_CONTAINERINFO, static_cast<u16>(ContainerRecordOffset(m_byIndex)), Rec(&rec),
                        CONTAINER_RECORD_LEN);
    if (rv != TSR_OK)
        return rv;
    // The index alone does not identify the container: the record stored there must also carry the
    // requested name.
    if (!ContainerNameMatches(Rec(&rec), szName))
        return TSR_INVALID_PARAM;
    m_record = rec;
    return TSR_OK;
}

// A container without a token reports itself as removed, while ReLogin on such a container
// succeeds without doing anything.
u32 CContainer::IsTokenRemoved() { return m_pIToken != nullptr ? m_pIToken->IsRemoved() : 1; }

// Answers from the copy in memory without reading the token.
TSRV CContainer::GetContainerInfo(ContainerInfoRecord* pOut)
{
    if (pOut == nullptr)
        return TSR_INVALID_PARAM;
    *pOut = m_record;
    return TSR_OK;
}

TSRV CContainer::GetFlags(u32* pnFlags)
{
    if (pnFlags == nullptr)
        return TSR_INVALID_PARAM;
    *pnFlags = m_nFlags;
    return TSR_OK;
}

TSRV CContainer::ReLogin(u32 bForce) { return m_pIToken != nullptr ? m_pIToken->ReLogin(bForce) : TSR_OK; }

// Removes the certificate of pair s when the pair's key is replaced, since it would no longer
// match. Only the caller's record copy is changed; the caller has to write it with
// _UpdateContainerInfo. Without a certificate flag nothing is done.
TSRV CContainer::DropPairCertificate(ContainerInfoRecord* pRecord, u32 s)
{
    u8* rec = Rec(pRecord);
    if (rec[72 + s] != 1)
        return TSR_OK;
    IDevice* pDev = Device();
    const u16 fid = static_cast<u16>(FID_CERT_EXCH + 2 * m_byIndex + s);
    u8 hdr[2] = {};
    // The certificate is read before its file is deleted, because its bytes are needed to find it
    // in the system store. If it cannot be read, the store step is skipped and the file is deleted
    // all the same.
    if (ReadWhole(pDev, fid, 0, hdr, 2) == TSR_OK) {
        const u32 n = CertLengthFromHeader(hdr);
        std::vector<u8> der(n);
        if (n != 0 && ReadWhole(pDev, fid, 2, der.data(), n) == TSR_OK)
            DeleteCertFromStore(der.data(), std::min<u32>(n, CERT_MAX_DER), CERT_TYPE_USER, 0);
    }
    TSRV rv = pDev->DeleteFileByFID(fid);
    // 0x6A82, file not found, is accepted because the wanted state is already reached.
    if (rv != TSR_OK && rv != CARD_SW(0x6A82))
        return rv;
    rec[72 + s] = 0;
    // The imported status lasts as long as the exchange, signature or root certificate flag is
    // set; when the last one is cleared, the container returns to plain in use.
    if (rec[72] != 1 && rec[73] != 1 && rec[74] != 1 && rec[64] == CONTAINER_STATUS_CERT_IMPORTED)
        rec[64] = CONTAINER_STATUS_IN_USE;
    return TSR_OK;
}

// Generates a pair on the token in this container's key files, then drops the old certificate,
// then writes the record. A failed generation skips both later steps, so the old certificate
// stays. The key object joins the list only at the end; until then every error path must release
// it.
TSRV CContainer::GenKeyPair(const u32* pnAlgId, const u32* pnKeySpec, IKey** ppKey)
{
    if (pnAlgId == nullptr || pnKeySpec == nullptr || ppKey == nullptr)
        return TSR_INVALID_PARAM;
    if (*pnKeySpec != KEY_SPEC_EXCHANGE && *pnKeySpec != KEY_SPEC_SIGNATURE)
        return TSR_INVALID_PARAM;
    // A container without a record (a verify context) has no key files: nothing is sent.
    if (m_byIndex >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    const u32 s = *pnKeySpec == KEY_SPEC_SIGNATURE ? 1 : 0;
    IKey* pKey = nullptr;
    TSRV rv = IKey::CreateIKey(Device(), *pnAlgId, m_byIndex, static_cast<u16>(s), *pnKeySpec, &pKey);
    if (rv != TSR_OK)
        return rv;
    const u32 nFlags = 0;
    rv = pKey->GenKey(&nFlags);
    ContainerInfoRecord rec = m_record;
    if (rv == TSR_OK)
        rv = DropPairCertificate(&rec, s);
    if (rv == TSR_OK) {
        MarkKeyPair(&rec, s, pnAlgId);
        rv = _UpdateContainerInfo(&rec);
    }
    if (rv != TSR_OK) {
        pKey->Release();
        return rv;
    }
    m_record = rec;
    m_vecKeys.push_back(pKey);
    *ppKey = pKey;
    StampChange();
    return TSR_OK;
}

// Builds a new key object for a pair that is already on the token; each call adds another one to
// the list. Both key-file bits are required (0x11), so a record with only the public bit gives
// TSR_NO_KEYPAIR.
TSRV CContainer::GetUserKey(const u32* pnKeySpec, IKey** ppKey)
{
    if (pnKeySpec == nullptr || ppKey == nullptr ||
        (*pnKeySpec != KEY_SPEC_EXCHANGE && *pnKeySpec != KEY_SPEC_SIGNATURE))
        return TSR_INVALID_PARAM;
    const u32 s = *pnKeySpec == KEY_SPEC_SIGNATURE ? 1 : 0;
    const u8* r = Rec(&m_record);
    if (r[70 + s] != KEY_FILE_PAIR)
        return TSR_NO_KEYPAIR;
    const u8 byCode = r[66 + s];
    IKey* pKey = nullptr;
    TSRV rv = IKey::CreateIKey(Device(), CardAlgToAlgID(&byCode), m_byIndex, static_cast<u16>(s), *pnKeySpec, &pKey);
    if (rv != TSR_OK)
        return rv;
    m_vecKeys.push_back(pKey);
    *ppKey = pKey;
    return TSR_OK;
}

// Installs an RSA pair supplied from outside. All checks on the blobs come before the first write,
// so malformed input leaves the token's files untouched.
TSRV CContainer::ImportKeyPair(const u32* pnAlgId, const u32* pnKeySpec, const u8* pbPri, const u32* pnPriLen,
                               const u8* pbPub, const u32* pnPubLen, IKey** ppKey)
{
    if (pnAlgId == nullptr || pnKeySpec == nullptr || pnPriLen == nullptr || pnPubLen == nullptr || ppKey == nullptr)
        return TSR_INVALID_PARAM;
    if (*pnKeySpec != KEY_SPEC_EXCHANGE && *pnKeySpec != KEY_SPEC_SIGNATURE)
        return TSR_NOT_SUPPORTED;
    if (!IsRsaAlg(*pnAlgId))
        return TSR_ALG_NOT_SUPPORTED;
    if (!KeyPairBlobsValid(*pnAlgId, pbPri, *pnPriLen, pbPub, *pnPubLen))
        return TSR_DATA_ERROR;
    if (m_byIndex >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    const u32 s = *pnKeySpec == KEY_SPEC_SIGNATURE ? 1 : 0;
    IDevice* pDev = Device();
    // For container 2 and the signature pair the public file is 0xEF21 + 4 + 1 = 0xEF26, and the
    // private file lies 0x10 below it at 0xEF16.
    u16 wPub = static_cast<u16>(FID_PUBKEY_EXCH + 2 * m_byIndex + s), wPri = static_cast<u16>(wPub - 0x10);
    u16 off = 0;
    u32 n = *pnPubLen, mode = 1;
    TSRV rv = pDev->WriteFile(&wPub, &off, pbPub, &n, &mode);
    if (rv != TSR_OK)
        return rv;
    n = *pnPriLen;
    mode = 2;
    rv = pDev->WriteFile(&wPri, &off, pbPri, &n, &mode);
    ContainerInfoRecord rec = m_record;
    if (rv == TSR_OK)
        rv = DropPairCertificate(&rec, s);
    if (rv == TSR_OK) {
        Rec(&rec)[68 + s] = 1;
        MarkKeyPair(&rec, s, pnAlgId);
        rv = _UpdateContainerInfo(&rec);
    }
    if (rv != TSR_OK) {
        // No key half-installed: the private file goes back to zeros.
        u8 zeros[1024] = {};
        // The largest private blob that passes the checks has 914 bytes (RSA-2048 with a 4-byte
        // exponent), so the 1024 zeros cover all that was written.
        n = *pnPriLen <= sizeof(zeros) ? *pnPriLen : sizeof(zeros);
        mode = 2;
        pDev->WriteFile(&wPri, &off, zeros, &n, &mode);
        return rv;
    }
    m_record = rec;
    StampChange();
    // GetUserKey reads the algorithm and key-file bits from m_record, so it must run after the
    // assignment above.
    return GetUserKey(pnKeySpec, ppKey);
}

// Creates a key object that belongs to no container files: CKeySession for the symmetric ids 0x101
// to 0x103 and 0x109 to 0x10B, CKeyRSA for RSA. pnAlgId must not be null. The object is not yet in
// m_vecKeys, so the caller has to either add it or release it.
TSRV CContainer::MakeSessionKey(const u32* pnAlgId, u32 nSoftSpec, IKey** ppKey)
{
    const u32 a = *pnAlgId;
    if ((a >= 0x101u && a <= 0x103u) || (a >= 0x109u && a <= 0x10Bu)) {
        CKeySession* p = new (std::nothrow) CKeySession(Device(), pnAlgId);
        if (p == nullptr)
            return TSR_NO_MEMORY;
        *ppKey = p;
        return TSR_OK;
    }
    if (IsRsaAlg(a)) {
        CKeyRSA* p = new (std::nothrow) CKeyRSA(Device(), a, KEY_NO_CONTAINER, nSoftSpec, KEY_NO_CONTAINER);
        if (p == nullptr)
            return TSR_NO_MEMORY;
        *ppKey = p;
        return TSR_OK;
    }
    return TSR_ALG_NOT_SUPPORTED;
}

// Creates a session key and lets it generate its value. Failures fall through to one exit so that
// the result is logged in every case past the null checks; *ppKey is set only on success.
TSRV CContainer::GenSessionKey(const u32* pnAlgId, const u32* pnFlags, IKey** ppKey)
{
    if (pnAlgId == nullptr || ppKey == nullptr)
        return TSR_INVALID_PARAM;
    TS_LOG(TS_LOG_DBG, "Enter CContainer::GenSessionKey(algID=0x%08x, dwFlags=0x%08x)", *pnAlgId,
           pnFlags != nullptr ? *pnFlags : 0);
    IKey* pKey = nullptr;
    TSRV rv = MakeSessionKey(pnAlgId, KEY_SPEC_SESSION, &pKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "pIKey->CreateIKey failed. rv = 0x%08x", rv);
    } else {
        rv = pKey->GenKey(pnFlags);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "pIKey->GenKey failed. rv = 0x%08x", rv);
            pKey->Release();
        } else {
            m_vecKeys.push_back(pKey);
            *ppKey = pKey;
        }
    }
    TS_LOG(TS_LOG_DBG, "Exit CContainer::GenSessionKey(rv = 0x%08x)", rv);
    return rv;
}

TSRV CContainer::ImportSessionKey(const u32* pnAlgId, const u32* pnFlags, const u8* pbBlob, const u32* pnLen,
                                  IKey** ppKey)
{
    if (pnAlgId == nullptr || ppKey == nullptr)
        return TSR_INVALID_PARAM;
    IKey* pKey = nullptr;
    TSRV rv = MakeSessionKey(pnAlgId, KEY_SPEC_SESSION, &pKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "IKey::CreateIKey. rv = 0x%08x", rv);
        return rv;
    }
    // Blob type 0 is used for session keys; ImportTmpPubKey passes KEY_BLOB_PUBLIC instead.
    const u32 nType = 0;
    rv = pKey->Import(&nType, pbBlob, pnLen, pnFlags);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "pIKey->Import failed. rv = 0x%08x", rv);
        pKey->Release();
        return rv;
    }
    m_vecKeys.push_back(pKey);
    *ppKey = pKey;
    return TSR_OK;
}

// Like ImportSessionKey, but for a public key, with the caller's key spec handed to the RSA
// object. Nothing is written to the container's files or record.
TSRV CContainer::ImportTmpPubKey(const u32* pnAlgId, const u32* pnKeySpec, const u8* pbBlob, const u32* pnLen,
                                 IKey** ppKey)
{
    if (pnAlgId == nullptr || pnKeySpec == nullptr || ppKey == nullptr)
        return TSR_INVALID_PARAM;
    IKey* pKey = nullptr;
    TSRV rv = MakeSessionKey(pnAlgId, *pnKeySpec, &pKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "IKey::CreateIKey. rv = 0x%08x", rv);
        return rv;
    }
    const u32 nType = KEY_BLOB_PUBLIC, nFlags = 0;
    rv = pKey->Import(&nType, pbBlob, pnLen, &nFlags);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "pIKey->Import failed. rv = 0x%08x", rv);
        pKey->Release();
        return rv;
    }
    m_vecKeys.push_back(pKey);
    *ppKey = pKey;
    return TSR_OK;
}

TSRV CContainer::SetKeyParam(IKey* pKey, const u32* pnParam, const u8* pbData)
{
    if (pKey == nullptr || pnParam == nullptr)
        return TSR_INVALID_PARAM;
    // A certificate belongs to the container's files and record, so it is handled here; other
    // parameters go to the key object. Change events are sent only after the certificate was
    // stored.
    if (*pnParam != KP_CERTIFICATE)
        return pKey->SetParam(pnParam, pbData);
    TSRV rv = WriteCert(pKey, pbData, CERT_MAX_LEN);
    if (rv == TSR_OK) {
        StampChange();
        PostCertChange();
    }
    return rv;
}

TSRV CContainer::GetKeyParam(IKey* pKey, const u32* pnParam, u8* pbData, u32* pnLen)
{
    if (pKey == nullptr || pnParam == nullptr)
        return TSR_INVALID_PARAM;
    if (*pnParam == KP_CERTIFICATE)
        return ReadCert(pKey, pbData, pnLen);
    return pKey->GetParam(pnParam, pbData, pnLen);
}

TSRV CContainer::DuplicateKey(IKey* pKey, IKey** ppOut) { return DuplicateInto(pKey, ppOut, m_vecKeys); }

TSRV CContainer::DestroyKey(IKey* pKey) { return EraseAndRelease(pKey, m_vecKeys); }

TSRV CContainer::CreateHash(const u32* pnHashId, const u32*, IHash** ppHash)
{
    if (ppHash == nullptr || pnHashId == nullptr)
        return TSR_INVALID_PARAM;
    *ppHash = nullptr;
    if (Device() == nullptr)
        return TSR_INVALID_PARAM;
    // Accepts 0x403 to 0x407, the internal ids of MD5, the MD5-and-SHA-1 digest, SM3, SHA-1 and
    // SHA-256.
    if (*pnHashId < 0x403u || *pnHashId > 0x407u)
        return TSR_ALG_NOT_SUPPORTED;
    CHash* p = new (std::nothrow) CHash(Device());
    if (p == nullptr)
        return TSR_NO_MEMORY;
    m_vecHashes.push_back(p);
    *ppHash = p;
    return TSR_OK;
}

TSRV CContainer::DuplicateHash(IHash* pHash, IHash** ppOut) { return DuplicateInto(pHash, ppOut, m_vecHashes); }

TSRV CContainer::DestroyHash(IHash* pHash) { return EraseAndRelease(pHash, m_vecHashes); }

// Kind 1 looks among the hashes, kind 2 among the keys. The handle is only compared and not
// dereferenced, so a stale pointer can be tested. It must be the IHash or IKey pointer that was
// given out, because a cast from void* adjusts nothing.
TSRV CContainer::IsValidHandle(void** ppObject, const u32* pnKind)
{
    if (ppObject == nullptr || pnKind == nullptr)
        return TSR_INVALID_PARAM;
    if (*pnKind == 1)
        return std::find(m_vecHashes.begin(), m_vecHashes.end(), static_cast<IHash*>(*ppObject)) != m_vecHashes.end()
                   ? TSR_OK
                   : TSR_INVALID_HANDLE;
    if (*pnKind == 2)
        return std::find(m_vecKeys.begin(), m_vecKeys.end(), static_cast<IKey*>(*ppObject)) != m_vecKeys.end()
                   ? TSR_OK
                   : TSR_INVALID_HANDLE;
    return TSR_INVALID_PARAM;
}

// ---- certificates ------------------------------------------------------------------------

TSRV CContainer::WriteCert(IKey* pKey, const u8* pbDer, u32 nDerRoom)
{
    if (pKey == nullptr || pbDer == nullptr)
        return TSR_INVALID_PARAM;
    // The key must be an RSA key of this very container, since its spec selects the file and the
    // record fields to be used.
    if (pKey->GetContainerIndex() != m_byIndex || m_byIndex >= APP_MAX_CONTAINERS || !IsRsaAlg(pKey->GetAlgID()))
        return TSR_KEY_UNUSABLE;
    IDevice* pDev = Device();
    char szSerial[DEV_SN_TEXT_LEN] = {};
    u32 nSlot = 0;
    TSRV rv = pDev->GetSN(szSerial);
    if (rv == TSR_OK)
        rv = pDev->GetSlotID(&nSlot);
    if (rv != TSR_OK)
        return rv;
    u32 nLen = 0;
    // 0x30 is the DER tag of a SEQUENCE, the outer element of a certificate. nLen is taken from
    // the encoding, not from the room, and its limit leaves space for the header: 65533 + 2 =
    // 65535.
    if (pbDer[0] != 0x30 || DerElementSize(pbDer, nDerRoom, &nLen) != TSR_OK || nLen > CERT_MAX_LEN - 2)
        return TSR_CERT_DATA;
    ICertificate* pCert = ICertificate::CreateICertificate(CERT_TYPE_USER, pbDer, std::min<u32>(nLen, CERT_MAX_DER));
    if (pCert == nullptr)
        return TSR_NO_MEMORY;
    // A certificate that cannot be read or names no subject or issuer is refused.
    u8 abSubject[512] = {}, abIssuer[512] = {};
    // The length test comes first, so no names are read from a certificate object that was built
    // from a shortened copy.
    if (nLen > CERT_MAX_DER || !CommonName(pCert, CERT_ATTR_SUBJECT, abSubject, sizeof(abSubject)) ||
        !CommonName(pCert, CERT_ATTR_ISSUER, abIssuer, sizeof(abIssuer))) {
        pCert->Release();
        return TSR_CERT_DATA;
    }
    const u32 s = pKey->GetKeySpec() == KEY_SPEC_SIGNATURE ? 1 : 0;
    const u8 byUsage = s == 1 ? 2 : 1;
    const u16 wFid = static_cast<u16>(FID_CERT_EXCH + 2 * m_byIndex + s);
    ContainerInfoRecord rec = m_record;
    u8* r = Rec(&rec);
    if (r[72 + s] == 1) {
        rv = pDev->DeleteFileByFID(wFid);
        if (rv != TSR_OK) {
            pCert->Release();
            return rv;
        }
    }
    u8* blk = r + 75 + 95 * s;
    // Clears the subject (64 bytes) and the id (24 bytes) but keeps the usage flags behind them,
    // which describe the key and not the certificate.
    std::memset(blk, 0, 64 + 24);
    // At most 63 bytes are copied, so the zeroed field always ends in a NUL.
    std::memcpy(blk, abSubject, std::min<u32>(static_cast<u32>(strnlen(reinterpret_cast<char*>(abSubject), 63)), 63));
    u8 abKeyId[64] = {};
    u32 nKeyId = sizeof(abKeyId);
    // A missing subject key id is only logged; the id field then stays zero and the import goes
    // on.
    TSRV rvInfo = pCert->GetAttribute(CERT_ATTR_SUBJECT_KEY_ID, abKeyId, &nKeyId, 0);
    if (rvInfo == TSR_OK)
        std::memcpy(blk + 64, abKeyId, std::min<u32>(nKeyId, 24));
    else
        TS_LOG(TS_LOG_WRN, "Get Key Info failed! rv = 0x%08x", rvInfo);
    rv = pDev->CreateCert(wFid, CertFileSize(nLen) - CERT_FILE_HEADER_LEN);
    if (rv == CARD_SW(0x6A89)) {
        // A file left behind by an earlier write: made anew once.
        pDev->DeleteFileByFID(wFid);
        rv = pDev->CreateCert(wFid, CertFileSize(nLen) - CERT_FILE_HEADER_LEN);
    }
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CreateCert failed! rv = 0x%08x", rv);
        pCert->Release();
        return rv;
    }
    std::vector<u8> framed(nLen + CERT_FILE_HEADER_LEN);
    u32 nFramed = static_cast<u32>(framed.size());
    rv = FrameCertificate(pbDer, nLen, framed.data(), &nFramed);
    if (rv == TSR_OK) {
        u16 off = 0;
        u32 mode = 1;
        rv = pDev->WriteFile(const_cast<u16*>(&wFid), &off, framed.data(), &nFramed, &mode);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "WriteFile failed! rv = 0x%08x", rv);
    }
    // The record is marked only after the file has been written, so it does not announce a
    // certificate whose write failed.
    if (rv == TSR_OK) {
        r[64] = CONTAINER_STATUS_CERT_IMPORTED;
        r[72 + s] = 1;
        r[68 + s] = byUsage;
        rv = _UpdateContainerInfo(&rec);
    }
    // The new file is removed when the file or record write failed; m_record still has its former
    // content.
    if (rv != TSR_OK) {
        pDev->DeleteFileByFID(wFid);
        pCert->Release();
        return rv;
    }
    m_record = rec;
    char szPath[16 + CONTAINER_NAME_LEN + 1] = {};
    char szName[CONTAINER_NAME_LEN + 1] = {};
    std::memcpy(szName, m_record.byName, CONTAINER_NAME_LEN);
    // The path holds the slot number and the container name. Its fixed part needs at most 14
    // characters with a ten-digit slot, so a 64-character name and the NUL fit into the 81 bytes.
    // szName has one byte more than the field because a full name carries no NUL.
    std::snprintf(szPath, sizeof(szPath), "\\\\@%u\\%s", static_cast<unsigned>(nSlot), szName);
    // 3 stands for the signature pair and 1 for the exchange pair, the numbers ExportCert also
    // takes as key spec. Results of the registration and caching are not checked: the certificate
    // is already on the token.
    pCert->Register(CERT_PROVIDER_NAME, szPath, s == 1 ? 3u : 1u);
    const char* pszSerial = szSerial;
    pCert->AddToCache(&pszSerial);
    pCert->Release();
    return TSR_OK;
}

// With a null pbOut only the length from the file header is returned. Otherwise *pnLen must hold
// the room on entry and becomes the size of the DER element, which is measured again from the data
// read.
TSRV CContainer::ReadCert(IKey* pKey, u8* pbOut, u32* pnLen)
{
    if (pKey == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    if (pKey->GetContainerIndex() != m_byIndex || m_byIndex >= APP_MAX_CONTAINERS || !IsRsaAlg(pKey->GetAlgID()))
        return TSR_KEY_UNUSABLE;
    const u32 s = pKey->GetKeySpec() == KEY_SPEC_SIGNATURE ? 1 : 0;
    if (Rec(&m_record)[72 + s] != 1)
        return TSR_CERT_NOT_FOUND;
    IDevice* pDev = Device();
    const u16 wFid = static_cast<u16>(FID_CERT_EXCH + 2 * m_byIndex + s);
    u8 hdr[2];
    TSRV rv = ReadWhole(pDev, wFid, 0, hdr, 2);
    if (rv != TSR_OK)
        return rv;
    const u32 nLen = CertLengthFromHeader(hdr);
    if (pbOut == nullptr) {
        *pnLen = nLen;
        return TSR_OK;
    }
    if (*pnLen < nLen)
        return TSR_BUFFER_TOO_SMALL;
    rv = ReadWhole(pDev, wFid, 2, pbOut, nLen);
    if (rv != TSR_OK)
        return rv;
    u32 nDer = 0;
    // pbOut has already been filled at this point; a length of 0 tells the caller that its content
    // is no certificate.
    if (pbOut[0] != 0x30 || DerElementSize(pbOut, nLen, &nDer) != TSR_OK) {
        *pnLen = 0;
        return TSR_CERT_DATA;
    }
    *pnLen = nDer;
    return TSR_OK;
}

// Reads a certificate by kind and key spec, without a key object. Kind 2 selects the root
// certificate whatever the key spec is; for container 2 that is file 0xEF41 + 2 = 0xEF43, while
// the exchange and signature files are 0xEF35 and 0xEF36.
TSRV CContainer::ExportCert(const u32* pnKind, const u32* pnKeySpec, u8* pbOut, u32* pnLen)
{
    if (pnKind == nullptr || pnKeySpec == nullptr || pnLen == nullptr || m_byIndex >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    const u8* r = Rec(&m_record);
    u16 wFid = static_cast<u16>(FID_CERT_EXCH + 2 * m_byIndex);
    bool bFlag = true;
    if (*pnKind == 2) {
        bFlag = r[74] == 1;
        wFid = static_cast<u16>(FID_ROOTCERT_BASE + m_byIndex);
    } else if (*pnKeySpec == 1) {
        bFlag = r[72] == 1;
    } else if (*pnKeySpec == 3) {
        bFlag = r[73] == 1;
        wFid = static_cast<u16>(FID_CERT_SIGN + 2 * m_byIndex);
    }
    if (!bFlag) {
        *pnLen = 0;
        return TSR_CERT_NOT_FOUND;
    }
    IDevice* pDev = Device();
    u8 hdr[2];
    TSRV rv = ReadWhole(pDev, wFid, 0, hdr, 2);
    if (rv != TSR_OK)
        return rv;
    const u32 nLen = CertLengthFromHeader(hdr);
    if (pbOut == nullptr) {
        *pnLen = nLen + 4;
        return TSR_OK;
    }
    // The room must be four bytes larger than the stored length, matching the size query: for 1000
    // stored bytes the query answers 1004, and a room of 1003 is refused. On success *pnLen is the
    // real DER size.
    if (*pnLen < nLen + 4)
        return TSR_BUFFER_TOO_SMALL;
    rv = ReadWhole(pDev, wFid, 2, pbOut, nLen);
    if (rv != TSR_OK)
        return rv;
    u32 nDer = 0;
    if (DerElementSize(pbOut, nLen, &nDer) != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CContainer::ExportCert. Data in cert buffer is invalid.");
        return TSR_CERT_DATA;
    }
    *pnLen = nDer;
    return TSR_OK;
}

TSRV CContainer::WriteRootCertFile(const u8* pbData, const u32* pnLen)
{
    if (pbData == nullptr || pnLen == nullptr || *pnLen == 0 || *pnLen > CERT_MAX_DER)
        return TSR_DATA_ERROR;
    if (Rec(&m_record)[74] != 1 || m_byIndex >= APP_MAX_CONTAINERS)
        return TSR_CERT_EXISTS;
    // The framed form that ExportCert and the token's loaders read.
    u8 framed[CERT_MAX_DER + CERT_FILE_HEADER_LEN];
    // The buffer has room for the longest length accepted above plus the header, so framing cannot
    // run short of space.
    u32 n = sizeof(framed);
    TSRV rv = FrameCertificate(pbData, *pnLen, framed, &n);
    if (rv != TSR_OK)
        return rv;
    u16 fid = static_cast<u16>(FID_ROOTCERT_BASE + m_byIndex), off = 0;
    u32 mode = 1;
    return Device()->WriteFile(&fid, &off, framed, &n, &mode);
}

// A container without a token: Device() gives null, and null flags count as 0.
CContainerNoDevice::CContainerNoDevice(const u32* pnFlags) : CContainerBase(nullptr)
{
    m_nFlags = pnFlags != nullptr ? *pnFlags : 0;
}
