// Helpers of the cache tests: a raw second view of a cache mapping (as another process or
// module sees it), fresh mappings per test, and an independent computation of the login
// record's encipherment with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/settings/Settings.h"
#include "cspp11/TSCache/ICache.h"
#include "platform/PlatShm.h"
#include "support/RawMapping.h"
#include "platform/PlatSync.h"

namespace cachetest {

// Fixed derivation constants, set in every process of a test so that all of them agree.
inline void UseTestKdfConstants()
{
    uint8_t abConstants[SETTINGS_KDF_CONSTANTS_LEN];
    for (uint32_t i = 0; i < sizeof(abConstants); ++i)
        abConstants[i] = static_cast<uint8_t>(i * 29 + 5);
    CSettings::SetForTest(SETTING_KDF_CONSTANTS, abConstants, sizeof(abConstants));
}

inline std::vector<uint8_t> TestKdfConstants()
{
    std::vector<uint8_t> v(SETTINGS_KDF_CONSTANTS_LEN);
    for (uint32_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(i * 29 + 5);
    return v;
}

// The name of the object behind a cache mapping: the login cache's is the user's own.
inline std::string CacheObjectName(const std::string& strName)
{
    return strName == CACHE_NAME_PIN ? plat::UserMappingName(strName) : strName;
}

// An independent view of a cache mapping by its name.
class CRawCache : public testsupport::CRawMapping {
public:
    explicit CRawCache(const std::string& strName) : CRawMapping(CacheObjectName(strName), CACHE_MAPPING_SIZE) {}

    uint32_t Count() const { return LE32(0); }
    uint32_t Size() const { return LE32(4); }
    CacheRecord* Record(uint32_t nIndex)
    {
        return reinterpret_cast<CacheRecord*>(m_pView + CACHE_HEADER_SIZE + nIndex * CACHE_RECORD_SIZE);
    }
    // Writes a plain record with the key at the index.
    void PutRecord(uint32_t nIndex, const std::string& strKey)
    {
        CacheRecord* pRecord = Record(nIndex);
        std::memset(pRecord, 0, sizeof(*pRecord));
        std::memcpy(pRecord->szKey, strKey.data(), strKey.size());
        pRecord->byKeyLen = static_cast<uint8_t>(strKey.size());
    }
};

// Removes the objects of every cache mapping and of the cache mutex (no cache object of
// this process may be open), so that the next cache starts from a new, empty mapping.
inline void RemoveCacheObjects()
{
    for (uint32_t nKind = CACHE_KIND_DEV; nKind <= CACHE_KIND_FORMATINFO; ++nKind)
        plat::UnlinkNamedObjects(CacheObjectName(CacheMappingName(nKind)));
    plat::UnlinkNamedObjects(std::string("Global\\") + CACHE_MUTEX_NAME);
    plat::UnlinkNamedObjects(CACHE_MUTEX_NAME);
}

inline ICache* Create(uint32_t nKind) { return ICache::CreateCache(CacheMappingName(nKind), &nKind); }

// ---- Independent computation of the login value's encipherment ----------------------

inline std::vector<uint8_t> EvpDigest(const EVP_MD* pMd, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int nLen = 0;
    EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(pCtx, pMd, nullptr);
    EVP_DigestUpdate(pCtx, data.data(), data.size());
    EVP_DigestFinal_ex(pCtx, out.data(), &nLen);
    EVP_MD_CTX_free(pCtx);
    out.resize(nLen);
    return out;
}

inline std::vector<uint8_t> EvpCipher(const EVP_CIPHER* pCipher, const uint8_t* pKey, const uint8_t* pIV,
                                      const std::vector<uint8_t>& in, bool bEncrypt)
{
    std::vector<uint8_t> out(in.size() + 32);
    int nLen = 0, nFinal = 0;
    EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(pCtx, pCipher, nullptr, pKey, pIV, bEncrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(pCtx, 0);
    EVP_CipherUpdate(pCtx, out.data(), &nLen, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(pCtx, out.data() + nLen, &nFinal);
    EVP_CIPHER_CTX_free(pCtx);
    out.resize(static_cast<size_t>(nLen + nFinal));
    return out;
}

// The 16-byte record key of a serial number: SM3 over the serial, the selector 64 as four
// little-endian bytes and its constant; SM4-CBC under the constant xor the repeated serial
// with the chaining block as IV; the last 16 bytes.
inline std::vector<uint8_t> ReferenceRecordKey(const std::string& strSerial, const std::vector<uint8_t>& constants)
{
    const uint32_t nSelector = 64;
    const uint8_t* pTable = constants.data() + (nSelector / 16 - 1) * 16;
    const uint8_t* pChaining = constants.data() + 112;
    std::vector<uint8_t> hashIn(strSerial.begin(), strSerial.end());
    for (int i = 0; i < 4; ++i)
        hashIn.push_back(static_cast<uint8_t>(nSelector >> (8 * i)));
    hashIn.insert(hashIn.end(), pTable, pTable + 16);
    const std::vector<uint8_t> h = EvpDigest(EVP_sm3(), hashIn);
    uint8_t abKey[16];
    for (size_t i = 0; i < 16; ++i)
        abKey[i] = static_cast<uint8_t>(pTable[i] ^ static_cast<uint8_t>(strSerial[i % strSerial.size()]));
    const std::vector<uint8_t> e = EvpCipher(EVP_sm4_cbc(), abKey, pChaining, h, true);
    return std::vector<uint8_t>(e.end() - 16, e.end());
}

// Two-key triple DES (K1 K2 K1) in CBC with a zero IV over the 512 value bytes.
inline std::vector<uint8_t> Reference3DesCbc(const std::vector<uint8_t>& key16, const std::vector<uint8_t>& in,
                                             bool bEncrypt)
{
    uint8_t abKey[24];
    std::memcpy(abKey, key16.data(), 16);
    std::memcpy(abKey + 16, key16.data(), 8);
    const uint8_t abIV[8] = {0};
    return EvpCipher(EVP_des_ede3_cbc(), abKey, abIV, in, bEncrypt);
}

inline std::vector<uint8_t> StoredValue(CRawCache& raw, uint32_t nOffset)
{
    const uint8_t* p = raw.Data() + nOffset + CACHE_KEY_SIZE + 1;
    return std::vector<uint8_t>(p, p + CACHE_VALUE_SIZE);
}

}  // namespace cachetest
