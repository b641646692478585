/*
 * Keeps one copied value per PKCS#11 attribute type in a map ordered by type. Insert and
 * SetAttribute check what comes in and copy it through Dup; GetAttribute and ExportTemplate hand
 * out fresh copies, while GetValue fills a caller's field. The values are plain new[] buffers
 * without an owner object, so replacing, clearing and destroying go through FreeEntry, which wipes
 * before it frees. Arrays for ExportTemplate come from NewTemplate and go back through
 * FreeTemplate.
 */
#include "cspp11/TSSafeHelper/Object/AttributeMap.h"

#include <cstring>
#include <new>

#include "platform/PlatWipe.h"

namespace {

// Both ends belong to the range, so a single type is written with lo equal to hi.
struct SRange {
    CK_ATTRIBUTE_TYPE lo;
    CK_ATTRIBUTE_TYPE hi;
};

// The types of PKCS#11 2.20 with the one-time-password additions; vendor types above.
const SRange kKnown[] = {
    {0x0000, 0x0003},         {0x0010, 0x0012}, {0x0080, 0x008B}, {0x0090, 0x0090}, {0x0100, 0x010C},
    {0x0110, 0x0111},         {0x0120, 0x0128}, {0x0130, 0x0134}, {0x0160, 0x0166}, {0x0170, 0x0170},
    {0x0180, 0x0181},         {0x0200, 0x0202}, {0x0210, 0x0210}, {0x0220, 0x0227}, {0x022A, 0x022F},
    {0x0300, 0x0302},         {0x0400, 0x0406}, {0x0480, 0x0482}, {0x0500, 0x0503}, {0x40000211, 0x40000212},
    {0x40000600, 0x40000600},
};

}  // namespace

CAttributeMap::~CAttributeMap() { Clear(); }

// Vendor types pass without a lookup; the others must lie in a range of kKnown. CKA_ID (0x0102)
// falls in 0x0100 to 0x010C and is known, while 0x0004 lies between 0x0003 and 0x0010 and is not.
bool CAttributeMap::IsKnownType(CK_ATTRIBUTE_TYPE type)
{
    if (type >= CKA_VENDOR_DEFINED)
        return true;
    for (const SRange& r : kKnown)
        if (type >= r.lo && type <= r.hi)
            return true;
    return false;
}

bool CAttributeMap::IsKnownAttributeType(const CK_ATTRIBUTE* pAttr)
{
    return pAttr != nullptr && IsKnownType(pAttr->type);
}

bool CAttributeMap::HasMissingValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (pTemplate == nullptr)
        return false;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0)
            return true;
    return false;
}

// The callers here pass n above 0 and a pointer that is not null; an empty value is kept as a null
// pointer instead of a zero-length buffer.
u8* CAttributeMap::Dup(const void* p, CK_ULONG n)
{
    u8* q = new (std::nothrow) u8[n];
    if (q != nullptr)
        std::memcpy(q, p, n);
    return q;
}

// ulLen must be the length the buffer was made with, because the wipe covers exactly that many
// bytes before the memory goes back to the heap.
void CAttributeMap::FreeValue(void* pValue, CK_ULONG ulLen)
{
    if (pValue == nullptr)
        return;
    SecureZero(pValue, ulLen);
    delete[] static_cast<u8*>(pValue);
}

void CAttributeMap::FreeEntry(SEntry& e)
{
    FreeValue(e.pValue, e.ulLen);
    e.pValue = nullptr;
    e.ulLen = 0;
}

// The type must not be in the map yet: emplace leaves an existing entry alone, and the new copy
// would then have no owner. Insert and SetAttribute both look the type up first.
CK_RV CAttributeMap::AddNew(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen)
{
    SEntry e;
    if (ulLen > 0 && pValue != nullptr) {
        e.pValue = Dup(pValue, ulLen);
        if (e.pValue == nullptr)
            return CKR_HOST_MEMORY;
        e.ulLen = ulLen;
    }
    try {
        m_map.emplace(type, e);
    } catch (const std::bad_alloc&) {
        // The map did not take the entry, so its copy is still owned here and must be freed.
        FreeEntry(e);
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

// Entries are checked and added one by one, so a failure at the third leaves the first two in the
// map. The duplicate check looks at the map itself and so also refuses a type that an earlier call
// put there.
CK_RV CAttributeMap::Insert(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (ulCount == 0)
        return CKR_OK;
    if (pTemplate == nullptr)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        if (!IsKnownType(a.type))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (a.pValue == nullptr && a.ulValueLen != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (m_map.count(a.type) != 0)
            return CKR_TEMPLATE_INCONSISTENT;
        CK_RV rv = AddNew(a.type, a.pValue, a.ulValueLen);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Adds an absent type or changes a present one. The known-type check is needed just for an absent
// type, since a present one passed it on its way in. A null or empty value turns a present entry
// into one without value; the type stays in the map.
CK_RV CAttributeMap::SetAttribute(const CK_ATTRIBUTE* pAttr)
{
    if (pAttr == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pAttr->pValue == nullptr && pAttr->ulValueLen != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    auto it = m_map.find(pAttr->type);
    if (it == m_map.end()) {
        if (!IsKnownType(pAttr->type))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        return AddNew(pAttr->type, pAttr->pValue, pAttr->ulValueLen);
    }
    SEntry& e = it->second;
    if (pAttr->pValue == nullptr || pAttr->ulValueLen == 0) {
        FreeEntry(e);
        return CKR_OK;
    }
    // A present entry without value stays as it is, as does one with the same bytes.
    if (e.pValue == nullptr)
        return CKR_OK;
    if (e.ulLen == pAttr->ulValueLen && std::memcmp(e.pValue, pAttr->pValue, e.ulLen) == 0)
        return CKR_OK;
    FreeEntry(e);
    e.pValue = Dup(pAttr->pValue, pAttr->ulValueLen);
    if (e.pValue == nullptr)
        return CKR_HOST_MEMORY;
    e.ulLen = pAttr->ulValueLen;
    return CKR_OK;
}

CK_RV CAttributeMap::SetIfAbsent(const CK_ATTRIBUTE_TYPE* pType, const void* pValue, const CK_ULONG* pulLen)
{
    if (pType == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (m_map.count(*pType) != 0)
        return CKR_OK;
    // A null pulLen counts as length 0, which makes an entry without value.
    CK_ATTRIBUTE a = {*pType, const_cast<void*>(pValue), pulLen != nullptr ? *pulLen : 0u};
    return SetAttribute(&a);
}

CK_RV CAttributeMap::GetAttribute(CK_ATTRIBUTE* pAttr)
{
    if (pAttr == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pAttr->pValue == nullptr && pAttr->ulValueLen != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    auto it = m_map.find(pAttr->type);
    if (it == m_map.end())
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // The caller's old buffer is only freed: its length is the caller's word.
    delete[] static_cast<u8*>(pAttr->pValue);
    // Cleared at once, so that the failure path below does not leave the caller a pointer to freed
    // memory.
    pAttr->pValue = nullptr;
    const SEntry& e = it->second;
    pAttr->ulValueLen = e.ulLen;
    if (e.ulLen == 0)
        return CKR_OK;
    pAttr->pValue = Dup(e.pValue, e.ulLen);
    if (pAttr->pValue == nullptr) {
        pAttr->ulValueLen = 0;
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV CAttributeMap::GetValue(const CK_ATTRIBUTE_TYPE* pType, void* pBuffer, CK_ULONG ulSize) const
{
    if (pType == nullptr)
        return CKR_ARGUMENTS_BAD;
    auto it = m_map.find(*pType);
    if (it == m_map.end())
        return CKR_OK;
    const SEntry& e = it->second;
    if (e.pValue == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (ulSize < e.ulLen)
        return CKR_BUFFER_TOO_SMALL;
    if (pBuffer == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The zero fill defines the bytes behind a short value: the single byte 01 read into a 4-byte
    // field gives 01 00 00 00.
    std::memset(pBuffer, 0, ulSize);
    std::memcpy(pBuffer, e.pValue, e.ulLen);
    return CKR_OK;
}

CK_RV CAttributeMap::Has(const CK_ATTRIBUTE_TYPE* pType) const
{
    return pType != nullptr && m_map.count(*pType) != 0 ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV CAttributeMap::ExportTemplate(CK_ATTRIBUTE* pOut, CK_ULONG* pulCount) const
{
    if (pulCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    for (const auto& kv : m_map)
        if (kv.second.pValue != nullptr)
            ++n;
    if (pOut == nullptr || *pulCount == 0) {
        *pulCount = n;
        return CKR_OK;
    }
    if (n == 0)
        return CKR_OK;
    if (*pulCount < n)
        return CKR_BUFFER_TOO_SMALL;
    CK_ULONG i = 0;
    for (const auto& kv : m_map) {
        const SEntry& e = kv.second;
        if (e.pValue == nullptr)
            continue;
        CK_ATTRIBUTE& a = pOut[i];
        // The element's old value is freed here, so it must be null or a buffer from this map;
        // NewTemplate's zero fill makes that hold for a new array.
        delete[] static_cast<u8*>(a.pValue);
        a.pValue = nullptr;
        a.ulValueLen = 0;
        a.type = kv.first;
        a.pValue = Dup(e.pValue, e.ulLen);
        if (a.pValue == nullptr)
            return CKR_HOST_MEMORY;
        a.ulValueLen = e.ulLen;
        ++i;
    }
    return CKR_OK;
}

CK_RV CAttributeMap::Clear()
{
    // SEntry has no destructor, so clearing the map alone would neither wipe nor free the buffers.
    for (auto& kv : m_map)
        FreeEntry(kv.second);
    m_map.clear();
    return CKR_OK;
}

// A count of 0 still gives one element, so a null result means that memory ran out.
CK_ATTRIBUTE* CAttributeMap::NewTemplate(CK_ULONG ulCount)
{
    CK_ATTRIBUTE* p = new (std::nothrow) CK_ATTRIBUTE[ulCount > 0 ? ulCount : 1];
    if (p != nullptr)
        std::memset(p, 0, sizeof(CK_ATTRIBUTE) * (ulCount > 0 ? ulCount : 1));
    return p;
}

void CAttributeMap::FreeTemplate(CK_ATTRIBUTE* pArray, const CK_ULONG* pulCount)
{
    if (pArray == nullptr)
        return;
    // With a null count the array alone is freed; the values are reached just through the count.
    CK_ULONG n = pulCount != nullptr ? *pulCount : 0;
    for (CK_ULONG i = 0; i < n; ++i) {
        FreeValue(pArray[i].pValue, pArray[i].ulValueLen);
        pArray[i].pValue = nullptr;
    }
    delete[] pArray;
}
