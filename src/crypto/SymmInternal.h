// Internals shared by the software block ciphers: big-endian words, argument checks and
// the CBC chaining.
#pragma once

#include <cstring>

#include "crypto/AlgId.h"
#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"

namespace softsymm {

inline u32 Load32(const u8* p)
{
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) |
           static_cast<u32>(p[3]);
}

inline void Store32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// The arguments of a routine over whole blocks of nBlock bytes: a key, data pointers
// unless the length is 0, and a whole number of blocks.
template <u32 nBlock>
inline bool ArgsValid(const u8* key, const u8* in, u32 length, const u8* out)
{
    if (key == nullptr || (length != 0 && (in == nullptr || out == nullptr)))
        return false;
    return length % nBlock == 0;
}

// CBC over whole blocks of nBlock bytes; iv is rewritten with the last ciphertext block.
// encryptBlock(in, out) enciphers one block; decryptBlocks(in, length, out) deciphers
// whole blocks of up to 128 bytes at once.
template <u32 nBlock, typename FnEncryptBlock, typename FnDecryptBlocks>
inline void CBC(FnEncryptBlock encryptBlock, FnDecryptBlocks decryptBlocks, const u8* in, u32 length, u8* out, u8* iv,
                u32 direction)
{
    if (length == 0)
        return;
    u8 chain[nBlock];
    std::memcpy(chain, iv, nBlock);
    if (direction == SOFT_SYMM_ENCRYPT) {
        // Each block depends on the one before: one block at a time.
        u8 x[nBlock];
        for (u32 i = 0; i < length; i += nBlock) {
            for (u32 j = 0; j < nBlock; ++j)
                x[j] = static_cast<u8>(in[i + j] ^ chain[j]);
            encryptBlock(x, chain);
            std::memcpy(out + i, chain, nBlock);
        }
        SecureZeroObject(x);
    } else {
        // The blocks decipher independently: groups of up to 128 bytes, the ciphertext
        // kept aside so that the output may overwrite the input.
        u8 c[128], x[128];
        for (u32 i = 0; i < length; i += 128) {
            const u32 n = length - i < 128 ? length - i : 128;
            std::memcpy(c, in + i, n);
            decryptBlocks(c, n, x);
            for (u32 j = 0; j < n; ++j)
                out[i + j] = static_cast<u8>(x[j] ^ (j < nBlock ? chain[j] : c[j - nBlock]));
            std::memcpy(chain, c + n - nBlock, nBlock);
        }
        SecureZeroObject(x);
    }
    std::memcpy(iv, chain, nBlock);
    SecureZeroObject(chain);
}

}  // namespace softsymm
