// The attribute map fed a template built from the input: each element is a 4-byte type and
// a 1-byte length, then that many value bytes (a length of 255 means a length without a
// value pointer, which the map refuses). Every operation runs on the result; an export must come out in ascending
// type order with exactly the counted elements.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cspp11/TSSafeHelper/Object/AttributeMap.h"

namespace {

void Check(bool bOk)
{
    if (!bOk)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<CK_ATTRIBUTE> tmpl;
    size_t pos = 0;
    while (pos + 5 <= size && tmpl.size() < 64) {
        CK_ATTRIBUTE a;
        std::memcpy(&a.type, data + pos, 4);
        u8 n = data[pos + 4];
        pos += 5;
        if (n == 255) {
            a.pValue = nullptr;
            a.ulValueLen = 16;
        } else {
            if (pos + n > size)
                break;
            a.pValue = const_cast<uint8_t*>(data + pos);
            a.ulValueLen = n;
            pos += n;
        }
        tmpl.push_back(a);
    }
    CAttributeMap m;
    CK_RV rv = m.Insert(tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
    Check(rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT ||
          rv == CKR_ATTRIBUTE_VALUE_INVALID);
    // Replace every value once more through the single-attribute path.
    for (const CK_ATTRIBUTE& a : tmpl)
        m.SetAttribute(&a);
    for (const CK_ATTRIBUTE& a : tmpl) {
        u8 field[32];
        CK_RV g = m.GetValue(&a.type, field, sizeof field);
        Check(g == CKR_OK || g == CKR_ATTRIBUTE_VALUE_INVALID || g == CKR_BUFFER_TOO_SMALL);
        CK_ATTRIBUTE out = {a.type, nullptr, 0};
        if (m.GetAttribute(&out) == CKR_OK)
            CAttributeMap::FreeValue(out.pValue, out.ulValueLen);
    }
    CK_ULONG n = 0;
    Check(m.ExportTemplate(nullptr, &n) == CKR_OK);
    Check(n <= m.Size());
    CK_ATTRIBUTE* arr = CAttributeMap::NewTemplate(n);
    if (arr == nullptr)
        return 0;
    if (n > 0) {
        Check(m.ExportTemplate(arr, &n) == CKR_OK);
        for (CK_ULONG i = 0; i < n; ++i) {
            Check(arr[i].pValue != nullptr && arr[i].ulValueLen > 0);
            if (i > 0)
                Check(arr[i - 1].type < arr[i].type);
        }
    }
    CAttributeMap::FreeTemplate(arr, &n);
    return 0;
}
