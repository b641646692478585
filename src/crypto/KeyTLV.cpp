#include "crypto/KeyTLV.h"

namespace {

KeyFormStep ReadItem(const u8* data, u32 length, u32* offset, KeyItem* item, bool bWide)
{
    if (data == nullptr || offset == nullptr || item == nullptr || *offset > length)
        return KEYFORM_TRUNCATED;
    const u32 pos = *offset;
    const u32 left = length - pos;
    if (left == 0)
        return KEYFORM_END;
    const u32 header = bWide ? KEYTLV_HEADER_LEN : CARD_ITEM_HEADER_LEN;
    if (left < header)
        return KEYFORM_TRUNCATED;
    u32 valueLen;
    if (bWide) {
        valueLen = (static_cast<u32>(data[pos + 1]) << 8) | data[pos + 2];
    } else {
        valueLen = data[pos + 1];
        if (valueLen == 0)
            valueLen = CARD_ITEM_MAX_VALUE_LEN;
    }
    if (valueLen > left - header)
        return KEYFORM_TRUNCATED;
    item->tag = data[pos];
    item->length = valueLen;
    item->value = data + pos + header;
    *offset = pos + header + valueLen;
    return KEYFORM_ITEM;
}

}  // namespace

KeyFormStep KeyTLVNext(const u8* data, u32 length, u32* offset, KeyItem* item)
{
    return ReadItem(data, length, offset, item, true);
}

KeyFormStep CardItemNext(const u8* data, u32 length, u32* offset, KeyItem* item)
{
    return ReadItem(data, length, offset, item, false);
}
