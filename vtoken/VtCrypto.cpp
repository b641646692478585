/*
 * Runs the card's ciphers through one helper, Crypt, which checks lengths and pointers and reports
 * failure as false. The ECB functions call it directly. The command MAC is layered:
 * VtDes3CommandMac lays out header, length and data, VtDes3Mac pads that and enciphers it in CBC
 * mode, and both wipe their working copy before returning.
 */
#include "vtoken/VtCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vtoken {

namespace {

struct SCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// One pass without padding; n must be a multiple of the cipher's block.
bool Crypt(const EVP_CIPHER* pCipher, const uint8_t* pKey, const uint8_t* pIv, const uint8_t* pIn, size_t n,
           uint8_t* pOut, bool bEncrypt)
{
    if (pCipher == nullptr || pKey == nullptr)
        return false;
    int nBlock = EVP_CIPHER_get_block_size(pCipher);
    // OpenSSL takes the length as an int, so a larger n would be cut by the cast below.
    if (nBlock <= 0 || n % static_cast<size_t>(nBlock) != 0 || n > INT_MAX)
        return false;
    // Empty input succeeds without touching the buffers, which may then be null; the key may not.
    if (n == 0)
        return true;
    if (pIn == nullptr || pOut == nullptr)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, SCtxFree> pCtx(EVP_CIPHER_CTX_new());
    int nOut = 0;
    int nFinal = 0;
    // Padding must be off before the update: otherwise encryption would add a whole block and
    // write past an n-byte output.
    return pCtx && EVP_CipherInit_ex(pCtx.get(), pCipher, nullptr, pKey, pIv, bEncrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(pCtx.get(), 0) == 1 &&
           EVP_CipherUpdate(pCtx.get(), pOut, &nOut, pIn, static_cast<int>(n)) == 1 &&
           EVP_CipherFinal_ex(pCtx.get(), pOut + nOut, &nFinal) == 1 && static_cast<size_t>(nOut + nFinal) == n;
}

}  // namespace

bool VtDes3Ecb(const uint8_t* pKey, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt)
{
    return Crypt(EVP_des_ede_ecb(), pKey, nullptr, pIn, n, pOut, bEncrypt);
}

bool VtSm4Ecb(const uint8_t* pKey, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt)
{
    return Crypt(EVP_sm4_ecb(), pKey, nullptr, pIn, n, pOut, bEncrypt);
}

bool VtDes3Mac(const uint8_t* pKey, const uint8_t* pIv, const uint8_t* pIn, size_t n, uint8_t pMac[VT_MAC_LEN])
{
    if (pIv == nullptr || (pIn == nullptr && n != 0))
        return false;
    std::vector<uint8_t> vec(pIn, pIn + n);
    // The 80 byte is added even to whole blocks: 8 input bytes grow to 16, and 9 also grow to 16.
    vec.push_back(0x80);
    while (vec.size() % VT_DES_BLOCK != 0)
        vec.push_back(0x00);
    // Enciphers in place, so the MAC is then read from the last block of vec: offsets 8 to 11 when
    // vec holds 16 bytes.
    bool bOk = Crypt(EVP_des_ede_cbc(), pKey, pIv, vec.data(), vec.size(), vec.data(), true);
    if (bOk)
        std::copy(vec.end() - VT_DES_BLOCK, vec.end() - VT_DES_BLOCK + VT_MAC_LEN, pMac);
    VtWipe(vec);
    return bOk;
}

bool VtDes3CommandMac(const uint8_t* pKey, const uint8_t* pIv, const uint8_t pHeader[4], const uint8_t* pData,
                      size_t nData, uint8_t pMac[VT_MAC_LEN])
{
    // The length goes into a single byte, where 256 would be written as 0.
    if (nData > 0xFF || (pData == nullptr && nData != 0))
        return false;
    std::vector<uint8_t> vec(5 + nData);
    std::copy(pHeader, pHeader + 4, vec.begin());
    vec[4] = static_cast<uint8_t>(nData);
    if (nData != 0)
        std::copy(pData, pData + nData, vec.begin() + 5);
    bool bOk = VtDes3Mac(pKey, pIv, vec.data(), vec.size(), pMac);
    VtWipe(vec);
    return bOk;
}

bool VtSecretEqual(const uint8_t* pA, const uint8_t* pB, size_t n) { return n == 0 || CRYPTO_memcmp(pA, pB, n) == 0; }

void VtWipe(void* p, size_t n)
{
    // OPENSSL_cleanse is used because a plain memset of memory about to be released may be
    // optimised away.
    if (p != nullptr && n != 0)
        OPENSSL_cleanse(p, n);
}

bool VtRandom(uint8_t* p, size_t n) { return n == 0 || (n <= INT_MAX && RAND_bytes(p, static_cast<int>(n)) == 1); }

void VtWipe(std::vector<uint8_t>& vec)
{
    // Must come before clear(), after which size() is 0 and nothing would be overwritten.
    VtWipe(vec.data(), vec.size());
    vec.clear();
}

}  // namespace vtoken
