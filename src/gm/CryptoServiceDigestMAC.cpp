// The digest and MAC exports.
#include "gm/SkfHandles.h"

namespace {

// The three ids are compared as whole values, not as a bit mask: an ulAlgID of 3 matches none of
// them and is refused.
const u32 kSgdSm3 = 1, kSgdSha1 = 2, kSgdSha256 = 4;
const u32 kSm2Bits = 256;

// Runs one operation on the hash behind hHash. There are two sources of error: a handle that does
// not resolve returns its SAR code unchanged, while the status of op goes through SkfConvert, with
// szOp as the name of the operation.
template <class Op>
u32 HashCall(const char* szFunc, HANDLE hHash, const char* szOp, Op op)
{
    // Lives until after op has returned, so the object is still referenced while op works on the
    // bare pointer from Get.
    CSKeyRef<CSKeyHash> hash;
    const u32 ulResult = SkfResolveHash(szFunc, hHash, &hash);
    if (ulResult != 0)
        return ulResult;
    return SkfConvert(szOp, op(hash.Get()));
}

// The MAC twin of HashCall. It takes no export name, because SkfResolveMac has no parameter for
// one.
template <class Op>
u32 MacCall(HANDLE hMac, const char* szOp, Op op)
{
    CSKeyRef<CSKeyMAC> mac;
    const u32 ulResult = SkfResolveMac(hMac, &mac);
    if (ulResult != 0)
        return ulResult;
    return SkfConvert(szOp, op(mac.Get()));
}

}  // namespace

// Makes a hash object on the device, initialises it and only then registers it, so phHash is not
// handed on until there is a working hash.
SKF_EXPORT ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                       ULONG ulIDLen, HANDLE* phHash)
{
    return SkfFrame("SKF_DigestInit", ESkfLock::After, [&]() -> u32 {
        if (phHash == nullptr) {
            TS_LOG(TS_LOG_ERR, "phHash is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
            return SAR_INVALIDPARAMERR;
        }
        // Key and identity count only for SM3 with a nonzero ulIDLen. With ulAlgID 1 and ulIDLen
        // 16 both pointers must be set; with ulAlgID 1 and ulIDLen 0 neither branch is entered and
        // plain SM3 starts; with ulAlgID 2 the identity arguments are not checked here, whatever
        // ulIDLen is.
        if (ulAlgID == kSgdSm3 && ulIDLen != 0) {
            if (pPubKey == nullptr) {
                TS_LOG(TS_LOG_ERR, "pPubKey is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
                return SAR_INVALIDPARAMERR;
            }
            if (pucID == nullptr) {
                TS_LOG(TS_LOG_ERR, "pucID is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
                return SAR_INVALIDPARAMERR;
            }
            // The identity hash needs a 256-bit key and an identity whose bit length fits
            // its 16-bit field; refused before the handle, as every other bad argument.
            if (pPubKey->BitLen != kSm2Bits || ulIDLen > SK_SM2_ID_MAX_LEN) {
                TS_LOG(TS_LOG_ERR, "The public key or the identity length is wrong.");
                return SAR_INVALIDPARAMERR;
            }
        } else if (ulAlgID != kSgdSm3 && ulAlgID != kSgdSha1 && ulAlgID != kSgdSha256) {
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_DigestInit", hDev, 1, false, &dev);
        if (ulResult != 0)
            return ulResult;
        static const char* const kInline = "CSKeyDevice::DigestInit";
        // The nothrow form turns a failed allocation into SAR_MEMORYERR instead of an exception.
        CSKeyHash* pNew = new (std::nothrow) CSKeyHash(dev.Get());
        if (pNew == nullptr)
            return SAR_MEMORYERR;
        // Takes over the creator's reference, so each return below gives up the object without an
        // explicit release.
        CSKeyRef<CSKeyHash> hash(pNew);
        TS_LOG(TS_LOG_DBG, "  Enter %s", kInline);
        // DigestInit reads the algorithm through a u32 pointer, hence the local copy of the ULONG
        // argument.
        const u32 ulAlg = ulAlgID;
        const u32 rv = hash->DigestInit(&ulAlg, pPubKey, pucID, ulIDLen);
        if (rv != 0)
            TS_LOG(TS_LOG_ERR, "DigestInit Failed!");
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kInline, rv);
        if (rv != 0)
            return SkfConvert("DigestInit", rv);
        return SkfRegister(hash.Get(), "AddSKeyObject(pSKeyContainer) failed.", phHash);
    });
}

SKF_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    return SkfFrame("SKF_Digest", ESkfLock::After, [&]() -> u32 {
        // pbData must be set even when ulDataLen is 0. pbHashData is not tested here and reaches
        // Digest as the caller gave it.
        if (pulHashLen == nullptr || pbData == nullptr)
            return SAR_INVALIDPARAMERR;
        return HashCall("SKF_Digest", hHash, "Digest", [&](CSKeyHash* p) {
            const u32 ulLen = ulDataLen;
            // The SkfLen temporary lives to the end of this full expression, so the pointer from
            // Get stays valid for the whole call.
            return p->Digest(pbData, &ulLen, pbHashData, SkfLen(pulHashLen).Get());
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    return SkfFrame("SKF_DigestUpdate", ESkfLock::After, [&]() -> u32 {
        if (pbData == nullptr)
            return SAR_INVALIDPARAMERR;
        // Has no output: the running state stays in the hash object between calls, and
        // SKF_DigestFinal collects the result through the same handle.
        return HashCall("SKF_DigestUpdate", hHash, "DigestUpdate", [&](CSKeyHash* p) {
            const u32 ulLen = ulDataLen;
            return p->DigestUpdate(pbData, &ulLen);
        });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    return SkfFrame("SKF_DigestFinal", ESkfLock::After, [&]() -> u32 {
        if (pulHashLen == nullptr)
            return SAR_INVALIDPARAMERR;
        return HashCall("SKF_DigestFinal", hHash, "DigestFinal",
                        [&](CSKeyHash* p) { return p->DigestFinal(pHashData, SkfLen(pulHashLen).Get()); });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac)
{
    return SkfFrame("SKF_MacInit", ESkfLock::After, [&]() -> u32 {
        if (pMacParam == nullptr || phMac == nullptr)
            return SAR_INVALIDPARAMERR;
        // Keeps the symmetric key referenced while Init reads it.
        CSKeyRef<CSKeySymmKey> key;
        u32 ulResult = SkfTable()->CheckAndInitSymmKeyObject(SkfHandle(hKey), key.Out());
        if (ulResult != 0) {
            TS_LOG(TS_LOG_ERR, "CheckAndInitSymmKeyObject Failed. ulResult = 0x%08x", ulResult);
            return ulResult;
        }
        // Unlike the hash, the MAC is built with no owner argument; what it works with arrives
        // through Init, from the key and pMacParam.
        CSKeyMAC* pNew = new (std::nothrow) CSKeyMAC(nullptr);
        if (pNew == nullptr)
            return SAR_MEMORYERR;
        CSKeyRef<CSKeyMAC> mac(pNew);
        const u32 rv = mac->Init(key.Get(), pMacParam);
        if (rv != 0)
            return SkfConvert("MacInit", rv);
        // Registration follows a successful Init, so the table never gets a MAC that failed to
        // start. phMac is written only after this step succeeds.
        ulResult = SkfTable()->AddSKeyObject(mac.Get());
        if (ulResult != 0) {
            TS_LOG(TS_LOG_ERR, "AddSKeyObject Failed. ulResult = 0x%08x", ulResult);
            return ulResult;
        }
        *phMac = SkfHandleOut(mac->GetHandle());
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen)
{
    return SkfFrame("SKF_Mac", ESkfLock::After, [&]() -> u32 {
        // Pointer and length are judged together by SkfNullInput, where SKF_Digest tests the
        // pointer alone.
        if (pulMacLen == nullptr || SkfNullInput(pbData, ulDataLen))
            return SAR_INVALIDPARAMERR;
        return MacCall(hMac, "Calc",
                       [&](CSKeyMAC* p) { return p->Calc(pbData, ulDataLen, pbMacData, SkfLen(pulMacLen).Get()); });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen)
{
    return SkfFrame("SKF_MacUpdate", ESkfLock::After, [&]() -> u32 {
        if (SkfNullInput(pbData, ulDataLen))
            return SAR_INVALIDPARAMERR;
        return MacCall(hMac, "Update", [&](CSKeyMAC* p) { return p->Update(pbData, ulDataLen); });
    });
}

SKF_EXPORT ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen)
{
    return SkfFrame("SKF_MacFinal", ESkfLock::After, [&]() -> u32 {
        if (pulMacDataLen == nullptr)
            return SAR_INVALIDPARAMERR;
        // pbMacData is passed on unchecked; only the length pointer is required here.
        return MacCall(hMac, "Final", [&](CSKeyMAC* p) { return p->Final(pbMacData, SkfLen(pulMacDataLen).Get()); });
    });
}
