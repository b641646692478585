// Software hashes: MD5, SHA-1, SHA-256, SM3 and the 36-byte MD5-and-SHA-1 digest behind
// ISoftHash, created by internal algorithm id, and a standalone SM3 over a caller-owned
// context record.
#pragma once

#include <cstdint>

#include "common/base/TSResult.h"
#include "crypto/AlgId.h"

#define MD5_DIGEST_LEN 16u
#define SHA1_DIGEST_LEN 20u
#define SHA256_DIGEST_LEN 32u
#define SM3_DIGEST_LEN 32u
#define SSL3_SHAMD5_DIGEST_LEN 36u
#define SOFTHASH_BLOCK_LEN 64u

class ISoftHash {
public:
    virtual ~ISoftHash() {}
    // Destroys the object.
    virtual void Release() = 0;
    // Starts a new message.
    virtual void Init() = 0;
    // Feeds data; any length, split anywhere.
    virtual void Update(const u8* data, u32 length) = 0;
    // Writes the digest; the object needs Init before the next message.
    virtual void Final(u8* out) = 0;
};

// Creates the hash object for *algId, already initialised. 0 with *out set;
// TSR_ALG_NOT_SUPPORTED for an unknown id (*out untouched); TSR_NO_MEMORY (*out null).
TSRV CreateSoftHash(const u32* algId, ISoftHash** out);

class CMD5 : public ISoftHash {
public:
    CMD5();
    ~CMD5() override;
    void Release() override;
    void Init() override;
    void Update(const u8* data, u32 length) override;
    void Final(u8* out) override;

private:
    void Wipe();

    u32 m_nState[4];
    u32 m_nBitsLo;  // message length in bits, low half
    u32 m_nBitsHi;  // high half
    u8 m_byBuffer[SOFTHASH_BLOCK_LEN];
};

class CSHA1 : public ISoftHash {
public:
    CSHA1();
    ~CSHA1() override;
    void Release() override;
    void Init() override;
    void Update(const u8* data, u32 length) override;
    void Final(u8* out) override;

private:
    void Wipe();

    u32 m_nState[5];
    u32 m_nBitsLo;
    u32 m_nBitsHi;
    u8 m_byBuffer[SOFTHASH_BLOCK_LEN];
};

class CSHA256 : public ISoftHash {
public:
    CSHA256();
    ~CSHA256() override;
    void Release() override;
    void Init() override;
    void Update(const u8* data, u32 length) override;
    void Final(u8* out) override;

private:
    void Wipe();

    u32 m_nState[8];
    uint64_t m_nBitCount;
    u8 m_byBuffer[SOFTHASH_BLOCK_LEN];
};

class CSM3 : public ISoftHash {
public:
    CSM3();
    ~CSM3() override;
    void Release() override;
    void Init() override;
    void Update(const u8* data, u32 length) override;
    void Final(u8* out) override;

private:
    void Wipe();

    u32 m_nState[8];
    u32 m_nBytesLo;  // message length in bytes, low half
    u32 m_nBytesHi;  // high half
    u8 m_byBuffer[SOFTHASH_BLOCK_LEN];
};

class CSSL3SHAMD5 : public ISoftHash {
public:
    CSSL3SHAMD5() = default;
    ~CSSL3SHAMD5() override = default;
    void Release() override;
    void Init() override;
    void Update(const u8* data, u32 length) override;
    // MD5 digest into bytes 0..15, SHA-1 digest into bytes 16..35.
    void Final(u8* out) override;

private:
    CMD5 m_objMD5;
    CSHA1 m_objSHA1;
};

// Standalone SM3 state, owned by its user. Initialise it with both counts zero and the
// state copied from SM3_IV.
struct SM3Context {
    u32 nCountLo;  // bytes hashed, low half
    u32 nCountHi;  // bytes hashed, high half
    u32 state[8];
    u8 buffer[64];
};

// The SM3 initial value.
extern const u32 SM3_IV[8];

void SM3Update(SM3Context* ctx, const u8* data, u32 length);
void SM3Final(SM3Context* ctx, u8 out[32]);
// The SM3 compression function on one block.
void SM3Compress(SM3Context* ctx, const u8 block[64]);
