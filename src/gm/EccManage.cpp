// The SM2 exports: container key pairs, signatures, operations with the caller's keys,
// session keys under an SM2 public key; the key-agreement functions are not supported.
#include <cstring>

#include "crypto/AlgId.h"
#include "gm/SkfHandles.h"
#include "platform/PlatWipe.h"

namespace {

// SKF_GenECCKeyPair accepts only this exact algorithm id.
const u32 kSgdSm2 = 0x00020100;
// SKF_ECCVerify compares the raw device status with this value, before SkfConvert could map it.
const u32 kSwWrongData = 0xC0006A80u;

}  // namespace

SKF_EXPORT ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    return SkfFrame("SKF_GenECCKeyPair", ESkfLock::After, [&]() -> u32 {
        if (ulAlgId != kSgdSm2 || pBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        return SkfContainerCall("SKF_GenECCKeyPair", hContainer, "GenECCKeyPair", [&](CSKeyContainer* p) {
            // The container takes the library's own algorithm id, not the ulAlgId of the interface
            // that was checked above.
            const u32 ulAlg = ALGID_SM2;
            // The public key is received in a local buffer of the blob's size and copied out only
            // on success, so a failed generation leaves pBlob as it was.
            u8 byBlob[sizeof(ECCPUBLICKEYBLOB)] = {};
            const u32 rv = p->GenAsymKeyPair(&ulAlg, byBlob);
            if (rv == 0)
                std::memcpy(pBlob, byBlob, sizeof(byBlob));
            return rv;
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    return SkfFrame("SKF_ImportECCKeyPair", ESkfLock::After, [&]() -> u32 {
        // Only the pointer is checked here; the contents of the envelope are left to
        // ImportECCPrivateKey.
        if (pEnvelopedKeyBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        return SkfContainerCall("SKF_ImportECCKeyPair", hContainer, "ImportECCKeyPair",
                                [&](CSKeyContainer* p) { return p->ImportECCPrivateKey(pEnvelopedKeyBlob); });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                        PECCSIGNATUREBLOB pSignature)
{
    return SkfFrame("SKF_ECCSignData", ESkfLock::After, [&]() -> u32 {
        if (SkfAnyNull(pbData, pSignature))
            return SAR_INVALIDPARAMERR;
        return SkfContainerCall("SKF_ECCSignData", hContainer, "ECCSignData", [&](CSKeyContainer* p) {
            // EccSignData takes the length through a pointer, so it gets the address of a u32
            // copy.
            const u32 ulLen = ulDataLen;
            return p->EccSignData(pbData, &ulLen, pSignature);
        });
    });
}

// Verifies with the caller's public key on the device. It uses the raw form of the device call
// because one status needs a SAR code of its own.
SKF_EXPORT ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                      PECCSIGNATUREBLOB pSignature)
{
    return SkfFrame("SKF_ECCVerify", ESkfLock::After, [&]() -> u32 {
        if (SkfAnyNull(pECCPubKeyBlob, pbData, pSignature))
            return SAR_INVALIDPARAMERR;
        // Two results come back: ulResult tells whether the device could be used, rv is the status
        // of the verification itself. ulResult must be tested first, since rv starts at 0 and
        // would read as a good signature if the operation never ran.
        u32 rv = 0;
        const u32 ulResult = SkfDeviceCallRaw("SKF_ECCVerify", hDev, &rv, [&](CSKeyDevice* p) {
            return p->ECCVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
        });
        if (ulResult != 0)
            return ulResult;
        // This status becomes SAR_INDATAERR; all others, success included, go through SkfConvert.
        if (rv == kSwWrongData) {
            TS_LOG(TS_LOG_ERR, "ECCVerify failed. usrv = 0x%08x", rv);
            return SAR_INDATAERR;
        }
        return SkfConvert("ECCVerify", rv);
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                         ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    return SkfFrame("SKF_ExtECCVerify", ESkfLock::After, [&]() -> u32 {
        if (SkfAnyNull(pECCPubKeyBlob, pbData, pSignature))
            return SAR_INVALIDPARAMERR;
        // Runs the same ECCVerify as SKF_ECCVerify, but each status goes through the common
        // conversion, so the two exports can give different codes for the same bad signature.
        return SkfDeviceCall("SKF_ExtECCVerify", hDev, "ExtECCVerify", [&](CSKeyDevice* p) {
            return p->ECCVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                          ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText)
{
    return SkfFrame("SKF_ExtECCEncrypt", ESkfLock::After, [&]() -> u32 {
        // ulPlainTextLen is not checked here, so limits on the length are left to the device
        // object.
        if (SkfAnyNull(pECCPubKeyBlob, pbPlainText, pCipherText))
            return SAR_INVALIDPARAMERR;
        return SkfDeviceCall("SKF_ExtECCEncrypt", hDev, "ExtECCEncrypt", [&](CSKeyDevice* p) {
            return p->ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                                          BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    return SkfFrame("SKF_ExtECCDecrypt", ESkfLock::After, [&]() -> u32 {
        // As every refusal of this export: the data are wrong.
        if (SkfAnyNull(pECCPriKeyBlob, pCipherText, pulPlainTextLen))
            return SAR_INDATAERR;
        // The raw form is used so that every failure of the decryption itself can be returned as
        // one code. A handle that does not resolve still returns its own code through ulResult.
        u32 rv = 0;
        const u32 ulResult = SkfDeviceCallRaw("SKF_ExtECCDecrypt", hDev, &rv, [&](CSKeyDevice* p) {
            // pbPlainText is not among the pointers checked above and is passed on as given.
            return p->ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText, SkfLen(pulPlainTextLen).Get());
        });
        if (ulResult != 0)
            return ulResult;
        // The caller sees SAR_INDATAERR whatever went wrong; the actual status is kept only in the
        // log line.
        if (rv != 0) {
            TS_LOG(TS_LOG_ERR, "ExtECCDecrypt failed. usrv = 0x%08x", rv);
            return SAR_INDATAERR;
        }
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                       PECCSIGNATUREBLOB pSignature)
{
    return SkfFrame("SKF_ExtECCSign", ESkfLock::After, [&]() -> u32 {
        if (SkfAnyNull(pECCPriKeyBlob, pbData, pSignature))
            return SAR_INVALIDPARAMERR;
        // The private key comes from the caller, so a device handle is enough and no container is
        // resolved.
        return SkfDeviceCall("SKF_ExtECCSign", hDev, "ExtECCSign", [&](CSKeyDevice* p) {
            return p->ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature);
        });
    });
}

// Makes a random session key, encrypts it under pPubKey for the other side and keeps the same key
// here behind a new handle. The order is random bytes, encryption, then the key object, so a
// failure in the first two leaves no session key behind.
SKF_EXPORT ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                                PECCCIPHERBLOB pData, HANDLE* phSessionKey)
{
    return SkfFrame("SKF_ECCExportSessionKey", ESkfLock::After, [&]() -> u32 {
        // Before the token is asked for the key's bytes.
        if (SkfAnyNull(pPubKey, pData, phSessionKey))
            return SAR_INVALIDPARAMERR;
        // Held to the end of the call, because SkfNewSessionKey still needs the container in the
        // last step.
        CSKeyRef<CSKeyContainer> con;
        // Nothing here touches the application's files: no switch.
        const u32 ulResult = SkfTable()->CheckAndInitContainerObject(SkfHandle(hContainer), con.Out());
        if (ulResult != 0) {
            TS_LOG(TS_LOG_ERR, "CheckAndInitContainerObject(%s) failed. ulResult=0x%08x", "SKF_ECCExportSessionKey",
                   ulResult);
            return ulResult;
        }
        // A container without a device cannot supply random bytes or encrypt; it is reported as a
        // bad handle.
        CSKeyDevice* pDev = con->GetDevice();
        if (pDev == nullptr)
            return SAR_INVALIDHANDLEERR;
        // The session key stands here in plain form, so it must not outlive this call.
        u8 byKey[SK_SESSION_KEY_BYTES];
        // Clears the buffer on every return below, the error returns included. It has to be in
        // place before SkfTokenRandom fills the buffer.
        CScopedWipe wipe(byKey, sizeof(byKey));
        // The key bytes come from the token's random generator, not from the host.
        u32 rv = SkfTokenRandom(pDev, byKey, sizeof(byKey));
        if (rv != 0)
            return SkfConvert("GetChallenge", rv);
        rv = pDev->ExtECCEncrypt(pPubKey, byKey, SK_SESSION_KEY_BYTES, pData);
        if (rv != 0)
            return SkfConvert("ExtECCEncrypt", rv);
        // Uses the very bytes that were just encrypted, so both sides hold the same key. ulAlgId
        // is not looked at before this point.
        return SkfNewSessionKey(con.Get(), ulAlgId, byKey, phSessionKey);
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                       ULONG* pulPlainTextLen)
{
    return SkfFrame("SKF_ECCDecrypt", ESkfLock::After, [&]() -> u32 {
        // All three pointers are required, the output buffer included, so a call with a null
        // pbPlainText to ask for the length is refused.
        if (SkfAnyNull(pCipherText, pbPlainText, pulPlainTextLen))
            return SAR_INVALIDPARAMERR;
        return SkfContainerCall("SKF_ECCDecrypt", hContainer, "ECCDecrypt", [&](CSKeyContainer* p) {
            return p->ECCDecrypt(pCipherText, pbPlainText, SkfLen(pulPlainTextLen).Get(), 0);
        });
    });
}

// The three key-agreement functions: one body, no frame, no log line, arguments unread.
namespace {
// Since no argument is read, even an invalid handle or a null pointer gives SAR_NOTSUPPORTYETERR,
// and no output is written.
u32 AgreementNotSupported() { return SAR_NOTSUPPORTYETERR; }
}  // namespace

// The parameters are unnamed because they are unused, but their types keep the signature that
// callers of the interface link against.
SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)
{
    return AgreementNotSupported();
}

SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                                               ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*)
{
    return AgreementNotSupported();
}

SKF_EXPORT ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)
{
    return AgreementNotSupported();
}
