/*
 * Reads and checks the token's card items and rewrites public keys in the host form. One
 * bounds-checked reader serves both forms, which differ only in the width of the length field. The
 * blob tests walk a buffer with it and compare each item with an expected tag and length, and the
 * conversion relies on such a test before it copies anything.
 */
#include "crypto/KeyTLV.h"

namespace {

// Leaves *offset and *item untouched unless it returns KEYFORM_ITEM, so a caller can loop until
// another result comes back.
KeyFormStep ReadItem(const u8* data, u32 length, u32* offset, KeyItem* item, bool bWide)
{
    if (data == nullptr || offset == nullptr || item == nullptr || *offset > length)
        return KEYFORM_TRUNCATED;
    const u32 pos = *offset;
    // Cannot wrap, since an offset beyond length was rejected above.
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
        // One byte cannot hold 256, the size of an RSA-2048 modulus, so 0 stands for it and an
        // empty card item cannot be expressed.
        if (valueLen == 0)
            valueLen = CARD_ITEM_MAX_VALUE_LEN;
    }
    // Compared by subtraction, as left is at least header here; adding to the offset instead could
    // overflow.
    if (valueLen > left - header)
        return KEYFORM_TRUNCATED;
    item->tag = data[pos];
    item->length = valueLen;
    // Points into the caller's data without copying, so the item is valid only as long as that
    // buffer.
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

namespace {

// True when the card items at `blob` are exactly `count` items of the given tags and value
// lengths, filling all `length` bytes.
bool MatchCardItems(const u8* blob, u32 length, const u8* tags, const u32* lengths, u32 count)
{
    if (blob == nullptr)
        return false;
    u32 offset = 0;
    KeyItem item;
    for (u32 i = 0; i < count; ++i) {
        if (CardItemNext(blob, length, &offset, &item) != KEYFORM_ITEM)
            return false;
        if (item.tag != tags[i] || item.length != lengths[i])
            return false;
    }
    // Rejects trailing bytes after the last expected item.
    return offset == length;
}

}  // namespace

u32 StdPubBLOBLength(u8 lengthByte)
{
    switch (lengthByte) {
    case 0x80: return STDPUBBLOB_RSA1024_LEN;
    case 0x00: return STDPUBBLOB_RSA2048_LEN;
    case 0x20: return STDPUBBLOB_SM2_LEN;
    default: return 0;
    }
}

bool IsStdPubBLOB(const u8* blob, u32 length)
{
    static const u8 kRsaTags[2] = {KEY_TAG_MODULUS, KEY_TAG_PUBLIC_EXPONENT};
    static const u8 kSm2Tags[2] = {KEY_TAG_SM2_X, KEY_TAG_SM2_Y};
    // The total follows from the items: 2 + 128 for the modulus and 2 + 4 for the exponent make
    // 136.
    if (length == STDPUBBLOB_RSA1024_LEN) {
        const u32 lens[2] = {128, RSA_PUBLIC_EXPONENT_LEN};
        return MatchCardItems(blob, length, kRsaTags, lens, 2);
    }
    if (length == STDPUBBLOB_RSA2048_LEN) {
        const u32 lens[2] = {256, RSA_PUBLIC_EXPONENT_LEN};
        return MatchCardItems(blob, length, kRsaTags, lens, 2);
    }
    if (length == STDPUBBLOB_SM2_LEN) {
        const u32 lens[2] = {SM2_COORDINATE_LEN, SM2_COORDINATE_LEN};
        return MatchCardItems(blob, length, kSm2Tags, lens, 2);
    }
    return false;
}

bool IsRSAStdPrivBLOB(const u8* blob, u32 length)
{
    static const u8 kTags[5] = {KEY_TAG_PRIME1, KEY_TAG_PRIME2, KEY_TAG_PRIME1_EXPONENT, KEY_TAG_PRIME2_EXPONENT,
                                KEY_TAG_COEFFICIENT};
    u32 half;
    // Five items of 2 + 64 bytes make 330; with 128-byte values they make 650.
    if (length == STDPRIVBLOB_RSA1024_LEN)
        half = 64;
    else if (length == STDPRIVBLOB_RSA2048_LEN)
        half = 128;
    else
        return false;
    const u32 lens[5] = {half, half, half, half, half};
    return MatchCardItems(blob, length, kTags, lens, 5);
}

TSRV StdPubBLOBToKeyTLV(const u8* blob, u32 length, u8* out, u32 room, u32* outLength)
{
    if (blob == nullptr || out == nullptr || outLength == nullptr)
        return TSR_INVALID_PARAM;
    if (!IsStdPubBLOB(blob, length))
        return TSR_KEY_BLOB;
    // The blob test has limited length to three small sizes, so the sum cannot wrap; RSA-1024
    // needs 136 + 2 = 138.
    if (room < length + 2)
        return TSR_BUFFER_TOO_SMALL;
    u32 offset = 0;
    u32 pos = 0;
    KeyItem item;
    // Two items, each one byte longer in the host form.
    while (CardItemNext(blob, length, &offset, &item) == KEYFORM_ITEM) {
        out[pos++] = item.tag;
        // A 256-byte modulus, length byte 0 on the card, gets the length bytes 01 00 here.
        out[pos++] = static_cast<u8>(item.length >> 8);
        out[pos++] = static_cast<u8>(item.length);
        for (u32 i = 0; i < item.length; ++i)
            out[pos++] = item.value[i];
    }
    *outLength = pos;
    return TSR_OK;
}
