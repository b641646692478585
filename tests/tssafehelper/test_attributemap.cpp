// The attribute map: template checks, value storage and export.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cspp11/TSSafeHelper/Object/AttributeMap.h"

namespace {

// Checks how the attribute map takes in PKCS#11 templates, stores their values and hands them out
// again. Entries go in through Insert, SetAttribute or SetIfAbsent; GetValue copies into the
// caller's buffer, while GetAttribute and ExportTemplate hand out buffers that FreeValue and
// FreeTemplate release. The return codes keep three states apart: type absent, type present
// without a value, and type present with one. Attr only stores the pointer it is given, so the
// bytes must outlive the entry, and an entry that points at a local array must not go to
// GetAttribute, which frees the buffer it finds there.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG n) { return {t, const_cast<void*>(p), n}; }

TEST(AttributeMap, TypesPacking)
{
    EXPECT_EQ(sizeof(CK_ULONG), 4u);
    // Type and length take 4 bytes each, so with 8-byte pointers the structure is 16 bytes without
    // padding.
    EXPECT_EQ(sizeof(CK_ATTRIBUTE), 8u + sizeof(void*));
    // The text fields take 32 + 32 + 16 + 16 = 96 bytes, the flags 4, ten counters 40, two
    // versions 4 and the time 16, which makes 160 only when CK_ULONG has 4 bytes and nothing is
    // padded.
    EXPECT_EQ(sizeof(CK_TOKEN_INFO), 160u);
}

TEST(AttributeMap, KnownTypesTable)
{
    // Many rows sit on the edge of a known range, such as 0x0003 and 0x0004, or 0x7FFFFFFF and
    // 0x80000000, where the vendor-defined types begin.
    struct {
        CK_ATTRIBUTE_TYPE t;
        bool known;
    } rows[] = {{0x0000, true},     {0x0003, true},     {0x0004, false},     {0x000F, false},     {0x0010, true},
                {0x0012, true},     {0x0013, false},    {0x008B, true},      {0x008C, false},     {0x0090, true},
                {0x010C, true},     {0x010D, false},    {0x0111, true},      {0x0128, true},      {0x0129, false},
                {0x0134, true},     {0x0166, true},     {0x0167, false},     {0x0170, true},      {0x0181, true},
                {0x0202, true},     {0x0210, true},     {0x0227, true},      {0x0228, false},     {0x0229, false},
                {0x022A, true},     {0x022F, true},     {0x0302, true},      {0x0406, true},      {0x0407, false},
                {0x0482, true},     {0x0503, true},     {0x0504, false},     {0x40000210, false}, {0x40000211, true},
                {0x40000212, true}, {0x40000600, true}, {0x40000601, false}, {0x7FFFFFFF, false}, {0x80000000, true},
                {0xFFFFFFFF, true}};
    for (const auto& r : rows) {
        CK_ATTRIBUTE a = Attr(r.t, nullptr, 0);
        EXPECT_EQ(CAttributeMap::IsKnownAttributeType(&a), r.known) << std::hex << r.t;
        // A new map for each row rules out a duplicate, and the entry has no value, so the type
        // alone decides the result.
        CAttributeMap m;
        EXPECT_EQ(m.Insert(&a, 1), r.known ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID) << std::hex << r.t;
    }
}

TEST(AttributeMap, InsertDuplicatesAndValuelessEntries)
{
    const u8 v1[] = {1, 2, 3};
    const u8 v2[] = {9};
    CAttributeMap m;
    CK_ATTRIBUTE t[] = {Attr(CKA_LABEL, v1, 3), Attr(CKA_ID, nullptr, 0), Attr(CKA_LABEL, v2, 1)};
    EXPECT_EQ(m.Insert(t, 0), CKR_OK);
    // Insert works entry by entry and does not roll back: the label and the id are stored before
    // the third entry repeats CKA_LABEL.
    EXPECT_EQ(m.Insert(t, 3), CKR_TEMPLATE_INCONSISTENT);
    // The entries before the duplicate stay, the first value unchanged.
    EXPECT_EQ(m.Size(), 2u);
    u8 buf[260];
    // The 0xEE fill makes the zero tail meaningful: GetValue copies 3 bytes and must itself clear
    // the other 257.
    std::memset(buf, 0xEE, sizeof buf);
    CK_ATTRIBUTE_TYPE type = CKA_LABEL;
    EXPECT_EQ(m.GetValue(&type, buf, sizeof buf), CKR_OK);
    EXPECT_EQ(0, std::memcmp(buf, v1, 3));
    for (size_t i = 3; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(m.GetValue(&type, buf, 2), CKR_BUFFER_TOO_SMALL);
    // An entry without a value pointer or length is an entry without value.
    type = CKA_ID;
    EXPECT_EQ(m.Has(&type), CKR_OK);
    EXPECT_EQ(m.GetValue(&type, buf, sizeof buf), CKR_ATTRIBUTE_VALUE_INVALID);
    // An absent type leaves the caller's preset field.
    type = CKA_VALUE;
    u32 field = 0x12345678;
    EXPECT_EQ(m.GetValue(&type, &field, sizeof field), CKR_OK);
    EXPECT_EQ(field, 0x12345678u);
    EXPECT_EQ(m.Has(&type), CKR_ATTRIBUTE_TYPE_INVALID);
    // A length without a pointer claims bytes that are not there: refused, in a template
    // and alone, and the map keeps what it held.
    CK_ATTRIBUTE bad[] = {Attr(CKA_VALUE, v1, 3), Attr(CKA_SUBJECT, nullptr, 5)};
    CAttributeMap m2;
    EXPECT_TRUE(CAttributeMap::HasMissingValue(bad, 2));
    // The entry with a null pointer and length 0 in t is legal; only a null pointer with a
    // non-zero length counts as missing.
    EXPECT_FALSE(CAttributeMap::HasMissingValue(t, 3));
    EXPECT_EQ(m2.Insert(bad, 2), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(m2.SetAttribute(&bad[1]), CKR_ATTRIBUTE_VALUE_INVALID);
    // The one entry is CKA_VALUE, stored before the bad entry was refused.
    EXPECT_EQ(m2.Size(), 1u);
}

TEST(AttributeMap, SetAttributeAndSetIfAbsent)
{
    const u8 longer[] = {1, 2, 3, 4};
    const u8 prefix[] = {1, 2};
    CAttributeMap m;
    CK_ATTRIBUTE a = Attr(CKA_VALUE, longer, 4);
    ASSERT_EQ(m.SetAttribute(&a), CKR_OK);
    // The new value is a prefix of the old one, so the length has to shrink from 4 to 2; comparing
    // bytes alone would not notice a value left unchanged.
    a = Attr(CKA_VALUE, prefix, 2);
    ASSERT_EQ(m.SetAttribute(&a), CKR_OK);
    // The pointer must start as null, because GetAttribute frees what it finds in the entry.
    CK_ATTRIBUTE out = Attr(CKA_VALUE, nullptr, 0);
    ASSERT_EQ(m.GetAttribute(&out), CKR_OK);
    ASSERT_EQ(out.ulValueLen, 2u);
    EXPECT_EQ(0, std::memcmp(out.pValue, prefix, 2));
    // A second GetAttribute frees the buffer it handed out before.
    ASSERT_EQ(m.GetAttribute(&out), CKR_OK);
    CAttributeMap::FreeValue(out.pValue, out.ulValueLen);

    // An empty value clears the entry's value; a value given to a valueless entry is kept out.
    a = Attr(CKA_VALUE, nullptr, 0);
    ASSERT_EQ(m.SetAttribute(&a), CKR_OK);
    CK_ATTRIBUTE_TYPE type = CKA_VALUE;
    u8 buf[8];
    EXPECT_EQ(m.GetValue(&type, buf, sizeof buf), CKR_ATTRIBUTE_VALUE_INVALID);
    a = Attr(CKA_VALUE, longer, 4);
    // The call returns CKR_OK although the value is not stored, so a caller cannot tell this from
    // the return code.
    EXPECT_EQ(m.SetAttribute(&a), CKR_OK);
    EXPECT_EQ(m.GetValue(&type, buf, sizeof buf), CKR_ATTRIBUTE_VALUE_INVALID);

    a = Attr(0x0004, longer, 4);
    EXPECT_EQ(m.SetAttribute(&a), CKR_ATTRIBUTE_TYPE_INVALID);

    CK_ULONG n = 4;
    type = CKA_LABEL;
    ASSERT_EQ(m.SetIfAbsent(&type, longer, &n), CKR_OK);
    n = 2;
    ASSERT_EQ(m.SetIfAbsent(&type, prefix, &n), CKR_OK);
    EXPECT_EQ(m.GetValue(&type, buf, sizeof buf), CKR_OK);
    EXPECT_EQ(0, std::memcmp(buf, longer, 4)) << "a present type is left as it is";
    EXPECT_EQ(m.Clear(), CKR_OK);
    EXPECT_EQ(m.Size(), 0u);
}

TEST(AttributeMap, ExportCountsOnlyWhatItExports)
{
    const u8 v[] = {7, 7, 7};
    CAttributeMap m;
    // The types are out of order on purpose: the export comes back sorted by type, with the vendor
    // type last.
    CK_ATTRIBUTE t[] = {Attr(0x80000005, v, 1), Attr(CKA_ID, nullptr, 0), Attr(CKA_CLASS, v, 3), Attr(CKA_LABEL, v, 2)};
    ASSERT_EQ(m.Insert(t, 4), CKR_OK);
    CK_ULONG n = 0;
    // A null array makes this a size query that only writes the count.
    ASSERT_EQ(m.ExportTemplate(nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 3u) << "the valueless entry is not exported, so not counted";
    // ExportTemplate frees pointers already in the array, so the array must not hold stray ones;
    // NewTemplate supplies a fitting one.
    CK_ATTRIBUTE* out = CAttributeMap::NewTemplate(n);
    ASSERT_NE(out, nullptr);
    CK_ULONG small = 2;
    EXPECT_EQ(m.ExportTemplate(out, &small), CKR_BUFFER_TOO_SMALL);
    // The count is the capacity going in and the number of entries written coming out.
    ASSERT_EQ(m.ExportTemplate(out, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    const CK_ATTRIBUTE_TYPE order[] = {CKA_CLASS, CKA_LABEL, 0x80000005};
    const CK_ULONG lens[] = {3, 2, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].type, order[i]);
        EXPECT_EQ(out[i].ulValueLen, lens[i]);
        EXPECT_EQ(0, std::memcmp(out[i].pValue, v, lens[i]));
    }
    // Exporting again into the same array frees what the first export wrote.
    ASSERT_EQ(m.ExportTemplate(out, &n), CKR_OK);
    CAttributeMap::FreeTemplate(out, &n);

    CAttributeMap empty;
    n = 5;
    // Zeroed for the same reason: whatever pointer stood here could be taken for an earlier
    // export.
    CK_ATTRIBUTE one = {};
    EXPECT_EQ(empty.ExportTemplate(&one, &n), CKR_OK);
    const void* pLeft = one.pValue;
    EXPECT_EQ(pLeft, nullptr);
}

}  // namespace
