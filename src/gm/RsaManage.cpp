// The RSA exports: key pairs on the token, container signatures, verification and raw
// operations with the caller's keys, session keys under a caller's public key.
#include <cstring>

#include "crypto/AlgId.h"
#include "gm/SkfHandles.h"

namespace {

// Generates and imports RSA key pairs, signs with a container's key, verifies and runs raw
// operations with keys the caller supplies, and creates session keys exported under a caller's
// public key. The exports check pointers and lengths first, then most hand a lambda to
// SkfDeviceCall or SkfContainerCall together with the handle. SKF_RSAExportSessionKey instead
// resolves its container itself, because it has to build a key object and register it. Lengths
// that are both read and written pass through SkfLen.
const u32 kSgdSm1Ecb = 0x00000101, kSgdSm4Ecb = 0x00000401;
// The enciphered DER form of a private key that fits the standard's blob (2048 bits) takes
// about 1200 bytes: a longer one is refused before a buffer is sized from it.
const u32 kMaxEncryptedKeyLen = 4096;

// Shared by key generation and the raw operations, so a further key size added here opens all of
// them at once.
bool IsRsaBits(u32 ulBits) { return ulBits == 1024 || ulBits == 2048; }

}  // namespace

SKF_EXPORT ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)
{
    return SkfFrame("SKF_GenExtRSAKey", ESkfLock::After, [&]() -> u32 {
        // A null blob and an unsupported size give the same code here, unlike SKF_GenRSAKeyPair,
        // which has a code of its own for the size.
        if (pBlob == nullptr || !IsRsaBits(ulBitsLen))
            return SAR_INVALIDPARAMERR;
        return SkfDeviceCall("SKF_GenExtRSAKey", hDev, "GenExtRSAKey",
                             [&](CSKeyDevice* p) { return p->GenExtRSAKey(ulBitsLen, pBlob); });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
{
    return SkfFrame("SKF_GenRSAKeyPair", ESkfLock::After, [&]() -> u32 {
        // Tested before the blob pointer: a 512-bit request with a null blob returns
        // SAR_MODULUSLENERR.
        if (!IsRsaBits(ulBitsLen))
            return SAR_MODULUSLENERR;
        if (pBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        return SkfContainerCall("SKF_GenRSAKeyPair", hContainer, "GenRSAKeyPair", [&](CSKeyContainer* p) {
            // GenAsymKeyPair takes the algorithm by pointer, hence the local. The size check above
            // leaves 2048 as the one other value, so the second branch needs no test.
            const u32 ulAlg = ulBitsLen == 1024 ? ALGID_RSA1024 : ALGID_RSA2048;
            // The key is received in a zeroed local of the blob's full size. Fields GenAsymKeyPair
            // does not set reach the caller as zero, and a failure leaves the caller's blob
            // untouched.
            u8 byBlob[sizeof(RSAPUBLICKEYBLOB)] = {};
            const u32 rv = p->GenAsymKeyPair(&ulAlg, byBlob);
            if (rv == 0)
                std::memcpy(pBlob, byBlob, sizeof(byBlob));
            return rv;
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                             ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)
{
    return SkfFrame("SKF_ImportRSAKeyPair", ESkfLock::After, [&]() -> u32 {
        // Two algorithm ids are accepted for the enciphered private key; anything else is refused
        // before the handle is used.
        if (ulSymAlgId != kSgdSm1Ecb && ulSymAlgId != kSgdSm4Ecb)
            return SAR_INVALIDPARAMERR;
        // Empty inputs are refused. The enciphered key may have up to 4096 bytes, so 4097 fails,
        // whereas the wrapped key has no upper bound at this point.
        if (pbWrappedKey == nullptr || pbEncryptedData == nullptr || ulWrappedKeyLen == 0 || ulEncryptedDataLen == 0 ||
            ulEncryptedDataLen > kMaxEncryptedKeyLen)
            return SAR_INVALIDPARAMERR;
        return SkfContainerCall("SKF_ImportRSAKeyPair", hContainer, "ImportRSAKeyPair", [&](CSKeyContainer* p) {
            return p->ImportRSAKeyPair(ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen);
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                        ULONG* pulSignLen)
{
    return SkfFrame("SKF_RSASignData", ESkfLock::After, [&]() -> u32 {
        // A null pbSignature is not refused here; it goes on to RSASignData together with the
        // length.
        if (pbData == nullptr || pulSignLen == nullptr)
            return SAR_INVALIDPARAMERR;
        return SkfContainerCall("SKF_RSASignData", hContainer, "RSASignData", [&](CSKeyContainer* p) {
            // RSASignData takes the input length by pointer, so it gets a local u32 and not the
            // parameter.
            const u32 ulLen = ulDataLen;
            return p->RSASignData(pbData, &ulLen, pbSignature, SkfLen(pulSignLen).Get());
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                      BYTE* pbSignature, ULONG ulSignLen)
{
    return SkfFrame("SKF_RSAVerify", ESkfLock::After, [&]() -> u32 {
        if (pRSAPubKeyBlob == nullptr || pbData == nullptr || pbSignature == nullptr)
            return SAR_INVALIDPARAMERR;
        // The modulus length in bytes. A type-1 block spends at least 11 of them on its framing,
        // which leaves 117 bytes of data for a 1024-bit key (n = 128) and 245 for a 2048-bit key
        // (n = 256). The test that n is at least 11 keeps the unsigned n - 11 from wrapping round
        // to a huge limit.
        const u32 n = pRSAPubKeyBlob->BitLen / 8;
        // A key too short for any type-1 block falls to the checks of the signature length
        // and the key.
        if (n >= 11 && ulDataLen > n - 11)
            return SAR_INVALIDHANDLEERR;
        // The signature must be exactly as long as the modulus; a shorter one is not padded with
        // leading zeros.
        if (ulSignLen != n)
            return SAR_INVALIDPARAMERR;
        return SkfDeviceCall("SKF_RSAVerify", hDev, "RSAVerify", [&](CSKeyDevice* p) {
            return p->RSAVerify(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                                BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey)
{
    return SkfFrame("SKF_RSAExportSessionKey", ESkfLock::After, [&]() -> u32 {
        // pbData is missing from this check: a null value is passed on to RSAGenSymmKey.
        if (pPubKey == nullptr || pulDataLen == nullptr || phSessionKey == nullptr)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_RSAExportSessionKey", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        // The nothrow form returns null when memory runs out, which the next test turns into a
        // result code instead of an exception.
        CSKeySymmKey* pNew = new (std::nothrow) CSKeySymmKey(con.Get());
        if (pNew == nullptr)
            return SAR_MEMORYERR;
        // Wrapped directly after the null test. A new return placed between the two would leave
        // the bare pointer with nothing to release it.
        CSKeyRef<CSKeySymmKey> key(pNew);
        const u32 ulAlg = ulAlgId;
        // Generation and export come before the registration, so when they fail no handle is
        // stored in *phSessionKey.
        const u32 rv = key->RSAGenSymmKey(&ulAlg, pPubKey, pbData, SkfLen(pulDataLen).Get());
        if (rv != 0)
            return SkfConvert("RSAGenSymmKey", rv);
        return SkfRegister(key.Get(), "AddSKeyObject(pSKeySymmKey) failed.", phSessionKey);
    });
}

namespace {

// The checks before the handle of the two raw operations: the input must be one modulus long.
template <class Blob>
bool RawInputOk(const Blob* pBlob, const BYTE* pbInput, ULONG ulInputLen)
{
    // The pointer tests stand first because the later terms read BitLen through pBlob. A 1024-bit
    // key needs exactly 128 input bytes and a 2048-bit key 256; shorter input is refused, not
    // padded. As a template it serves the public and the private blob alike, since both have a
    // BitLen.
    return pbInput != nullptr && pBlob != nullptr && IsRsaBits(pBlob->BitLen) && ulInputLen == pBlob->BitLen / 8;
}

}  // namespace

SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                                  ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    return SkfFrame("SKF_ExtRSAPubKeyOperation", ESkfLock::After, [&]() -> u32 {
        // pbOutput is left out of the check and passed on, while the length pointer is required.
        if (!RawInputOk(pRSAPubKeyBlob, pbInput, ulInputLen) || pulOutputLen == nullptr)
            return SAR_INVALIDPARAMERR;
        return SkfDeviceCall("SKF_ExtRSAPubKeyOperation", hDev, "ExtRSAPubKeyOperation", [&](CSKeyDevice* p) {
            return p->ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, SkfLen(pulOutputLen).Get());
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                                  ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    return SkfFrame("SKF_ExtRSAPriKeyOperation", ESkfLock::After, [&]() -> u32 {
        if (!RawInputOk(pRSAPriKeyBlob, pbInput, ulInputLen) || pulOutputLen == nullptr)
            return SAR_INVALIDPARAMERR;
        // The private key comes from the caller's blob, so this runs on a device handle and needs
        // no container. The SkfLen temporary inside the lambda lasts until ExtRSAPriKeyOperation
        // has returned.
        return SkfDeviceCall("SKF_ExtRSAPriKeyOperation", hDev, "ExtRSAPriKeyOperation", [&](CSKeyDevice* p) {
            return p->ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, SkfLen(pulOutputLen).Get());
        });
    });
}
