// Session-key slots and the token's symmetric ciphers, checked with OpenSSL: import under
// the transfer key with the length check, ECB and CBC across updates, the SM4-OFB key
// stream across calls, full slots, destroy, the stand-in option, digests and snapshots.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "VtAsymTestUtil.h"

using namespace vttest;

namespace {

Bytes TransferKey(CVirtualToken& t)
{
    SVtKeyRecord k;
    EXPECT_TRUE(t.InspectKey({0x3F00}, 0xF6, 0x00, &k));
    return k.m_vecKey;
}

// 80 A0 01 00 alg E, E = block (length, key, 80 00..) under the transfer key in ECB.
SVtResponse Import(CVirtualToken& t, uint8_t alg, const Bytes& key)
{
    Bytes p = {static_cast<uint8_t>(key.size())};
    p.insert(p.end(), key.begin(), key.end());
    if (p.size() % 8 != 0) {
        p.push_back(0x80);
        while (p.size() % 8 != 0)
            p.push_back(0);
    }
    Bytes tk = TransferKey(t);
    Bytes e = Evp("DES-EDE-ECB", tk, Bytes(), p, true);
    Bytes d = {alg};
    d.insert(d.end(), e.begin(), e.end());
    return t.Transmit(Cmd("80 A0 01 00", d));
}

uint16_t ImportId(CVirtualToken& t, uint8_t alg, const Bytes& key)
{
    SVtResponse r = Import(t, alg, key);
    EXPECT_EQ(0x9000, r.m_wSW);
    EXPECT_EQ(2u, r.m_vecData.size());
    return r.m_vecData.size() == 2 ? static_cast<uint16_t>(r.m_vecData[0] << 8 | r.m_vecData[1]) : 0xFFFF;
}

Bytes Init(uint16_t id, bool enc, const Bytes& iv)
{
    Bytes d = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(enc ? 0 : 1),
               static_cast<uint8_t>(iv.empty() ? 0 : 1)};
    d.insert(d.end(), iv.begin(), iv.end());
    d.push_back(0);
    return Cmd("80 A2 80 00", d);
}

// Init, then updates of at most 128 bytes.
Bytes CryptOnCard(CVirtualToken& t, uint16_t id, bool enc, const Bytes& iv, const Bytes& in)
{
    EXPECT_EQ(0x9000, t.Transmit(Init(id, enc, iv)).m_wSW);
    Bytes out;
    for (size_t off = 0; off < in.size(); off += 128) {
        Bytes piece(in.begin() + static_cast<std::ptrdiff_t>(off),
                    in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), off + 128)));
        SVtResponse r = t.Transmit(Cmd("80 A2 01 00", piece));
        EXPECT_EQ(0x9000, r.m_wSW);
        out.insert(out.end(), r.m_vecData.begin(), r.m_vecData.end());
    }
    return out;
}

Bytes Cat3(const Bytes& k)
{
    Bytes r;
    for (int i = 0; i < 3; ++i)
        r.insert(r.end(), k.begin(), k.end());
    return r;
}

struct SCase {
    uint8_t alg;
    size_t keyLen;
    const char* ecb;
    const char* cbc;
};

}  // namespace

TEST(VtSession, EcbAndCbcEqualOpenSsl)
{
    // Single DES is checked as triple DES with K || K || K, which is the same cipher.
    OSSL_PROVIDER* pLegacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    const SCase cases[] = {
        {0x06, 16, "SM4-ECB", "SM4-CBC"},
        {0x01, 16, "DES-EDE-ECB", "DES-EDE-CBC"},
        {0x02, 24, "DES-EDE3-ECB", "DES-EDE3-CBC"},
        {0x00, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.ecb);
        CVirtualToken t;
        LoadFormatted(t);
        Bytes key = RandomBytes(c.keyLen);
        Bytes osslKey = key;
        if (c.alg == 0x00)
            osslKey = Cat3(key);
        uint16_t id = ImportId(t, c.alg, key);
        ASSERT_LT(id, 3);
        size_t nb = c.alg == 0x06 ? 16 : 8;
        Bytes in = RandomBytes(304), iv = RandomBytes(nb);
        EXPECT_EQ(Evp(c.ecb, osslKey, Bytes(), in, true), CryptOnCard(t, id, true, Bytes(), in));
        EXPECT_EQ(Evp(c.ecb, osslKey, Bytes(), in, false), CryptOnCard(t, id, false, Bytes(), in));
        // CBC chains across the 128-byte updates.
        EXPECT_EQ(Evp(c.cbc, osslKey, iv, in, true), CryptOnCard(t, id, true, iv, in));
        EXPECT_EQ(Evp(c.cbc, osslKey, iv, in, false), CryptOnCard(t, id, false, iv, in));
        // An IV of the wrong length, an update of part of a block.
        EXPECT_EQ(0x6700, t.Transmit(Init(id, true, RandomBytes(nb + 1))).m_wSW);
        ASSERT_EQ(0x9000, t.Transmit(Init(id, true, Bytes())).m_wSW);
        EXPECT_EQ(0x6700, t.Transmit(Cmd("80 A2 01 00", RandomBytes(nb + 4))).m_wSW);
    }
    if (pLegacy != nullptr)
        OSSL_PROVIDER_unload(pLegacy);
}

TEST(VtSession, ImportLengthsSlotsAndDestroy)
{
    CVirtualToken t;
    LoadFormatted(t);
    // Each algorithm byte takes one key length.
    EXPECT_EQ(0x6A80, Import(t, 0x01, RandomBytes(8)).m_wSW);
    EXPECT_EQ(0x6A80, Import(t, 0x06, RandomBytes(24)).m_wSW);
    EXPECT_EQ(0x6A80, Import(t, 0x00, RandomBytes(16)).m_wSW);
    EXPECT_EQ(0x6A81, Import(t, 0x07, RandomBytes(16)).m_wSW);
    // SM1 and SSF33 are refused without the stand-in option.
    EXPECT_EQ(0x6A81, Import(t, 0x05, RandomBytes(16)).m_wSW);
    EXPECT_EQ(0x6A81, Import(t, 0x03, RandomBytes(16)).m_wSW);

    Bytes k0 = RandomBytes(16), k1 = RandomBytes(24), k2 = RandomBytes(8);
    EXPECT_EQ(0, ImportId(t, 0x06, k0));
    EXPECT_EQ(1, ImportId(t, 0x02, k1));
    EXPECT_EQ(2, ImportId(t, 0x00, k2));
    EXPECT_EQ(0x6A84, Import(t, 0x06, RandomBytes(16)).m_wSW);
    std::vector<SVtSessionSlot> slots = t.InspectSessionSlots();
    ASSERT_EQ(3u, slots.size());
    EXPECT_EQ(k0, slots[0].m_vecKey);
    EXPECT_EQ(0x02, slots[1].m_byAlg);
    EXPECT_EQ(k2, slots[2].m_vecKey);
    // The import's data stay out of the log.
    for (const SVtApduLogEntry& e : t.GetApduLog()) {
        if (e.m_vecCommand.size() >= 3 && e.m_vecCommand[1] == 0xA0 && e.m_vecCommand[2] == 0x01) {
            EXPECT_TRUE(e.m_bRedacted);
        }
    }

    // Slots survive a snapshot; a slot with a key of the wrong length does not load.
    Bytes snap = t.SaveState();
    CVirtualToken t2;
    ASSERT_EQ(TSR_OK, t2.LoadState(snap));
    EXPECT_EQ(k1, t2.InspectSessionSlots()[1].m_vecKey);

    EXPECT_EQ(0x9000, Sw(t, "80 A0 80 00 02 00 01"));
    EXPECT_FALSE(t.InspectSessionSlots()[1].m_bUsed);
    EXPECT_EQ(0x6A88, Sw(t, "80 A0 80 00 02 00 01"));
    EXPECT_EQ(0x6A88, Sw(t, "80 A0 80 00 02 00 05"));
    EXPECT_EQ(1, ImportId(t, 0x06, RandomBytes(16)));
    // A cipher with a destroyed key is refused.
    EXPECT_EQ(0x9000, t.Transmit(Init(0, true, Bytes())).m_wSW);
    EXPECT_EQ(0x9000, Sw(t, "80 A0 80 00 02 00 00"));
    EXPECT_EQ(0x6985, t.Transmit(Cmd("80 A2 01 00", RandomBytes(16))).m_wSW);
    EXPECT_EQ(0x6A88, t.Transmit(Init(0, true, Bytes())).m_wSW);
}

TEST(VtSession, SnapshotRefusesBadSlots)
{
    CVirtualToken t;
    LoadFormatted(t);
    Bytes key = RandomBytes(16);
    ImportId(t, 0x06, key);
    Bytes snap = t.SaveState();
    // The slots are the last section: used, alg, length, key for slot 0 first.
    size_t off = snap.size() - (3 + 16) - 2 * 3;
    ASSERT_EQ(0x01, snap[off]);
    ASSERT_EQ(0x06, snap[off + 1]);
    ASSERT_EQ(16, snap[off + 2]);
    for (auto patch : std::vector<std::pair<size_t, uint8_t>>{{0, 2}, {1, 0x07}, {1, 0x02}, {1, 0x04}}) {
        Bytes bad = snap;
        bad[off + patch.first] = patch.second;
        CVirtualToken t2;
        EXPECT_NE(TSR_OK, t2.LoadState(bad)) << patch.first << " " << int(patch.second);
    }
}

TEST(VtSession, Sm4OfbKeyStreamAcrossCalls)
{
    CVirtualToken t;
    LoadFormatted(t);
    Bytes key = RandomBytes(16), iv = RandomBytes(16), in = RandomBytes(192 + 64);
    uint16_t id = ImportId(t, 0x06, key);
    Bytes expect = Evp("SM4-OFB", key, iv, in, true);
    // With the IV for the first 192 bytes, then without it for the rest.
    Bytes d = {0x00, static_cast<uint8_t>(id)};
    d.insert(d.end(), iv.begin(), iv.end());
    d.insert(d.end(), in.begin(), in.begin() + 192);
    SVtResponse r1 = t.Transmit(Cmd("80 BC 20 00", d));
    ASSERT_EQ(0x9000, r1.m_wSW);
    Bytes d2 = {0x00, static_cast<uint8_t>(id)};
    d2.insert(d2.end(), in.begin() + 192, in.end());
    SVtResponse r2 = t.Transmit(Cmd("80 BC 21 01", d2));
    ASSERT_EQ(0x9000, r2.m_wSW);
    EXPECT_EQ(expect, Cat({r1.m_vecData, r2.m_vecData}));
    // A key without a stream started, and a DES key.
    uint16_t id2 = ImportId(t, 0x06, RandomBytes(16));
    Bytes d3 = {0x00, static_cast<uint8_t>(id2)};
    d3.insert(d3.end(), in.begin(), in.begin() + 16);
    EXPECT_EQ(0x6985, t.Transmit(Cmd("80 BC 20 01", d3)).m_wSW);
    uint16_t id3 = ImportId(t, 0x01, RandomBytes(16));
    d3[1] = static_cast<uint8_t>(id3);
    EXPECT_EQ(0x6A81, t.Transmit(Cmd("80 BC 20 01", d3)).m_wSW);
}

TEST(VtSession, StandInOption)
{
    CVirtualToken t;
    LoadFormatted(t);
    SVtOptions opt = t.GetOptions();
    opt.m_bStandInCiphers = true;
    t.SetOptions(opt);
    Bytes key = RandomBytes(16), in = RandomBytes(64), iv = RandomBytes(16);
    uint16_t id = ImportId(t, 0x05, key);
    Bytes c = CryptOnCard(t, id, true, iv, in);
    EXPECT_EQ(in.size(), c.size());
    EXPECT_NE(Evp("SM4-CBC", key, iv, in, true), c);  // not presented as SM4 either
    EXPECT_EQ(in, CryptOnCard(t, id, false, iv, c));
}

TEST(VtSession, DigestsEqualOpenSsl)
{
    CVirtualToken t;
    LoadFormatted(t);
    struct {
        const char* p1;
        const EVP_MD* md;
    } mds[] = {{"40", EVP_sm3()}, {"00", EVP_sha1()}, {"10", EVP_sha256()}};
    Bytes data = RandomBytes(300);
    for (auto& m : mds) {
        ASSERT_EQ(0x9000, Sw(t, std::string("80 C0 ") + m.p1 + " 00 00"));
        ASSERT_EQ(0x9000,
                  t.Transmit(Cmd(std::string("80 C0 ") + m.p1 + " 01", Bytes(data.begin(), data.begin() + 128))).m_wSW);
        ASSERT_EQ(
            0x9000,
            t.Transmit(Cmd(std::string("80 C0 ") + m.p1 + " 01", Bytes(data.begin() + 128, data.begin() + 256))).m_wSW);
        SVtResponse r = t.Transmit(Cmd(std::string("80 C0 ") + m.p1 + " 02", Bytes(data.begin() + 256, data.end())));
        ASSERT_EQ(0x9000, r.m_wSW);
        Bytes h(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), h.data(), &n, m.md, nullptr);
        h.resize(n);
        EXPECT_EQ(h, r.m_vecData);
    }
    EXPECT_EQ(0x6985, t.Transmit(Cmd("80 C0 40 01", RandomBytes(8))).m_wSW);
}
