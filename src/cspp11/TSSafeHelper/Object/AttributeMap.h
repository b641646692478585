// The token object model's PKCS#11 template container: checks a caller's template (known
// types only, none twice), lets object classes read single values into fixed fields, and
// lets the session layer build a template and hand it out again in ascending type order.
// An entry with a length but no value pointer is refused (CKR_ATTRIBUTE_VALUE_INVALID).
// The map owns copies of its values and wipes them when it frees them, since templates
// carry key material.
#pragma once

#include <map>

#include "cspp11/TSSafeHelper/TSPkcs11.h"

class CAttributeMap {
public:
    CAttributeMap() = default;
    virtual ~CAttributeMap();

    CK_RV Insert(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV SetAttribute(const CK_ATTRIBUTE* pAttr);
    CK_RV SetIfAbsent(const CK_ATTRIBUTE_TYPE* pType, const void* pValue, const CK_ULONG* pulLen);
    // Hands out a copy of the value in a new buffer the caller frees with FreeValue. A
    // buffer the attribute already points to is freed first (it must come from this map).
    CK_RV GetAttribute(CK_ATTRIBUTE* pAttr);
    // Copies a value into a fixed field: absent type, 0 with the field untouched; an entry
    // without value, CKR_ATTRIBUTE_VALUE_INVALID; a short field, CKR_BUFFER_TOO_SMALL; else
    // the field zero-filled and the value at its start.
    CK_RV GetValue(const CK_ATTRIBUTE_TYPE* pType, void* pBuffer, CK_ULONG ulSize) const;
    // 0 when present, CKR_ATTRIBUTE_TYPE_INVALID when absent.
    CK_RV Has(const CK_ATTRIBUTE_TYPE* pType) const;
    // A null array or a count of 0 asks for the number of entries that have a value (the
    // elements an export writes). The array is written without gaps in ascending type
    // order; entries without value are left out; the count stays as given.
    CK_RV ExportTemplate(CK_ATTRIBUTE* pOut, CK_ULONG* pulCount) const;
    CK_RV Clear();
    CK_ULONG Size() const { return static_cast<CK_ULONG>(m_map.size()); }

    static bool IsKnownAttributeType(const CK_ATTRIBUTE* pAttr);
    // True when an entry of the template claims a value (a nonzero length) without giving
    // one (a null value pointer); such a template is answered CKR_ATTRIBUTE_VALUE_INVALID.
    static bool HasMissingValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    static bool IsKnownType(CK_ATTRIBUTE_TYPE type);
    // Frees each element's value (setting it null), then the array itself (from NewTemplate).
    static void FreeTemplate(CK_ATTRIBUTE* pArray, const CK_ULONG* pulCount);
    // A zero-filled array of n elements for ExportTemplate, null without memory.
    static CK_ATTRIBUTE* NewTemplate(CK_ULONG ulCount);
    // Wipes and frees a value handed out by GetAttribute or ExportTemplate.
    static void FreeValue(void* pValue, CK_ULONG ulLen);

private:
    CAttributeMap(const CAttributeMap&) = delete;
    CAttributeMap& operator=(const CAttributeMap&) = delete;

    // pValue null with length 0: an entry without value.
    struct SEntry {
        u8* pValue = nullptr;
        CK_ULONG ulLen = 0;
    };
    static void FreeEntry(SEntry& e);
    // A new copy of n bytes, null without memory.
    static u8* Dup(const void* p, CK_ULONG n);
    CK_RV AddNew(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen);

    std::map<CK_ATTRIBUTE_TYPE, SEntry> m_map;
};
