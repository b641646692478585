// Session keys in the virtual token's slots: import under the transfer key (the slot holds
// the caller's key), ECB and CBC through init, updates and final equal to OpenSSL in both
// directions, the SM4-OFB key stream over two calls equal to OpenSSL's OFB over the whole,
// destruction, and the token's refusal of a fourth key passed up unchanged.
#include "it_keys_util.h"

using namespace keytest;

namespace {

struct SSymCase {
    const char* m_pszName;
    u32 m_nAlg;
    uint8_t m_byAlgByte;  // the token's slot byte
    size_t m_nKeyLen;
    size_t m_nBlock;
    const char* m_pszEcb;
    const char* m_pszCbc;
};

const SSymCase kSymCases[] = {
    {"SM4", ALGID_SM4, 0x06, 16, 16, "SM4-ECB", "SM4-CBC"},
    {"TripleDes112", ALGID_3DES_112, 0x01, 16, 8, "DES-EDE-ECB", "DES-EDE-CBC"},
    {"TripleDes168", ALGID_3DES, 0x02, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"},
};

class SessionVtTest : public KeyVtTest {
protected:
    TSRV Import(u32 nAlg, const Bytes& key, u16* pId)
    {
        u16 wWrap = 0;
        u32 nKeyLen = static_cast<u32>(key.size());
        return m_pDev->ImportSessionKey(&wWrap, &nAlg, key.data(), &nKeyLen, pId);
    }
    u16 ImportOk(u32 nAlg, const Bytes& key)
    {
        u16 wId = 0xFFFF;
        EXPECT_EQ(Import(nAlg, key, &wId), TSR_OK);
        return wId;
    }
    size_t UsedSlots()
    {
        size_t n = 0;
        for (const vtoken::SVtSessionSlot& s : m_pToken->InspectSessionSlots())
            n += s.m_bUsed ? 1 : 0;
        return n;
    }

    // Init, one update of the first nUpdate bytes (several token pieces), final with the rest.
    Bytes Run(bool bEncrypt, u16 wId, const Bytes& iv, const Bytes& in, size_t nUpdate)
    {
        u32 nMode = iv.empty() ? 2 : 1, nIv = static_cast<u32>(iv.size());
        TSRV rv = bEncrypt ? m_pDev->SymEncryptInit(&wId, &nMode, iv.empty() ? nullptr : iv.data(), &nIv)
                           : m_pDev->SymDecryptInit(&wId, &nMode, iv.empty() ? nullptr : iv.data(), &nIv);
        EXPECT_EQ(rv, TSR_OK);
        Bytes out(in.size() + 64, 0xEE);
        u32 nLen = static_cast<u32>(nUpdate), nOut = static_cast<u32>(out.size());
        rv = bEncrypt ? m_pDev->SymEncryptUpdate(in.data(), &nLen, out.data(), &nOut)
                      : m_pDev->SymDecryptUpdate(in.data(), &nLen, out.data(), &nOut);
        EXPECT_EQ(rv, TSR_OK);
        EXPECT_EQ(nOut, nUpdate);
        size_t nDone = nOut;
        nLen = static_cast<u32>(in.size() - nUpdate);
        nOut = static_cast<u32>(out.size() - nDone);
        rv = bEncrypt ? m_pDev->SymEncryptFinal(in.data() + nUpdate, &nLen, out.data() + nDone, &nOut)
                      : m_pDev->SymDecryptFinal(in.data() + nUpdate, &nLen, out.data() + nDone, &nOut);
        EXPECT_EQ(rv, TSR_OK);
        out.resize(nDone + nOut);
        return out;
    }
};

class SessionCipherVtTest : public SessionVtTest, public ::testing::WithParamInterface<SSymCase> {};

TEST_P(SessionCipherVtTest, ImportUseAndDestroy)
{
    const SSymCase& c = GetParam();
    const Bytes key = RandomBytes(c.m_nKeyLen);
    const u16 wId = ImportOk(c.m_nAlg, key);
    std::vector<vtoken::SVtSessionSlot> slots = m_pToken->InspectSessionSlots();
    ASSERT_LT(wId, slots.size());
    EXPECT_TRUE(slots[wId].m_bUsed);
    EXPECT_EQ(slots[wId].m_byAlg, c.m_byAlgByte);
    EXPECT_EQ(ToHex(slots[wId].m_vecKey), ToHex(key)) << "the transfer key is the token's";

    // 304 bytes: an update of 176 (pieces of 128 and 48), then a final of 128.
    const Bytes plain = RandomBytes(304);
    for (bool bCbc : {false, true}) {
        SCOPED_TRACE(bCbc ? "CBC" : "ECB");
        const Bytes iv = bCbc ? RandomBytes(c.m_nBlock) : Bytes();
        const char* pszName = bCbc ? c.m_pszCbc : c.m_pszEcb;
        m_pToken->ClearApduLog();
        const Bytes cipher = Run(true, wId, iv, plain, 176);
        EXPECT_EQ(ToHex(cipher), ToHex(Evp(pszName, key, iv, plain, true)));
        std::vector<std::string> want = {"80 A2 80 00", "80 A2 01 00", "80 A2 01 00", "80 A2 01 00"};
        EXPECT_EQ(LoggedHeaders(), want);
        EXPECT_EQ(ToHex(Run(false, wId, iv, cipher, 176)), ToHex(plain));
        // OpenSSL's cipher text decrypts on the token as well.
        const Bytes other = RandomBytes(64);
        EXPECT_EQ(ToHex(Run(false, wId, iv, Evp(pszName, key, iv, other, true), 32)), ToHex(other));
    }

    u16 wDel = wId;
    ASSERT_EQ(m_pDev->DestroySessionKey(&wDel), TSR_OK);
    EXPECT_FALSE(m_pToken->InspectSessionSlots()[wId].m_bUsed);
    EXPECT_EQ(UsedSlots(), 0u);
    u32 nMode = 2, nIv = 0;
    wDel = wId;
    TSRV rv = m_pDev->SymEncryptInit(&wDel, &nMode, nullptr, &nIv);
    EXPECT_EQ(rv & 0xFFFF0000u, 0xC0000000u) << std::hex << rv << ": the key is gone";
}

INSTANTIATE_TEST_SUITE_P(Keys, SessionCipherVtTest, ::testing::ValuesIn(kSymCases),
                         [](const ::testing::TestParamInfo<SSymCase>& i) { return std::string(i.param.m_pszName); });

TEST_F(SessionVtTest, Sm4OfbKeyStreamOverTwoCallsIsOpenSslOfb)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(160);
    const u16 wId = ImportOk(ALGID_SM4, key);
    const Bytes want = Evp("SM4-OFB", key, iv, plain, true);

    for (u32 nEncrypt : {1u, 0u}) {
        SCOPED_TRACE(nEncrypt);
        const Bytes& in = nEncrypt ? plain : want;
        const Bytes& expect = nEncrypt ? want : plain;
        Bytes out(160, 0xEE);
        u32 nOut = 64;
        ASSERT_EQ(m_pDev->SymCryptByKeyId(wId, nEncrypt, iv.data(), 16, in.data(), 64, out.data(), &nOut), TSR_OK);
        ASSERT_EQ(nOut, 64u);
        // The second call goes on from the first: no initial value.
        nOut = 96;
        ASSERT_EQ(m_pDev->SymCryptByKeyId(wId, nEncrypt, nullptr, 0, in.data() + 64, 96, out.data() + 64, &nOut),
                  TSR_OK);
        ASSERT_EQ(nOut, 96u);
        EXPECT_EQ(ToHex(out), ToHex(expect));
    }

    // The key stream itself, of zero input, up to the largest call.
    Bytes zeros(192, 0), stream(192, 0xEE);
    u32 nOut = 192;
    ASSERT_EQ(m_pDev->SymCryptByKeyId(wId, 1, iv.data(), 16, zeros.data(), 192, stream.data(), &nOut), TSR_OK);
    EXPECT_EQ(ToHex(stream), ToHex(Evp("SM4-OFB", key, iv, zeros, true)));
    u16 wDel = wId;
    EXPECT_EQ(m_pDev->DestroySessionKey(&wDel), TSR_OK);
}

TEST_F(SessionVtTest, AFourthKeyGetsTheTokensRefusalUnchanged)
{
    std::vector<u16> ids;
    std::vector<Bytes> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(RandomBytes(16));
        ids.push_back(ImportOk(ALGID_SM4, keys.back()));
    }
    EXPECT_EQ(UsedSlots(), 3u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<u16>{0, 1, 2}));

    u16 wId = 0x7777;
    EXPECT_EQ(Import(ALGID_SM4, RandomBytes(16), &wId), 0xC0006A84u);
    EXPECT_EQ(wId, 0x7777) << "no id on failure";
    EXPECT_EQ(UsedSlots(), 3u);

    // Freeing one slot lets the next import in, and the other keys still work.
    u16 wDel = 1;
    ASSERT_EQ(m_pDev->DestroySessionKey(&wDel), TSR_OK);
    const Bytes key = RandomBytes(24);
    EXPECT_EQ(ImportOk(ALGID_3DES, key), 1);
    EXPECT_EQ(ToHex(m_pToken->InspectSessionSlots()[1].m_vecKey), ToHex(key));
    EXPECT_EQ(UsedSlots(), 3u);
    const Bytes plain = RandomBytes(32);
    const std::vector<vtoken::SVtSessionSlot> slots = m_pToken->InspectSessionSlots();
    EXPECT_EQ(ToHex(Run(true, 2, Bytes(), plain, 16)), ToHex(Evp("SM4-ECB", slots[2].m_vecKey, Bytes(), plain, true)));

    // A key of the wrong length never reaches the token.
    m_pToken->ClearApduLog();
    EXPECT_EQ(Import(ALGID_3DES_112, RandomBytes(8), &wId), TSR_KEY_LEN);
    EXPECT_TRUE(m_pToken->GetApduLog().empty());
    for (u16 w : {0, 1, 2}) {
        wDel = w;
        EXPECT_EQ(m_pDev->DestroySessionKey(&wDel), TSR_OK);
    }
    EXPECT_EQ(UsedSlots(), 0u);
}

}  // namespace
