// Token-side cipher tests on the virtual token: a formatted token with an application and
// the user PIN verified (the key tests' fixture), the token's record in the session-key
// cache, cipher objects bound to it, and the expected results computed with OpenSSL (and,
// for the stand-in cipher, with the virtual token's own function).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "it_keys_util.h"

#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSSafeHelper/HardSymmBase.h"
#include "vtoken/VtCommands.h"

namespace hstest {

using keytest::Bytes;
using keytest::Random;
using keytest::ToHex;

// Raw cipher without padding: OpenSSL, or the stand-in ECB with chaining done here.
inline Bytes Expected(u32 nAlg, u32 nMode, const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt)
{
    if (nAlg == ALGID_SM1) {
        Bytes out(in.size());
        Bytes chain = iv;
        for (size_t off = 0; off < in.size(); off += 16) {
            uint8_t blk[16];
            // CBC mixes in the previous cipher block before encrypting but after decrypting, hence
            // the two XOR loops on either side of the call.
            if (nMode == SYMM_MODE_CBC && bEncrypt) {
                for (size_t i = 0; i < 16; ++i)
                    blk[i] = static_cast<uint8_t>(in[off + i] ^ chain[i]);
            } else {
                std::memcpy(blk, in.data() + off, 16);
            }
            EXPECT_TRUE(vtoken::VtStandInCipher(key.data(), blk, 16, out.data() + off, bEncrypt));
            if (nMode == SYMM_MODE_CBC && !bEncrypt) {
                for (size_t i = 0; i < 16; ++i)
                    out[off + i] = static_cast<uint8_t>(out[off + i] ^ chain[i]);
            }
            // The next block chains on cipher text, which is the output when encrypting and the
            // input when decrypting.
            if (nMode == SYMM_MODE_CBC)
                chain.assign((bEncrypt ? out : in).begin() + static_cast<std::ptrdiff_t>(off),
                             (bEncrypt ? out : in).begin() + static_cast<std::ptrdiff_t>(off + 16));
        }
        return out;
    }
    const char* pszName = nullptr;
    const bool bCbc = nMode == SYMM_MODE_CBC;
    // OFB is known for SM4 only; the other algorithms take their ECB name for any mode that is not
    // CBC. DES-EDE is the two-key form with 16 key bytes, DES-EDE3 the one with 24.
    switch (nAlg) {
    case ALGID_SM4: pszName = nMode == SYMM_MODE_OFB ? "SM4-OFB" : bCbc ? "SM4-CBC" : "SM4-ECB"; break;
    case ALGID_DES: pszName = bCbc ? "DES-CBC" : "DES-ECB"; break;
    case ALGID_3DES_112: pszName = bCbc ? "DES-EDE-CBC" : "DES-EDE-ECB"; break;
    case ALGID_3DES: pszName = bCbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB"; break;
    default: ADD_FAILURE() << "no cipher"; return Bytes();
    }
    // OpenSSL 3 keeps single DES in its legacy provider, so the fetch gives null for it unless
    // that provider is loaded.
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, pszName, nullptr);
    EXPECT_NE(c, nullptr) << pszName;
    if (c == nullptr)
        return Bytes();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, f = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nMode == SYMM_MODE_ECB ? nullptr : iv.data(),
                                   bEncrypt ? 1 : 0));
    // OpenSSL would otherwise add its own padding. Callers who want padding run Pkcs5 first;
    // without it, ECB and CBC input must be whole blocks or the final call fails.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &f));
    out.resize(static_cast<size_t>(n + f));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

inline Bytes Pkcs5(const Bytes& in, size_t nBlock)
{
    Bytes out = in;
    // Input that already fills its blocks gets a whole block more, so the padding can always be
    // removed: with blocks of 16, 13 bytes get three bytes of 3 and 16 bytes get sixteen of 16.
    const size_t pad = nBlock - in.size() % nBlock;
    out.insert(out.end(), pad, static_cast<uint8_t>(pad));
    return out;
}

// Owns the cipher objects and the cache record they share. A test gets plain pointers, valid until
// Forget or TearDown.
class HardSymmVtTest : public keytest::KeyVtTest {
protected:
    void SetUp() override
    {
        keytest::KeyVtTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the code below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        // Changes one option and writes the whole set back, so the others keep their values.
        vtoken::SVtOptions opt = m_pToken->GetOptions();
        opt.m_bStandInCiphers = true;
        m_pToken->SetOptions(opt);
        u32 nKind = CACHE_KIND_SESSIONKEY;
        m_pCache = ICache::CreateCache(CACHE_NAME_SESSIONKEY, &nKind);
        ASSERT_NE(m_pCache, nullptr);
        char szSerial[DEV_SN_TEXT_LEN] = {};
        ASSERT_EQ(m_pDev->GetSN(szSerial), TSR_OK);
        m_strSerial = szSerial;
        // All zeros means three free slots. The record must exist before the first SetKey, which
        // otherwise answers TSR_KEY_OPERATION_NOT_INITIALIZED.
        const uint8_t zero[SESSION_KEY_SLOTS_LEN] = {};
        u32 nLen = static_cast<u32>(m_strSerial.size());
        ASSERT_EQ(m_pCache->SetInfo(m_strSerial.c_str(), &nLen, zero), TSR_OK);
    }
    void TearDown() override
    {
        // The ciphers go first: on release they destroy their keys on the token and free their
        // entries, for which device and cache must still be there.
        m_vecCiphers.clear();
        // Null when SetUp stopped early; there is then no record to remove.
        if (m_pCache != nullptr) {
            u32 nLen = static_cast<u32>(m_strSerial.size());
            m_pCache->RemoveInfo(m_strSerial.c_str(), &nLen);
            m_pCache->Release();
            m_pCache = nullptr;
        }
        keytest::KeyVtTest::TearDown();
    }

    // The objects are given back through Release, so the default delete of unique_ptr must not be
    // used.
    struct SCipherFree {
        void operator()(CHardSymmBase* p) const { p->Release(); }
    };
    typedef std::unique_ptr<CHardSymmBase, SCipherFree> CipherPtr;

    // A cipher bound to the token, without a key.
    CHardSymmBase* NewCipher(IDevice* pDev = nullptr)
    {
        // The vector may move its pointers as it grows, but the objects stay where they are, so
        // pointers handed out earlier remain good.
        m_vecCiphers.emplace_back(new CHardSymmBase());
        m_vecCiphers.back()->SetIDeviceAndSessionKeyCache(pDev != nullptr ? pDev : m_pDev, m_pCache);
        return m_vecCiphers.back().get();
    }
    // A cipher with a key, mode, padding and IV set.
    CHardSymmBase* KeyedCipher(u32 nAlg, const Bytes& key, u32 nMode = SYMM_MODE_ECB, u32 nPad = 0,
                               const Bytes& iv = Bytes(), TSRV expect = TSR_OK)
    {
        CHardSymmBase* p = NewCipher();
        // SetKey already imports the key and takes a slot, so each keyed cipher counts against the
        // three. The expected result applies to this call only.
        EXPECT_EQ(p->SetKey(nAlg, key.data()), expect);
        EXPECT_EQ(p->SetMode(nMode), TSR_OK);
        EXPECT_EQ(p->SetPaddingType(nPad), TSR_OK);
        if (!iv.empty()) {
            EXPECT_EQ(p->SetIV(iv.data(), static_cast<u32>(iv.size())), TSR_OK);
        }
        return p;
    }
    void Forget(CHardSymmBase* p)
    {
        // Releases the object, after which p must not be used again. A pointer the fixture does
        // not own is ignored.
        for (size_t i = 0; i < m_vecCiphers.size(); ++i) {
            if (m_vecCiphers[i].get() == p) {
                m_vecCiphers.erase(m_vecCiphers.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    std::vector<SessionKeySlotEntry> Entries()
    {
        // A copy of the record at this moment; later changes by the ciphers do not show in it.
        SessionKeySlotEntry e[SESSION_KEY_SLOT_COUNT] = {};
        u32 nLen = static_cast<u32>(m_strSerial.size());
        EXPECT_EQ(m_pCache->GetInfo(m_strSerial.c_str(), &nLen, e), TSR_OK);
        return std::vector<SessionKeySlotEntry>(e, e + SESSION_KEY_SLOT_COUNT);
    }
    void PutEntry(u32 i, const SessionKeySlotEntry& entry)
    {
        // SetInfo replaces the whole record, so the current entries are read first and only entry
        // i is changed. i must be below SESSION_KEY_SLOT_COUNT.
        SessionKeySlotEntry e[SESSION_KEY_SLOT_COUNT] = {};
        u32 nLen = static_cast<u32>(m_strSerial.size());
        ASSERT_EQ(m_pCache->GetInfo(m_strSerial.c_str(), &nLen, e), TSR_OK);
        e[i] = entry;
        ASSERT_EQ(m_pCache->SetInfo(m_strSerial.c_str(), &nLen, e), TSR_OK);
    }
    // The states of the three entries, e.g. "3 3 0".
    std::string States()
    {
        // In the tests 0 is free, 1 initialised, 2 in update and 3 idle.
        std::string s;
        for (const SessionKeySlotEntry& e : Entries())
            s += (s.empty() ? "" : " ") + std::to_string(e.byState);
        return s;
    }
    // The used flags of the token's three slots, e.g. "110".
    std::string TokenSlots()
    {
        // Asks the token itself and not the cache, so a test can set this beside States and see
        // whether the two agree.
        std::string s;
        for (const vtoken::SVtSessionSlot& slot : m_pToken->InspectSessionSlots())
            s += slot.m_bUsed ? "1" : "0";
        return s;
    }
    // The key ids of the destroy commands in the token's log since the last clear.
    std::vector<int> DestroyedIds()
    {
        std::vector<int> out;
        for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog()) {
            const Bytes& c = e.m_vecCommand;
            // The id follows the length byte, high byte first: 01 02 gives 1 * 256 + 2 = 258.
            if (c.size() >= 7 && c[0] == 0x80 && c[1] == 0xA0 && c[2] == 0x80)
                out.push_back(c[5] * 256 + c[6]);
        }
        return out;
    }
    size_t CountHeader(uint8_t ins, uint8_t p1)
    {
        size_t n = 0;
        for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog()) {
            const Bytes& c = e.m_vecCommand;
            // The class byte is not compared. For example, A0 with 01 counts key imports and A2
            // with 80 cipher inits.
            n += (c.size() >= 4 && c[1] == ins && c[2] == p1) ? 1 : 0;
        }
        return n;
    }

    ICache* m_pCache = nullptr;
    std::string m_strSerial;
    std::vector<CipherPtr> m_vecCiphers;
};

// Streams data through an object in the given pieces (empty: one-shot). Decryption holds
// back (bHoldBack 1), as the SKF layer does.
inline TSRV RunCipher(CHardSymmBase* p, bool bEncrypt, const Bytes& in, const std::vector<size_t>& split, Bytes* pOut)
{
    TSRV rv = bEncrypt ? p->EncryptInit() : p->DecryptInit();
    if (rv != TSR_OK)
        return rv;
    // The 64 spare bytes leave room for padding, and the 0xEE fill makes bytes that were counted
    // but never written show up in the comparison.
    Bytes out(in.size() + 64, 0xEE);
    size_t nDone = 0;
    if (split.empty()) {
        u32 nOut = static_cast<u32>(out.size());
        rv = bEncrypt ? p->Encrypt(in.data(), static_cast<u32>(in.size()), out.data(), &nOut)
                      : p->Decrypt(in.data(), static_cast<u32>(in.size()), out.data(), &nOut);
        if (rv != TSR_OK)
            return rv;
        nDone = nOut;
    } else {
        size_t nPos = 0;
        // The pieces must add up to in.size(). Input and output positions advance separately,
        // because an update may keep back an unfinished block: 5 + 11 bytes can give nothing at
        // first and 16 later.
        for (size_t n : split) {
            u32 nOut = static_cast<u32>(out.size() - nDone);
            rv = bEncrypt ? p->EncryptUpdate(in.data() + nPos, static_cast<u32>(n), out.data() + nDone, &nOut)
                          : p->DecryptUpdate(in.data() + nPos, static_cast<u32>(n), out.data() + nDone, &nOut, 1);
            if (rv != TSR_OK)
                return rv;
            nPos += n;
            nDone += nOut;
        }
        u32 nOut = static_cast<u32>(out.size() - nDone);
        // The final call brings out what the updates held back, so decryption passes the same 1
        // here as it did there.
        rv = bEncrypt ? p->EncryptFinal(out.data() + nDone, &nOut) : p->DecryptFinal(out.data() + nDone, &nOut, 1);
        if (rv != TSR_OK)
            return rv;
        nDone += nOut;
    }
    // *pOut is set only on success; every earlier return leaves the caller's buffer as it was.
    out.resize(nDone);
    *pOut = out;
    return TSR_OK;
}

}  // namespace hstest
