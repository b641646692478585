// Small template helpers the object classes share: finding an attribute, reading one-byte,
// 32-bit and byte-string values, and taking values from an attribute map into fields.
#pragma once

#include <cstring>
#include <vector>

#include "cspp11/TSSafeHelper/Object/AttributeMap.h"
#include "cspp11/TSSafeHelper/Object/Object.h"

namespace objattr {

// The last entry of the type, or null.
inline const CK_ATTRIBUTE* Find(const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_ATTRIBUTE_TYPE type)
{
    const CK_ATTRIBUTE* p = nullptr;
    for (u32 i = 0; pTemplate != nullptr && i < nCount; ++i)
        if (pTemplate[i].type == type)
            p = &pTemplate[i];
    return p;
}

inline bool Byte(const CK_ATTRIBUTE& a, u8* p)
{
    if (a.pValue == nullptr || a.ulValueLen < 1)
        return false;
    *p = *static_cast<const u8*>(a.pValue);
    return true;
}

inline bool U32(const CK_ATTRIBUTE& a, u32* p)
{
    if (a.pValue == nullptr || a.ulValueLen < sizeof(u32))
        return false;
    std::memcpy(p, a.pValue, sizeof(u32));
    return true;
}

inline bool FlagMatch(const CK_ATTRIBUTE& a, u8 v)
{
    u8 b = 0;
    return Byte(a, &b) && b == v;
}

inline bool U32Match(const CK_ATTRIBUTE& a, u32 v)
{
    u32 x = 0;
    return U32(a, &x) && x == v;
}

// The template's bytes equal the first bytes of a stored value of n bytes (a longer
// template value does not match).
inline bool PrefixMatch(const CK_ATTRIBUTE& a, const u8* p, u32 n)
{
    if (a.ulValueLen > n || (a.ulValueLen != 0 && a.pValue == nullptr))
        return false;
    return a.ulValueLen == 0 || std::memcmp(a.pValue, p, a.ulValueLen) == 0;
}

// One attribute answered from a value of n bytes.
inline CK_RV Answer(CK_ATTRIBUTE& a, const void* p, u32 n) { return CopyAttrValue(&a, static_cast<const u8*>(p), &n); }

// The bytes of an attribute (empty for a null value).
inline std::vector<u8> Bytes(const CK_ATTRIBUTE& a)
{
    if (a.pValue == nullptr || a.ulValueLen == 0)
        return std::vector<u8>();
    const u8* p = static_cast<const u8*>(a.pValue);
    return std::vector<u8>(p, p + a.ulValueLen);
}

// Takes values from a map into fields; the first failure is kept and ends the taking.
struct SStage {
    const CAttributeMap& m;
    CK_RV rv = CKR_OK;
    template <typename T>
    void Take(CK_ATTRIBUTE_TYPE t, T* pField, u32 nSize)
    {
        if (rv == CKR_OK)
            rv = m.GetValue(&t, pField, nSize);
    }
};

// CKA_ID into a length-prefixed 128-byte block: at most 127 bytes (CKR_BUFFER_TOO_SMALL).
inline CK_RV TakeId(const CK_ATTRIBUTE* pTemplate, u32 nCount, u8* pabId)
{
    const CK_ATTRIBUTE* a = Find(pTemplate, nCount, CKA_ID);
    if (a == nullptr)
        return CKR_OK;
    if (a->ulValueLen > 127)
        return CKR_BUFFER_TOO_SMALL;
    if (a->ulValueLen != 0 && a->pValue == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memset(pabId, 0, 128);
    pabId[0] = static_cast<u8>(a->ulValueLen);
    if (a->ulValueLen != 0)
        std::memcpy(pabId + 1, a->pValue, a->ulValueLen);
    return CKR_OK;
}

inline bool IdMatch(const CK_ATTRIBUTE& a, const u8* pabId)
{
    return a.ulValueLen == pabId[0] &&
           (a.ulValueLen == 0 || (a.pValue != nullptr && std::memcmp(a.pValue, pabId + 1, a.ulValueLen) == 0));
}

}  // namespace objattr
