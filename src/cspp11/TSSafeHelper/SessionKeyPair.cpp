// Key-pair generation on the token, and wrapping and unwrapping secret-key values under
// RSA keys, for a session.
//
// GenerateKeyPair checks both templates (and the session rules for them) before the token
// generates anything; a failure after the generation takes the generated keys back.
#include <cstring>
#include <memory>

#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/AttributeMap.h"
#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SessionObjectUtil.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "platform/PlatWipe.h"

#ifndef CKR_KEY_FUNCTION_NOT_PERMITTED
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x068u
#endif
#ifndef CKR_KEY_NOT_WRAPPABLE
#define CKR_KEY_NOT_WRAPPABLE 0x069u
#endif

namespace {

const u32 kMechRsaPkcsKeyPairGen = 0x0000u;
const u32 kMechVendorKeyPairGen = 0x80000402u;
const u32 kKeyTypeVendor = 0x80000201u;
const u32 kClassVendorPrivate = 0x80000202u;
// Distance between the file ids of a pair: the private key's id is the public key's id minus this,
// so a public id of 0x30 gives 0x20.
const u16 kPubToPriFidDelta = 0x10u;
// Room for a value to wrap or an unwrapped value: above any RSA modulus we hold.
const u32 kMaxWrapValueLen = 512u;

bool IsOneOf(u32 v, std::initializer_list<u32> l)
{
    for (u32 x : l)
        if (x == v)
            return true;
    return false;
}

// A map's entries as an attribute array that frees (and wipes) itself.
struct SExported {
    CK_ATTRIBUTE* p = nullptr;
    u32 n = 0;
    ~SExported()
    {
        if (p != nullptr)
            CAttributeMap::FreeTemplate(p, &n);
    }
    // Exports in two passes: a null array asks for the count, then the new array is filled. Call
    // it once per object, since a second call would overwrite p without freeing the first array.
    CK_RV From(const CAttributeMap& map)
    {
        CK_ULONG nCount = 0;
        map.ExportTemplate(nullptr, &nCount);
        if (nCount == 0)
            return CKR_BUFFER_TOO_SMALL;
        p = CAttributeMap::NewTemplate(nCount);
        if (p == nullptr)
            return CKR_HOST_MEMORY;
        // n is set before the filling call, so an export that fails still leaves the destructor a
        // count that matches the array.
        n = nCount;
        return map.ExportTemplate(p, &nCount);
    }
};

// A u32 template value from the map: 0 when absent; the map's code for a value that is
// not 1 to 4 bytes.
CK_RV MapU32(const CAttributeMap& map, CK_ATTRIBUTE_TYPE t, u32* pOut)
{
    *pOut = 0;
    return map.GetValue(&t, pOut, sizeof(u32));
}

// Takes up to 4 bytes and returns the first, so a flag stored as the bytes 01 00 00 00 still reads
// as 1. A missing or unreadable value reads as 0.
u8 MapFlag(const CAttributeMap& map, CK_ATTRIBUTE_TYPE t)
{
    u8 ab[4] = {};
    if (map.GetValue(&t, ab, sizeof(ab)) != CKR_OK)
        return 0;
    return ab[0];
}

bool MapHas(const CAttributeMap& map, CK_ATTRIBUTE_TYPE t) { return map.Has(&t) == CKR_OK; }

CK_RV MapSet(CAttributeMap& map, CK_ATTRIBUTE_TYPE t, const void* pValue, u32 nLen)
{
    CK_ATTRIBUTE a{t, const_cast<void*>(pValue), nLen};
    return map.SetAttribute(&a);
}

// Writes a 4-byte value only when the template lacks the attribute, so an explicit class or key
// type is kept.
CK_RV MapDefault(CAttributeMap& map, CK_ATTRIBUTE_TYPE t, u32 nValue)
{
    const CK_ULONG nLen = sizeof(nValue);
    return map.SetIfAbsent(&t, &nValue, &nLen);
}

// Deletes an object that holds nothing on the token.
struct SObjHolder {
    // Held here until the object has been created or generated. From then on it must be taken out
    // and released, because a plain delete would not undo what it holds on the token.
    IObject* p = nullptr;
    ~SObjHolder() { delete p; }
    // Empties the holder before handing the object over, so the destructor then deletes null,
    // which does nothing.
    IObject* Take()
    {
        IObject* q = p;
        p = nullptr;
        return q;
    }
};

// The key behind a key object. An RSA key object makes a new key for each caller, who
// releases it; a secret-key object lends its own key, which the caller must not release.
struct SKeyHolder {
    IKey* p = nullptr;
    bool bOwned = true;
    ~SKeyHolder()
    {
        if (p != nullptr && bOwned)
            p->Release();
    }
};

// Takes a generated private key back from the token: an object bound to its file is made
// and released, which wipes the file and clears its part of the container record.
void RemoveGeneratedPrivateKey(IDevice* pDevice, u16 wFid, u8 byCardAlg)
{
    const u32 nClass = CKO_PRIVATE_KEY, nKeyType = CKK_RSA;
    u8 bToken = 1;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<u32*>(&nClass), 4},
                        {CKA_KEY_TYPE, const_cast<u32*>(&nKeyType), 4},
                        {CKA_TOKEN, &bToken, 1},
                        {CKA_VENDOR_CARD_ALG, &byCardAlg, 1},
                        {CKA_VENDOR_OBJECT_FID, &wFid, 2}};
    const u32 n = 5;
    IObject* p = nullptr;
    if (IObject::CreateIObject(pDevice, t, &n, &p) != CKR_OK || p == nullptr)
        return;
    // Only a created object is bound to the file, so only then does Release have anything to clean
    // up; otherwise the object is simply deleted.
    if (p->Create(t, &n) == CKR_OK)
        p->Release();
    else
        delete p;
}

}  // namespace

// ---- GenerateKeyPair ---------------------------------------------------------------------

CK_RV CSession::GenerateKeyPair(const CK_MECHANISM* pMechanism, const CK_ATTRIBUTE* pPubTemplate, const u32* pnPubCount,
                                const CK_ATTRIBUTE* pPriTemplate, const u32* pnPriCount, u32* phPublic, u32* phPrivate)
{
    // The handles are zeroed only once the pointers are known to be non-null, so any later failure
    // leaves the caller with two zero handles.
    if (pMechanism == nullptr || pPubTemplate == nullptr || pnPubCount == nullptr || *pnPubCount == 0 ||
        pPriTemplate == nullptr || pnPriCount == nullptr || *pnPriCount == 0 || phPublic == nullptr ||
        phPrivate == nullptr)
        return CKR_ARGUMENTS_BAD;
    *phPublic = 0;
    *phPrivate = 0;
    CAttributeMap mapPri, mapPub;
    CK_RV rv = mapPri.Insert(pPriTemplate, *pnPriCount);
    if (rv == CKR_OK)
        rv = mapPub.Insert(pPubTemplate, *pnPubCount);
    if (rv != CKR_OK)
        return rv;

    u32 nDefKeyType = CKK_RSA;
    if (pMechanism->mechanism == kMechVendorKeyPairGen) {
        nDefKeyType = kKeyTypeVendor;
        u32 v = 0;
        if ((MapHas(mapPub, CKA_KEY_TYPE) && MapU32(mapPub, CKA_KEY_TYPE, &v) != CKR_OK) ||
            (MapHas(mapPri, CKA_KEY_TYPE) && MapU32(mapPri, CKA_KEY_TYPE, &v) != CKR_OK))
            return CKR_TEMPLATE_INCONSISTENT;
    } else if (pMechanism->mechanism != kMechRsaPkcsKeyPairGen) {
        return CKR_MECHANISM_INVALID;
    }
    // The use flags must pair up: encrypt with decrypt, sign with verify. An absent flag counts as
    // 0, so CKA_ENCRYPT 1 with no CKA_DECRYPT is refused.
    if (MapFlag(mapPub, CKA_ENCRYPT) != MapFlag(mapPri, CKA_DECRYPT) ||
        MapFlag(mapPri, CKA_SIGN) != MapFlag(mapPub, CKA_VERIFY))
        return CKR_TEMPLATE_INCONSISTENT;
    // The private key's place on the token comes from the generation, never from the caller.
    if (MapHas(mapPri, CKA_VENDOR_OBJECT_FID) || MapHas(mapPri, CKA_VENDOR_CARD_ALG))
        return CKR_TEMPLATE_INCONSISTENT;
    // Both halves live in the same place: the private key follows the public template.
    const u8 bToken = MapFlag(mapPub, CKA_TOKEN);
    if (MapHas(mapPri, CKA_TOKEN) && MapFlag(mapPri, CKA_TOKEN) != bToken)
        return CKR_TEMPLATE_INCONSISTENT;
    rv = MapSet(mapPri, CKA_TOKEN, &bToken, 1);
    if (rv == CKR_OK)
        rv = MapDefault(mapPub, CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK)
        rv = MapDefault(mapPri, CKA_CLASS, CKO_PRIVATE_KEY);
    if (rv == CKR_OK)
        rv = MapDefault(mapPub, CKA_KEY_TYPE, nDefKeyType);
    if (rv == CKR_OK)
        rv = MapDefault(mapPri, CKA_KEY_TYPE, nDefKeyType);
    if (rv != CKR_OK)
        return rv;

    SExported arrPub;
    rv = arrPub.From(mapPub);
    if (rv != CKR_OK)
        return rv;
    IDevice* pDev = m_pToken->GetDevice();
    SObjHolder pub, pri, probe;
    rv = IObject::CreateIObject(pDev, arrPub.p, &arrPub.n, &pub.p);
    if (rv != CKR_OK)
        return rv;

    // The private template is tried on a probe object with the place left open (file id
    // 0): every rule of the class runs and nothing reaches the token.
    const u16 wNoFid = 0;
    const u8 byNoAlg = 0;
    // The caller cannot have set these two, as checked above. The zeros serve the probe only; the
    // real values replace them after the generation.
    rv = MapSet(mapPri, CKA_VENDOR_OBJECT_FID, &wNoFid, sizeof(wNoFid));
    if (rv == CKR_OK)
        rv = MapSet(mapPri, CKA_VENDOR_CARD_ALG, &byNoAlg, 1);
    if (rv != CKR_OK)
        return rv;
    {
        SExported arrProbe;
        rv = arrProbe.From(mapPri);
        if (rv == CKR_OK)
            rv = IObject::CreateIObject(pDev, arrProbe.p, &arrProbe.n, &probe.p);
        // Both halves are checked against the session before the token does any work, each with
        // its own CKA_PRIVATE, since the two may differ in it.
        if (rv == CKR_OK)
            rv = CheckSessionStateFor(MapFlag(mapPub, CKA_TOKEN),
                                      TemplateFlag(arrPub.p, &arrPub.n, CKA_PRIVATE, ObjectFlag(pub.p, CKA_PRIVATE)));
        if (rv == CKR_OK)
            rv = CheckSessionStateFor(
                bToken, TemplateFlag(arrProbe.p, &arrProbe.n, CKA_PRIVATE, ObjectFlag(probe.p, CKA_PRIVATE)));
        if (rv == CKR_OK)
            rv = probe.p->Generate(arrProbe.p, &arrProbe.n);
        if (rv != CKR_OK)
            return rv;
    }

    // This one call on the public object makes both halves on the token. If it fails, the holders
    // delete the objects and nothing is released.
    rv = pub.p->Generate(arrPub.p, &arrPub.n);
    if (rv != CKR_OK)
        return rv;
    // From here the token holds a new pair: every failure takes it back.
    const u16 wPubFid = ObjectFid(pub.p);
    u8 byCardAlg = 0;
    {
        CK_ATTRIBUTE a{CKA_VENDOR_CARD_ALG, &byCardAlg, 1};
        const u32 n = 1;
        pub.p->GetAttributeValue(&a, &n);
    }
    // Computed in 16 bits: a public id of 0 would wrap to 0xFFF0, which is why the clean-up below
    // tests wPubFid first.
    const u16 wPriFid = static_cast<u16>(wPubFid - kPubToPriFidDelta);
    rv = MapSet(mapPri, CKA_VENDOR_OBJECT_FID, &wPriFid, sizeof(wPriFid));
    if (rv == CKR_OK)
        rv = MapSet(mapPri, CKA_VENDOR_CARD_ALG, &byCardAlg, 1);
    SExported arrPri;
    if (rv == CKR_OK)
        rv = arrPri.From(mapPri);
    if (rv == CKR_OK)
        rv = IObject::CreateIObject(pDev, arrPri.p, &arrPri.n, &pri.p);
    if (rv == CKR_OK)
        rv = pri.p->Generate(arrPri.p, &arrPri.n);
    // The private object may not exist or may not be bound yet, so the private key is removed by
    // its file id. The public object has been generated, so it is released, not deleted.
    if (rv != CKR_OK) {
        if (wPubFid != 0)
            RemoveGeneratedPrivateKey(pDev, wPriFid, byCardAlg);
        pub.Take()->Release();
        return rv;
    }

    // Read while the holders still own the objects. The handles go to the caller only once both
    // objects are stored.
    const u32 hPub = pub.p->GetHandle(), hPri = pri.p->GetHandle();
    if (bToken) {
        // The private object goes first. If the token refuses it, both objects still belong to the
        // holders and both are released.
        rv = TokenAddObject(m_pToken, pri.p);
        if (rv != CKR_OK) {
            pri.Take()->Release();
            pub.Take()->Release();
            return rv;
        }
        // Taken out before the public object is added, so that a failure there cannot make the
        // holder delete an object the token already owns.
        IObject* pPri = pri.Take();
        rv = TokenAddObject(m_pToken, pub.p);
        if (rv != CKR_OK) {
            // The private half is the token's now: it goes through the token.
            TokenDestroyObject(m_pToken, pPri);
            pub.Take()->Release();
            return rv;
        }
        pub.Take();
    } else {
        AddSessionObject(pri.Take());
        AddSessionObject(pub.Take());
    }
    *phPublic = hPub;
    *phPrivate = hPri;
    return CKR_OK;
}

// ---- WrapKey -----------------------------------------------------------------------------

namespace {

// The values WrapKey hands to the wrapping key as KP_MODE and KP_PADDING. bSecretOnly restricts
// what may be wrapped, not what may wrap.
struct SWrapMode {
    u32 nMode;
    u32 nPadding;
    bool bSecretOnly;
};

// The mode and padding a wrapping mechanism sets; false for a mechanism that cannot wrap.
bool WrapModeOf(u32 nMech, SWrapMode* pOut)
{
    // For example, 0x122 gives mode 1, padding 0 and secret keys only, while 0x125 gives the same
    // mode and padding but lets other key classes through. *pOut is untouched when false is
    // returned.
    if (nMech == 0x1u)
        *pOut = {1, 5, true};
    else if (nMech == 0x3u)
        *pOut = {1, 4, true};
    else if (IsOneOf(nMech, {0x121u, 0x132u, 0x141u, 0x1081u, 0x80000002u, 0x80000007u}))
        *pOut = {2, 0, true};
    else if (IsOneOf(nMech, {0x122u, 0x133u, 0x142u, 0x1082u, 0x80000003u, 0x80000009u, 0x80000401u}))
        *pOut = {1, 0, true};
    else if (IsOneOf(nMech, {0x125u, 0x136u, 0x145u, 0x1085u, 0x80000004u, 0x8000000Au}))
        *pOut = {1, 0, false};
    else
        return false;
    return true;
}

}  // namespace

// Finishes the permission checks before it fetches the wrapping key, then reads CKA_VALUE from
// pKey and encrypts it. pbWrapped is not tested here; it goes to PublicEncrypt as it is, together
// with the length pointer.
CK_RV CSession::WrapKey(const CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, u8* pbWrapped,
                        u32* pnWrappedLen)
{
    if (pMechanism == nullptr || pWrappingKey == nullptr || pKey == nullptr || pnWrappedLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = _CheckObjectUse(pWrappingKey);
    if (rv == CKR_OK)
        rv = _CheckObjectUse(pKey);
    if (rv != CKR_OK)
        return rv;
    const u32 nWrapClass = ObjectU32(pWrappingKey, CKA_CLASS);
    if (nWrapClass != CKO_PUBLIC_KEY && nWrapClass != CKO_SECRET_KEY)
        return CKR_KEY_NOT_WRAPPABLE;
    // Wrapping needs both flags. With both missing, the caller gets the code for CKA_ENCRYPT,
    // since that is tested first.
    if (!ObjectFlag(pWrappingKey, CKA_ENCRYPT))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!ObjectFlag(pWrappingKey, CKA_WRAP))
        return CKR_KEY_NOT_WRAPPABLE;
    if (!ObjectFlag(pKey, CKA_EXTRACTABLE))
        return CKR_KEY_NOT_WRAPPABLE;
    SWrapMode mode{};
    if (!WrapModeOf(pMechanism->mechanism, &mode))
        return CKR_KEY_NOT_WRAPPABLE;
    if (mode.bSecretOnly && ObjectU32(pKey, CKA_CLASS) != CKO_SECRET_KEY)
        return CKR_KEY_NOT_WRAPPABLE;

    SKeyHolder key;
    // Set before GetKey, so that every return after it releases an RSA key and leaves a secret-key
    // object's own key alone.
    key.bOwned = nWrapClass != CKO_SECRET_KEY;
    rv = pWrappingKey->GetKey(&key.p);
    if (rv != CKR_OK)
        return rv;
    // A lent key is shared with its object and may carry settings from earlier use, so each wrap
    // sets both mode and padding again.
    const u32 nModeId = KP_MODE, nPadId = KP_PADDING;
    key.p->SetParam(&nModeId, reinterpret_cast<const u8*>(&mode.nMode));
    key.p->SetParam(&nPadId, reinterpret_cast<const u8*>(&mode.nPadding));

    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    const u32 one = 1;
    rv = pKey->GetAttributeValue(&a, &one);
    if (rv != CKR_OK)
        return rv;
    if (a.ulValueLen == 0)
        return CKR_OK;
    // Tested before the allocation: 512 bytes pass, 513 are refused.
    if (a.ulValueLen > kMaxWrapValueLen)
        return CKR_KEY_SIZE_RANGE;
    WipedBytes value(a.ulValueLen);
    a.pValue = value.data();
    rv = pKey->GetAttributeValue(&a, &one);
    if (rv != CKR_OK)
        return rv;
    const u32 nLen = a.ulValueLen;
    return key.p->PublicEncrypt(value.data(), &nLen, pbWrapped, pnWrappedLen, 1);
}

// ---- UnwrapKey ---------------------------------------------------------------------------

CK_RV CSession::UnwrapKey(const CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, const u8* pbWrapped,
                          const u32* pnWrappedLen, const CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phKey)
{
    if (pMechanism == nullptr || pUnwrappingKey == nullptr || pbWrapped == nullptr || pnWrappedLen == nullptr ||
        *pnWrappedLen == 0 || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0 || phKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    *phKey = 0;
    if (CAttributeMap::HasMissingValue(pTemplate, *pnCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = _CheckObjectUse(pUnwrappingKey);
    if (rv != CKR_OK)
        return rv;
    u32 nClass = 0, nKeyType = 0;
    u8 bUnwrap = 0, bDecrypt = 0;
    CK_ATTRIBUTE q[] = {
        {CKA_CLASS, &nClass, 4}, {CKA_KEY_TYPE, &nKeyType, 4}, {CKA_UNWRAP, &bUnwrap, 1}, {CKA_DECRYPT, &bDecrypt, 1}};
    const u32 nq = 4;
    rv = pUnwrappingKey->GetAttributeValue(q, &nq);
    if (rv != CKR_OK)
        return rv;
    if (!bDecrypt)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!bUnwrap)
        return CKR_KEY_NOT_WRAPPABLE;
    SKeyHolder key;
    key.bOwned = nClass != CKO_SECRET_KEY;
    rv = pUnwrappingKey->GetKey(&key.p);
    if (rv != CKR_OK)
        return rv;

    CAttributeMap map;
    rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK)
        return rv;
    u32 nTplClass = 0, nTplKeyType = 0;
    // Kept rather than tested now: what an unreadable class means depends on the mechanism, which
    // is sorted out below.
    const CK_RV rvClass = MapU32(map, CKA_CLASS, &nTplClass);
    const u32 nMech = pMechanism->mechanism;
    // False for 0x1 and 0x3, for which no mode is set on the key. It also tells them apart from
    // the last list, as nMode is 0 in both cases.
    bool bHasMode = true;
    u32 nMode = 0;
    if (nMech == 0x1u || nMech == 0x3u)
        bHasMode = false;
    else if (IsOneOf(nMech, {0x121u, 0x132u, 0x1081u, 0x80000002u, 0x80000007u}))
        nMode = 2;
    else if (IsOneOf(nMech, {0x122u, 0x133u, 0x1082u, 0x80000003u, 0x80000009u}))
        nMode = 1;
    else if (IsOneOf(nMech, {0x125u, 0x136u, 0x145u, 0x1085u, 0x80000004u, 0x8000000Au}))
        nMode = 0;
    else
        return CKR_MECHANISM_INVALID;
    // The mechanisms of the last list may unwrap classes other than secret keys, so for them the
    // class must be readable. The rest accept a secret key only.
    if (nMode == 0 && bHasMode) {
        if (rvClass != CKR_OK)
            return CKR_TEMPLATE_INCOMPLETE;
    } else {
        // An unreadable class counts as a secret key; a missing one does not.
        if (rvClass != CKR_OK)
            nTplClass = CKO_SECRET_KEY;
        if (nTplClass != CKO_SECRET_KEY)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    // The two private classes may do without a readable key type; any other class needs one.
    if (MapU32(map, CKA_KEY_TYPE, &nTplKeyType) != CKR_OK && nTplClass != CKO_PRIVATE_KEY &&
        nTplClass != kClassVendorPrivate)
        return CKR_TEMPLATE_INCOMPLETE;

    if (bHasMode) {
        const u32 nModeId = KP_MODE;
        key.p->SetParam(&nModeId, reinterpret_cast<const u8*>(&nMode));
    }
    rv = key.p->DecryptInit();
    if (rv != TSR_OK)
        return rv;
    u32 nOut = 0;
    // The first call, with no output buffer, only asks how much room is needed; the second
    // decrypts into a buffer of that size.
    rv = key.p->PrivateDecrypt(pbWrapped, pnWrappedLen, nullptr, &nOut, 1);
    if (rv != TSR_OK)
        return rv;
    if (nOut == 0)
        return CKR_OK;
    if (nOut > kMaxWrapValueLen)
        return CKR_DATA_LEN_RANGE;
    WipedBytes value(nOut);
    rv = key.p->PrivateDecrypt(pbWrapped, pnWrappedLen, value.data(), &nOut, 1);
    if (rv != TSR_OK)
        return rv;
    // The second call may report another length. MapSet is given nOut as the size of the buffer's
    // data, so a larger figure would run past its end.
    if (nOut > value.size())
        return CKR_DATA_LEN_RANGE;
    rv = MapSet(map, CKA_VALUE, value.data(), nOut);
    if (rv != CKR_OK)
        return rv;
    SExported arr;
    rv = arr.From(map);
    if (rv != CKR_OK)
        return rv;
    SObjHolder obj;
    rv = IObject::CreateIObject(m_pToken->GetDevice(), arr.p, &arr.n, &obj.p);
    if (rv != CKR_OK)
        return rv;
    // Until this succeeds the holder may delete the object; afterwards no path returns before the
    // session takes it over.
    rv = obj.p->Create(arr.p, &arr.n);
    if (rv != CKR_OK)
        return rv;
    // CKA_LOCAL is set to 0 because the key value came from outside, not from a generation on the
    // token.
    u8 bLocal = 0;
    CK_ATTRIBUTE local{CKA_LOCAL, &bLocal, 1};
    const u32 one = 1;
    obj.p->SetAttributeValue(&local, &one);
    // An unwrapped key stays the session's, whatever its template says.
    *phKey = obj.p->GetHandle();
    AddSessionObject(obj.Take());
    return CKR_OK;
}
