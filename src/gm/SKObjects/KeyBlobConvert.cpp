/*
 * Translates RSA and SM2 keys and SM2 ciphertext between fixed-field blobs and tagged byte forms,
 * and maps access rights to the token's access values. Readers go through ReadIntoField, which has
 * NextElement check the tag and step the offset, then has RightAlignCopy place the value. The
 * offset carries over from one call to the next, so elements must be read in the order they are
 * stored. Writers take the low-order bytes from the end of a blob field and emit them through a
 * running pointer. The RSA writers answer a null output buffer with the size needed, so a caller
 * can ask first and convert in a second call.
 */
#include "gm/SKObjects/KeyBlobConvert.h"

#include <cstddef>
#include <cstring>

#include "common/log/Logger.h"
#include "platform/PlatWipe.h"

namespace {

bool IsRsaAlg(u32 algId) { return algId == ALGID_RSA1024 || algId == ALGID_RSA2048; }

// Any id but ALGID_RSA2048 gives 1024, so callers test IsRsaAlg first.
u32 RsaBits(u32 algId) { return algId == ALGID_RSA2048 ? 2048u : 1024u; }

// Reads the next element of a key form (KeyTLV with bWide, card items otherwise) and
// checks its tag. An element whose header or value runs past the data is malformed.
TSRV NextElement(const u8* pData, u32 length, u32* pOffset, u8 tag, bool bWide, KeyItem* pItem)
{
    // Must come before the tag is read: once the elements are used up the offset equals length,
    // and pData[*pOffset] would lie past the data.
    if (*pOffset >= length) {
        TS_LOG(TS_LOG_ERR, "The key form is malformed!");
        return TSR_KEY_BLOB;
    }
    // Checked before the element is parsed, so an unexpected tag leaves the offset where it was
    // and gets its own result code, distinct from a bad length.
    if (pData[*pOffset] != tag) {
        TS_LOG(TS_LOG_ERR, "The Tag is wrong!");
        return TSR_KEY_TAG;
    }
    const KeyFormStep step =
        bWide ? KeyTLVNext(pData, length, pOffset, pItem) : CardItemNext(pData, length, pOffset, pItem);
    if (step != KEYFORM_ITEM) {
        TS_LOG(TS_LOG_ERR, "The key form is malformed!");
        return TSR_KEY_BLOB;
    }
    return TSR_OK;
}

// Reads the next element and copies its value right-aligned into a field. The value may
// not be longer than valueLength (at most the field's size), nor shorter with bExact.
TSRV ReadIntoField(const u8* pData, u32 length, u32* pOffset, u8 tag, bool bWide, u8* pField, u32 fieldLength,
                   u32 valueLength, bool bExact)
{
    KeyItem item;
    TSRV tsrv = NextElement(pData, length, pOffset, tag, bWide, &item);
    if (tsrv != TSR_OK)
        return tsrv;
    // The bound is the length the caller allows, not the field size. For a 1024-bit private key p
    // must have 64 bytes, so 65 are refused even though the field would hold them.
    if (item.length > valueLength || (bExact && item.length != valueLength)) {
        TS_LOG(TS_LOG_ERR, "The key form is malformed!");
        return TSR_KEY_BLOB;
    }
    return RightAlignCopy(pField, fieldLength, item.value, item.length);
}

// RSA public blob to KeyTLV (bWide: 16-bit lengths) or StdPubBLOB (one-byte lengths).
TSRV RsaPubBlobToForm(u32 algId, const RSAPUBLICKEYBLOB* pPubKeyBlob, u8* pOut, u32* pLength, bool bWide)
{
    if (pPubKeyBlob == nullptr) {
        TS_LOG(TS_LOG_ERR, "pPubKeyBlob is NULL!");
        return TSR_ALG_NOT_SUPPORTED;
    }
    // algId only has to name an RSA algorithm; the lengths written below follow the blob's BitLen.
    if (!IsRsaAlg(algId)) {
        TS_LOG(TS_LOG_ERR, "AlgID is not support!");
        return TSR_ALG_NOT_SUPPORTED;
    }
    if (pLength == nullptr)
        return TSR_INVALID_PARAM;
    // L bytes are taken from the end of the 256-byte modulus field: only the two key
    // sizes of the token fit it and the one-byte length.
    if (pPubKeyBlob->BitLen != 1024 && pPubKeyBlob->BitLen != 2048) {
        TS_LOG(TS_LOG_ERR, "Invalid paramter!");
        return TSR_DATA_ERROR;
    }
    // 128 or 256 bytes. 256 needs both length bytes of the wide form (01 00) and wraps to 0 in the
    // one-byte form.
    const u32 modLen = pPubKeyBlob->BitLen / 8;
    const u32 header = bWide ? KEYTLV_HEADER_LEN : CARD_ITEM_HEADER_LEN;
    // For 1024 bits this is 2 * 3 + 128 + 4 = 138 bytes in the wide form and 2 * 2 + 128 + 4 = 136
    // in the other.
    const u32 size = 2 * header + modLen + RSA_PUBLIC_EXPONENT_LEN;
    // The size query comes before *pLength is read, so a caller asking for the size need not set
    // it.
    if (pOut == nullptr) {
        *pLength = size;
        return TSR_OK;
    }
    if (*pLength < size)
        return TSR_BUFFER_TOO_SMALL;

    u8* p = pOut;
    *p++ = KEY_TAG_MODULUS;
    if (bWide)
        *p++ = static_cast<u8>(modLen >> 8);
    *p++ = static_cast<u8>(modLen);  // one-byte form: 0 stands for 256
    // A 1024-bit modulus starts at byte 256 - 128 = 128 of its field; copying from byte 0 would
    // take the zero filling instead.
    std::memcpy(p, pPubKeyBlob->Modulus + sizeof(pPubKeyBlob->Modulus) - modLen, modLen);
    p += modLen;
    *p++ = KEY_TAG_PUBLIC_EXPONENT;
    if (bWide)
        *p++ = 0x00;
    *p++ = RSA_PUBLIC_EXPONENT_LEN;
    std::memcpy(p, pPubKeyBlob->PublicExponent, RSA_PUBLIC_EXPONENT_LEN);
    *pLength = size;
    return TSR_OK;
}

}  // namespace

TSRV RightAlignCopy(u8* dst, u32 dstLen, const u8* src, u32 srcLen)
{
    if (dst == nullptr)
        return TSR_INVALID_PARAM;
    // The whole destination is cleared on refusal, so a caller that ignores the result finds zeros
    // and not an earlier value.
    if (srcLen > dstLen || (src == nullptr && srcLen != 0)) {
        std::memset(dst, 0, dstLen);
        return TSR_INVALID_PARAM;
    }
    std::memset(dst, 0, dstLen - srcLen);
    // An empty source is valid even with a null pointer: the memset above has then zeroed the
    // whole field, and memmove must not be given null.
    if (srcLen != 0)
        std::memmove(dst + (dstLen - srcLen), src, srcLen);
    return TSR_OK;
}

// *pAlgId decides which structure pBlob is cast to, so the two must agree. The blob is filled as
// the elements are read: when the second one fails, the id, the length and the first value are
// already stored, so use the blob only after TSR_OK.
TSRV _GetPubKeyFromTVLData(const u32* pAlgId, const u8* pTLV, u32 tlvLength, void* pBlob)
{
    if (pAlgId == nullptr || pTLV == nullptr || pBlob == nullptr)
        return TSR_INVALID_PARAM;
    const u32 algId = *pAlgId;
    u32 offset = 0;
    TSRV tsrv;
    if (IsRsaAlg(algId)) {
        RSAPUBLICKEYBLOB* pRsa = static_cast<RSAPUBLICKEYBLOB*>(pBlob);
        pRsa->AlgID = SGD_RSA;
        pRsa->BitLen = RsaBits(algId);  // the id decides, not the data
        tsrv = ReadIntoField(pTLV, tlvLength, &offset, KEY_TAG_MODULUS, true, pRsa->Modulus, sizeof(pRsa->Modulus),
                             sizeof(pRsa->Modulus), false);
        if (tsrv != TSR_OK)
            return tsrv;
        // A shorter exponent is accepted and padded: 01 00 01 becomes 00 01 00 01 in the four-byte
        // field.
        return ReadIntoField(pTLV, tlvLength, &offset, KEY_TAG_PUBLIC_EXPONENT, true, pRsa->PublicExponent,
                             sizeof(pRsa->PublicExponent), sizeof(pRsa->PublicExponent), false);
    }
    if (algId == ALGID_SM2) {
        ECCPUBLICKEYBLOB* pEcc = static_cast<ECCPUBLICKEYBLOB*>(pBlob);
        pEcc->BitLen = 256;
        // A coordinate stored without its leading zero byte, 31 bytes long, still gets its right
        // place, because only the upper bound is enforced.
        tsrv = ReadIntoField(pTLV, tlvLength, &offset, KEY_TAG_SM2_X, true, pEcc->XCoordinate,
                             sizeof(pEcc->XCoordinate), sizeof(pEcc->XCoordinate), false);
        if (tsrv != TSR_OK)
            return tsrv;
        return ReadIntoField(pTLV, tlvLength, &offset, KEY_TAG_SM2_Y, true, pEcc->YCoordinate,
                             sizeof(pEcc->YCoordinate), sizeof(pEcc->YCoordinate), false);
    }
    TS_LOG(TS_LOG_ERR, "AlgID is not support!");
    return TSR_ALG_NOT_SUPPORTED;
}

TSRV GetTLVDataFromPubKey(u32 algId, const RSAPUBLICKEYBLOB* pPubKeyBlob, u8* pOut, u32* pLength)
{
    return RsaPubBlobToForm(algId, pPubKeyBlob, pOut, pLength, true);
}

TSRV _GetTLVDataFromPubKey(u32 algId, const RSAPUBLICKEYBLOB* pPubKeyBlob, u8* pOut, u32* pLength)
{
    return RsaPubBlobToForm(algId, pPubKeyBlob, pOut, pLength, false);
}

// Writes only the two primes, their exponents and the coefficient; n, d and e of the blob are not
// part of this form.
TSRV GetTLVDataFromPriKey(u32 algId, const RSAPRIVATEKEYBLOB* pPriKeyBlob, u8* pOut, u32* pLength)
{
    if (pPriKeyBlob == nullptr) {
        TS_LOG(TS_LOG_ERR, "pPriKeyBlob is NULL!");
        return TSR_ALG_NOT_SUPPORTED;
    }
    if (!IsRsaAlg(algId)) {
        TS_LOG(TS_LOG_ERR, "AlgID is not support!");
        return TSR_ALG_NOT_SUPPORTED;
    }
    if (pPriKeyBlob->BitLen != 1024 && pPriKeyBlob->BitLen != 2048) {
        TS_LOG(TS_LOG_ERR, "Invalid paramter!");
        return TSR_INVALID_PARAM;
    }
    if (pLength == nullptr)
        return TSR_INVALID_PARAM;
    // Each value is half a modulus long, 64 or 128 bytes, so its length always fits the one-byte
    // length without the 0-for-256 rule.
    const u32 half = pPriKeyBlob->BitLen / 16;
    const u32 size = 5 * (half + CARD_ITEM_HEADER_LEN);
    if (pOut == nullptr) {
        *pLength = size;
        return TSR_OK;
    }
    if (*pLength < size) {
        TS_LOG(TS_LOG_ERR, "Buffer is too small!");
        return TSR_BUFFER_TOO_SMALL;
    }

    // The order of the rows is the order of the elements in the output.
    const struct {
        u8 tag;
        const u8* pField;
    } elements[] = {
        {KEY_TAG_PRIME1, pPriKeyBlob->Prime1},
        {KEY_TAG_PRIME2, pPriKeyBlob->Prime2},
        {KEY_TAG_PRIME1_EXPONENT, pPriKeyBlob->Prime1Exponent},
        {KEY_TAG_PRIME2_EXPONENT, pPriKeyBlob->Prime2Exponent},
        {KEY_TAG_COEFFICIENT, pPriKeyBlob->Coefficient},
    };
    // One size serves all five rows, which relies on the five fields being as long as Prime1.
    const u32 fieldLen = sizeof(pPriKeyBlob->Prime1);
    u8* p = pOut;
    for (const auto& e : elements) {
        *p++ = e.tag;
        *p++ = static_cast<u8>(half);
        // Skips the zero filling: a 64-byte value in a 128-byte field starts at byte 64.
        std::memcpy(p, e.pField + fieldLen - half, half);
        p += half;
    }
    *pLength = size;
    return TSR_OK;
}

// Refused arguments return before the blob is touched; the wipe applies to failures while the
// elements are being read.
TSRV GetRSAPriKeyFromTVLData(u32 algId, const u8* pData, u32 dataLength, RSAPRIVATEKEYBLOB* pBlob)
{
    if (!IsRsaAlg(algId)) {
        TS_LOG(TS_LOG_ERR, "The algID invalid!");
        return TSR_INVALID_PARAM;
    }
    if (pData == nullptr || pBlob == nullptr)
        return TSR_INVALID_PARAM;

    const u32 bits = RsaBits(algId);
    const u32 full = bits / 8;
    const u32 half = bits / 16;
    pBlob->AlgID = SGD_RSA;
    pBlob->BitLen = bits;

    // The rows follow the order of the items in the data, since each read starts where the last
    // one ended. fieldLen places the value at the right end of its field, and valueLen is the
    // exact length the item must state.
    const struct {
        u8 tag;
        u8* pField;
        u32 fieldLen;
        u32 valueLen;
    } elements[] = {
        {KEY_TAG_MODULUS, pBlob->Modulus, sizeof(pBlob->Modulus), full},
        {KEY_TAG_PRIVATE_EXPONENT, pBlob->PrivateExponent, sizeof(pBlob->PrivateExponent), full},
        {KEY_TAG_PRIME1, pBlob->Prime1, sizeof(pBlob->Prime1), half},
        {KEY_TAG_PRIME2, pBlob->Prime2, sizeof(pBlob->Prime2), half},
        {KEY_TAG_PRIME1_EXPONENT, pBlob->Prime1Exponent, sizeof(pBlob->Prime1Exponent), half},
        {KEY_TAG_PRIME2_EXPONENT, pBlob->Prime2Exponent, sizeof(pBlob->Prime2Exponent), half},
        {KEY_TAG_COEFFICIENT, pBlob->Coefficient, sizeof(pBlob->Coefficient), half},
        {KEY_TAG_PUBLIC_EXPONENT, pBlob->PublicExponent, sizeof(pBlob->PublicExponent), RSA_PUBLIC_EXPONENT_LEN},
    };
    // After the last item the offset is 2 * 130 + 5 * 66 + 6 = 596 for 1024 bits and 2 * 258 + 5 *
    // 130 + 6 = 1172 for 2048.
    u32 offset = 0;
    for (const auto& e : elements) {
        // Card items of fixed lengths: a length byte 0 stands for 256, which only a
        // 2048-bit n or d has. Another length would put every later value out of place.
        const TSRV tsrv =
            ReadIntoField(pData, dataLength, &offset, e.tag, false, e.pField, e.fieldLen, e.valueLen, true);
        if (tsrv != TSR_OK) {
            // Leave no half-copied private key behind.
            SecureZeroObject(*pBlob);
            return tsrv;
        }
    }
    return TSR_OK;
}

TSRV ConvertSKFPubKeyToTLVPubKey(const ECCPUBLICKEYBLOB* pPubKeyBlob, u8* pOut)
{
    // The room in pOut is not passed in, so it cannot be checked here; a successful call writes 2
    // * (2 + 32) bytes.
    if (pPubKeyBlob == nullptr || pOut == nullptr || pPubKeyBlob->BitLen != 256)
        return TSR_INVALID_PARAM;
    u8* p = pOut;
    *p++ = KEY_TAG_SM2_X;
    *p++ = SM2_COORDINATE_LEN;
    std::memcpy(p, pPubKeyBlob->XCoordinate + sizeof(pPubKeyBlob->XCoordinate) - SM2_COORDINATE_LEN,
                SM2_COORDINATE_LEN);
    p += SM2_COORDINATE_LEN;
    *p++ = KEY_TAG_SM2_Y;
    *p++ = SM2_COORDINATE_LEN;
    std::memcpy(p, pPubKeyBlob->YCoordinate + sizeof(pPubKeyBlob->YCoordinate) - SM2_COORDINATE_LEN,
                SM2_COORDINATE_LEN);
    return TSR_OK;
}

TSRV ECCCipherBlobI2O(ECCCIPHERBLOB* pBlob, const u8* pCipher, u32 cipherLength, u32 plainLength)
{
    // The minimum must be tested before the subtraction below, which would wrap for fewer than 96
    // bytes. 97 also means that C has at least one byte.
    if (pBlob == nullptr || pCipher == nullptr || cipherLength < SM2_TOKEN_CIPHER_MIN_LEN)
        return TSR_INVALID_PARAM;
    // C is as long as the plaintext and HASH follows it: any other total misplaces HASH.
    if (cipherLength - SM2_TOKEN_CIPHER_OVERHEAD != plainLength)
        return TSR_DATA_ERROR;
    // The results can be ignored: 32 bytes fit the 64-byte fields and neither pointer is null.
    RightAlignCopy(pBlob->XCoordinate, sizeof(pBlob->XCoordinate), pCipher, SM2_COORDINATE_LEN);
    RightAlignCopy(pBlob->YCoordinate, sizeof(pBlob->YCoordinate), pCipher + SM2_COORDINATE_LEN, SM2_COORDINATE_LEN);
    const u8* pC = pCipher + 2 * SM2_COORDINATE_LEN;
    pBlob->CipherLen = plainLength;
    // Cipher holds CipherLen bytes, more than the structure declares.
    std::memcpy(reinterpret_cast<u8*>(pBlob) + offsetof(ECCCIPHERBLOB, Cipher), pC, plainLength);
    // With plainLength 16 the input has 112 bytes: C stands at 64 to 79 and HASH at 80 to 111.
    std::memcpy(pBlob->HASH, pC + plainLength, SM2_HASH_LEN);
    return TSR_OK;
}

TSRV ConvertOperationRights(u32 ulRights, u32* pulAccess)
{
    TS_LOG(TS_LOG_DBG, "  Enter %s", "ConvertOperationRights");
    TSRV ulResult = TSR_OK;
    // The order of the tests matters. 0xFF contains both role bits, so it must be matched as a
    // whole before the bit tests, or it would come out as admin-or-user; likewise both bits (0x11)
    // are tested before either one. Bits beyond the two roles are ignored next to a role bit (0x03
    // gives admin), but without one (0x02) the value is refused and *pulAccess stays unchanged.
    if (pulAccess == nullptr)
        ulResult = TSR_INVALID_PARAM;
    else if (ulRights == SKF_RIGHTS_NEVER)
        *pulAccess = TOKEN_ACCESS_NEVER;
    else if (ulRights == SKF_RIGHTS_EVERYONE)
        *pulAccess = TOKEN_ACCESS_EVERYONE;
    else if ((ulRights & (SKF_RIGHTS_ADMIN | SKF_RIGHTS_USER)) == (SKF_RIGHTS_ADMIN | SKF_RIGHTS_USER))
        *pulAccess = TOKEN_ACCESS_ADMIN_OR_USER;
    else if (ulRights & SKF_RIGHTS_ADMIN)
        *pulAccess = TOKEN_ACCESS_ADMIN;
    else if (ulRights & SKF_RIGHTS_USER)
        *pulAccess = TOKEN_ACCESS_USER;
    else
        ulResult = TSR_INVALID_PARAM;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", "ConvertOperationRights", ulResult);
    return ulResult;
}
