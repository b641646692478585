/*
 * Holds a secret key as a token-model object: its flags and value length, the bytes of an imported
 * value, and the live key object that does the work. A template is judged by IsValidateAttribute
 * and taken over by SetAttrValue, which for create and generate ends by building the key in
 * _ImportKeyValue or _GenerateKeyValue. The key is either a plain value holder for generic secrets
 * or a session key tied to an algorithm row. Code that keeps using a key it got from GetKey
 * registers in a process-wide, lock-guarded map, and DropKey tells those borrowers before the key
 * is released. Clone gives the copy a key of its own.
 */
#include "cspp11/TSSafeHelper/Object/SecretKeyObj.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "common/log/Logger.h"
#include "crypto/AlgId.h"
#include "crypto/SymmBase.h"
#include "cspp11/TSSafeHelper/Object/AttrUtil.h"
#include "platform/PlatSync.h"
#include "platform/PlatWipe.h"

using namespace objattr;

namespace {

// Ties a key type to the algorithm id its key object is built with, the byte stored in
// m_byCardAlg, and the one value length in bytes that an import accepts.
struct SAlgRow {
    u32 nKeyType;
    u32 nAlgId;
    u8 byCardAlg;
    u32 nKeyLen;
};

// Only the types listed here can be generated, or imported as cipher keys; a type without a row
// ends in CKR_MECHANISM_INVALID. A new type needs a row here and, if its templates carry
// CKA_VALUE_LEN when generating, a case in the switch of _GenerateKeyValue.
const SAlgRow kAlgs[] = {
    {CKK_DES, ALGID_DES, 0x00, 8},
    {CKK_DES3, ALGID_3DES, 0x02, 24},
    {CKK_VENDOR_SSF33, ALGID_SSF33, 0x03, 16},
    {CKK_VENDOR_SM1, ALGID_SM1, 0x05, 16},
    {CKK_VENDOR_SM4, ALGID_SM4, 0x06, 16},
};

// Returns null for a type without a row. CKK_GENERIC_SECRET has none, so _ImportKeyValue must
// handle it before asking here.
const SAlgRow* AlgOf(u32 nKeyType)
{
    for (const SAlgRow& r : kAlgs)
        if (r.nKeyType == nKeyType)
            return &r;
    return nullptr;
}

// The borrowers of secret keys, kept for the whole process (never destroyed, so that a key
// released during exit still finds it).
struct SBorrowers {
    plat::CriticalSection cs;
    // A multimap, because one key can have several borrowers, and the same borrower may be entered
    // for a key more than once.
    std::multimap<IKey*, IKeyBorrower*> map;
};

SBorrowers& Borrowers()
{
    // C++11 runs this initialization once even when two threads make the first call together, so
    // both get the same lock.
    static SBorrowers* s_p = new SBorrowers();
    return *s_p;
}

}  // namespace

// ---- the value-only key --------------------------------------------------------------

CKeyGenericSecret::CKeyGenericSecret(IDevice* pDevice, const u8* pbValue, u32 nLen)
    : CKey(pDevice, 0, KEY_NO_CONTAINER, KEY_SPEC_SESSION), m_nLen(0)
{
    std::memset(m_abValue, 0, sizeof(m_abValue));
    // A null value or one longer than the buffer gives an empty key of length 0 and no error, so
    // the caller has to check the length first, as _ImportKeyValue does.
    if (pbValue != nullptr && nLen <= sizeof(m_abValue)) {
        std::memcpy(m_abValue, pbValue, nLen);
        m_nLen = nLen;
    }
    m_bExportable = 1;
}

CKeyGenericSecret::~CKeyGenericSecret() { SecureZero(m_abValue, sizeof(m_abValue)); }

// The new key holds its own copy of the bytes, so either key can be released without touching the
// other. The caller owns the result, which is null when memory runs out.
TSRV CKeyGenericSecret::Duplicate(IKey** ppOut)
{
    if (ppOut == nullptr)
        return TSR_INVALID_PARAM;
    *ppOut = new (std::nothrow) CKeyGenericSecret(m_pIDevice, m_abValue, m_nLen);
    return *ppOut != nullptr ? TSR_OK : TSR_NO_MEMORY;
}

// Follows the usual two-call pattern: without a buffer only the length is given, and a short
// buffer gets the needed length and no bytes. For a 20-byte secret and room for 16, *pnLen becomes
// 20 and the result is TSR_BUFFER_TOO_SMALL. The first argument plays no part, as there is only
// one form to give out.
TSRV CKeyGenericSecret::Export(const u32*, u8* pbOut, u32* pnLen)
{
    if (pnLen == nullptr)
        return TSR_INVALID_PARAM;
    if (pbOut == nullptr) {
        *pnLen = m_nLen;
        return TSR_OK;
    }
    if (*pnLen < m_nLen) {
        *pnLen = m_nLen;
        return TSR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbOut, m_abValue, m_nLen);
    *pnLen = m_nLen;
    return TSR_OK;
}

// ---- borrowers -----------------------------------------------------------------------

void CSecretKeyObj::BorrowKey(IKey* pKey, IKeyBorrower* pBorrower)
{
    if (pKey == nullptr || pBorrower == nullptr)
        return;
    SBorrowers& b = Borrowers();
    b.cs.Enter();
    // The exception has to be caught between Enter and Leave: if it left the function here, the
    // lock would stay held and the next thread to enter would wait forever.
    try {
        b.map.emplace(pKey, pBorrower);
    } catch (const std::bad_alloc&) {
        TS_LOG(TS_LOG_ERR, "CSecretKeyObj::BorrowKey: no memory.");
    }
    b.cs.Leave();
}

// Removes one entry per call, so a borrower entered twice for a key must return it twice. A pair
// that is not in the map is ignored, which covers a return made after DropKey has already taken
// the entries out.
void CSecretKeyObj::ReturnKey(IKey* pKey, IKeyBorrower* pBorrower)
{
    SBorrowers& b = Borrowers();
    b.cs.Enter();
    auto range = b.map.equal_range(pKey);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == pBorrower) {
            b.map.erase(it);
            // The loop must end here, as the erase has invalidated the iterator; it also keeps a
            // second entry of the same pair.
            break;
        }
    }
    b.cs.Leave();
}

// The count holds only for the moment of the call: once the lock is left, other threads may borrow
// or return the key.
u32 CSecretKeyObj::BorrowerCount(IKey* pKey)
{
    SBorrowers& b = Borrowers();
    b.cs.Enter();
    const u32 n = static_cast<u32>(b.map.count(pKey));
    b.cs.Leave();
    return n;
}

// Ends the object's key, if it has one, and leaves the object without a key. It runs in the
// destructor and before a new key is put in place, and a second call does nothing.
void CSecretKeyObj::DropKey()
{
    if (m_pIKey == nullptr)
        return;
    // The borrowers are taken out under the lock and told outside it, so that one may
    // return other keys from its callback.
    std::vector<IKeyBorrower*> vecGone;
    SBorrowers& b = Borrowers();
    b.cs.Enter();
    auto range = b.map.equal_range(m_pIKey);
    for (auto it = range.first; it != range.second; ++it) {
        try {
            vecGone.push_back(it->second);
        } catch (const std::bad_alloc&) {
        }
    }
    // The entries go while the lock is still held, so a borrower that calls ReturnKey for this key
    // from its callback finds nothing left to remove.
    b.map.erase(range.first, range.second);
    b.cs.Leave();
    // The borrowers are told before Release, so the pointer they receive still names a live key
    // during the callback.
    for (IKeyBorrower* p : vecGone)
        p->OnBorrowedKeyGone(m_pIKey);
    m_pIKey->Release();
    m_pIKey = nullptr;
    m_bKeyExportable = 0;
}

// ---- the object ----------------------------------------------------------------------

CSecretKeyObj::CSecretKeyObj(IDevice* pDevice)
    : CObjKey(pDevice),
      m_bSensitive(0),
      m_bEncrypt(1),
      m_bDecrypt(1),
      m_bSign(1),
      m_bVerify(1),
      m_bWrap(1),
      m_bUnwrap(1),
      m_bExtractable(1),
      m_bAlwaysSensitive(0),
      m_bNeverExtractable(0),
      m_nValueLen(0),
      m_pIKey(nullptr),
      m_bKeyExportable(0)
{
    std::memset(m_abValue, 0, sizeof(m_abValue));
}

// DropKey comes first so that borrowers hear of the key's end here too; afterwards the object's
// own copy of the value is wiped.
CSecretKeyObj::~CSecretKeyObj()
{
    DropKey();
    SecureZero(m_abValue, sizeof(m_abValue));
}

// Hands out the object's own key, not a copy, and DropKey will release it later. A caller that
// keeps the pointer should register with BorrowKey to learn when it ends. An object whose key was
// not built yet answers CKR_OPERATION_NOT_INITIALIZED.
CK_RV CSecretKeyObj::GetKey(IKey** ppKey)
{
    if (ppKey == nullptr) {
        TS_LOG(TS_LOG_ERR, "ppIKey is NULL!");
        return CKR_ARGUMENTS_BAD;
    }
    if (m_pIKey == nullptr) {
        TS_LOG(TS_LOG_ERR, "m_pIKey is NULL!");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    *ppKey = m_pIKey;
    return CKR_OK;
}

// The size given is the length of the key value alone, without the attributes; it is 0 until a
// value or a length is known.
CK_RV CSecretKeyObj::GetObjectSize(u32* pnSize)
{
    if (pnSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pnSize = m_nValueLen;
    return CKR_OK;
}

// Judges one attribute for one operation and changes nothing. It gets the whole template as well,
// because the rule for CKA_VALUE_LEN depends on the key type and value given beside it. Attributes
// not listed here go to the rules of the key base class.
CK_RV CSecretKeyObj::ValidateSecretAttr(u32 nOp, const CK_ATTRIBUTE& a, const CK_ATTRIBUTE* pTemplate, u32 nCount) const
{
    const bool bSet = nOp == SAFE_OBJ_ATTR_SET;
    const bool bCreate = nOp == SAFE_OBJ_ATTR_CREATE;
    const bool bGen = nOp == SAFE_OBJ_ATTR_GENERATE;
    const bool bCopy = nOp == SAFE_OBJ_ATTR_COPY || nOp == SAFE_OBJ_ATTR_DERIVE;
    u8 b = 0;
    switch (a.type) {
    case CKA_VALUE: return bCreate ? CKR_OK : bGen ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_VALUE_LEN:
        if (bGen)
            return CKR_OK;
        // For a generic secret with a 20-byte CKA_VALUE, a CKA_VALUE_LEN of 20 passes and 16 is
        // refused. For a cipher key the length is refused on create even when it is right, since
        // the type already fixes it.
        if (bCreate) {
            // A generic secret may name its value's length, when it is the length given.
            const CK_ATTRIBUTE* pType = Find(pTemplate, nCount, CKA_KEY_TYPE);
            const CK_ATTRIBUTE* pValue = Find(pTemplate, nCount, CKA_VALUE);
            u32 nType = 0, nLen = 0;
            if (pType != nullptr && U32(*pType, &nType) && nType == CKK_GENERIC_SECRET && pValue != nullptr &&
                U32(a, &nLen) && nLen == pValue->ulValueLen)
                return CKR_OK;
            return CKR_TEMPLATE_INCONSISTENT;
        }
        return CKR_ATTRIBUTE_READ_ONLY;
    // On an existing object the flag can only be switched on, and CKA_EXTRACTABLE below can only
    // be switched off, so a set never makes a key easier to read out. SetAttrValue checks the same
    // direction again against the current flags.
    case CKA_SENSITIVE:
        if (bSet)
            return Byte(a, &b) && b ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        if (bCopy)
            return Byte(a, &b) && !b ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        return CKR_OK;
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_VERIFY: return CKR_OK;
    case CKA_EXTRACTABLE:
        if (bSet)
            return Byte(a, &b) && !b ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        if (bCopy)
            return Byte(a, &b) && b ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        return CKR_OK;
    case CKA_NEVER_EXTRACTABLE:
        if (bSet)
            return m_bExtractable ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        if (bCopy)
            return Byte(a, &b) && !b ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        return CKR_TEMPLATE_INCONSISTENT;
    case CKA_ALWAYS_SENSITIVE:
        if (bSet)
            return m_bSensitive ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        if (bCopy)
            return Byte(a, &b) && !b ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        return CKR_TEMPLATE_INCONSISTENT;
    default: return ValidateObjKeyAttr(nOp, a);
    }
}

// The first refused attribute decides the result. CKA_MODIFIABLE blocks only the set operation, so
// an object that is not modifiable can still be filled by create or generate.
CK_RV CSecretKeyObj::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    if (nOp < SAFE_OBJ_ATTR_SET || nOp > SAFE_OBJ_ATTR_DERIVE)
        return CKR_ARGUMENTS_BAD;
    if (nOp == SAFE_OBJ_ATTR_SET && !m_bModifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    const u32 nCount = *pnCount;
    return ForEach(pTemplate, pnCount, false,
                   [&](const CK_ATTRIBUTE& a, u32) { return ValidateSecretAttr(nOp, a, pTemplate, nCount); });
}

CK_RV CSecretKeyObj::SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK)
        return rv;
    // Working copies: the object changes only when every value was taken and checked.
    SStorageFields sf = StorageFields();
    SObjKeyFields kf = ObjKeyFields();
    // The order of the slots is shared by three places: this list, the Take calls below and the
    // unpacking into bSens to bExt. A new flag has to get the same index in each of them.
    u8 f[8] = {m_bSensitive, m_bEncrypt, m_bDecrypt, m_bSign, m_bVerify, m_bWrap, m_bUnwrap, m_bExtractable};
    u8 abValue[SECRET_KEY_VALUE_MAX];
    CScopedWipe wipe(abValue, sizeof(abValue));
    // Starts from the present value, so that a template without CKA_VALUE writes the same bytes
    // back at the end.
    std::memcpy(abValue, m_abValue, sizeof(abValue));

    SStage st{map};
    TakeStorage(map, &st.rv, &sf);
    TakeObjKey(map, pTemplate, *pnCount, &st.rv, &kf);
    // The key type is the object's at once, as the value length below.
    if (Find(pTemplate, *pnCount, CKA_KEY_TYPE) != nullptr)
        m_nKeyType = kf.nKeyType;
    st.Take(CKA_SENSITIVE, &f[0], 1);
    st.Take(CKA_ENCRYPT, &f[1], 1);
    st.Take(CKA_DECRYPT, &f[2], 1);
    st.Take(CKA_SIGN, &f[3], 1);
    st.Take(CKA_VERIFY, &f[4], 1);
    st.Take(CKA_WRAP, &f[5], 1);
    st.Take(CKA_UNWRAP, &f[6], 1);
    st.Take(CKA_EXTRACTABLE, &f[7], 1);
    st.Take(CKA_VALUE, abValue, SECRET_KEY_VALUE_MAX);
    st.Take(CKA_VALUE_LEN, &m_nValueLen, 4);
    const CK_ATTRIBUTE* pValue = Find(pTemplate, *pnCount, CKA_VALUE);
    // The length of CKA_VALUE stands in when no length is known. A DES3 create with a 24-byte
    // value and no CKA_VALUE_LEN gets 24 here, which _ImportKeyValue then compares with the
    // algorithm row.
    if (m_nValueLen == 0 && pValue != nullptr && pValue->ulValueLen <= SECRET_KEY_VALUE_MAX)
        m_nValueLen = pValue->ulValueLen;
    if (st.rv != CKR_OK)
        return st.rv;
    if (sf.nClass == CK_UNSET || m_nKeyType == CK_UNSET)
        return CKR_TEMPLATE_INCOMPLETE;
    const u8 bSens = f[0], bEnc = f[1], bDec = f[2], bSig = f[3], bVer = f[4], bWrap = f[5], bUnwrap = f[6],
             bExt = f[7];
    // Wrapping needs encryption, unwrapping needs decryption, and a key must keep at least one of
    // encrypt and verify and one of decrypt and sign. All of these flags start at 1, so a template
    // for a new key with only CKA_ENCRYPT 0 is refused because wrap is still 1; with CKA_WRAP 0
    // added it passes, as verify is still 1.
    if ((bWrap && !bEnc) || (bUnwrap && !bDec) || (!bEnc && !bVer) || (!bDec && !bSig))
        return CKR_TEMPLATE_INCONSISTENT;
    // Compares the old flags with the new ones, so it must run before the members are overwritten
    // below.
    if ((m_bSensitive && !bSens) || (!m_bExtractable && bExt))
        return CKR_ATTRIBUTE_READ_ONLY;
    SetStorageFields(sf);
    kf.nKeyType = m_nKeyType;
    SetObjKeyFields(kf);
    m_bSensitive = bSens;
    m_bEncrypt = bEnc;
    m_bDecrypt = bDec;
    m_bSign = bSig;
    m_bVerify = bVer;
    m_bWrap = bWrap;
    m_bUnwrap = bUnwrap;
    m_bExtractable = bExt;
    std::memcpy(m_abValue, abValue, sizeof(m_abValue));
    m_bAlwaysSensitive = m_bSensitive;
    m_bNeverExtractable = m_bExtractable ? 0 : 1;
    // The key is built last, because both builders read the type, length and value from the
    // members set above. The other operations leave the present key alone.
    if (*pnOp == SAFE_OBJ_ATTR_CREATE)
        return _ImportKeyValue(pTemplate, pnCount);
    if (*pnOp == SAFE_OBJ_ATTR_GENERATE)
        return _GenerateKeyValue(pTemplate, pnCount);
    return CKR_OK;
}

// Builds the key from the value SetAttrValue has just stored. The type and length checks come
// before DropKey, so a refused value does not cost the object the key it already has.
CK_RV CSecretKeyObj::_ImportKeyValue(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    const CK_ATTRIBUTE* pValue = Find(pTemplate, *pnCount, CKA_VALUE);
    if (m_nKeyType == CKK_GENERIC_SECRET) {
        // A secret of 1 to 256 bytes kept as it is, for HMAC, MAC and key derivation.
        if (pValue == nullptr || pValue->pValue == nullptr || pValue->ulValueLen == 0 ||
            pValue->ulValueLen > SECRET_KEY_VALUE_MAX || m_nValueLen != pValue->ulValueLen)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        DropKey();
        m_pIKey = new (std::nothrow) CKeyGenericSecret(m_pIDev, m_abValue, m_nValueLen);
        return m_pIKey != nullptr ? CKR_OK : CKR_HOST_MEMORY;
    }
    const SAlgRow* pAlg = AlgOf(m_nKeyType);
    if (pAlg == nullptr)
        return CKR_MECHANISM_INVALID;
    m_byCardAlg = pAlg->byCardAlg;
    if (m_nValueLen == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The length in the template and the stored length must both equal the row's. An SM4 value of
    // 24 bytes fails here, since its row asks for 16.
    for (u32 i = 0; i < *pnCount; ++i)
        if (pTemplate[i].type == CKA_VALUE && pTemplate[i].ulValueLen != pAlg->nKeyLen)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    if (m_nValueLen != pAlg->nKeyLen)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    DropKey();
    IKey* pKey = nullptr;
    if (IKey::CreateIKey(m_pIDev, pAlg->nAlgId, KEY_NO_CONTAINER, KEY_NO_CONTAINER, 0, &pKey) != TSR_OK ||
        pKey == nullptr)
        return CKR_HOST_MEMORY;
    // The object takes the key before the import, so DropKey releases it even when the import
    // fails.
    m_pIKey = pKey;
    // The flag 0 imports the key as not exportable; CopyKey passes 1 here for a key that has to
    // stay exportable.
    const u32 nBlob = KEY_BLOB_PUBLIC, nFlags = 0;
    if (m_pIKey->Import(&nBlob, m_abValue, &m_nValueLen, &nFlags) != TSR_OK)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// Creates a random session key and takes the value length from the key itself. CKA_VALUE_LEN is
// optional and only checked: it never changes the size of the key.
CK_RV CSecretKeyObj::_GenerateKeyValue(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    for (u32 i = 0; i < *pnCount; ++i) {
        if (pTemplate[i].type != CKA_VALUE_LEN)
            continue;
        u32 n = 0;
        if (!U32(pTemplate[i], &n))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        bool bOk;
        // These ranges cover more types than the algorithm table, so passing here does not mean
        // the key can be made. AES with length 15 is refused with CKR_ATTRIBUTE_VALUE_INVALID,
        // while AES with 16 passes and then ends in CKR_MECHANISM_INVALID for want of a row.
        switch (m_nKeyType) {
        case CKK_DES: bOk = n == 8; break;
        case CKK_DES3: bOk = n == 24; break;
        case CKK_VENDOR_SSF33:
        case CKK_VENDOR_SM1:
        case CKK_VENDOR_SM4: bOk = n == 16; break;
        case CKK_AES: bOk = n >= 16 && n <= 32; break;
        case CKK_RC2: bOk = n >= 1 && n <= 128; break;
        case CKK_RC4: bOk = n >= 1 && n <= 256; break;
        case CKK_RC5: bOk = n <= 255; break;
        case CKK_GENERIC_SECRET: bOk = true; break;
        default: bOk = false;
        }
        if (!bOk)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const SAlgRow* pAlg = AlgOf(m_nKeyType);
    if (pAlg == nullptr)
        return CKR_MECHANISM_INVALID;
    m_byCardAlg = pAlg->byCardAlg;
    DropKey();
    u32 nAlg = pAlg->nAlgId;
    m_pIKey = new (std::nothrow) CKeySession(m_pIDev, &nAlg);
    if (m_pIKey == nullptr)
        return CKR_HOST_MEMORY;
    const u32 nFlags = 1;
    TSRV rv = m_pIKey->GenKey(&nFlags);
    if (rv != TSR_OK)
        return rv;
    m_bKeyExportable = 1;
    const u32 nBlob = 0;
    u32 n = 0;
    // A call without a buffer asks only for the length, so the new key's value is not brought into
    // memory here.
    rv = m_pIKey->Export(&nBlob, nullptr, &n);
    if (rv != TSR_OK)
        return rv;
    m_nValueLen = n;
    // The generated value lives only in the key.
    SecureZero(m_abValue, n < sizeof(m_abValue) ? n : sizeof(m_abValue));
    return CKR_OK;
}

// Each attribute gets its answer even after an earlier one failed, and the first error is
// returned. A template asking for the value and the label of a sensitive key is thus refused as a
// whole but still has its label entry processed.
CK_RV CSecretKeyObj::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return AnswerAll(pTemplate, pnCount, [&](CK_ATTRIBUTE& a) -> CK_RV {
        CK_RV rv;
        switch (a.type) {
        case CKA_SENSITIVE: rv = Answer(a, &m_bSensitive, 1); break;
        case CKA_ENCRYPT: rv = Answer(a, &m_bEncrypt, 1); break;
        case CKA_DECRYPT: rv = Answer(a, &m_bDecrypt, 1); break;
        case CKA_SIGN: rv = Answer(a, &m_bSign, 1); break;
        case CKA_VERIFY: rv = Answer(a, &m_bVerify, 1); break;
        case CKA_WRAP: rv = Answer(a, &m_bWrap, 1); break;
        case CKA_UNWRAP: rv = Answer(a, &m_bUnwrap, 1); break;
        case CKA_EXTRACTABLE: rv = Answer(a, &m_bExtractable, 1); break;
        case CKA_ALWAYS_SENSITIVE: rv = Answer(a, &m_bAlwaysSensitive, 1); break;
        case CKA_NEVER_EXTRACTABLE: rv = Answer(a, &m_bNeverExtractable, 1); break;
        case CKA_VALUE_LEN: rv = Answer(a, &m_nValueLen, 4); break;
        case CKA_VALUE:
            // This test comes first, so a protected key does not reveal even its length through
            // CKA_VALUE; CKA_VALUE_LEN still gives it.
            if (m_bSensitive || !m_bExtractable) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_SENSITIVE;
            } else if (a.pValue == nullptr) {
                a.ulValueLen = m_nValueLen;
                rv = CKR_OK;
            } else if (m_pIKey == nullptr) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_OPERATION_NOT_INITIALIZED;
            } else {
                // The bytes come from the key and not from m_abValue, which is wiped when a key is
                // generated. The local copy is wiped when this block is left, whichever way the
                // answer goes.
                u8 abKey[SECRET_KEY_VALUE_MAX];
                CScopedWipe w(abKey, sizeof(abKey));
                u32 n = sizeof(abKey);
                const u32 nBlob = 0;
                rv = m_pIKey->Export(&nBlob, abKey, &n);
                if (rv != TSR_OK)
                    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                else
                    rv = Answer(a, abKey, n);
            }
            break;
        default: rv = GetObjKeyAttr(a);
        }
        return rv;
    });
}

// An empty template matches. CKA_VALUE has no case here, so a search by value is left to the base
// class and is not compared with the key.
bool CSecretKeyObj::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) {
        switch (a.type) {
        case CKA_SENSITIVE: return FlagMatch(a, m_bSensitive);
        case CKA_ENCRYPT: return FlagMatch(a, m_bEncrypt);
        case CKA_DECRYPT: return FlagMatch(a, m_bDecrypt);
        case CKA_SIGN: return FlagMatch(a, m_bSign);
        case CKA_VERIFY: return FlagMatch(a, m_bVerify);
        case CKA_WRAP: return FlagMatch(a, m_bWrap);
        case CKA_UNWRAP: return FlagMatch(a, m_bUnwrap);
        case CKA_EXTRACTABLE: return FlagMatch(a, m_bExtractable);
        case CKA_ALWAYS_SENSITIVE: return FlagMatch(a, m_bAlwaysSensitive);
        case CKA_NEVER_EXTRACTABLE: return FlagMatch(a, m_bNeverExtractable);
        case CKA_VALUE_LEN: return U32Match(a, m_nValueLen);
        default: return MatchObjKeyAttr(a);
        }
    });
}

// Gives an independent key with the same value, or null with CKR_OK when the object has no key
// yet. The key type decides how the copy is made, and the cast below relies on every key that is
// not a generic secret being a CKeySession; another kind of key needs its own branch before it.
CK_RV CSecretKeyObj::CopyKey(IKey** ppOut) const
{
    *ppOut = nullptr;
    if (m_pIKey == nullptr)
        return CKR_OK;
    if (m_nKeyType == CKK_GENERIC_SECRET)
        return m_pIKey->Duplicate(ppOut) == TSR_OK ? CKR_OK : CKR_HOST_MEMORY;
    // A session key: its value from the cipher (an imported key is not exportable, and a
    // generated one exists only there), into a new key of the same algorithm.
    CKeySession* pSrc = static_cast<CKeySession*>(m_pIKey);
    if (pSrc->Cipher() == nullptr)
        return CKR_DEVICE_ERROR;
    u8 abKey[SECRET_KEY_VALUE_MAX];
    CScopedWipe w(abKey, sizeof(abKey));
    u32 n = sizeof(abKey);
    if (pSrc->Cipher()->GetKey(abKey, &n) != TSR_OK)
        return CKR_DEVICE_ERROR;
    u32 nAlg = m_pIKey->GetAlgID();
    std::unique_ptr<CKeySession> pNew(new (std::nothrow) CKeySession(m_pIDev, &nAlg));
    if (!pNew)
        return CKR_HOST_MEMORY;
    // The copy keeps the source's exportability: a generated key is copied with 1, an imported one
    // with 0.
    const u32 nBlob = KEY_BLOB_PUBLIC, nFlags = m_bKeyExportable ? 1u : 0u;
    if (pNew->Import(&nBlob, abKey, &n, &nFlags) != TSR_OK)
        return CKR_DEVICE_ERROR;
    *ppOut = pNew.release();
    return CKR_OK;
}

// The copy stays in the smart pointer until all has succeeded, so a failure on the way deletes it
// and leaves *ppOut null. Borrowers of the source are not carried over, as they are registered
// under the source's key pointer and the copy has another key.
CK_RV CSecretKeyObj::Clone(IObject** ppOut)
{
    std::unique_ptr<CSecretKeyObj> p;
    CK_RV rv = StartClone(ppOut, &p);
    if (rv != CKR_OK)
        return rv;
    p->CopyObjKeyFrom(*this);
    p->m_bSensitive = m_bSensitive;
    p->m_bEncrypt = m_bEncrypt;
    p->m_bDecrypt = m_bDecrypt;
    p->m_bSign = m_bSign;
    p->m_bVerify = m_bVerify;
    p->m_bWrap = m_bWrap;
    p->m_bUnwrap = m_bUnwrap;
    p->m_bExtractable = m_bExtractable;
    p->m_bAlwaysSensitive = m_bAlwaysSensitive;
    p->m_bNeverExtractable = m_bNeverExtractable;
    p->m_nValueLen = m_nValueLen;
    std::memcpy(p->m_abValue, m_abValue, sizeof(m_abValue));
    rv = CopyKey(&p->m_pIKey);
    if (rv != CKR_OK)
        return rv;
    p->m_bKeyExportable = m_bKeyExportable;
    *ppOut = p.release();
    return CKR_OK;
}
