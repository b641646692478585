// SSL 3.0 key derivation: the master secret from a pre-master secret, and the MAC secrets,
// write keys and IVs from a master secret, each result a new secret key of the session.
#include <cstring>
#include <new>

#include "cspp11/TSSafeHelper/Hash.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/AttributeMap.h"
#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SessionMech.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "platform/PlatWipe.h"

namespace {

// Both the pre-master and the master secret have this length. The master secret is three MD5
// blocks, 3 * 16 = 48.
const u32 kMasterLen = 48;
const u32 kMd5Len = 16;
const u32 kSha1Len = 20;
// Bounds of the key-and-MAC sizes, in bytes: a secret value holds at most 256 bytes.
const u32 kMaxSecretLen = 256;
const u32 kMaxIvLen = 32;
// The largest key block, rounded up to whole MD5 blocks: two MAC secrets, two keys and two IVs
// give 512 + 512 + 64 = 1088 bytes, which is exactly 68 blocks of 16.
const u32 kMaxKeyBlock = (2 * kMaxSecretLen + 2 * kMaxSecretLen + 2 * kMaxIvLen + kMd5Len - 1) / kMd5Len * kMd5Len;
// This also bounds the label buffer in Ssl3Expand, since the label of block i is i bytes long.
const u32 kMaxBlocks = kMaxKeyBlock / kMd5Len;

// Rounds up after the division, so a bit count near the top of the u32 range cannot wrap: 40 bits
// give 5 bytes, 41 bits give 6.
u32 BytesOfBits(u32 nBits) { return nBits / 8 + (nBits % 8 != 0 ? 1 : 0); }

// A null random is accepted only with length 0. HashParts skips parts of length 0, so the null
// pointer never reaches the hash.
bool RandomOk(const CK_SSL3_RANDOM_DATA& r)
{
    return (r.pClientRandom != nullptr || r.ulClientRandomLen == 0) &&
           (r.pServerRandom != nullptr || r.ulServerRandomLen == 0);
}

// One hash over up to four parts into pbOut (room nRoom); the value's length in *pnOut.
TSRV HashParts(IHash* pHash, u32 nHashId, const u8* const* pp, const u32* pn, u32 nParts, u8* pbOut, u32* pnOut)
{
    // Init also selects the algorithm, which lets one hash object alternate between SHA-1 and MD5
    // during the expansion.
    TSRV rv = pHash->Init(&nHashId);
    for (u32 i = 0; rv == TSR_OK && i < nParts; ++i)
        if (pn[i] != 0)
            rv = pHash->HashData(pp[i], pn[i]);
    if (rv != TSR_OK)
        return rv;
    const u32 nId = HP_HASHVAL;
    return pHash->GetHashParam(&nId, pbOut, pnOut);
}

// The SSL 3.0 expansion: block i is MD5(secret || SHA-1(label i || secret || r1 || r2)).
TSRV Ssl3Expand(IHash* pHash, const u8* pbSecret, u32 nSecret, const u8* r1, u32 n1, const u8* r2, u32 n2, u32 nBlocks,
                u8* pbOut)
{
    // Long enough for the last label only while nBlocks is at most kMaxBlocks; callers have to
    // keep to that limit.
    u8 abLabel[kMaxBlocks];
    u8 abSha[kSha1Len];
    CScopedWipe w(abSha, sizeof(abSha));
    for (u32 i = 1; i <= nBlocks; ++i) {
        // Block 1 is labelled A, block 2 BB, block 3 CCC: the byte 0x40 + i, repeated i times. At
        // the limit of 68 blocks the byte is 0x84, so it still fits.
        std::memset(abLabel, static_cast<int>(0x40 + i), i);
        const u8* pp1[] = {abLabel, pbSecret, r1, r2};
        const u32 nn1[] = {i, nSecret, n1, n2};
        // Set anew in each round, because the hash call takes the room from it and writes the
        // length back.
        u32 nSha = sizeof(abSha);
        TSRV rv = HashParts(pHash, SESSION_HASH_SHA1, pp1, nn1, 4, abSha, &nSha);
        if (rv != TSR_OK)
            return rv;
        const u8* pp2[] = {pbSecret, abSha};
        const u32 nn2[] = {nSecret, nSha};
        u32 nMd5 = kMd5Len;
        // Each MD5 value goes straight to its place, so block 3 starts at offset 32. pbOut needs
        // room for nBlocks * 16 bytes, even if the caller uses fewer of them.
        rv = HashParts(pHash, SESSION_HASH_MD5, pp2, nn2, 2, pbOut + kMd5Len * (i - 1), &nMd5);
        if (rv != TSR_OK)
            return rv;
    }
    return TSR_OK;
}

// Builds a session secret from the map: export, make, create. The object in *ppObj.
CK_RV BuildObject(IDevice* pDev, const CAttributeMap& map, IObject** ppObj)
{
    *ppObj = nullptr;
    CK_ULONG n = 0;
    CK_ATTRIBUTE* pArr = nullptr;
    CK_RV rv = ExportMapTemplate(map, &pArr, &n);
    if (rv != CKR_OK)
        return rv;
    // The object calls take a u32 count, while FreeTemplate needs the CK_ULONG one, so both are
    // kept.
    const u32 nCount = n;
    rv = IObject::CreateIObject(pDev, pArr, &nCount, ppObj);
    if (rv == CKR_OK) {
        // The object is first made and then filled. If filling fails it is deleted here and *ppObj
        // is null again, so the caller has nothing to free.
        rv = (*ppObj)->Create(pArr, &nCount);
        if (rv != CKR_OK) {
            delete *ppObj;
            *ppObj = nullptr;
        }
    }
    CAttributeMap::FreeTemplate(pArr, &n);
    return rv;
}

CK_RV SetValue(CAttributeMap& map, u32 nType, const void* p, u32 nLen)
{
    const CK_ATTRIBUTE a{nType, const_cast<void*>(p), nLen};
    return map.SetAttribute(&a);
}

// The caller's template completed with the usage defaults of a MAC secret or a write key.
CK_RV UsageMap(CAttributeMap& map, const CK_ATTRIBUTE* pTemplate, u32 nCount, bool bMac)
{
    CK_RV rv = map.Insert(pTemplate, nCount);
    if (rv != CKR_OK)
        return rv;
    // A MAC secret may sign and verify but not encrypt or decrypt, and a write key the reverse. By
    // default both may derive and neither may wrap or unwrap.
    const u8 bT = 1, bF = 0;
    const u8* pMac = bMac ? &bT : &bF;
    const u8* pKey = bMac ? &bF : &bT;
    const struct {
        CK_ATTRIBUTE_TYPE t;
        const u8* p;
    } kDefaults[] = {{CKA_SIGN, pMac},    {CKA_VERIFY, pMac}, {CKA_DERIVE, &bT}, {CKA_ENCRYPT, pKey},
                     {CKA_DECRYPT, pKey}, {CKA_WRAP, &bF},    {CKA_UNWRAP, &bF}};
    const CK_ULONG n1 = 1;
    for (const auto& d : kDefaults) {
        // Only missing attributes are added, so whatever the caller's template says about usage
        // wins over these defaults.
        rv = map.SetIfAbsent(&d.t, d.p, &n1);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Two objects from one map: the first with the server's value, the second the client's.
CK_RV BuildPair(IDevice* pDev, CAttributeMap& map, const u8* pbServer, const u8* pbClient, u32 nLen, IObject** ppServer,
                IObject** ppClient)
{
    CK_RV rv = SetValue(map, CKA_VALUE, pbServer, nLen);
    // The template's own CKA_VALUE_LEN was compared with the base key, so it has to give way to
    // the length of the derived value.
    if (rv == CKR_OK)
        rv = SetValue(map, CKA_VALUE_LEN, &nLen, sizeof(nLen));
    if (rv == CKR_OK)
        rv = BuildObject(pDev, map, ppServer);
    // The same map serves both objects. Only the value changes, while the length and usage
    // attributes set before stay in place.
    if (rv == CKR_OK)
        rv = SetValue(map, CKA_VALUE, pbClient, nLen);
    if (rv == CKR_OK)
        rv = BuildObject(pDev, map, ppClient);
    // On failure *ppServer can already hold a finished object; the caller has to delete it.
    return rv;
}

}  // namespace

// Exports the base key's value once and passes it to the derivation the mechanism names. The
// mechanism is looked at only after the export, so an unsupported one is reported after errors of
// the key itself.
CK_RV CSession::DeriveKey(const CK_MECHANISM* pMech, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, u32* pnCount,
                          u32* phKey)
{
    if (pMech == nullptr || pBaseKey == nullptr || pTemplate == nullptr || pnCount == nullptr || phKey == nullptr ||
        *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    if (CAttributeMap::HasMissingValue(pTemplate, *pnCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = _CheckObjectUse(pBaseKey);
    if (rv != CKR_OK)
        return rv;
    IKey* pKey = nullptr;
    u8 bOwn = 0;
    u32 hObj = 0;
    rv = _TakeKey(pBaseKey, &pKey, &bOwn, &hObj);
    if (rv != CKR_OK)
        return rv;
    u32 nValue = 0;
    rv = _ExportKeyValue(pKey, nullptr, &nValue);
    WipedBytes value;
    if (rv == CKR_OK) {
        try {
            // At least one byte is allocated so that data() is not null. A null buffer would turn
            // the second export into another length query.
            value.assign(nValue != 0 ? nValue : 1, 0);
        } catch (const std::bad_alloc&) {
            // The exception is turned into a result here, so that an owned key is still released
            // below.
            rv = CKR_HOST_MEMORY;
        }
    }
    if (rv == CKR_OK)
        rv = _ExportKeyValue(pKey, value.data(), &nValue);
    // The value has been copied out, so the key is no longer needed. The release stands before the
    // error return so that a failed export does not leak the key.
    if (bOwn)
        pKey->Release();
    if (rv != CKR_OK)
        return rv;
    const u32 m = pMech->mechanism;
    if (m == CKM_SSL3_MASTER_KEY_DERIVE) {
        if (pMech->pParameter == nullptr || pMech->ulParameterLen < sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        CK_SSL3_MASTER_KEY_DERIVE_PARAMS params;
        // Copying into a local struct avoids relying on the alignment of the caller's parameter
        // buffer.
        std::memcpy(&params, pMech->pParameter, sizeof(params));
        if (!RandomOk(params.RandomInfo))
            return CKR_MECHANISM_PARAM_INVALID;
        rv = _DeriveSSL3MasterKey(pBaseKey, pTemplate, pnCount, value.data(), nValue, &params, phKey);
        if (rv == CKR_OK && params.pVersion != nullptr) {
            // The protocol version the client put at the front of the pre-master secret.
            params.pVersion->major = value[0];
            // Both bytes exist, since the derivation succeeds only for a value of 48 bytes.
            params.pVersion->minor = value[1];
        }
        return rv;
    }
    if (m == CKM_SSL3_KEY_AND_MAC_DERIVE) {
        if (pMech->pParameter == nullptr || pMech->ulParameterLen < sizeof(CK_SSL3_KEY_MAT_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        CK_SSL3_KEY_MAT_PARAMS params;
        std::memcpy(&params, pMech->pParameter, sizeof(params));
        // These limits keep the block within kMaxKeyBlock, so they have to be tested before
        // _DeriveSSL3KeyAndMac works out its offsets.
        if (!RandomOk(params.RandomInfo) || params.pReturnedKeyMaterial == nullptr ||
            BytesOfBits(params.ulMacSizeInBits) > kMaxSecretLen ||
            BytesOfBits(params.ulKeySizeInBits) > kMaxSecretLen || BytesOfBits(params.ulIVSizeInBits) > kMaxIvLen)
            return CKR_MECHANISM_PARAM_INVALID;
        return _DeriveSSL3KeyAndMac(pBaseKey, pTemplate, pnCount, value.data(), nValue, &params, &params.RandomInfo,
                                    phKey);
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV CSession::_DeriveSSL3MasterKey(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, u32* pnCount, const u8* pbSecret,
                                     u32 nSecretLen, const CK_SSL3_MASTER_KEY_DERIVE_PARAMS* pParams, u32* phKey)
{
    u8 bDerive = 0;
    CK_RV rv = ReadObjectByte(pBaseKey, CKA_DERIVE, &bDerive);
    if (rv != CKR_OK)
        return rv;
    // A base key that may not derive and a secret that is not 48 bytes long give the same error.
    if (!bDerive || nSecretLen != kMasterLen)
        return CKR_FUNCTION_FAILED;
    CAttributeMap map;
    rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK)
        return rv;
    const CK_ATTRIBUTE_TYPE kNeed[] = {CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE_LEN};
    const u32 kWant[] = {CKO_SECRET_KEY, CKK_GENERIC_SECRET, kMasterLen};
    // Presence is tested for all three attributes before any value is compared. A missing one is
    // therefore reported as CKR_ATTRIBUTE_TYPE_INVALID even when another has a wrong value.
    for (u32 i = 0; i < 3; ++i) {
        if (map.Has(&kNeed[i]) != CKR_OK)
            return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    for (u32 i = 0; i < 3; ++i) {
        u32 v = 0;
        rv = map.GetValue(&kNeed[i], &v, sizeof(v));
        if (rv != CKR_OK)
            return rv;
        if (v != kWant[i])
            return CKR_TEMPLATE_INCONSISTENT;
    }
    IDevice* pDev = m_pToken->GetDevice();
    const u32 nSha = SESSION_HASH_SHA1;
    IHash* pHash = nullptr;
    rv = IHash::CreateIHash(pDev, &nSha, &pHash);
    if (rv != TSR_OK)
        return rv;
    u8 abMaster[kMasterLen];
    CScopedWipe w(abMaster, sizeof(abMaster));
    const CK_SSL3_RANDOM_DATA& r = pParams->RandomInfo;
    // The master secret takes the client random first and then the server random; the key block
    // takes them the other way round. 48 / 16 = 3 blocks fill abMaster exactly.
    rv = Ssl3Expand(pHash, pbSecret, nSecretLen, r.pClientRandom, r.ulClientRandomLen, r.pServerRandom,
                    r.ulServerRandomLen, kMasterLen / kMd5Len, abMaster);
    // Released before the result is tested, so that both outcomes free the hash.
    pHash->Release();
    if (rv != TSR_OK)
        return rv;
    rv = SetValue(map, CKA_VALUE, abMaster, sizeof(abMaster));
    if (rv != CKR_OK)
        return rv;
    IObject* pObj = nullptr;
    rv = BuildObject(pDev, map, &pObj);
    if (rv != CKR_OK)
        return rv;
    *phKey = pObj->GetHandle();
    AddSessionObject(pObj);
    return CKR_OK;
}

CK_RV CSession::_DeriveSSL3KeyAndMac(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, u32* pnCount, const u8* pbSecret,
                                     u32 nSecretLen, const CK_SSL3_KEY_MAT_PARAMS* pParams,
                                     const CK_SSL3_RANDOM_DATA* pRandom, u32* phKey)
{
    // An export IV is cut from a single MD5 value, which has 16 bytes, so more than 128 bits could
    // not be filled.
    if (pParams->bIsExport && pParams->ulIVSizeInBits > 128)
        return CKR_MECHANISM_PARAM_INVALID;
    // The template's class, key type and value must be those of the base key.
    CK_ATTRIBUTE aMatch[4];
    u32 nMatch = 0;
    for (u32 i = 0; i < *pnCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        if (a.type != CKA_CLASS && a.type != CKA_KEY_TYPE && a.type != CKA_VALUE && a.type != CKA_VALUE_LEN)
            continue;
        // Refusing a repeated type also bounds aMatch: only four types pass the filter above, so
        // at most four entries are stored.
        for (u32 j = 0; j < nMatch; ++j)
            if (aMatch[j].type == a.type)
                return CKR_TEMPLATE_INCONSISTENT;
        aMatch[nMatch++] = a;
    }
    // A template that names none of these attributes has nothing to compare and is accepted.
    if (nMatch != 0 && !pBaseKey->IsMatch(aMatch, &nMatch))
        return CKR_TEMPLATE_INCONSISTENT;

    const u32 m = BytesOfBits(pParams->ulMacSizeInBits);
    const u32 k = BytesOfBits(pParams->ulKeySizeInBits);
    const u32 v = BytesOfBits(pParams->ulIVSizeInBits);
    // With a 160-bit MAC, a 128-bit key and a 128-bit IV, m is 20 and k and v are 16, so n = 40 +
    // 32 + 32 = 104 and 7 blocks, or 112 bytes, are made. Export leaves the IVs out, as they do
    // not come from this block.
    const u32 n = 2 * m + 2 * k + (pParams->bIsExport ? 0 : 2 * v);
    const u32 nBlocks = (n + kMd5Len - 1) / kMd5Len;
    u8 abBlock[kMaxKeyBlock] = {};
    CScopedWipe w1(abBlock, sizeof(abBlock));
    IDevice* pDev = m_pToken != nullptr ? m_pToken->GetDevice() : nullptr;
    const u32 nSha = SESSION_HASH_SHA1;
    IHash* pHash = nullptr;
    CK_RV rv = IHash::CreateIHash(pDev, &nSha, &pHash);
    if (rv != TSR_OK)
        return rv;
    const u8* cr = pRandom->pClientRandom;
    const u8* sr = pRandom->pServerRandom;
    const u32 ncr = pRandom->ulClientRandomLen, nsr = pRandom->ulServerRandomLen;
    // Server random first here, the opposite of the master secret. Swapping them would give keys
    // that the peer does not share.
    rv = Ssl3Expand(pHash, pbSecret, nSecretLen, sr, nsr, cr, ncr, nBlocks, abBlock);

    // SSL 3.0 fixes this order, client before server in each pair. For the sizes 20, 16 and 16 the
    // MAC secrets start at 0 and 20, the keys at 40 and 56, and the IVs at 72 and 88.
    const u8* pClientMac = abBlock;
    const u8* pServerMac = pClientMac + m;
    const u8* pClientKey = pServerMac + m;
    const u8* pServerKey = pClientKey + k;
    const u8* pClientIv = pServerKey + k;
    const u8* pServerIv = pClientIv + v;
    u32 nKey = k;
    // Export: the write keys and IVs come from MD5 over the randoms.
    u8 abExport[4][kMd5Len] = {};
    CScopedWipe w2(abExport, sizeof(abExport));
    if (rv == TSR_OK && pParams->bIsExport) {
        // The short key from the block is stretched with both randoms: a 40-bit key gives 5 bytes
        // here and a 16-byte write key. The client's key hashes the client random first, the
        // server's key the server random first.
        const u8* pp1[] = {pClientKey, cr, sr};
        const u32 nn1[] = {k, ncr, nsr};
        u32 nOut = kMd5Len;
        rv = HashParts(pHash, SESSION_HASH_MD5, pp1, nn1, 3, abExport[0], &nOut);
        const u8* pp2[] = {pServerKey, sr, cr};
        const u32 nn2[] = {k, nsr, ncr};
        nOut = kMd5Len;
        if (rv == TSR_OK)
            rv = HashParts(pHash, SESSION_HASH_MD5, pp2, nn2, 3, abExport[1], &nOut);
        // Export IVs depend on the randoms alone. Each hash gives 16 bytes, of which the first v
        // are handed out.
        if (rv == TSR_OK && v != 0) {
            const u8* pp3[] = {cr, sr};
            const u32 nn3[] = {ncr, nsr};
            nOut = kMd5Len;
            rv = HashParts(pHash, SESSION_HASH_MD5, pp3, nn3, 2, abExport[2], &nOut);
            const u8* pp4[] = {sr, cr};
            const u32 nn4[] = {nsr, ncr};
            nOut = kMd5Len;
            if (rv == TSR_OK)
                rv = HashParts(pHash, SESSION_HASH_MD5, pp4, nn4, 2, abExport[3], &nOut);
        }
        // The key objects hold the whole final write keys.
        pClientKey = abExport[0];
        pServerKey = abExport[1];
        pClientIv = abExport[2];
        pServerIv = abExport[3];
        // The objects get the full MD5 value, so the key length is 16 whatever k was.
        nKey = kMd5Len;
    }
    pHash->Release();
    if (rv != TSR_OK)
        return rv;

    // The entries start as null so that the cleanup below can delete the whole array, however far
    // the building got.
    IObject* apObj[4] = {};  // server MAC, client MAC, server key, client key
    {
        CAttributeMap mac;
        rv = UsageMap(mac, pTemplate, *pnCount, true);
        if (rv == CKR_OK)
            rv = BuildPair(pDev, mac, pServerMac, pClientMac, m, &apObj[0], &apObj[1]);
    }
    if (rv == CKR_OK) {
        // The write keys need a map of their own: usage defaults fill only absent attributes, so
        // those of the MAC secrets would stay in a shared map.
        CAttributeMap key;
        rv = UsageMap(key, pTemplate, *pnCount, false);
        if (rv == CKR_OK)
            rv = BuildPair(pDev, key, pServerKey, pClientKey, nKey, &apObj[2], &apObj[3]);
    }
    if (rv != CKR_OK) {
        for (IObject* p : apObj)
            delete p;
        return rv;
    }
    CK_SSL3_KEY_MAT_OUT* pOut = pParams->pReturnedKeyMaterial;
    // The handles are written only after all four objects exist, so a failure leaves the caller's
    // struct untouched. The results are returned here and not through phKey.
    pOut->hServerMacSecret = apObj[0]->GetHandle();
    pOut->hClientMacSecret = apObj[1]->GetHandle();
    pOut->hServerKey = apObj[2]->GetHandle();
    pOut->hClientKey = apObj[3]->GetHandle();
    // The IVs are returned as plain bytes, not as key objects. Each buffer given must hold v
    // bytes, and a null pointer skips that IV.
    if (v != 0) {
        if (pOut->pIVClient != nullptr)
            std::memcpy(pOut->pIVClient, pClientIv, v);
        if (pOut->pIVServer != nullptr)
            std::memcpy(pOut->pIVServer, pServerIv, v);
    }
    // Registration comes last, because until then a failure deletes the objects here.
    for (IObject* p : apObj)
        AddSessionObject(p);
    return CKR_OK;
}
