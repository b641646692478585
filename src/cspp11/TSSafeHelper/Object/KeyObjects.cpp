/*
 * Implements the attribute side of PKCS#11 key objects, together with small helpers that read and
 * write container records on the token. Get, match and validate each work as a chain of switches:
 * the public or private key class handles its own attributes, its default case passes the rest to
 * CObjKey, and CObjKey passes what it does not know to CStorage. Template values are staged in a
 * plain field struct and then written back to the object. Finding a container by modulus reads the
 * container file, exports candidate public keys and records the matching file id in the object, so
 * the card algorithm must be set first.
 */
#include "cspp11/TSSafeHelper/Object/KeyObjects.h"

#include <cstring>

#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/AlgIdConvert.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/AttrUtil.h"

namespace {

// Fails on a null or empty value and then leaves *p as it was. Of a longer value only the first
// byte is read.
bool Byte(const CK_ATTRIBUTE& a, u8* p)
{
    if (a.pValue == nullptr || a.ulValueLen < 1)
        return false;
    *p = *static_cast<const u8*>(a.pValue);
    return true;
}

// The bytes must be equal, not merely both non-zero: a template byte of 2 does not match a stored
// 1.
bool FlagMatch(const CK_ATTRIBUTE& a, u8 v)
{
    u8 b = 0;
    return Byte(a, &b) && b == v;
}

// CopyAttrValue takes the length by address; passing n by value here lets callers use constants
// such as 8.
CK_RV One(CK_ATTRIBUTE& a, const u8* p, u32 n) { return CopyAttrValue(&a, p, &n); }

// Compares only the ulValueLen bytes given, so an empty value matches whatever subject is stored.
// The check against nField comes first because it keeps memcmp inside the subject buffer.
bool SubjectMatch(const CK_ATTRIBUTE& a, const char* szSubject, u32 nField)
{
    if (a.ulValueLen > nField || (a.ulValueLen != 0 && a.pValue == nullptr))
        return false;
    return a.ulValueLen == 0 || std::memcmp(a.pValue, szSubject, a.ulValueLen) == 0;
}

}  // namespace

// Exchange wins the selector when both flags are set: (1,1) gives KEY_USAGE_BOTH with selector 0,
// (1,0) exchange with 0. Both (0,1) and (0,0) end in the last branch, signature with selector 1.
void KeyUsageRule(u8 bExch, u8 bSign, u8* pbyUsage, u16* pwSel)
{
    if (bExch && bSign) {
        *pbyUsage = KEY_USAGE_BOTH;
        *pwSel = 0;
    } else if (bExch) {
        *pbyUsage = KEY_USAGE_EXCHANGE;
        *pwSel = 0;
    } else {
        *pbyUsage = KEY_USAGE_SIGNATURE;
        *pwSel = 1;
    }
}

// With neither flag set the result is KEY_SPEC_EXCHANGE, whereas KeyUsageRule answers signature
// for the same input.
u32 KeySpecRule(u8 bExch, u8 bSign)
{
    if (bExch && bSign)
        return 3;
    return bSign ? KEY_SPEC_SIGNATURE : KEY_SPEC_EXCHANGE;
}

// Reads exactly n bytes or fails: a successful read that reports another length becomes
// TSR_DATA_ERROR, so callers never take a partly filled buffer for a full record. The device takes
// its arguments by address, hence the local copies.
TSRV ReadPlain(IDevice* pDev, u16 wFid, u16 wOff, u8* pb, u32 n)
{
    if (pDev == nullptr)
        return TSR_INVALID_PARAM;
    u32 nLen = n, mode = 1;
    TSRV rv = pDev->ReadFile(&wFid, &wOff, pb, &nLen, &mode);
    if (rv == TSR_OK && nLen != n)
        rv = TSR_DATA_ERROR;
    return rv;
}

// The device's status is returned as it is; unlike ReadPlain, the length left in nLen is not
// compared with n.
TSRV WritePlain(IDevice* pDev, u16 wFid, u16 wOff, const u8* pb, u32 n)
{
    if (pDev == nullptr)
        return TSR_INVALID_PARAM;
    u32 nLen = n, mode = 1;
    return pDev->WriteFile(&wFid, &wOff, pb, &nLen, &mode);
}

// pbFile must have room for APP_CONTAINERINFO_SIZE bytes. It is zeroed before the read because
// _FindContainerByPubKey goes on with the buffer after a failure, and a zero status byte makes it
// pass over a record.
TSRV ReadContainerFile(IDevice* pDev, u8* pbFile)
{
    if (pDev == nullptr || pbFile == nullptr)
        return TSR_INVALID_PARAM;
    std::memset(pbFile, 0, APP_CONTAINERINFO_SIZE);
    return ReadPlain(pDev, FID_CONTAINERINFO, 0, pbFile, APP_CONTAINERINFO_SIZE);
}

// The index check keeps the computed offset within the container table. rec itself is not checked,
// so the caller must supply CONTAINER_RECORD_LEN bytes.
TSRV ReadContainerRecord(IDevice* pDev, u32 nIndex, u8 rec[CONTAINER_RECORD_LEN])
{
    if (pDev == nullptr || nIndex >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    std::memset(rec, 0, CONTAINER_RECORD_LEN);
    return ReadPlain(pDev, FID_CONTAINERINFO, static_cast<u16>(ContainerRecordOffset(nIndex)), rec,
                     CONTAINER_RECORD_LEN);
}

TSRV WriteContainerRecord(IDevice* pDev, u32 nIndex, const u8 rec[CONTAINER_RECORD_LEN])
{
    if (pDev == nullptr || nIndex >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    return WritePlain(pDev, FID_CONTAINERINFO, static_cast<u16>(ContainerRecordOffset(nIndex)), rec,
                      CONTAINER_RECORD_LEN);
}

// Turns the fixed-width key record into a run of fields, each a tag byte, a length byte and the
// value. A 1024-bit key gives 5 * 66 + 130 + 6 = 466 bytes and a 2048-bit key 5 * 130 + 258 + 6 =
// 914. The caller must provide that room, since *pnOutLen is only written, not read as a limit.
TSRV _RRSAPPrivateKeyToStdPrivBLOB(const RsaPrivateKeyRecord* pRec, u8* pOut, u32* pnOutLen)
{
    if (pRec == nullptr || pOut == nullptr || pnOutLen == nullptr)
        return TSR_INVALID_PARAM;
    if (pRec->bits != 1024 && pRec->bits != 2048)
        return TSR_INVALID_PARAM;
    const u32 nHalf = pRec->bits / 16, nFull = pRec->bits / 8;
    u32 n = 0;
    auto put = [&](u8 tag, const u8* field, u32 nField, u32 nLen) {
        pOut[n++] = tag;
        // Only the low byte of the length is kept, so the 256-byte modulus of a 2048-bit key
        // carries the length byte 0.
        pOut[n++] = static_cast<u8>(nLen & 0xFF);
        // Values sit at the right end of their fields, so the copy skips the leading padding. A
        // 64-byte prime in a 128-byte field is taken from offset 64.
        std::memcpy(pOut + n, field + nField - nLen, nLen);
        n += nLen;
    };
    put('p', pRec->prime[0], 128, nHalf);
    put('q', pRec->prime[1], 128, nHalf);
    put('P', pRec->primeExponent[0], 128, nHalf);
    put('Q', pRec->primeExponent[1], 128, nHalf);
    put('I', pRec->coefficient, 128, nHalf);
    put('n', pRec->modulus, 256, nFull);
    // Only the last 4 of the exponent's 256 bytes are written, whatever the key size.
    put('e', pRec->publicExponent, 256, 4);
    *pnOutLen = n;
    return TSR_OK;
}

// ---- CObjKey -----------------------------------------------------------------------------

CObjKey::CObjKey(IDevice* pDevice) : CStorage(pDevice), m_nKeyType(CK_UNSET), m_bDerive(1), m_bLocal(0), m_byCardAlg(0)
{
    // The first byte of m_abId holds the length of the ID that follows, so zeroing the array makes
    // the ID empty.
    std::memset(m_abId, 0, sizeof(m_abId));
    std::memset(m_abStartDate, 0, sizeof(m_abStartDate));
    std::memset(m_abEndDate, 0, sizeof(m_abEndDate));
}

// A field added to CObjKey must be added here too, or copies will lose it. Unlike the ObjKeyFields
// snapshot, this also carries m_bLocal.
void CObjKey::CopyObjKeyFrom(const CObjKey& src)
{
    CopyStorageFrom(src);
    m_nKeyType = src.m_nKeyType;
    std::memcpy(m_abId, src.m_abId, sizeof(m_abId));
    std::memcpy(m_abStartDate, src.m_abStartDate, sizeof(m_abStartDate));
    std::memcpy(m_abEndDate, src.m_abEndDate, sizeof(m_abEndDate));
    m_bDerive = src.m_bDerive;
    m_bLocal = src.m_bLocal;
    m_byCardAlg = src.m_byCardAlg;
}

// Gives the staging copy that TakeObjKey fills. m_bLocal is not part of it, in line with
// ValidateObjKeyAttr, which refuses CKA_LOCAL.
CObjKey::SObjKeyFields CObjKey::ObjKeyFields() const
{
    SObjKeyFields f;
    f.nKeyType = m_nKeyType;
    std::memcpy(f.abId, m_abId, sizeof(f.abId));
    std::memcpy(f.abStartDate, m_abStartDate, sizeof(f.abStartDate));
    std::memcpy(f.abEndDate, m_abEndDate, sizeof(f.abEndDate));
    f.bDerive = m_bDerive;
    f.byCardAlg = m_byCardAlg;
    return f;
}

void CObjKey::SetObjKeyFields(const SObjKeyFields& f)
{
    m_nKeyType = f.nKeyType;
    std::memcpy(m_abId, f.abId, sizeof(m_abId));
    std::memcpy(m_abStartDate, f.abStartDate, sizeof(m_abStartDate));
    std::memcpy(m_abEndDate, f.abEndDate, sizeof(m_abEndDate));
    m_bDerive = f.bDerive;
    m_byCardAlg = f.byCardAlg;
}

// Writes to f and not to the object, and starts from the status already in *pRv so that an earlier
// error is carried on.
void CObjKey::TakeObjKey(const CAttributeMap& map, const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_RV* pRv,
                         SObjKeyFields* f)
{
    objattr::SStage st{map, *pRv};
    st.Take(CKA_KEY_TYPE, &f->nKeyType, 4);
    // CKA_ID is stored with a leading length byte and so needs its own routine. The check keeps
    // its result from replacing an earlier error.
    if (st.rv == CKR_OK)
        st.rv = objattr::TakeId(pTemplate, nCount, f->abId);
    st.Take(CKA_START_DATE, f->abStartDate, 8);
    st.Take(CKA_END_DATE, f->abEndDate, 8);
    st.Take(CKA_DERIVE, &f->bDerive, 1);
    st.Take(CKA_VENDOR_CARD_ALG, &f->byCardAlg, 1);
    *pRv = st.rv;
}

// Each stage starts from the object's present values, so a field the stage leaves alone is written
// back unchanged. Both sets are written back without a look at *pRv; the caller has to test it.
void CObjKey::TakeStorageAndKey(const CAttributeMap& map, const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_RV* pRv)
{
    SStorageFields sf = StorageFields();
    TakeStorage(map, pRv, &sf);
    SetStorageFields(sf);
    SObjKeyFields kf = ObjKeyFields();
    TakeObjKey(map, pTemplate, nCount, pRv, &kf);
    SetObjKeyFields(kf);
}

CK_RV CObjKey::ValidateObjKeyAttr(u32 nOp, const CK_ATTRIBUTE& a) const
{
    if (nOp < SAFE_OBJ_ATTR_SET || nOp > SAFE_OBJ_ATTR_DERIVE)
        return CKR_ARGUMENTS_BAD;
    // Set and copy work from an object that already exists, which is why they are stricter about
    // fixed attributes than the other operations.
    const bool bChange = nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY;
    switch (a.type) {
    case CKA_KEY_TYPE:
        if (bChange)
            return CKR_TEMPLATE_INCONSISTENT;
        // Only the presence of a value is tested here, not its length or whether the key type is
        // supported.
        return a.pValue != nullptr && a.ulValueLen != 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKA_ID:
    case CKA_DERIVE:
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_VENDOR_CARD_ALG: return CKR_OK;
    case CKA_LOCAL: return CKR_TEMPLATE_INCONSISTENT;
    default: return ValidateStorageAttr(nOp, a);
    }
}

CK_RV CObjKey::GetObjKeyAttr(CK_ATTRIBUTE& a) const
{
    switch (a.type) {
    case CKA_START_DATE: return One(a, m_abStartDate, 8);
    case CKA_END_DATE: return One(a, m_abEndDate, 8);
    case CKA_KEY_TYPE: return One(a, reinterpret_cast<const u8*>(&m_nKeyType), 4);
    // The length byte is skipped: an array starting 3, a, b, c yields the three bytes a, b, c.
    case CKA_ID: return One(a, m_abId + 1, m_abId[0]);
    case CKA_DERIVE: return One(a, &m_bDerive, 1);
    case CKA_LOCAL: return One(a, &m_bLocal, 1);
    case CKA_VENDOR_CARD_ALG: return One(a, &m_byCardAlg, 1);
    default: return GetStorageAttr(a);
    }
}

// Dates and key type compare their first 8 and 4 bytes and refuse shorter values; extra bytes are
// ignored.
bool CObjKey::MatchObjKeyAttr(const CK_ATTRIBUTE& a) const
{
    switch (a.type) {
    case CKA_START_DATE:
        return a.pValue != nullptr && a.ulValueLen >= 8 && std::memcmp(a.pValue, m_abStartDate, 8) == 0;
    case CKA_END_DATE: return a.pValue != nullptr && a.ulValueLen >= 8 && std::memcmp(a.pValue, m_abEndDate, 8) == 0;
    case CKA_KEY_TYPE: {
        u32 v = 0;
        if (a.pValue == nullptr || a.ulValueLen < 4)
            return false;
        // Copied rather than cast, because the caller's pointer need not be aligned for a u32.
        std::memcpy(&v, a.pValue, 4);
        return v == m_nKeyType;
    }
    case CKA_ID:
        // The lengths must agree before memcmp runs, which bounds it by the stored ID. An empty
        // template value therefore matches only an empty ID.
        return a.ulValueLen == m_abId[0] && (a.ulValueLen == 0 || std::memcmp(a.pValue, m_abId + 1, a.ulValueLen) == 0);
    case CKA_DERIVE: return FlagMatch(a, m_bDerive);
    case CKA_LOCAL: return FlagMatch(a, m_bLocal);
    case CKA_VENDOR_CARD_ALG: return FlagMatch(a, m_byCardAlg);
    default: return MatchStorageAttr(a);
    }
}

// Looks for the container whose stored public key has the given modulus of 1 to 256 bytes. pbFile
// may be null, in which case the container file is read here; pwSel may be null too. On failure
// the outputs and m_wObjectFID stay untouched; the first match ends the search.
TSRV CObjKey::_FindContainerByPubKey(const u8* pbFile, const u8* pbModulus, const u32* pnModLen, u32* pnIndex,
                                     u16* pwSel)
{
    if (pbModulus == nullptr || pnModLen == nullptr || pnIndex == nullptr || *pnModLen == 0 || *pnModLen > 256)
        return TSR_CONTAINER_NOT_FOUND;
    u8 abFile[APP_CONTAINERINFO_SIZE] = {};
    if (pbFile == nullptr) {
        ReadContainerFile(m_pIDev, abFile);  // a failed read leaves zeros: nothing matches
        pbFile = abFile;
    }
    for (u32 i = 0; i < APP_MAX_CONTAINERS; ++i) {
        const u8* rec = pbFile + ContainerRecordOffset(i);
        // Each container has two key pairs, selected as in KeyUsageRule: 0 for exchange, 1 for
        // signature.
        for (u16 s = 0; s < 2; ++s) {
            // These tests need only the record, so unused containers, missing public keys and
            // other algorithms are dropped before a key is opened and exported.
            if (rec[REC_OFF_STATUS] == 0 || !(rec[REC_OFF_KEY_FILES + s] & KEY_FILE_PUBLIC) ||
                rec[REC_OFF_CARD_ALG + s] != m_byCardAlg)
                continue;
            const u8 byCode = rec[REC_OFF_CARD_ALG + s];
            u32 nAlg = CardAlgToAlgID(&byCode);
            if (nAlg != 0x201u && nAlg != 0x202u)
                continue;
            IKey* pKey = nullptr;
            // A key that cannot be opened is passed over, so one bad entry does not end the
            // search.
            if (IKey::CreateIKey(m_pIDev, nAlg, static_cast<u16>(i), s, 3, &pKey) != TSR_OK || pKey == nullptr)
                continue;
            u8 abPub[512] = {};
            u32 nPub = sizeof(abPub);
            const u32 nBlob = KEY_BLOB_PUBLIC;
            TSRV rv = pKey->Export(&nBlob, abPub, &nPub);
            // Released before the result is examined, so that none of the continue paths below
            // leaks the key.
            pKey->Release();
            // The test for fewer than 3 bytes must come first: the subtraction is unsigned, and
            // with nPub = 2 it would wrap to a huge value and pass the second test.
            if (rv != TSR_OK || nPub < 3 || nPub - 3 < *pnModLen)
                continue;
            // The export starts with the tag 'n' and a 16-bit big-endian length: bytes 01 00 mean
            // 256. The lengths must be equal, so a modulus that is only a prefix of the stored one
            // does not match.
            const u32 nStored = static_cast<u32>(abPub[1]) << 8 | abPub[2];
            if (abPub[0] != 'n' || nStored != *pnModLen || std::memcmp(abPub + 3, pbModulus, *pnModLen) != 0)
                continue;
            *pnIndex = i;
            if (pwSel != nullptr)
                *pwSel = s;
            // Key files are numbered two per container: container 3 with selector 1 gives
            // FID_PRIKEY_EXCH + 7.
            m_wObjectFID = static_cast<u16>(FID_PRIKEY_EXCH + 2 * i + s);
            return TSR_OK;
        }
    }
    return TSR_CONTAINER_NOT_FOUND;
}

// ---- CPublicKey --------------------------------------------------------------------------

CPublicKey::CPublicKey(IDevice* pDevice)
    : CObjKey(pDevice), m_bEncrypt(1), m_bVerify(1), m_bVerifyRecover(0), m_bWrap(1), m_bTrusted(0)
{
    std::memset(m_szSubject, 0, sizeof(m_szSubject));
}

void CPublicKey::CopyPublicFrom(const CPublicKey& src)
{
    CopyObjKeyFrom(src);
    std::memcpy(m_szSubject, src.m_szSubject, sizeof(m_szSubject));
    m_bEncrypt = src.m_bEncrypt;
    m_bVerify = src.m_bVerify;
    m_bVerifyRecover = src.m_bVerifyRecover;
    m_bWrap = src.m_bWrap;
    m_bTrusted = src.m_bTrusted;
}

// Accepts operations only up to SAFE_OBJ_ATTR_COPY, while the private key and CObjKey versions go
// on to SAFE_OBJ_ATTR_DERIVE.
CK_RV CPublicKey::ValidatePublicAttr(u32 nOp, const CK_ATTRIBUTE& a) const
{
    if (nOp < SAFE_OBJ_ATTR_SET || nOp > SAFE_OBJ_ATTR_COPY)
        return CKR_ARGUMENTS_BAD;
    const bool bChange = nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY;
    switch (a.type) {
    // CKA_TRUSTED is refused for each operation; only the error differs, read-only for an existing
    // object and inconsistent template otherwise.
    case CKA_TRUSTED: return bChange ? CKR_ATTRIBUTE_READ_ONLY : CKR_TEMPLATE_INCONSISTENT;
    case CKA_SUBJECT:
    case CKA_ENCRYPT:
    case CKA_WRAP:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER: return CKR_OK;
    default: return ValidateObjKeyAttr(nOp, a);
    }
}

CK_RV CPublicKey::GetPublicAttr(CK_ATTRIBUTE& a) const
{
    switch (a.type) {
    case CKA_TRUSTED: return One(a, &m_bTrusted, 1);
    case CKA_ENCRYPT: return One(a, &m_bEncrypt, 1);
    case CKA_WRAP: return One(a, &m_bWrap, 1);
    case CKA_VERIFY: return One(a, &m_bVerify, 1);
    case CKA_VERIFY_RECOVER: return One(a, &m_bVerifyRecover, 1);
    case CKA_SUBJECT:
        // The length stops before the terminator, and strnlen keeps the scan inside the field when
        // no zero byte is present.
        return One(a, reinterpret_cast<const u8*>(m_szSubject),
                   static_cast<u32>(strnlen(m_szSubject, sizeof(m_szSubject))));
    default: return GetObjKeyAttr(a);
    }
}

bool CPublicKey::MatchPublicAttr(const CK_ATTRIBUTE& a) const
{
    switch (a.type) {
    case CKA_TRUSTED: return FlagMatch(a, m_bTrusted);
    case CKA_ENCRYPT: return FlagMatch(a, m_bEncrypt);
    case CKA_WRAP: return FlagMatch(a, m_bWrap);
    case CKA_VERIFY: return FlagMatch(a, m_bVerify);
    case CKA_VERIFY_RECOVER: return FlagMatch(a, m_bVerifyRecover);
    case CKA_SUBJECT: return SubjectMatch(a, m_szSubject, sizeof(m_szSubject));
    default: return MatchObjKeyAttr(a);
    }
}

bool CPublicKey::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) { return MatchPublicAttr(a); });
}

// Goes on after a failing attribute, as PKCS#11 expects, so that the other entries are still
// answered. The first error is the one returned: results OK, A, B give A.
CK_RV CPublicKey::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rvFirst = CKR_OK;
    for (u32 i = 0; i < *pnCount; ++i) {
        CK_RV rv = GetPublicAttr(pTemplate[i]);
        if (rv != CKR_OK && rvFirst == CKR_OK)
            rvFirst = rv;
    }
    return rvFirst;
}

// The operation is checked up front as well as in ValidatePublicAttr, and an empty template is
// refused here.
CK_RV CPublicKey::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0 || nOp < SAFE_OBJ_ATTR_SET ||
        nOp > SAFE_OBJ_ATTR_COPY)
        return CKR_ARGUMENTS_BAD;
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) { return ValidatePublicAttr(nOp, a); });
}

// ---- CPrivateKey -------------------------------------------------------------------------

CPrivateKey::CPrivateKey(IDevice* pDevice)
    : CObjKey(pDevice),
      m_bSecondaryAuth(0),
      m_bSensitive(0),
      m_bDecrypt(1),
      m_bSign(1),
      m_bUnwrap(0),
      m_bExtractable(1),
      m_bAlwaysSensitive(0),
      m_bNeverExtractable(0),
      m_bSignRecover(0),
      m_nAuthPinFlags(0)
{
    std::memset(m_szSubject, 0, sizeof(m_szSubject));
}

// Needs a line for each new private key field, because the clone's values come only from these
// assignments and CopyObjKeyFrom.
void CPrivateKey::CopyPrivateFrom(const CPrivateKey& src)
{
    CopyObjKeyFrom(src);
    std::memcpy(m_szSubject, src.m_szSubject, sizeof(m_szSubject));
    m_bSecondaryAuth = src.m_bSecondaryAuth;
    m_bSensitive = src.m_bSensitive;
    m_bDecrypt = src.m_bDecrypt;
    m_bSign = src.m_bSign;
    m_bUnwrap = src.m_bUnwrap;
    m_bExtractable = src.m_bExtractable;
    m_bAlwaysSensitive = src.m_bAlwaysSensitive;
    m_bNeverExtractable = src.m_bNeverExtractable;
    m_bSignRecover = src.m_bSignRecover;
    m_nAuthPinFlags = src.m_nAuthPinFlags;
}

CK_RV CPrivateKey::ValidatePrivateAttr(u32 nOp, const CK_ATTRIBUTE& a) const
{
    if (nOp < SAFE_OBJ_ATTR_SET || nOp > SAFE_OBJ_ATTR_DERIVE)
        return CKR_ARGUMENTS_BAD;
    const bool bChange = nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY;
    switch (a.type) {
    case CKA_SUBJECT:
    case CKA_SENSITIVE:
    case CKA_DECRYPT:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_EXTRACTABLE: return CKR_OK;
    // May be given when the object is made, but is fixed from then on.
    case CKA_SECONDARY_AUTH: return bChange ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    // These describe the key's history or state and are not for the caller to choose, so they are
    // refused for new and existing objects alike.
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_AUTH_PIN_FLAGS: return bChange ? CKR_ATTRIBUTE_READ_ONLY : CKR_TEMPLATE_INCONSISTENT;
    default: return ValidateObjKeyAttr(nOp, a);
    }
}

// Key components such as the private exponent have no case here or in GetObjKeyAttr; a request for
// one ends up in GetStorageAttr.
CK_RV CPrivateKey::GetPrivateAttr(CK_ATTRIBUTE& a) const
{
    switch (a.type) {
    case CKA_SECONDARY_AUTH: return One(a, &m_bSecondaryAuth, 1);
    case CKA_SENSITIVE: return One(a, &m_bSensitive, 1);
    case CKA_DECRYPT: return One(a, &m_bDecrypt, 1);
    case CKA_SIGN: return One(a, &m_bSign, 1);
    case CKA_UNWRAP: return One(a, &m_bUnwrap, 1);
    case CKA_EXTRACTABLE: return One(a, &m_bExtractable, 1);
    case CKA_ALWAYS_SENSITIVE: return One(a, &m_bAlwaysSensitive, 1);
    case CKA_NEVER_EXTRACTABLE: return One(a, &m_bNeverExtractable, 1);
    case CKA_SIGN_RECOVER: return One(a, &m_bSignRecover, 1);
    case CKA_AUTH_PIN_FLAGS: return One(a, reinterpret_cast<const u8*>(&m_nAuthPinFlags), 4);
    case CKA_SUBJECT:
        // Unlike the public key, the length includes the terminator: a 4-character subject gives 5
        // bytes and an empty one gives 1. Scanning one byte less than the field keeps the sum
        // within it.
        return One(a, reinterpret_cast<const u8*>(m_szSubject),
                   static_cast<u32>(strnlen(m_szSubject, sizeof(m_szSubject) - 1)) + 1);
    default: return GetObjKeyAttr(a);
    }
}

bool CPrivateKey::MatchPrivateAttr(const CK_ATTRIBUTE& a) const
{
    switch (a.type) {
    case CKA_SECONDARY_AUTH: return FlagMatch(a, m_bSecondaryAuth);
    case CKA_SENSITIVE: return FlagMatch(a, m_bSensitive);
    case CKA_DECRYPT: return FlagMatch(a, m_bDecrypt);
    case CKA_UNWRAP: return FlagMatch(a, m_bUnwrap);
    case CKA_SIGN: return FlagMatch(a, m_bSign);
    case CKA_SIGN_RECOVER: return FlagMatch(a, m_bSignRecover);
    case CKA_EXTRACTABLE: return FlagMatch(a, m_bExtractable);
    case CKA_ALWAYS_SENSITIVE: return FlagMatch(a, m_bAlwaysSensitive);
    case CKA_NEVER_EXTRACTABLE: return FlagMatch(a, m_bNeverExtractable);
    case CKA_AUTH_PIN_FLAGS: {
        u32 v = 0;
        if (a.pValue == nullptr || a.ulValueLen < 4)
            return false;
        std::memcpy(&v, a.pValue, 4);
        return v == m_nAuthPinFlags;
    }
    // A subject read through GetPrivateAttr can be used to search again, since its trailing zero
    // equals the one in the stored field.
    case CKA_SUBJECT: return SubjectMatch(a, m_szSubject, sizeof(m_szSubject));
    default: return MatchObjKeyAttr(a);
    }
}

bool CPrivateKey::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) { return MatchPrivateAttr(a); });
}

// Same rule as for public keys: each entry is tried, and the first error is reported.
CK_RV CPrivateKey::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rvFirst = CKR_OK;
    for (u32 i = 0; i < *pnCount; ++i) {
        CK_RV rv = GetPrivateAttr(pTemplate[i]);
        if (rv != CKR_OK && rvFirst == CKR_OK)
            rvFirst = rv;
    }
    return rvFirst;
}

// Only pnOp is checked here. The operation's range is tested for each attribute in
// ValidatePrivateAttr, and the template pointers are left to ForEach.
CK_RV CPrivateKey::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) { return ValidatePrivateAttr(nOp, a); });
}
