/*
 * Implements RSA public and private keys as PKCS#11 objects that live either in memory or in a
 * token container. A template enters through SetAttrValue, which fills the object's fields, checks
 * them together and dispatches by operation to creation, generation, copying or updating. Token
 * work settles on a container and one of its two pairs, writes the key file first and the
 * container record last, and undoes what it can when a step fails. The object's file id ties it to
 * its pair: container and pair are computed back from it, and zero means no token file.
 */
#include "cspp11/TSSafeHelper/Object/KeyObjectsRSA.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/AlgIdConvert.h"
#include "cspp11/TSSafeHelper/Container.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/AttrUtil.h"
#include "cspp11/TSSafeHelper/Object/AttributeMap.h"
#include "platform/PlatUuid.h"
#include "platform/PlatWipe.h"

namespace {

// 65537 as four big-endian bytes. Both constructors put it in the last four bytes of a 256-byte
// exponent field, and Is65537 compares against the same four.
const u8 kExponent65537[4] = {0x00, 0x01, 0x00, 0x01};

// The returned pointer points into the caller's template, so it is good only as long as that
// template is.
const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_ATTRIBUTE_TYPE type)
{
    return objattr::Find(pTemplate, nCount, type);
}

bool Has(const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_ATTRIBUTE_TYPE type)
{
    return FindAttr(pTemplate, nCount, type) != nullptr;
}

// A present attribute with a value, or the code for a missing (0xD0) or empty (0x13) one.
CK_RV Need(const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE** ppOut)
{
    *ppOut = FindAttr(pTemplate, nCount, type);
    // Missing and empty get different codes because the callers rank them: a missing attribute is
    // reported ahead of an empty one.
    if (*ppOut == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if ((*ppOut)->pValue == nullptr || (*ppOut)->ulValueLen == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

// Whether a big-endian number equals 65537 (any leading zero bytes), up to 256 bytes.
bool Is65537(const CK_ATTRIBUTE* a)
{
    // The length check comes first because the copy below ends at the last byte of a 256-byte
    // buffer; a longer value would start before it.
    if (a->ulValueLen > 256)
        return false;
    u8 field[256] = {};
    // The value is right-aligned so that its length no longer matters. The three bytes 01 00 01
    // land at 253 to 255 and leave 252 zero, which gives the same last four bytes as 00 01 00 01.
    // An empty value leaves zeros and fails the final comparison.
    std::memcpy(field + 256 - a->ulValueLen, a->pValue, a->ulValueLen);
    for (u32 i = 0; i < 252; ++i)
        if (field[i] != 0)
            return false;
    return std::memcmp(field + 252, kExponent65537, 4) == 0;
}

// Stores a template number in a fixed record field with leading zeros. The value must not be
// longer than the field, which the callers check beforehand; a 64-byte prime in a 128-byte field
// starts at byte 64.
void RightAlign(u8* pField, u32 nField, const CK_ATTRIBUTE* a)
{
    std::memset(pField, 0, nField);
    std::memcpy(pField + nField - a->ulValueLen, a->pValue, a->ulValueLen);
}

// The labelled container, created when absent; a new UUID-named one for an empty label.
TSRV PlaceContainer(IDevice* pDev, const char* szLabel, u32* pnIndex, bool* pbNew, std::string* pName)
{
    *pbNew = false;
    // Callers need both outputs for their own undo: the flag tells whether the container was made
    // here, and the name is what they pass to delete it again.
    if (pDev == nullptr)
        return TSR_INVALID_PARAM;
    TSRV rv;
    if (szLabel[0] == 0) {
        if (plat::NewUuidString(pName) != plat::Err::Ok)
            return TSR_FAIL;
        rv = IContainer::CreateIContainer(pDev, pName->c_str(), pnIndex);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "IContainer-CreateIContainer(UUID) failed! rv = 0x%08x", rv);
            return rv;
        }
        *pbNew = true;
        return TSR_OK;
    }
    // The label is cut at the longest container name, so the search and a following creation use
    // exactly the same name.
    pName->assign(szLabel, strnlen(szLabel, CONTAINER_NAME_LEN));
    rv = IContainer::FindIContainer(pDev, pName->c_str(), pnIndex);
    // Only "not found" leads to a creation. Any other search error goes back to the caller as it
    // is, with the new flag still false.
    if (rv == TSR_CONTAINER_NOT_FOUND) {
        rv = IContainer::CreateIContainer(pDev, pName->c_str(), pnIndex);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "IContainer-CreateIContainer(%s) failed! rv = 0x%08x", pName->c_str(), rv);
            return rv;
        }
        *pbNew = true;
    }
    return rv;
}

// After a key left pair s: a pair without key files or certificate loses its algorithm,
// usage and key block; a record with nothing left is freed (all zero), otherwise its status
// says whether a certificate remains.
void TidyRecord(u8* rec)
{
    // The two pairs are judged separately. If pair 0 has just lost its only key file and pair 1
    // holds a certificate, pair 0's algorithm, usage and block are cleared while pair 1 and the
    // record's name stay.
    for (u32 s = 0; s < 2; ++s) {
        if (rec[REC_OFF_KEY_FILES + s] == 0 && rec[REC_OFF_CERT_FLAG + s] == 0) {
            rec[REC_OFF_CARD_ALG + s] = 0;
            rec[REC_OFF_USAGE + s] = 0;
            std::memset(rec + REC_OFF_KEY_BLOCK + REC_KEY_BLOCK_LEN * s, 0, REC_KEY_BLOCK_LEN);
        }
    }
    // A root certificate belongs to neither pair, yet it keeps the record from being freed.
    const bool bCert = rec[REC_OFF_CERT_FLAG] || rec[REC_OFF_CERT_FLAG + 1] || rec[REC_OFF_ROOT_CERT];
    if (rec[REC_OFF_KEY_FILES] == 0 && rec[REC_OFF_KEY_FILES + 1] == 0 && !bCert)
        std::memset(rec, 0, CONTAINER_RECORD_LEN);
    else
        rec[REC_OFF_STATUS] = bCert ? CONTAINER_STATUS_CERT_IMPORTED : CONTAINER_STATUS_IN_USE;
}

// Makes a record usable for a new RSA key: type 1 and a status of at least "in use".
void MarkInUse(u8* rec)
{
    // Only empty values are replaced, so an existing type stays and a status that reports an
    // imported certificate is not lowered.
    if (rec[REC_OFF_TYPE] == CONTAINER_TYPE_NONE)
        rec[REC_OFF_TYPE] = CONTAINER_TYPE_RSA;
    if (rec[REC_OFF_STATUS] == CONTAINER_STATUS_FREE)
        rec[REC_OFF_STATUS] = CONTAINER_STATUS_IN_USE;
}

// Clearing the whole record first leaves the name padded with zeros and both pairs empty. The
// caller must have checked that the name is no longer than the name field.
void NewRecord(u8* rec, const char* szName, u32 nNameLen)
{
    std::memset(rec, 0, CONTAINER_RECORD_LEN);
    std::memcpy(rec + REC_OFF_NAME, szName, nNameLen);
    rec[REC_OFF_STATUS] = CONTAINER_STATUS_IN_USE;
    rec[REC_OFF_TYPE] = CONTAINER_TYPE_RSA;
}

// Pair 0's block starts at 75 and pair 1's at 75 + 95 = 170; s must be 0 or 1.
u8* Block(u8* rec, u16 s) { return rec + REC_OFF_KEY_BLOCK + REC_KEY_BLOCK_LEN * s; }

// Overwrites a private-key file with zeros, so the token can no longer use its key.
TSRV WipePrivateKeyFile(IDevice* pDev, u16 wFid)
{
    // The length is that of the 2048-bit form, 914 bytes, which also covers the 466 bytes of a
    // 1024-bit key, so the caller need not know the key size.
    u8 zeros[STD_PRIV_BLOB_2048] = {};
    u16 off = 0;
    u32 n = sizeof(zeros), mode = 2;
    return pDev->WriteFile(&wFid, &off, zeros, &n, &mode);
}

// Takes the key of file wFid (in the pair files from wBase) off the token: its bit in the
// container record, the record tidied. A private key's file is wiped first, so a destroyed
// private key never signs again; a public-key file stays as it is.
void RemovePairKey(IDevice* pDev, u16 wFid, u16 wBase, u8 byBit)
{
    // An id outside the class's file range has no container behind it, so nothing on the token is
    // touched.
    if (wFid < wBase || wFid >= wBase + OBJ_KEY_FID_COUNT)
        return;
    // Files are numbered two to a container: wBase + 5 gives container 2 and pair 1.
    const u32 i = (wFid - wBase) / 2u;
    const u16 s = static_cast<u16>((wFid - wBase) % 2u);
    if (byBit == KEY_FILE_PRIVATE)
        WipePrivateKeyFile(pDev, wFid);
    u8 rec[CONTAINER_RECORD_LEN];
    // The wipe has already been done at this point; if the record cannot be read, it is left as it
    // stands.
    if (ReadContainerRecord(pDev, i, rec) != TSR_OK)
        return;
    // Only this key's bit goes. When the other half of the pair is still there, the byte stays
    // nonzero and TidyRecord keeps the pair's algorithm, usage and block.
    rec[REC_OFF_KEY_FILES + s] = static_cast<u8>(rec[REC_OFF_KEY_FILES + s] & ~byBit);
    TidyRecord(rec);
    WriteContainerRecord(pDev, i, rec);
}

// The modulus of pair (i, s) as the token exports it; false when it cannot be read.
bool PairModulus(IDevice* pDev, u8 byCardAlg, u32 i, u16 s, u8* pOut, u32* pnLen)
{
    // The algorithm id comes from the caller's card code, so the caller must first make sure that
    // the pair is recorded with that same code. CheckPairFree does this by comparing the codes
    // before it calls.
    const u32 nAlg = CardAlgToAlgID(&byCardAlg);
    IKey* pKey = nullptr;
    if (IKey::CreateIKey(pDev, nAlg, static_cast<u16>(i), s, 3, &pKey) != TSR_OK || pKey == nullptr)
        return false;
    u8 abPub[512] = {};
    u32 nPub = sizeof(abPub);
    const u32 nBlob = KEY_BLOB_PUBLIC;
    TSRV rv = pKey->Export(&nBlob, abPub, &nPub);
    pKey->Release();
    // An export begins with 'n' and a two-byte big-endian length. At least three bytes must be
    // there before the length is read, and this also keeps nPub - 3 below from wrapping around.
    if (rv != TSR_OK || nPub < 3 || abPub[0] != 'n')
        return false;
    // The bytes 01 00 give 256 and 00 80 give 128. The limit of 256 in the next check is also the
    // room the caller must provide in pOut.
    const u32 n = static_cast<u32>(abPub[1]) << 8 | abPub[2];
    if (n == 0 || n > 256 || n > nPub - 3)
        return false;
    std::memcpy(pOut, abPub + 3, n);
    *pnLen = n;
    return true;
}

// Zero is accepted as "no file yet"; otherwise the id must be one of the class's 2 *
// APP_MAX_CONTAINERS files.
bool FidInRange(u16 wFid, u16 wFirst) { return wFid == 0 || (wFid >= wFirst && wFid < wFirst + OBJ_KEY_FID_COUNT); }

// Gives out a number at the full key length, taken from the end of its 256-byte field. A 1024-bit
// key yields the 128 bytes from offset 128. The exponents go through here too, so 65537 comes out
// with leading zeros.
CK_RV ModulusAttr(CK_ATTRIBUTE& a, const u8* pField, u32 nBits)
{
    const u32 n = nBits / 8;
    return CopyAttrValue(&a, pField + 256 - n, &n);
}

// The length must be equal as well. Two empty values match without a look at the pointer.
bool MatchBytes(const CK_ATTRIBUTE& a, const u8* p, u32 n)
{
    return a.ulValueLen == n && (n == 0 || (a.pValue != nullptr && std::memcmp(a.pValue, p, n) == 0));
}

// Compares only as many trailing bytes as the template gives, so an exponent matches both as 01 00
// 01 and padded to 256 bytes. An empty value matches, and the comparison then gets the field as a
// valid pointer with length zero.
bool MatchTail(const CK_ATTRIBUTE& a, const u8* pField, u32 nField)
{
    return a.ulValueLen <= nField && (a.ulValueLen == 0 || a.pValue != nullptr) &&
           std::memcmp(a.ulValueLen == 0 ? pField : a.pValue, pField + nField - a.ulValueLen, a.ulValueLen) == 0;
}

}  // namespace

// ==== CPublicKeyRSA =======================================================================

CPublicKeyRSA::CPublicKeyRSA(IDevice* pDevice) : CPublicKey(pDevice)
{
    std::memset(&m_rec, 0, sizeof(m_rec));
    // The creation and loading code never stores another exponent: templates are only checked to
    // hold 65537, and this preset value is what gets written to the token.
    std::memcpy(m_rec.exponent + 252, kExponent65537, 4);
}

CPublicKeyRSA::~CPublicKeyRSA() = default;

void CPublicKeyRSA::CopyFrom(const CPublicKeyRSA& src)
{
    CopyPublicFrom(src);
    m_rec = src.m_rec;
}

void CPublicKeyRSA::Release()
{
    // The removal is handed over as a callback; ReleaseTokenStorage decides whether the token's
    // copy has to go.
    ReleaseTokenStorage([this] { _RemoveFromSCard(); });
}

CK_RV CPublicKeyRSA::GetObjectSize(u32* pnSize)
{
    if (pnSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pnSize = sizeof(RsaPublicKeyRecord);
    return CKR_OK;
}

CK_RV CPublicKeyRSA::Clone(IObject** ppOut)
{
    std::unique_ptr<CPublicKeyRSA> p;
    const CK_RV rv = StartClone(ppOut, &p);
    if (rv != CKR_OK)
        return rv;
    // The unique_ptr owns the new object until the fields are copied, and only then does ownership
    // pass to the caller through ppOut.
    p->CopyFrom(*this);
    *ppOut = p.release();
    return CKR_OK;
}

bool CPublicKeyRSA::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) {
        switch (a.type) {
        // The modulus must match in its full length, while the exponent below is compared by its
        // tail, because callers write it with differing numbers of leading zeros.
        case CKA_MODULUS: return MatchBytes(a, m_rec.modulus + 256 - m_rec.bits / 8, m_rec.bits / 8);
        case CKA_MODULUS_BITS: return objattr::U32Match(a, m_rec.bits);
        case CKA_PUBLIC_EXPONENT: return MatchTail(a, m_rec.exponent, 256);
        default: return MatchPublicAttr(a);
        }
    });
}

CK_RV CPublicKeyRSA::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    // One failing attribute does not stop the loop. The remaining entries are still filled in, and
    // the first failure is the one returned.
    CK_RV rvFirst = CKR_OK;
    for (u32 i = 0; i < *pnCount; ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        CK_RV rv;
        const u32 n4 = 4;
        switch (a.type) {
        case CKA_MODULUS: rv = ModulusAttr(a, m_rec.modulus, m_rec.bits); break;
        case CKA_MODULUS_BITS: rv = CopyAttrValue(&a, reinterpret_cast<const u8*>(&m_rec.bits), &n4); break;
        // The exponent is returned at modulus length: 256 bytes for a 2048-bit key, ending in 00
        // 01 00 01.
        case CKA_PUBLIC_EXPONENT: rv = ModulusAttr(a, m_rec.exponent, m_rec.bits); break;
        default: rv = GetPublicAttr(a);
        }
        if (rv != CKR_OK && rvFirst == CKR_OK)
            rvFirst = rv;
    }
    return rvFirst;
}

CK_RV CPublicKeyRSA::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    // The range check relies on the operation codes lying between SET as the lowest and DERIVE as
    // the highest.
    if (nOp < SAFE_OBJ_ATTR_SET || nOp > SAFE_OBJ_ATTR_DERIVE)
        return CKR_ARGUMENTS_BAD;
    // An object that is not modifiable refuses a SET as a whole, before a single attribute is
    // looked at.
    if (nOp == SAFE_OBJ_ATTR_SET && !m_bModifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) -> CK_RV {
        const bool bChange = nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY;
        switch (a.type) {
        case CKA_MODULUS:
            // Key material is fixed once the object exists. A modulus may be given only on
            // creation, since generation produces it.
            return bChange ? CKR_ATTRIBUTE_READ_ONLY : nOp == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
        case CKA_MODULUS_BITS:
            // The bit count is an input to generation only; on creation it follows from the length
            // of the modulus.
            return bChange                         ? CKR_ATTRIBUTE_READ_ONLY
                   : nOp == SAFE_OBJ_ATTR_GENERATE ? CKR_OK
                                                   : CKR_TEMPLATE_INCONSISTENT;
        case CKA_PUBLIC_EXPONENT:
            // The exponent is accepted for both creation and generation, which also require it
            // later on.
            return bChange ? CKR_ATTRIBUTE_READ_ONLY : nOp == SAFE_OBJ_ATTR_DERIVE ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
        default: return ValidatePublicAttr(nOp, a);
        }
    });
}

// Works on the live object with a saved copy beside it: the template goes straight into the
// fields, the combined state is checked, the operation runs, and a failure anywhere brings the old
// fields back. The token is not reached before every check has passed.
CK_RV CPublicKeyRSA::SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK)
        return rv;
    std::unique_ptr<CPublicKeyRSA> pSaved(new (std::nothrow) CPublicKeyRSA(m_pIDev));
    if (!pSaved)
        return CKR_HOST_MEMORY;
    // The copy has to be taken before the first field changes, or there would be nothing to go
    // back to.
    pSaved->CopyFrom(*this);
    objattr::SStage st{map};
    TakeStorageAndKey(map, pTemplate, *pnCount, &st.rv);
    st.Take(CKA_SUBJECT, m_szSubject, sizeof(m_szSubject));
    st.Take(CKA_ENCRYPT, &m_bEncrypt, 1);
    st.Take(CKA_WRAP, &m_bWrap, 1);
    st.Take(CKA_VERIFY, &m_bVerify, 1);
    st.Take(CKA_VERIFY_RECOVER, &m_bVerifyRecover, 1);
    rv = st.rv;
    // The range is checked only when the template itself names a file id; an id the object already
    // had is not questioned again.
    if (rv == CKR_OK && Has(pTemplate, *pnCount, CKA_VENDOR_OBJECT_FID) &&
        !FidInRange(m_wObjectFID, OBJ_PUBKEY_FID_FIRST))
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    // Class and key type may come from this template or from an earlier one, but they must be
    // known before the operation runs.
    if (rv == CKR_OK && (m_nClass == CK_UNSET || m_nKeyType == CK_UNSET))
        rv = CKR_TEMPLATE_INCOMPLETE;
    // Recovering verification is treated as an extension of verification, so it cannot be on by
    // itself.
    if (rv == CKR_OK && !m_bVerify && m_bVerifyRecover)
        rv = CKR_TEMPLATE_INCONSISTENT;
    if (rv == CKR_OK)
        rv = Dispatch(*pnOp, pTemplate, pnCount);
    // This brings back the object's fields only. Undoing token writes is the job of the methods
    // that made them.
    if (rv != CKR_OK)
        CopyFrom(*pSaved);
    return rv;
}

CK_RV CPublicKeyRSA::Dispatch(u32 nOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    switch (nOp) {
    case SAFE_OBJ_ATTR_SET: return _UpdateAttrToSCard(pTemplate, pnCount);
    case SAFE_OBJ_ATTR_CREATE:
        // A token object that already names a file is not written. It is filled from the token,
        // and the trusted flag records whether that worked.
        if (m_bToken && m_wObjectFID != 0) {
            CK_RV rv = _LoadFromSCard();
            m_bTrusted = rv == CKR_OK ? 1 : 0;
            return rv;
        }
        return _SetAttrValueForCreate(pTemplate, pnCount);
    case SAFE_OBJ_ATTR_GENERATE: {
        // The token makes the modulus, so the object has to read it back after a successful
        // generation.
        CK_RV rv = _SetAttrValueForGenerate(pTemplate, pnCount);
        return rv == CKR_OK ? _LoadFromSCard() : rv;
    }
    case SAFE_OBJ_ATTR_COPY: return _SetAttrValueForCopy(pTemplate, pnCount);
    default: return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CPublicKeyRSA::_SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    const CK_ATTRIBUTE *pMod = nullptr, *pExp = nullptr;
    CK_RV rv = Need(pTemplate, *pnCount, CKA_MODULUS, &pMod);
    CK_RV rv2 = Need(pTemplate, *pnCount, CKA_PUBLIC_EXPONENT, &pExp);
    // A missing attribute outranks an empty one: without a modulus and with an empty exponent, the
    // result is "template incomplete".
    if (rv == CKR_TEMPLATE_INCOMPLETE || rv2 == CKR_TEMPLATE_INCOMPLETE)
        return CKR_TEMPLATE_INCOMPLETE;
    if (rv != CKR_OK || rv2 != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!Is65537(pExp))
        return CKR_TEMPLATE_INCONSISTENT;
    // The size must be exact, so a modulus with an extra leading zero byte (257 or 129 bytes) is
    // refused.
    if (pMod->ulValueLen == 256)
        m_byCardAlg = CARD_ALG_RSA2048;
    else if (pMod->ulValueLen == 128)
        m_byCardAlg = CARD_ALG_RSA1024;
    else
        return CKR_ATTRIBUTE_VALUE_INVALID;
    m_rec.bits = pMod->ulValueLen * 8;
    RightAlign(m_rec.modulus, 256, pMod);
    // A session object is complete here; the rest places the key on the token.
    if (!m_bToken)
        return CKR_OK;
    u8 abFile[APP_CONTAINERINFO_SIZE];
    TSRV trv = ReadContainerFile(m_pIDev, abFile);
    if (trv != TSR_OK)
        return trv;
    // Without a label the key first looks for a pair that already holds the same modulus, so that
    // importing it twice does not take a second container. With a label the named container
    // decides.
    if (m_szLabel[0] == 0) {
        u32 i = 0, nLen = pMod->ulValueLen;
        u16 s = 0;
        if (_FindContainerByPubKey(abFile, static_cast<const u8*>(pMod->pValue), &nLen, &i, &s) == TSR_OK) {
            // The search leaves the pair's private-key file id in m_wObjectFID. It must be
            // replaced by the public one before the update, which derives the container from the
            // public range.
            m_wObjectFID = static_cast<u16>(FID_PUBKEY_EXCH + 2 * i + s);
            rv = _UpdateAttrToSCard(pTemplate, pnCount);
            if (rv != CKR_OK)
                TS_LOG(TS_LOG_ERR, "IContainer-_UpdateAttrToSCard failed! rv = 0x%08x", rv);
            return rv;
        }
    }
    return PlaceNewKey(abFile);
}

// Settles on a container by label, reads its record afresh and writes the key there. The record is
// read after the container is settled, so one that was just created is seen as well. On failure
// the container is deleted only if it was created here; one that existed before may hold other
// keys.
CK_RV CPublicKeyRSA::PlaceNewKey(u8*)
{
    u32 i = 0;
    bool bNew = false;
    std::string strName;
    TSRV rv = PlaceContainer(m_pIDev, m_szLabel, &i, &bNew, &strName);
    if (rv != TSR_OK)
        return rv;
    u8 rec[CONTAINER_RECORD_LEN];
    rv = ReadContainerRecord(m_pIDev, i, rec);
    if (rv == TSR_OK)
        rv = _WritePubKeyToSCard(rec, bNew ? 1 : 0, strName.c_str(), static_cast<u32>(strName.size()),
                                 static_cast<u8>(i));
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "IContainer-WritePubKeyToSCard(%s) failed! rv = 0x%08x", strName.c_str(), rv);
        if (bNew)
            IContainer::DeleteIContainer(m_pIDev, strName.c_str());
    }
    return rv;
}

// Adds the public half to the pair chosen by the usage flags. The changes are made in the caller's
// copy of the record, which reaches the token only after the key file has been written, so the
// record does not announce a key whose file is missing.
CK_RV CPublicKeyRSA::_WritePubKeyToSCard(u8* rec, u32 bNewContainer, const char* szName, u32 nNameLen, u8 byIndex)
{
    if (bNewContainer) {
        if (szName == nullptr || nNameLen > CONTAINER_NAME_LEN)
            return CKR_DATA_INVALID;
        NewRecord(rec, szName, nNameLen);
    }
    u8 byUsage = 0;
    u16 s = 0;
    // Encryption and verification flags choose the pair, and everything below is indexed by that
    // selector.
    KeyUsageRule(m_bEncrypt, m_bVerify, &byUsage, &s);
    // A pair that holds a public key or a certificate already belongs to another key.
    if (rec[REC_OFF_TYPE] == CONTAINER_TYPE_ECC || (rec[REC_OFF_KEY_FILES + s] & KEY_FILE_PUBLIC) ||
        rec[REC_OFF_CERT_FLAG + s] != 0)
        return CKR_TEMPLATE_INCONSISTENT;
    MarkInUse(rec);
    rec[REC_OFF_CARD_ALG + s] = m_byCardAlg;
    rec[REC_OFF_USAGE + s] = byUsage;
    // The earlier bits are kept both to add the public bit to them and to tell further down
    // whether the pair was empty.
    const u8 byOld = rec[REC_OFF_KEY_FILES + s];
    rec[REC_OFF_KEY_FILES + s] = static_cast<u8>(byOld | KEY_FILE_PUBLIC);
    u8* blk = Block(rec, s);
    blk[BLK_OFF_DERIVE] = m_bDerive;
    blk[BLK_OFF_WRAP] = m_bWrap;
    blk[BLK_OFF_ENCRYPT] = m_bEncrypt;
    blk[BLK_OFF_VERIFY] = m_bVerify;
    // If a private key was there first, its subject and identifier stay; only an empty pair takes
    // them from this object.
    if (byOld == 0) {
        std::memcpy(blk + BLK_OFF_SUBJECT, m_szSubject, BLK_SUBJECT_LEN);
        // The identifier's 24 bytes are one length byte and up to 23 bytes of value.
        std::memcpy(blk + BLK_OFF_ID, m_abId, BLK_ID_LEN);
    }
    m_wObjectFID = static_cast<u16>(FID_PUBKEY_EXCH + 2 * byIndex + s);
    // The public-key file form: 'n' len modulus 'e' 04 exponent.
    const u32 nMod = m_rec.bits / 8;
    // The form takes 1 + 1 + modulus + 1 + 1 + 4 bytes: 136 for a 1024-bit key and 264 for a
    // 2048-bit one.
    u8 abBlob[RSA_PUBKEY_BUF_LEN];
    u32 n = 0;
    abBlob[n++] = 'n';
    // One byte holds the length, so 128 is stored as 0x80 and 256 as 0. The token's export, by
    // contrast, carries a two-byte length.
    abBlob[n++] = static_cast<u8>(nMod & 0xFF);
    std::memcpy(abBlob + n, m_rec.modulus + 256 - nMod, nMod);
    n += nMod;
    abBlob[n++] = 'e';
    abBlob[n++] = 4;
    std::memcpy(abBlob + n, m_rec.exponent + 252, 4);
    n += 4;
    u16 fid = m_wObjectFID, off = 0;
    u32 mode = 1;
    // What the file held, so that a failed record write leaves the token as it was.
    u8 abOld[RSA_PUBKEY_BUF_LEN] = {};
    u32 nOld = n;
    // The read must come before the write, and its result is kept: only contents that were really
    // read are put back later.
    TSRV rvOld = m_pIDev->ReadFile(&fid, &off, abOld, &nOld, &mode);
    TSRV rv = m_pIDev->WriteFile(&fid, &off, abBlob, &n, &mode);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile PublicKey failed! rv = 0x%08x", rv);
        return rv;
    }
    rv = WriteContainerRecord(m_pIDev, byIndex, rec);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile-ContainerINFO(PubKey) failed! rv = 0x%08x, bContainerIndex=%d", rv, byIndex);
        if (rvOld == TSR_OK)
            m_pIDev->WriteFile(&fid, &off, abOld, &nOld, &mode);
    }
    return rv;
}

// Generates the whole pair on the token, although only the public object runs it. The record is
// prepared in memory, the token generates the key, and then the record is written. Failures after
// the container is settled run to the common end, where the key handle is released and a newly
// created container is deleted.
CK_RV CPublicKeyRSA::_SetAttrValueForGenerate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    const CK_ATTRIBUTE *pExp = nullptr, *pBits = nullptr;
    CK_RV rv = Need(pTemplate, *pnCount, CKA_PUBLIC_EXPONENT, &pExp);
    CK_RV rv2 = Need(pTemplate, *pnCount, CKA_MODULUS_BITS, &pBits);
    if (rv == CKR_TEMPLATE_INCOMPLETE || rv2 == CKR_TEMPLATE_INCOMPLETE)
        return CKR_TEMPLATE_INCOMPLETE;
    if (rv != CKR_OK || rv2 != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!Is65537(pExp))
        return CKR_TEMPLATE_INCONSISTENT;
    u32 nBits = 0;
    if (pBits->ulValueLen != 4)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The value is copied instead of read through a cast, because the template's pointer need not
    // be aligned for a 32-bit number.
    std::memcpy(&nBits, pBits->pValue, 4);
    if (nBits == 2048)
        m_byCardAlg = CARD_ALG_RSA2048;
    else if (nBits == 1024)
        m_byCardAlg = CARD_ALG_RSA1024;
    else
        return CKR_ATTRIBUTE_VALUE_INVALID;
    m_rec.bits = nBits;
    if (!m_bToken)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // Unlike creation, generation needs a label; no container with a made-up name is created for
    // it.
    if (m_szLabel[0] == 0)
        return CKR_DEVICE_ERROR;
    u32 i = 0;
    bool bNew = false;
    std::string strName;
    if (PlaceContainer(m_pIDev, m_szLabel, &i, &bNew, &strName) != TSR_OK)
        return CKR_DEVICE_ERROR;
    u8 rec[CONTAINER_RECORD_LEN];
    TSRV trv = ReadContainerRecord(m_pIDev, i, rec);
    u8 byUsage = 0;
    u16 s = 0;
    KeyUsageRule(m_bEncrypt, m_bVerify, &byUsage, &s);
    // The pair must be completely empty here. Creation can join a private key that is already
    // present, but generation would replace it.
    if (trv == TSR_OK &&
        (rec[REC_OFF_TYPE] == CONTAINER_TYPE_ECC || rec[REC_OFF_KEY_FILES + s] != 0 || rec[REC_OFF_CERT_FLAG + s] != 0))
        trv = CKR_TEMPLATE_INCONSISTENT;
    IKey* pKey = nullptr;
    if (trv == TSR_OK) {
        MarkInUse(rec);
        rec[REC_OFF_CARD_ALG + s] = m_byCardAlg;
        rec[REC_OFF_USAGE + s] = byUsage;
        // Both bits are set at once, since the token makes both halves in one step.
        rec[REC_OFF_KEY_FILES + s] = KEY_FILE_PAIR;
        u8* blk = Block(rec, s);
        blk[BLK_OFF_DERIVE] = m_bDerive;
        blk[BLK_OFF_WRAP] = m_bWrap;
        blk[BLK_OFF_ENCRYPT] = m_bEncrypt;
        blk[BLK_OFF_VERIFY] = m_bVerify;
        std::memcpy(blk + BLK_OFF_SUBJECT, m_szSubject, BLK_SUBJECT_LEN);
        std::memcpy(blk + BLK_OFF_ID, m_abId, BLK_ID_LEN);
        m_wObjectFID = static_cast<u16>(FID_PUBKEY_EXCH + 2 * i + s);
        const u8 byCode = m_byCardAlg;
        trv = IKey::CreateIKey(m_pIDev, CardAlgToAlgID(&byCode), static_cast<u16>(i), s, byUsage, &pKey);
        if (trv == TSR_OK && pKey != nullptr) {
            const u32 nFlags = 0;
            trv = pKey->GenKey(&nFlags);
        }
        if (trv == TSR_OK) {
            // The record follows the generation, so a failed GenKey leaves the stored record
            // unchanged.
            trv = WriteContainerRecord(m_pIDev, i, rec);
            // In a container that existed before, the new private key would otherwise stay in a
            // file that the record does not mention. A new container needs no wipe here because it
            // is deleted as a whole below.
            if (trv != TSR_OK && !bNew)
                WipePrivateKeyFile(m_pIDev, static_cast<u16>(FID_PRIKEY_EXCH + 2 * i + s));
        }
    }
    if (pKey != nullptr)
        pKey->Release();
    if (trv != TSR_OK && bNew)
        IContainer::DeleteIContainer(m_pIDev, strName.c_str());
    return trv;
}

CK_RV CPublicKeyRSA::_SetAttrValueForCopy(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    // A copy that becomes a session object lets go of the token file and keeps the key values it
    // has in memory.
    if (m_wObjectFID != 0 && !m_bToken) {
        m_wObjectFID = 0;
        return CKR_OK;
    }
    // Nothing is left to do for a session copy of a session object, or for a token object that
    // already has its file. Only a session key copied to the token goes on.
    if (m_wObjectFID != 0 || !m_bToken)
        return CKR_OK;
    u8 abFile[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadContainerFile(m_pIDev, abFile);
    if (rv != TSR_OK)
        return rv;
    u32 i = 0, nLen = m_rec.bits / 8;
    u16 s = 0;
    // A pair that already holds this modulus is reused and just gets the new attributes; otherwise
    // the key is placed like a new one.
    if (_FindContainerByPubKey(abFile, m_rec.modulus + 256 - nLen, &nLen, &i, &s) == TSR_OK) {
        m_wObjectFID = static_cast<u16>(FID_PUBKEY_EXCH + 2 * i + s);
        return _UpdateAttrToSCard(pTemplate, pnCount);
    }
    m_wObjectFID = 0;
    return PlaceNewKey(abFile);
}

// Carries changed attributes into the pair's key block. Only these four attributes trigger a
// write; a template with others alone changes the object and succeeds without touching the token.
// Once triggered, all four stored fields are written from the object, not just the one that was
// named.
CK_RV CPublicKeyRSA::_UpdateAttrToSCard(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (!m_bToken || m_wObjectFID == 0)
        return CKR_OK;
    const u32 n = *pnCount;
    if (!Has(pTemplate, n, CKA_DERIVE) && !Has(pTemplate, n, CKA_WRAP) && !Has(pTemplate, n, CKA_ID) &&
        !Has(pTemplate, n, CKA_SUBJECT))
        return CKR_OK;
    // The file id is turned back into its place: FID_PUBKEY_EXCH + 7 means container 3 and pair 1.
    const u32 i = (m_wObjectFID - FID_PUBKEY_EXCH) / 2u;
    const u16 s = static_cast<u16>((m_wObjectFID - FID_PUBKEY_EXCH) % 2u);
    u8 rec[CONTAINER_RECORD_LEN];
    TSRV rv = ReadContainerRecord(m_pIDev, i, rec);
    if (rv != TSR_OK)
        return rv;
    u8* blk = Block(rec, s);
    // The token keeps the first 64 bytes of the subject, while the object can hold more.
    std::memcpy(blk + BLK_OFF_SUBJECT, m_szSubject, BLK_SUBJECT_LEN);
    blk[BLK_OFF_DERIVE] = m_bDerive;
    blk[BLK_OFF_WRAP] = m_bWrap;
    std::memcpy(blk + BLK_OFF_ID, m_abId, BLK_ID_LEN);
    return WriteContainerRecord(m_pIDev, i, rec);
}

// Refreshes the object from the token: the modulus from the key's export, the attributes from the
// container record. Both are read and checked before a field is changed, so a failure leaves the
// object as it was. The exponent is not taken over and keeps its preset value.
CK_RV CPublicKeyRSA::_LoadFromSCard()
{
    if (!m_bToken || m_wObjectFID == 0)
        return CKR_OK;
    IKey* pKey = nullptr;
    CK_RV rv = GetKey(&pKey);
    if (rv != CKR_OK)
        return rv;
    u8 abPub[512] = {};
    u32 nPub = sizeof(abPub);
    const u32 nBlob = KEY_BLOB_PUBLIC;
    rv = pKey->Export(&nBlob, abPub, &nPub);
    pKey->Release();
    if (rv != TSR_OK)
        return rv;
    const u32 i = (m_wObjectFID - FID_PUBKEY_EXCH) / 2u;
    const u16 s = static_cast<u16>((m_wObjectFID - FID_PUBKEY_EXCH) % 2u);
    u8 rec[CONTAINER_RECORD_LEN];
    rv = ReadContainerRecord(m_pIDev, i, rec);
    if (rv != TSR_OK)
        return rv;
    // The expected size comes from the card algorithm, so m_byCardAlg must be set before loading.
    // The exported length has to agree with it.
    const u32 nBits = m_byCardAlg == CARD_ALG_RSA2048 ? 2048 : 1024;
    const u32 nMod = nBits / 8;
    const u32 nStored = static_cast<u32>(abPub[1]) << 8 | abPub[2];
    if (nPub < 3 + nMod || abPub[0] != 'n' || nStored != nMod)
        return TSR_DATA_ERROR;
    const u8* blk = Block(rec, s);
    std::memset(m_szSubject, 0, sizeof(m_szSubject));
    std::memcpy(m_szSubject, blk + BLK_OFF_SUBJECT, BLK_SUBJECT_LEN);
    std::memset(m_abId, 0, sizeof(m_abId));
    std::memcpy(m_abId, blk + BLK_OFF_ID, BLK_ID_LEN);
    // The stored length byte can be larger than what the block holds. An identifier of 40 bytes
    // was stored with length 40 but only 23 bytes of value, so the length is lowered to 23 to keep
    // readers within the loaded bytes.
    if (m_abId[0] > BLK_ID_LEN - 1)
        m_abId[0] = BLK_ID_LEN - 1;
    m_bWrap = blk[BLK_OFF_WRAP];
    m_bDerive = blk[BLK_OFF_DERIVE];
    m_bEncrypt = blk[BLK_OFF_ENCRYPT];
    m_bVerify = blk[BLK_OFF_VERIFY];
    m_rec.bits = nBits;
    // The whole field is cleared first, so that a shorter modulus leaves no bytes of a longer one
    // in front of it.
    std::memset(m_rec.modulus, 0, sizeof(m_rec.modulus));
    std::memcpy(m_rec.modulus + 256 - nMod, abPub + 3, nMod);
    return CKR_OK;
}

void CPublicKeyRSA::_RemoveFromSCard() { RemovePairKey(m_pIDev, m_wObjectFID, FID_PUBKEY_EXCH, KEY_FILE_PUBLIC); }

// Opens a key handle for the pair behind this object; the caller must release it. Session objects
// have no token key and are refused.
CK_RV CPublicKeyRSA::GetKey(IKey** ppKey)
{
    if (ppKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppKey = nullptr;
    if (!m_bToken)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (m_wObjectFID < FID_PUBKEY_EXCH || m_wObjectFID >= FID_PUBKEY_EXCH + OBJ_KEY_FID_COUNT)
        return CKR_KEY_HANDLE_INVALID;
    const u8 byCode = m_byCardAlg;
    const u32 nAlg = CardAlgToAlgID(&byCode);
    if (nAlg != 0x201u && nAlg != 0x202u)
        return CKR_KEY_HANDLE_INVALID;
    const u16 wOff = static_cast<u16>(m_wObjectFID - FID_PUBKEY_EXCH);
    // Success is judged by the returned pointer alone, so whatever kept the key from being created
    // is reported as CKR_HOST_MEMORY.
    IKey::CreateIKey(m_pIDev, nAlg, static_cast<u16>(wOff / 2), static_cast<u16>(wOff % 2),
                     KeySpecRule(m_bEncrypt, m_bVerify), ppKey);
    return *ppKey != nullptr ? CKR_OK : CKR_HOST_MEMORY;
}

// ==== CPrivateKeyRSA ======================================================================

CPrivateKeyRSA::CPrivateKeyRSA(IDevice* pDevice) : CPrivateKey(pDevice)
{
    std::memset(&m_rec, 0, sizeof(m_rec));
    std::memcpy(m_rec.publicExponent + 252, kExponent65537, 4);
}

// The record can hold the primes and the private exponent. The wipe also covers the saved copies
// made by SetAttrValue and the clones, since they are objects of this class.
CPrivateKeyRSA::~CPrivateKeyRSA() { SecureZeroObject(m_rec); }

void CPrivateKeyRSA::CopyFrom(const CPrivateKeyRSA& src)
{
    CopyPrivateFrom(src);
    m_rec = src.m_rec;
}

void CPrivateKeyRSA::Release()
{
    ReleaseTokenStorage([this] { _RemoveFromSCard(); });
}

CK_RV CPrivateKeyRSA::GetObjectSize(u32* pnSize)
{
    if (pnSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pnSize = sizeof(RsaPrivateKeyRecord);
    return CKR_OK;
}

CK_RV CPrivateKeyRSA::Clone(IObject** ppOut)
{
    std::unique_ptr<CPrivateKeyRSA> p;
    const CK_RV rv = StartClone(ppOut, &p);
    if (rv != CKR_OK)
        return rv;
    p->CopyFrom(*this);
    *ppOut = p.release();
    return CKR_OK;
}

bool CPrivateKeyRSA::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) {
        switch (a.type) {
        case CKA_MODULUS: return MatchBytes(a, m_rec.modulus + 256 - m_rec.bits / 8, m_rec.bits / 8);
        case CKA_MODULUS_BITS: return objattr::U32Match(a, m_rec.bits);
        case CKA_PUBLIC_EXPONENT: return MatchTail(a, m_rec.publicExponent, 256);
        default: return MatchPrivateAttr(a);
        }
    });
}

CK_RV CPrivateKeyRSA::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rvFirst = CKR_OK;
    // Private components leave the object only if it is both extractable and not sensitive; one
    // flag alone is not enough.
    const bool bReadable = !m_bSensitive && m_bExtractable;
    // The five prime-related numbers are half as long as the modulus: 2048 / 16 = 128 bytes, or 64
    // for a 1024-bit key, which then start at offset 64 of their 128-byte fields.
    const u32 nHalf = m_rec.bits / 16;
    for (u32 i = 0; i < *pnCount; ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        const u8* pComp = nullptr;
        switch (a.type) {
        case CKA_PRIME_1: pComp = m_rec.prime[0]; break;
        case CKA_PRIME_2: pComp = m_rec.prime[1]; break;
        case CKA_EXPONENT_1: pComp = m_rec.primeExponent[0]; break;
        case CKA_EXPONENT_2: pComp = m_rec.primeExponent[1]; break;
        case CKA_COEFFICIENT: pComp = m_rec.coefficient; break;
        default: break;
        }
        CK_RV rv;
        if (pComp != nullptr || a.type == CKA_PRIVATE_EXPONENT) {
            if (!bReadable) {
                // A refused component gets the "unavailable" length in place of a size, and the
                // other attributes in the template are still answered.
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_SENSITIVE;
            } else if (pComp != nullptr) {
                rv = CopyAttrValue(&a, pComp + 128 - nHalf, &nHalf);
            } else {
                rv = ModulusAttr(a, m_rec.exponent, m_rec.bits);
            }
        } else if (a.type == CKA_MODULUS) {
            rv = ModulusAttr(a, m_rec.modulus, m_rec.bits);
        } else if (a.type == CKA_PUBLIC_EXPONENT) {
            rv = ModulusAttr(a, m_rec.publicExponent, m_rec.bits);
        } else {
            rv = GetPrivateAttr(a);
        }
        if (rv != CKR_OK && rvFirst == CKR_OK)
            rvFirst = rv;
    }
    return rvFirst;
}

CK_RV CPrivateKeyRSA::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    if (nOp < SAFE_OBJ_ATTR_SET || nOp > SAFE_OBJ_ATTR_DERIVE)
        return CKR_ARGUMENTS_BAD;
    if (nOp == SAFE_OBJ_ATTR_SET && !m_bModifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) -> CK_RV {
        switch (a.type) {
        case CKA_MODULUS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            if (nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY)
                return CKR_ATTRIBUTE_READ_ONLY;
            // All key numbers, the public exponent included, are accepted on creation only. In a
            // generation template for the private key they are inconsistent.
            return nOp == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
        default: return ValidatePrivateAttr(nOp, a);
        }
    });
}

CK_RV CPrivateKeyRSA::SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK)
        return rv;
    std::unique_ptr<CPrivateKeyRSA> pSaved(new (std::nothrow) CPrivateKeyRSA(m_pIDev));
    if (!pSaved)
        return CKR_HOST_MEMORY;
    // This copy can contain private key material; it is wiped by its destructor when the method
    // returns.
    pSaved->CopyFrom(*this);
    objattr::SStage st{map};
    TakeStorageAndKey(map, pTemplate, *pnCount, &st.rv);
    if (st.rv == CKR_OK) {
        // A subject of up to 256 bytes is taken; the object keeps its first 127.
        char abSubject[256];
        st.Take(CKA_SUBJECT, abSubject, sizeof(abSubject));
        // The field is replaced only when the template names a subject; otherwise abSubject holds
        // nothing to copy.
        if (st.rv == CKR_OK && Has(pTemplate, *pnCount, CKA_SUBJECT)) {
            std::memset(m_szSubject, 0, sizeof(m_szSubject));
            std::memcpy(m_szSubject, abSubject, sizeof(m_szSubject) - 1);
        }
    }
    st.Take(CKA_SENSITIVE, &m_bSensitive, 1);
    st.Take(CKA_SECONDARY_AUTH, &m_bSecondaryAuth, 1);
    st.Take(CKA_AUTH_PIN_FLAGS, &m_nAuthPinFlags, 4);
    st.Take(CKA_DECRYPT, &m_bDecrypt, 1);
    st.Take(CKA_SIGN, &m_bSign, 1);
    st.Take(CKA_SIGN_RECOVER, &m_bSignRecover, 1);
    st.Take(CKA_UNWRAP, &m_bUnwrap, 1);
    st.Take(CKA_EXTRACTABLE, &m_bExtractable, 1);
    rv = st.rv;
    if (rv == CKR_OK && Has(pTemplate, *pnCount, CKA_VENDOR_OBJECT_FID) &&
        !FidInRange(m_wObjectFID, OBJ_PRIKEY_FID_FIRST))
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv == CKR_OK && (m_nClass == CK_UNSET || m_nKeyType == CK_UNSET))
        rv = CKR_TEMPLATE_INCOMPLETE;
    // These two flags move in one direction only: a sensitive key cannot become non-sensitive, and
    // a non-extractable one cannot become extractable. The comparison is with the saved state and
    // applies to each operation, not just to SET.
    if (rv == CKR_OK && ((pSaved->m_bSensitive && !m_bSensitive) || (!pSaved->m_bExtractable && m_bExtractable)))
        rv = CKR_ATTRIBUTE_READ_ONLY;
    if (rv == CKR_OK) {
        m_bAlwaysSensitive = m_bSensitive;
        m_bNeverExtractable = m_bExtractable ? 0 : 1;
        rv = Dispatch(*pnOp, pTemplate, pnCount);
    }
    if (rv != CKR_OK)
        CopyFrom(*pSaved);
    return rv;
}

CK_RV CPrivateKeyRSA::Dispatch(u32 nOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    switch (nOp) {
    case SAFE_OBJ_ATTR_SET: {
        // The attributes are written before any loading, because loading replaces the object's
        // values with those in the record.
        CK_RV rv = m_bToken ? _UpdateAttrToSCard(pTemplate, pnCount) : CKR_OK;
        if (rv == CKR_OK && Has(pTemplate, *pnCount, CKA_VENDOR_OBJECT_FID))
            return _LoadFromSCard();
        return rv;
    }
    case SAFE_OBJ_ATTR_CREATE:
        if (m_bToken && m_wObjectFID != 0)
            return _LoadFromSCard();
        return _SetAttrValueForCreate(pTemplate, pnCount);
    // No key is generated here. The public object's generation makes both halves on the token, and
    // the private object only adds its attributes to the pair its file id names.
    case SAFE_OBJ_ATTR_GENERATE: return m_bToken ? _UpdateAttrToSCard(pTemplate, pnCount) : CKR_OK;
    case SAFE_OBJ_ATTR_COPY: return _SetAttrValueForCopy(pTemplate, pnCount);
    default: return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CPrivateKeyRSA::_SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    // The order matters: the code below uses index 0 as the modulus, 1 to 5 as the numbers of at
    // most 128 bytes, and 6 as the private exponent.
    static const CK_ATTRIBUTE_TYPE kNeeded[] = {CKA_MODULUS,    CKA_PRIME_1,     CKA_PRIME_2,         CKA_EXPONENT_1,
                                                CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_PRIVATE_EXPONENT};
    const CK_ATTRIBUTE* a[7] = {};
    CK_RV rvBad = CKR_OK;
    for (u32 k = 0; k < 7; ++k) {
        CK_RV rv = Need(pTemplate, *pnCount, kNeeded[k], &a[k]);
        // A missing attribute ends the loop at once, while an empty one is only remembered, so
        // "incomplete" wins even if the empty one comes first.
        if (rv == CKR_TEMPLATE_INCOMPLETE)
            return rv;
        if (rv != CKR_OK && rvBad == CKR_OK)
            rvBad = rv;
    }
    if (rvBad != CKR_OK)
        return rvBad;
    const CK_ATTRIBUTE* pExp = FindAttr(pTemplate, *pnCount, CKA_PUBLIC_EXPONENT);
    // The public exponent is optional. If given, it must be 65537, which the record already
    // contains, so it is not stored again.
    if (pExp != nullptr && (pExp->pValue == nullptr || !Is65537(pExp)))
        return CKR_TEMPLATE_INCONSISTENT;
    const u32 nMod = a[0]->ulValueLen;
    if (nMod != 128 && nMod != 256)
        return CKR_TEMPLATE_INCONSISTENT;
    // These limits must be checked before the RightAlign calls, which would write in front of the
    // field for a longer value.
    if (a[6]->ulValueLen > 256)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    for (u32 k = 1; k < 6; ++k)
        if (a[k]->ulValueLen > 128)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    m_byCardAlg = nMod == 256 ? CARD_ALG_RSA2048 : CARD_ALG_RSA1024;
    m_rec.bits = nMod * 8;
    RightAlign(m_rec.modulus, 256, a[0]);
    RightAlign(m_rec.prime[0], 128, a[1]);
    RightAlign(m_rec.prime[1], 128, a[2]);
    RightAlign(m_rec.primeExponent[0], 128, a[3]);
    RightAlign(m_rec.primeExponent[1], 128, a[4]);
    RightAlign(m_rec.coefficient, 128, a[5]);
    RightAlign(m_rec.exponent, 256, a[6]);
    if (!m_bToken)
        return CKR_OK;
    u8 abFile[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadContainerFile(m_pIDev, abFile);
    if (rv != TSR_OK)
        return rv;
    if (m_szLabel[0] == 0) {
        u32 i = 0, nLen = nMod;
        u16 s = 0;
        // On success the search has also set m_wObjectFID to the pair's private-key file, and both
        // ways out of this block depend on it.
        if (_FindContainerByPubKey(abFile, static_cast<const u8*>(a[0]->pValue), &nLen, &i, &s) == TSR_OK) {
            u8* rec = abFile + ContainerRecordOffset(i);
            // The pair already holds this key (its public half is this key's): the object
            // takes the pair's private-key file and nothing is written but its attributes.
            if (rec[REC_OFF_KEY_FILES + s] & KEY_FILE_PRIVATE)
                return _UpdateAttrToSCard(pTemplate, pnCount);
            // The pair holds only this key's public half: the private key joins it.
            return _WritePrivateKeyToSCard(rec, 0, nullptr, 0, static_cast<u8>(i));
        }
    }
    return PlaceNewKey(abFile);
}

CK_RV CPrivateKeyRSA::PlaceNewKey(u8*)
{
    u32 i = 0;
    bool bNew = false;
    std::string strName;
    // As for a public key, an empty label leads to a container with a fresh name, and the new flag
    // decides whether a failure may delete it.
    TSRV rv = PlaceContainer(m_pIDev, m_szLabel, &i, &bNew, &strName);
    if (rv != TSR_OK)
        return rv;
    u8 rec[CONTAINER_RECORD_LEN];
    rv = ReadContainerRecord(m_pIDev, i, rec);
    if (rv == TSR_OK)
        rv = _WritePrivateKeyToSCard(rec, bNew ? 1 : 0, strName.c_str(), static_cast<u32>(strName.size()),
                                     static_cast<u8>(i));
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "IContainer-_WritePrivateKeyToSCard(%s) failed! rv = 0x%08x", strName.c_str(), rv);
        if (bNew)
            IContainer::DeleteIContainer(m_pIDev, strName.c_str());
    }
    return rv;
}

// Decides whether this private key may be written to pair s. An ECC container is refused, a
// recorded public key must have the same card algorithm and modulus, and a pair without one must
// hold neither a private key nor a certificate. It needs m_byCardAlg and m_rec to be filled
// already.
CK_RV CPrivateKeyRSA::CheckPairFree(const u8* rec, u8 byIndex, u16 s)
{
    if (rec[REC_OFF_TYPE] == CONTAINER_TYPE_ECC)
        return CKR_TEMPLATE_INCONSISTENT;
    if (rec[REC_OFF_KEY_FILES + s] & KEY_FILE_PUBLIC) {
        // The pair's public key must be this key's; then a private key it holds is this
        // key too, and writing it again changes nothing.
        u8 abMod[256];
        u32 nMod = 0;
        if (rec[REC_OFF_CARD_ALG + s] != m_byCardAlg || !PairModulus(m_pIDev, m_byCardAlg, byIndex, s, abMod, &nMod) ||
            nMod != m_rec.bits / 8 || std::memcmp(abMod, m_rec.modulus + 256 - nMod, nMod) != 0)
            return CKR_TEMPLATE_INCONSISTENT;
        return CKR_OK;
    }
    // A private key without its public half cannot be told apart from another key.
    if (rec[REC_OFF_KEY_FILES + s] & KEY_FILE_PRIVATE)
        return CKR_TEMPLATE_INCONSISTENT;
    // With no key file in the pair, a certificate alone still reserves it.
    return rec[REC_OFF_CERT_FLAG + s] != 0 ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

// Writes the private key into a pair that is empty or holds its public half. The pair is checked
// before the record copy is changed, and the record goes to the token only after the key file. If
// either write fails, the key file is overwritten with zeros.
CK_RV CPrivateKeyRSA::_WritePrivateKeyToSCard(u8* rec, u32 bNewContainer, const char* szName, u32 nNameLen, u8 byIndex)
{
    if (bNewContainer) {
        if (szName == nullptr || nNameLen > CONTAINER_NAME_LEN)
            return CKR_DATA_INVALID;
        NewRecord(rec, szName, nNameLen);
    }
    u8 byUsage = 0;
    u16 s = 0;
    KeyUsageRule(m_bDecrypt, m_bSign, &byUsage, &s);
    // The usage flags give only a first choice of pair. If the file id already points into this
    // container, its pair wins; otherwise a signing key could end up in pair 1 while its public
    // half is in pair 0.
    if (m_wObjectFID >= FID_PRIKEY_EXCH && m_wObjectFID < FID_PRIKEY_EXCH + OBJ_KEY_FID_COUNT &&
        (m_wObjectFID - FID_PRIKEY_EXCH) / 2u == byIndex)
        s = static_cast<u16>((m_wObjectFID - FID_PRIKEY_EXCH) % 2u);  // the pair found by its public key
    CK_RV rv = CheckPairFree(rec, byIndex, s);
    if (rv != CKR_OK)
        return rv;
    MarkInUse(rec);
    rec[REC_OFF_CARD_ALG + s] = m_byCardAlg;
    // A usage recorded with the public half is kept; only an empty one is filled in from this
    // key's flags.
    if (rec[REC_OFF_USAGE + s] == 0)
        rec[REC_OFF_USAGE + s] = byUsage;
    const u8 byOld = rec[REC_OFF_KEY_FILES + s];
    rec[REC_OFF_KEY_FILES + s] = static_cast<u8>(byOld | KEY_FILE_PRIVATE);
    u8* blk = Block(rec, s);
    blk[BLK_OFF_DERIVE] = m_bDerive;
    blk[BLK_OFF_UNWRAP] = m_bUnwrap;
    blk[BLK_OFF_DECRYPT] = m_bDecrypt;
    blk[BLK_OFF_SIGN] = m_bSign;
    // When the public half is already there, its subject and identifier remain those of the pair.
    if (byOld == 0) {
        std::memcpy(blk + BLK_OFF_SUBJECT, m_szSubject, BLK_SUBJECT_LEN);
        std::memcpy(blk + BLK_OFF_ID, m_abId, BLK_ID_LEN);
    }
    u8 abBlob[STD_PRIV_BLOB_ROOM];
    // The guard is set up before a key byte enters the buffer, so it also covers the early returns
    // below.
    CScopedWipe wipe(abBlob, sizeof(abBlob));
    u32 nBlob = 0;
    // The result is 466 or 914 bytes long, depending on the key size; the larger buffer is the
    // room the writer asks for.
    rv = _RRSAPPrivateKeyToStdPrivBLOB(&m_rec, abBlob, &nBlob);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "_RRSAPPrivateKeyToStdPrivBLOB failed! rv = 0x%08x", rv);
        return rv;
    }
    m_wObjectFID = static_cast<u16>(FID_PRIKEY_EXCH + 2 * byIndex + s);
    u16 fid = m_wObjectFID, off = 0;
    u32 mode = 2;
    rv = m_pIDev->WriteFile(&fid, &off, abBlob, &nBlob, &mode);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile PrivateKey failed! rv = 0x%08x", rv);
        // A failed write may have stored part of the key, so the file is zeroed before the error
        // is returned.
        WipePrivateKeyFile(m_pIDev, fid);
        return rv;
    }
    rv = WriteContainerRecord(m_pIDev, byIndex, rec);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile-ContainerINFO(PrivKey) failed! rv = 0x%08x, bContainerIndex=%d", rv, byIndex);
        WipePrivateKeyFile(m_pIDev, fid);
    }
    return rv;
}

CK_RV CPrivateKeyRSA::_SetAttrValueForCopy(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    // A public key can be copied from the token into a session object, but a private key cannot.
    if (m_wObjectFID != 0 && !m_bToken)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (m_wObjectFID != 0 || !m_bToken)
        return CKR_OK;
    u8 abFile[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadContainerFile(m_pIDev, abFile);
    if (rv != TSR_OK)
        return rv;
    u32 i = 0, nLen = m_rec.bits / 8;
    u16 s = 0;
    // The length test keeps an object without a modulus out of the search; such a key goes
    // straight to a container of its own.
    if (nLen != 0 && _FindContainerByPubKey(abFile, m_rec.modulus + 256 - nLen, &nLen, &i, &s) == TSR_OK) {
        u8* rec = abFile + ContainerRecordOffset(i);
        if (rec[REC_OFF_KEY_FILES + s] & KEY_FILE_PRIVATE)
            return _UpdateAttrToSCard(pTemplate, pnCount);
        // The pair was found by its public half and has no private key yet, so this one completes
        // it, using the record from the file read above.
        return _WritePrivateKeyToSCard(rec, 0, nullptr, 0, static_cast<u8>(i));
    }
    m_wObjectFID = 0;
    return PlaceNewKey(abFile);
}

CK_RV CPrivateKeyRSA::_UpdateAttrToSCard(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (!m_bToken || m_wObjectFID == 0)
        return CKR_OK;
    const u32 n = *pnCount;
    // A change to the decrypt or sign flag does not trigger a write by itself, but both are stored
    // along with any of these four.
    if (!Has(pTemplate, n, CKA_DERIVE) && !Has(pTemplate, n, CKA_UNWRAP) && !Has(pTemplate, n, CKA_ID) &&
        !Has(pTemplate, n, CKA_SUBJECT))
        return CKR_OK;
    const u32 i = (m_wObjectFID - FID_PRIKEY_EXCH) / 2u;
    const u16 s = static_cast<u16>((m_wObjectFID - FID_PRIKEY_EXCH) % 2u);
    u8 rec[CONTAINER_RECORD_LEN];
    TSRV rv = ReadContainerRecord(m_pIDev, i, rec);
    if (rv != TSR_OK)
        return rv;
    u8* blk = Block(rec, s);
    std::memcpy(blk + BLK_OFF_SUBJECT, m_szSubject, BLK_SUBJECT_LEN);
    blk[BLK_OFF_DERIVE] = m_bDerive;
    blk[BLK_OFF_UNWRAP] = m_bUnwrap;
    blk[BLK_OFF_DECRYPT] = m_bDecrypt;
    blk[BLK_OFF_SIGN] = m_bSign;
    std::memcpy(blk + BLK_OFF_ID, m_abId, BLK_ID_LEN);
    return WriteContainerRecord(m_pIDev, i, rec);
}

CK_RV CPrivateKeyRSA::_LoadFromSCard()
{
    // Without a card algorithm the key cannot be opened or its size known, so the load ends early
    // and reports success.
    if (!m_bToken || m_wObjectFID == 0 || m_byCardAlg == 0)
        return CKR_OK;
    IKey* pKey = nullptr;
    // A failure to open or export the key is kept in rvKey and returned at the end; the steps in
    // between still run. SetAttrValue restores the old fields when it receives that error.
    CK_RV rvKey = GetKey(&pKey);
    u8 abPub[512] = {};
    u32 nPub = sizeof(abPub);
    if (rvKey == CKR_OK) {
        const u32 nBlob = KEY_BLOB_PUBLIC;
        rvKey = pKey->Export(&nBlob, abPub, &nPub);
        pKey->Release();
    }
    const u32 i = (m_wObjectFID - FID_PRIKEY_EXCH) / 2u;
    const u16 s = static_cast<u16>((m_wObjectFID - FID_PRIKEY_EXCH) % 2u);
    u8 rec[CONTAINER_RECORD_LEN];
    ReadContainerRecord(m_pIDev, i, rec);
    const u8* blk = Block(rec, s);
    std::memset(m_szSubject, 0, sizeof(m_szSubject));
    std::memcpy(m_szSubject, blk + BLK_OFF_SUBJECT, BLK_SUBJECT_LEN);
    std::memset(m_abId, 0, sizeof(m_abId));
    std::memcpy(m_abId, blk + BLK_OFF_ID, BLK_ID_LEN);
    if (m_abId[0] > BLK_ID_LEN - 1)
        m_abId[0] = BLK_ID_LEN - 1;
    m_bUnwrap = blk[BLK_OFF_UNWRAP];
    m_bDerive = blk[BLK_OFF_DERIVE];
    m_bDecrypt = blk[BLK_OFF_DECRYPT];
    m_bSign = blk[BLK_OFF_SIGN];
    const u32 nBits = m_byCardAlg == CARD_ALG_RSA2048 ? 2048 : 1024;
    const u32 nMod = nBits / 8;
    m_rec.bits = nBits;
    std::memset(m_rec.modulus, 0, sizeof(m_rec.modulus));
    // The buffer was zeroed at the start, so after a failed export the length reads as 0 and no
    // modulus is copied.
    const u32 nStored = static_cast<u32>(abPub[1]) << 8 | abPub[2];
    if (rvKey == CKR_OK && abPub[0] == 'n' && nStored == nMod && nPub >= 3 + nMod)
        std::memcpy(m_rec.modulus + 256 - nMod, abPub + 3, nMod);
    else if (rvKey == CKR_OK)
        rvKey = TSR_DATA_ERROR;
    // Of the key itself only the modulus is loaded; the private numbers stay on the token. These
    // flags fit that: GetAttributeValue then refuses the private components.
    m_bExtractable = 0;
    m_bSensitive = 1;
    m_bAlwaysSensitive = 1;
    m_bNeverExtractable = 1;
    return rvKey;
}

void CPrivateKeyRSA::_RemoveFromSCard() { RemovePairKey(m_pIDev, m_wObjectFID, FID_PRIKEY_EXCH, KEY_FILE_PRIVATE); }

CK_RV CPrivateKeyRSA::GetKey(IKey** ppKey)
{
    if (ppKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppKey = nullptr;
    if (!m_bToken)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // The id must lie in the private-key range. A public-key file id would yield a wrong container
    // and pair in the subtraction below.
    if (m_wObjectFID < FID_PRIKEY_EXCH || m_wObjectFID >= FID_PRIKEY_EXCH + OBJ_KEY_FID_COUNT)
        return CKR_KEY_HANDLE_INVALID;
    const u8 byCode = m_byCardAlg;
    const u32 nAlg = CardAlgToAlgID(&byCode);
    if (nAlg != 0x201u && nAlg != 0x202u)
        return CKR_KEY_HANDLE_INVALID;
    const u16 wOff = static_cast<u16>(m_wObjectFID - FID_PRIKEY_EXCH);
    // The offset is split as elsewhere, so offset 4 opens container 2, pair 0, and the decrypt and
    // sign flags determine the key spec.
    IKey::CreateIKey(m_pIDev, nAlg, static_cast<u16>(wOff / 2), static_cast<u16>(wOff % 2),
                     KeySpecRule(m_bDecrypt, m_bSign), ppKey);
    return *ppKey != nullptr ? CKR_OK : CKR_HOST_MEMORY;
}
