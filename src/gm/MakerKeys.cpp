// The maker's key exports: a random session key in a container, decryption with a
// container's private keys, and a session key's value exported under a caller's key.
#include <cstring>

#include "gm/SkfHandles.h"
#include "platform/PlatWipe.h"

namespace {

// Makes session keys from the token's random numbers, decrypts with the private keys of a
// container, and hands out a session key's value enciphered under a public key from the caller.
// Each export checks its arguments, resolves its handle and then works through the container, key
// or device object behind it. Key values and the decrypted RSA block pass through local buffers,
// each with a CScopedWipe declared before the buffer is filled. Codes from the lower layers go
// through SkfConvert; refusals made here are returned as they are.
const u32 kKeyTypeSign = 1, kKeyTypeEncrypt = 2;
const u32 kContainerRsa = 1;
// Twice the longest ciphertext SKF_RSAPrvKeyDecrypt accepts, which is 256 bytes.
const u32 kRsaBlockRoom = 512;

// The message of a decrypted PKCS #1 type-2 block: after 00 02 and the first 00 that
// follows; false when the block does not have that form.
bool FindType2Message(const u8* pbBlock, u32 ulLen, u32* pulStart)
{
    // The length test comes first so that bytes 0 and 1 exist when they are read. The shortest
    // block that can pass is 00 02 00, which gives start 3 and an empty message.
    if (ulLen < 3 || pbBlock[0] != 0x00 || pbBlock[1] != 0x02)
        return false;
    // The search starts behind the 02 and stops at the first zero, so zeros inside the message do
    // no harm. In the seven bytes 00 02 A1 B2 00 11 22 the zero is at index 4, the start is 5 and
    // the message is the last two bytes.
    for (u32 i = 2; i < ulLen; ++i) {
        if (pbBlock[i] == 0x00) {
            *pulStart = i + 1;
            return true;
        }
    }
    // Without a separator the block is refused and *pulStart is left unset.
    return false;
}

}  // namespace

SKF_EXPORT ULONG DEVAPI SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey)
{
    return SkfFrame("SKF_GenerateKey", ESkfLock::After, [&]() -> u32 {
        if (phSessionKey == nullptr)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_GenerateKey", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        u8 byKey[SK_SESSION_KEY_BYTES];
        // Declared before the key is filled, so its destructor runs on both the failed and the
        // successful return below.
        CScopedWipe wipe(byKey, sizeof(byKey));
        const u32 rv = SkfTokenRandom(con->GetDevice(), byKey, sizeof(byKey));
        if (rv != 0)
            return SkfConvert("GetChallenge", rv);
        return SkfNewSessionKey(con.Get(), ulAlgId, byKey, phSessionKey);
    });
}

SKF_EXPORT ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType, PECCCIPHERBLOB pCipherText,
                                          BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    return SkfFrame("SKF_PrvKeyDecrypt", ESkfLock::After, [&]() -> u32 {
        // Key type 1 selects the signing key and 2 the encryption key; other values are refused.
        // The choice reaches ECCDecrypt as a flag, 1 for signing and 0 for encryption.
        if (pCipherText == nullptr || (ulKeyType != kKeyTypeSign && ulKeyType != kKeyTypeEncrypt))
            return SAR_INVALIDPARAMERR;
        if (SkfAnyNull(pbPlainText, pulPlainTextLen))
            return SAR_INVALIDPARAMERR;
        TS_LOG(TS_LOG_INF, ulKeyType == kKeyTypeSign ? "The Key type is Sign!" : "The Key type is Encrypt!");
        return SkfContainerCall("SKF_PrvKeyDecrypt", hContainer, "ECCDecrypt", [&](CSKeyContainer* p) {
            // The SkfLen temporary lives until the whole call expression ends, so the pointer from
            // Get() is valid throughout ECCDecrypt. Keeping that pointer for a later statement
            // would leave it dangling.
            return p->ECCDecrypt(pCipherText, pbPlainText, SkfLen(pulPlainTextLen).Get(),
                                 ulKeyType == kKeyTypeSign ? 1u : 0u);
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pCipherData, ULONG pCipherDataLen,
                                             BYTE* pbData, ULONG* pbDataLen)
{
    return SkfFrame("SKF_RSAPrvKeyDecrypt", ESkfLock::After, [&]() -> u32 {
        // 128 and 256 are the modulus lengths in bytes of 1024-bit and 2048-bit RSA keys. A null
        // pbData is not refused until after the decryption.
        if (pCipherData == nullptr || (pCipherDataLen != 128 && pCipherDataLen != 256) || pbDataLen == nullptr)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_RSAPrvKeyDecrypt", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        u32 ulType = 0;
        u32 rv = con->GetContainerType(&ulType);
        if (rv != 0)
            return SkfConvert("GetContainerType", rv);
        // A container of another type is turned away before the token is asked to decrypt.
        if (ulType != kContainerRsa)
            return SAR_KEYINFOTYPEERR;
        IDevice* pIDev = con->GetDevice() != nullptr ? con->GetDevice()->GetIDevice() : nullptr;
        if (pIDev == nullptr)
            return SAR_INVALIDHANDLEERR;
        u16 wFid = con->GetPriKeyFileID(0);
        TS_LOG(TS_LOG_INF, "The wRSAPriKey is 0x%04x", wFid);
        u8 byBlock[kRsaBlockRoom];
        CScopedWipe wipe(byBlock, sizeof(byBlock));
        // AsymDecrypt takes its lengths by pointer. ulOut goes in as the room in byBlock and is
        // read afterwards as the length of the block.
        u32 ulIn = pCipherDataLen, ulOut = sizeof(byBlock), bRSA = 1;
        rv = pIDev->AsymDecrypt(&wFid, pCipherData, &ulIn, byBlock, &ulOut, &bRSA);
        if (rv != 0)
            return SkfConvert("AsymDecrypt", rv);
        // The room is saved before the length is cleared. From here a null output or a malformed
        // block reports length 0, while the failures above leave the caller's value alone.
        const u32 ulRoom = *pbDataLen;
        *pbDataLen = 0;
        if (pbData == nullptr)
            return SAR_INVALIDPARAMERR;
        u32 ulStart = 0;
        // The length is compared with the buffer first, so the search cannot run past byBlock.
        if (ulOut > sizeof(byBlock) || !FindType2Message(byBlock, ulOut, &ulStart)) {
            TS_LOG(TS_LOG_ERR, "The decrypted block is not a type-2 block.");
            return SAR_INVALIDPARAMERR;
        }
        // If the zero sits at index 111 of a 128-byte block, ulStart is 112 and the message has 16
        // bytes. A zero in the last byte gives an empty message, which is returned as a success.
        const u32 ulMsg = ulOut - ulStart;
        if (ulRoom < ulMsg) {
            // Nothing is written: the caller's length stays as it was.
            *pbDataLen = ulRoom;
            return SAR_BUFFER_TOO_SMALL;
        }
        std::memcpy(pbData, byBlock + ulStart, ulMsg);
        *pbDataLen = ulMsg;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ECCExportSessionKeyByHandle(HANDLE phSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                        PECCCIPHERBLOB pData)
{
    return SkfFrame("SKF_ECCExportSessionKeyByHandle", ESkfLock::After, [&]() -> u32 {
        if (pPubKey == nullptr || pData == nullptr)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeySymmKey> key;
        const u32 ulResult = SkfResolveSymmKey("SKF_ECCExportSessionKeyByHandle", phSessionKey, true, &key);
        if (ulResult != 0)
            return ulResult;
        u8 byKey[32];
        CScopedWipe wipe(byKey, sizeof(byKey));
        // Goes in as the room in byKey; the length after GetKeyValue is what gets enciphered, so a
        // 16-byte key is not padded out to 32.
        u32 ulLen = sizeof(byKey);
        u32 rv = key->GetKeyValue(byKey, &ulLen);
        if (rv != 0)
            return SkfConvert("GetKey", rv);
        if (key->GetDevice() == nullptr)
            return SAR_INVALIDHANDLEERR;
        rv = key->GetDevice()->ExtECCEncrypt(pPubKey, byKey, ulLen, pData);
        return SkfConvert("ExtECCEncrypt", rv);
    });
}

SKF_EXPORT ULONG DEVAPI SKF_RSAExportSessionKeyByHandle(HANDLE phSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                        ULONG* pulDataLen)
{
    return SkfFrame("SKF_RSAExportSessionKeyByHandle", ESkfLock::After, [&]() -> u32 {
        if (pPubKey == nullptr || pulDataLen == nullptr)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeySymmKey> key;
        const u32 ulResult = SkfResolveSymmKey("SKF_RSAExportSessionKeyByHandle", phSessionKey, true, &key);
        if (ulResult != 0)
            return ulResult;
        // This check follows the handle, so a bad key handle is reported ahead of an unsupported
        // modulus.
        if (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048)
            return SAR_INVALIDPARAMERR;
        const u32 k = pPubKey->BitLen / 8;
        // A null pbData asks for the size and skips the room check. Too little room, such as 200
        // bytes for a 2048-bit key needing 256, returns with *pulDataLen unchanged.
        if (pbData != nullptr && *pulDataLen < k)
            return SAR_BUFFER_TOO_SMALL;
        u8 byKey[32];
        CScopedWipe wipe(byKey, sizeof(byKey));
        u32 ulLen = sizeof(byKey);
        u32 rv = key->GetKeyValue(byKey, &ulLen);
        if (rv != 0)
            return SkfConvert("GetKey", rv);
        // Room for the longest modulus accepted above, 2048 bits or 256 bytes.
        u8 byWrapped[256];
        u32 ulK = 0;
        // A size query also goes through the wrapping, so it can fail with the same errors as a
        // real export. The room was checked against k but the copy uses ulK, so the two must
        // agree.
        rv = CSKeySymmKey::WrapKeyRSA(pPubKey, byKey, ulLen, byWrapped, &ulK);
        if (rv != 0)
            return SkfConvert("WrapKeyRSA", rv);
        if (pbData != nullptr)
            std::memcpy(pbData, byWrapped, ulK);
        *pulDataLen = ulK;
        return SAR_OK;
    });
}
