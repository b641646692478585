// The token-side cipher on the virtual token: every algorithm, mode, padding and split
// against OpenSSL in both directions; the arbitration of the token's three session-key
// slots between objects; eviction at the awkward moments; interleaved streams.
#include "HardSymmFixture.h"

#include <algorithm>

#include "platform/PlatTime.h"

using namespace hstest;

namespace {

struct SAlgCase {
    const char* m_pszName;
    u32 m_nAlg;
    size_t m_nKeyLen;
    size_t m_nBlock;
};

const SAlgCase kAlgs[] = {
    {"SM4", ALGID_SM4, 16, 16},          {"DES", ALGID_DES, 8, 8},       {"TripleDes112", ALGID_3DES_112, 16, 8},
    {"TripleDes168", ALGID_3DES, 24, 8}, {"StandIn", ALGID_SM1, 16, 16},
};

struct SSplit {
    const char* m_pszName;
    size_t m_nTotal;
    std::vector<size_t> m_vecPieces;  // empty: one-shot
};

const SSplit kSplits[] = {
    {"one-shot", 64, {}},      {"1+15+16", 32, {1, 15, 16}}, {"5+11", 16, {5, 11}},
    {"300", 300, {300}},       {"128+128", 256, {128, 128}}, {"127+1+130", 258, {127, 1, 130}},
    {"one-shot-300", 300, {}}, {"256+48", 304, {256, 48}},
};

class HardSymmTable : public HardSymmVtTest, public ::testing::WithParamInterface<SAlgCase> {};

TEST_P(HardSymmTable, EveryModePaddingAndSplitEqualsTheReference)
{
    const SAlgCase& c = GetParam();
    const Bytes key = RandomBytes(c.m_nKeyLen);
    const Bytes iv = RandomBytes(c.m_nBlock);
    for (u32 nMode : {SYMM_MODE_ECB, SYMM_MODE_CBC}) {
        for (u32 nPad : {0u, 1u}) {
            CHardSymmBase* p = KeyedCipher(c.m_nAlg, key, nMode, nPad, iv);
            for (const SSplit& s : kSplits) {
                if (nPad == 0 && s.m_nTotal % c.m_nBlock != 0)
                    continue;
                SCOPED_TRACE(std::string(nMode == SYMM_MODE_CBC ? "CBC " : "ECB ") + (nPad ? "pad " : "nopad ") +
                             s.m_pszName);
                const Bytes plain = RandomBytes(s.m_nTotal);
                const Bytes padded = nPad != 0 ? Pkcs5(plain, c.m_nBlock) : plain;
                const Bytes want = Expected(c.m_nAlg, nMode, key, iv, padded, true);
                Bytes got;
                ASSERT_EQ(RunCipher(p, true, plain, s.m_vecPieces, &got), TSR_OK);
                EXPECT_EQ(ToHex(got), ToHex(want));
                // The reference's cipher text, split the same way where it fits.
                std::vector<size_t> back = s.m_vecPieces;
                if (!back.empty())
                    back.back() += want.size() - s.m_nTotal;
                Bytes plainBack;
                ASSERT_EQ(RunCipher(p, false, want, back, &plainBack), TSR_OK);
                EXPECT_EQ(ToHex(plainBack), ToHex(plain));
            }
        }
    }
    EXPECT_EQ(States(), "3 3 3") << "idle between operations (the fourth object took the first slot)";
}

INSTANTIATE_TEST_SUITE_P(Algs, HardSymmTable, ::testing::ValuesIn(kAlgs),
                         [](const ::testing::TestParamInfo<SAlgCase>& i) { return std::string(i.param.m_pszName); });

TEST_F(HardSymmVtTest, Sm4OfbKeyStreamAcrossSplitsEqualsOpenSsl)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16);
    CHardSymmBase* p = KeyedCipher(ALGID_SM4, key, SYMM_MODE_OFB, 0, iv);
    for (const SSplit& s : kSplits) {
        SCOPED_TRACE(s.m_pszName);
        const Bytes plain = RandomBytes(s.m_nTotal);
        const Bytes want = Expected(ALGID_SM4, SYMM_MODE_OFB, key, iv, plain, true);
        m_pToken->ClearApduLog();
        Bytes got;
        ASSERT_EQ(RunCipher(p, true, plain, s.m_vecPieces, &got), TSR_OK);
        EXPECT_EQ(ToHex(got), ToHex(want));
        // Only the first key-stream command of the operation carries the IV.
        size_t nWithIv = 0;
        for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog())
            nWithIv += (e.m_vecCommand.size() > 3 && e.m_vecCommand[1] == 0xBC && e.m_vecCommand[3] == 0x00) ? 1 : 0;
        EXPECT_EQ(nWithIv, 1u);
        Bytes back;
        ASSERT_EQ(RunCipher(p, false, want, s.m_vecPieces, &back), TSR_OK);
        EXPECT_EQ(ToHex(back), ToHex(plain));
    }
    // With padding the key stream is refused at init.
    ASSERT_EQ(p->SetPaddingType(1), TSR_OK);
    EXPECT_EQ(p->EncryptInit(), TSR_INVALID_PARAM);
    EXPECT_EQ(p->DecryptInit(), TSR_INVALID_PARAM);
}

TEST_F(HardSymmVtTest, OfbZeroLengthUpdateKeepsTheIvForTheFirstKeyStreamCommand)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(40);
    CHardSymmBase* p = KeyedCipher(ALGID_SM4, key, SYMM_MODE_OFB, 0, iv);
    ASSERT_EQ(p->EncryptInit(), TSR_OK);
    Bytes out(64);
    u32 nOut = static_cast<u32>(out.size());
    ASSERT_EQ(p->EncryptUpdate(plain.data(), 0, out.data(), &nOut), TSR_OK);
    EXPECT_EQ(nOut, 0u);
    nOut = static_cast<u32>(out.size());
    ASSERT_EQ(p->EncryptUpdate(plain.data(), 40, out.data(), &nOut), TSR_OK);
    out.resize(nOut);
    EXPECT_EQ(ToHex(out), ToHex(Expected(ALGID_SM4, SYMM_MODE_OFB, key, iv, plain, true)));
}

TEST_F(HardSymmVtTest, InterleavedCbcStreamsInOneProcessBothEqualOpenSsl)
{
    const Bytes k1 = RandomBytes(16), k2 = RandomBytes(16), iv1 = RandomBytes(16), iv2 = RandomBytes(16);
    const Bytes p1 = RandomBytes(320), p2 = RandomBytes(320);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, k1, SYMM_MODE_CBC, 0, iv1);
    CHardSymmBase* b = KeyedCipher(ALGID_SM4, k2, SYMM_MODE_CBC, 0, iv2);
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    ASSERT_EQ(b->EncryptInit(), TSR_OK);
    Bytes o1(p1.size()), o2(p2.size());
    size_t d1 = 0, d2 = 0;
    for (size_t pos = 0; pos < 320; pos += 40) {
        u32 n1 = static_cast<u32>(o1.size() - d1), n2 = static_cast<u32>(o2.size() - d2);
        ASSERT_EQ(a->EncryptUpdate(p1.data() + pos, 40, o1.data() + d1, &n1), TSR_OK);
        ASSERT_EQ(b->EncryptUpdate(p2.data() + pos, 40, o2.data() + d2, &n2), TSR_OK);
        d1 += n1;
        d2 += n2;
    }
    u32 n1 = static_cast<u32>(o1.size() - d1), n2 = static_cast<u32>(o2.size() - d2);
    ASSERT_EQ(a->EncryptFinal(o1.data() + d1, &n1), TSR_OK);
    ASSERT_EQ(b->EncryptFinal(o2.data() + d2, &n2), TSR_OK);
    EXPECT_EQ(ToHex(o1), ToHex(Expected(ALGID_SM4, SYMM_MODE_CBC, k1, iv1, p1, true)));
    EXPECT_EQ(ToHex(o2), ToHex(Expected(ALGID_SM4, SYMM_MODE_CBC, k2, iv2, p2, true)));
}

TEST_F(HardSymmVtTest, OneShotLengthAndStateErrors)
{
    CHardSymmBase* p = KeyedCipher(ALGID_SM4, RandomBytes(16));
    Bytes in(13), out(32);
    u32 nOut = 32;
    EXPECT_EQ(p->Encrypt(in.data(), 13, out.data(), &nOut), TSR_KEY_OPERATION_NOT_INITIALIZED) << "not started";
    ASSERT_EQ(p->EncryptInit(), TSR_OK);
    EXPECT_EQ(p->Encrypt(in.data(), 13, out.data(), &nOut), TSR_DATA_LEN);
    EXPECT_EQ(States(), "3 0 0");
    ASSERT_EQ(p->SetPaddingType(1), TSR_OK);
    ASSERT_EQ(p->EncryptInit(), TSR_OK);
    EXPECT_EQ(p->Encrypt(in.data(), 0, out.data(), &nOut), TSR_INVALID_PARAM);
    // A size query of an update sends nothing.
    ASSERT_EQ(p->EncryptInit(), TSR_OK);
    m_pToken->ClearApduLog();
    nOut = 0;
    ASSERT_EQ(p->EncryptUpdate(in.data(), 13, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 0u);
    EXPECT_TRUE(m_pToken->GetApduLog().empty());
    // Unbound and unsupported.
    CHardSymmBase* q = new CHardSymmBase();
    EXPECT_EQ(q->SetKey(ALGID_SM4, in.data()), TSR_KEY_OPERATION_NOT_INITIALIZED);
    q->Release();
    CHardSymmBase* r = NewCipher();
    EXPECT_EQ(r->SetKey(0x201, RandomBytes(16).data()), TSR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(r->SetKey(ALGID_SM4, nullptr), TSR_INVALID_PARAM);
    EXPECT_EQ(r->EncryptInit(), TSR_KEY_OPERATION_NOT_INITIALIZED);
}

TEST_F(HardSymmVtTest, DestroyKeyFreesTheSlotAndKeepsTheKeyReadable)
{
    const Bytes key = RandomBytes(16);
    CHardSymmBase* p = KeyedCipher(ALGID_SM4, key);
    EXPECT_EQ(TokenSlots(), "100");
    ASSERT_EQ(p->DestroyKey(), TSR_OK);
    EXPECT_EQ(TokenSlots(), "000");
    EXPECT_EQ(States(), "0 0 0");
    EXPECT_EQ(p->IsSymmKeyReady(), 0u);
    EXPECT_EQ(p->EncryptInit(), TSR_KEY_OPERATION_NOT_INITIALIZED);
    Bytes got(16);
    u32 n = 16;
    ASSERT_EQ(p->GetKey(got.data(), &n), TSR_OK);
    EXPECT_EQ(ToHex(got), ToHex(key));
    n = 15;
    EXPECT_EQ(p->GetKey(got.data(), &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(p->DestroyKey(), TSR_KEY_OPERATION_NOT_INITIALIZED);
}

TEST_F(HardSymmVtTest, SetKeyAgainDestroysTheOldKeyFirst)
{
    CHardSymmBase* p = KeyedCipher(ALGID_SM4, RandomBytes(16));
    const u32 nOld = p->GetKeyHandle();
    m_pToken->ClearApduLog();
    ASSERT_EQ(p->SetKey(ALGID_SM4, RandomBytes(16).data()), TSR_OK);
    EXPECT_EQ(DestroyedIds(), std::vector<int>({static_cast<int>(nOld)}));
    EXPECT_EQ(TokenSlots(), "100");
    EXPECT_EQ(States(), "3 0 0");
    // A failed import commits nothing: the lengths of the earlier key stay.
    m_pToken->AddFault(vtoken::SVtFaultRule::ForHeader(0x80, 0xA0, 0x01, 0x00, 0x6A80));
    EXPECT_NE(p->SetKey(ALGID_DES, RandomBytes(8).data()), TSR_OK);
    EXPECT_EQ(p->GetKeyLen(), 16u);
    EXPECT_EQ(p->IsSymmKeyReady(), 0u);
    EXPECT_EQ(States(), "0 0 0");
}

// Four and five objects against three slots, from entries in every starting state.
TEST_F(HardSymmVtTest, ArbitrationTable)
{
    const Bytes key = RandomBytes(16), plain = RandomBytes(32);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, key);
    CHardSymmBase* b = KeyedCipher(ALGID_SM4, key);
    CHardSymmBase* c = KeyedCipher(ALGID_SM4, key);
    EXPECT_EQ(States(), "3 3 3");
    EXPECT_EQ(TokenSlots(), "111");
    EXPECT_EQ(a->GetSlotIndex(), 0u);
    EXPECT_EQ(c->GetSlotIndex(), 2u);

    // a initialised, b in update, c idle: the fourth takes c's idle slot ... no, the first
    // idle or initialised one: a's.
    Bytes out(64);
    u32 n = 64;
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    ASSERT_EQ(b->EncryptInit(), TSR_OK);
    ASSERT_EQ(b->EncryptUpdate(plain.data(), 16, out.data(), &n), TSR_OK);
    EXPECT_EQ(States(), "1 2 3");
    const u32 nKeyA = a->GetKeyHandle();
    m_pToken->ClearApduLog();
    CHardSymmBase* d = KeyedCipher(ALGID_SM4, key);
    EXPECT_EQ(d->GetSlotIndex(), 0u);
    EXPECT_EQ(DestroyedIds(), std::vector<int>({static_cast<int>(nKeyA)}));
    EXPECT_EQ(States(), "3 2 3");
    EXPECT_EQ(TokenSlots(), "111");
    // a was evicted between init and its first update: the update fails, sending nothing.
    m_pToken->ClearApduLog();
    n = 64;
    EXPECT_EQ(a->EncryptUpdate(plain.data(), 32, out.data(), &n), TSR_CACHE_RECORD);
    EXPECT_TRUE(m_pToken->GetApduLog().empty());
    // At its next init a takes the first idle or initialised slot: d's.
    m_pToken->ClearApduLog();
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    EXPECT_EQ(a->GetSlotIndex(), 0u);
    EXPECT_EQ(DestroyedIds().size(), 1u);
    EXPECT_EQ(States(), "1 2 3");

    // All three in update: a fifth object finds no slot, nor does the evicted d.
    n = 64;
    ASSERT_EQ(a->EncryptUpdate(plain.data(), 16, out.data(), &n), TSR_OK);
    ASSERT_EQ(c->EncryptInit(), TSR_OK);
    n = 64;
    ASSERT_EQ(c->EncryptUpdate(plain.data(), 16, out.data(), &n), TSR_OK);
    EXPECT_EQ(States(), "2 2 2");
    CHardSymmBase* e = NewCipher();
    m_pToken->ClearApduLog();
    EXPECT_EQ(e->SetKey(ALGID_SM4, key.data()), TSR_NO_SESSION_KEY_SLOT);
    EXPECT_TRUE(m_pToken->GetApduLog().empty());
    EXPECT_EQ(d->EncryptInit(), TSR_NO_SESSION_KEY_SLOT);

    // A dead owner's slot is taken whatever its state, before idle ones.
    n = 64;
    ASSERT_EQ(b->EncryptFinal(out.data(), &n), TSR_OK);
    SessionKeySlotEntry dead = Entries()[0];
    dead.dwProcessId = 0;  // names no process
    PutEntry(0, dead);
    EXPECT_EQ(States(), "2 3 2");
    m_pToken->ClearApduLog();
    ASSERT_EQ(e->SetKey(ALGID_SM4, key.data()), TSR_OK);
    EXPECT_EQ(e->GetSlotIndex(), 0u);
    EXPECT_EQ(DestroyedIds().size(), 1u);
    EXPECT_EQ(States(), "3 3 2");
    EXPECT_EQ(TokenSlots(), "111");
}

TEST_F(HardSymmVtTest, EvictionBetweenInitAndOneShotSendsNothing)
{
    const Bytes key = RandomBytes(16), plain = RandomBytes(32);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, key);
    KeyedCipher(ALGID_SM4, key);
    KeyedCipher(ALGID_SM4, key);
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    CHardSymmBase* d = KeyedCipher(ALGID_SM4, key);
    EXPECT_EQ(d->GetSlotIndex(), 0u) << "a's initialised slot";
    m_pToken->ClearApduLog();
    Bytes out(32);
    u32 n = 32;
    EXPECT_EQ(a->Encrypt(plain.data(), 32, out.data(), &n), TSR_CACHE_RECORD);
    EXPECT_TRUE(m_pToken->GetApduLog().empty());
    EXPECT_EQ(States(), "3 3 3") << "d's entry untouched";
    // A one-shot started straight from init holds the slot (2) while it runs: nobody can
    // take it between init and the one-shot once the one-shot has begun. Afterwards a works
    // again after re-importing.
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    n = 32;
    ASSERT_EQ(a->Encrypt(plain.data(), 32, out.data(), &n), TSR_OK);
    EXPECT_EQ(ToHex(out), ToHex(Expected(ALGID_SM4, SYMM_MODE_ECB, key, Bytes(), plain, true)));
}

TEST_F(HardSymmVtTest, ImportFailingAfterAnEvictionLeavesTheSlotFree)
{
    const Bytes key = RandomBytes(16);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, key);
    KeyedCipher(ALGID_SM4, key);
    KeyedCipher(ALGID_SM4, key);
    CHardSymmBase* d = NewCipher();
    m_pToken->AddFault(vtoken::SVtFaultRule::ForHeader(0x80, 0xA0, 0x01, 0x00, 0x6A80));
    m_pToken->ClearApduLog();
    EXPECT_NE(d->SetKey(ALGID_SM4, key.data()), TSR_OK);
    EXPECT_EQ(DestroyedIds().size(), 1u) << "a's key is gone from the token";
    EXPECT_EQ(States(), "0 3 3") << "and from the cache";
    EXPECT_EQ(TokenSlots(), "011");
    EXPECT_EQ(d->IsSymmKeyReady(), 0u);
    // a notices at its next init and imports again into the free slot.
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    EXPECT_EQ(a->GetSlotIndex(), 0u);
    EXPECT_EQ(States(), "1 3 3");
}

TEST_F(HardSymmVtTest, RefusedInitClaimsNoSlot)
{
    const Bytes key = RandomBytes(16);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, key, SYMM_MODE_OFB, 1, RandomBytes(16));
    KeyedCipher(ALGID_SM4, key);
    KeyedCipher(ALGID_SM4, key);
    KeyedCipher(ALGID_SM4, key);  // evicts a
    m_pToken->ClearApduLog();
    EXPECT_EQ(a->EncryptInit(), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_pToken->GetApduLog().empty()) << "no re-import for an init that is refused anyway";
    EXPECT_EQ(States(), "3 3 3");
}

TEST_F(HardSymmVtTest, HostileCacheEntriesAndAVanishedRecord)
{
    const Bytes key = RandomBytes(16);
    SessionKeySlotEntry hostile = {};
    hostile.dwProcessId = plat::ProcessId();
    hostile.dwOwnerTag = 0x12345678;
    hostile.dwKeyHandle = 0xFFFFFFFFu;
    hostile.byState = 0xFF;  // no state of ours: counts as idle
    PutEntry(0, hostile);
    PutEntry(1, hostile);
    PutEntry(2, hostile);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, key);
    EXPECT_EQ(a->GetSlotIndex(), 0u);
    EXPECT_EQ(States(), "3 255 255");
    // The record removed under the object: it is looked up again once, then 0xE2000307.
    u32 nLen = static_cast<u32>(m_strSerial.size());
    ASSERT_EQ(m_pCache->RemoveInfo(m_strSerial.c_str(), &nLen), 1u);
    EXPECT_EQ(a->EncryptInit(), TSR_KEY_OPERATION_NOT_INITIALIZED);
    CHardSymmBase* b = NewCipher();
    EXPECT_EQ(b->SetKey(ALGID_SM4, key.data()), TSR_KEY_OPERATION_NOT_INITIALIZED);
    // A record added again (elsewhere in the mapping) is found by the look-up.
    const std::string strOther = "OTHER-TOKEN";
    u32 nOther = static_cast<u32>(strOther.size());
    const uint8_t zero[SESSION_KEY_SLOTS_LEN] = {};
    ASSERT_EQ(m_pCache->SetInfo(strOther.c_str(), &nOther, zero), TSR_OK);
    ASSERT_EQ(m_pCache->SetInfo(m_strSerial.c_str(), &nLen, zero), TSR_OK);
    ASSERT_EQ(a->EncryptInit(), TSR_OK) << "re-imported into the new record";
    EXPECT_EQ(States(), "1 0 0");
    m_pCache->RemoveInfo(strOther.c_str(), &nOther);
}

}  // namespace

TEST_F(HardSymmVtTest, SingleEcbBlocksOfAnyModeBetweenTheStreamPiecesOfACbcRun)
{
    const Bytes k = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(64), block = RandomBytes(16);
    const Bytes want = Expected(ALGID_SM4, SYMM_MODE_ECB, k, Bytes(), block, true);
    for (u32 mode : {SYMM_MODE_ECB, SYMM_MODE_CBC, SYMM_MODE_OFB}) {
        CHardSymmBase* p = KeyedCipher(ALGID_SM4, k, mode, 0, iv);
        Bytes out(16);
        ASSERT_EQ(p->EncryptBlockECB(block.data(), out.data()), TSR_OK) << mode;
        EXPECT_EQ(ToHex(out), ToHex(want)) << mode;
    }
    // A CBC run of the same object goes on with its own chain around single blocks.
    CHardSymmBase* c = KeyedCipher(ALGID_SM4, k, SYMM_MODE_CBC, 0, iv);
    ASSERT_EQ(c->EncryptInit(), TSR_OK);
    Bytes o(64), one(16);
    u32 n = 32;
    ASSERT_EQ(c->EncryptUpdate(plain.data(), 32, o.data(), &n), TSR_OK);
    ASSERT_EQ(c->EncryptBlockECB(block.data(), one.data()), TSR_OK);
    EXPECT_EQ(ToHex(one), ToHex(want));
    u32 n2 = 32;
    ASSERT_EQ(c->EncryptUpdate(plain.data() + 32, 32, o.data() + n, &n2), TSR_OK);
    u32 n3 = 0;
    ASSERT_EQ(c->EncryptFinal(o.data() + n + n2, &n3), TSR_OK);
    EXPECT_EQ(ToHex(o), ToHex(Expected(ALGID_SM4, SYMM_MODE_CBC, k, iv, plain, true)));
    CHardSymmBase* none = new CHardSymmBase();
    Bytes x(16);
    EXPECT_EQ(none->EncryptBlockECB(block.data(), x.data()), TSR_KEY_OPERATION_NOT_INITIALIZED);
    none->Release();
}

TEST_F(HardSymmVtTest, AKeyTheTokenWouldNotDestroyLeavesItsSlotIdleForAnEviction)
{
    CHardSymmBase* p = KeyedCipher(ALGID_SM4, RandomBytes(16));
    EXPECT_EQ(TokenSlots(), "100");
    m_pToken->AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0xA0, 0x6F00));
    EXPECT_NE(p->DestroyKey(), TSR_OK);
    m_pToken->ClearFaults();
    // The key is still on the token, so its entry is not free: idle, where another
    // object's eviction destroys it before its own import.
    EXPECT_EQ(TokenSlots(), "100");
    EXPECT_NE(States().substr(0, 1), "0");
    CHardSymmBase* q = KeyedCipher(ALGID_SM4, RandomBytes(16));
    CHardSymmBase* r = KeyedCipher(ALGID_SM4, RandomBytes(16));
    CHardSymmBase* s = KeyedCipher(ALGID_SM4, RandomBytes(16));
    EXPECT_EQ(TokenSlots(), "111");
    EXPECT_TRUE(q->IsSymmKeyReady() && r->IsSymmKeyReady() && s->IsSymmKeyReady());
}

namespace {

// Encrypts 32 bytes in ECB through the object and checks the result against OpenSSL.
void ExpectEcbWorks(CHardSymmBase* p, const Bytes& key)
{
    const Bytes plain = RandomBytes(32);
    Bytes out;
    ASSERT_EQ(RunCipher(p, true, plain, {}, &out), TSR_OK);
    EXPECT_EQ(ToHex(out), ToHex(Expected(ALGID_SM4, SYMM_MODE_ECB, key, Bytes(), plain, true)));
}

}  // namespace

// The token's three keys and the cache's three entries stay in step: a destroy the token
// refuses frees no entry, and a key that no entry names (a process ended between its import
// and its entry write) is made room for by an idle entry's key.
TEST_F(HardSymmVtTest, ARefusedEvictionOrAnOrphanKeyLosesNoSlot)
{
    const Bytes key = RandomBytes(16);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, key);
    CHardSymmBase* b = KeyedCipher(ALGID_SM4, key);
    CHardSymmBase* c = KeyedCipher(ALGID_SM4, key);
    CHardSymmBase* d = NewCipher();
    m_pToken->AddFault(vtoken::SVtFaultRule::ForHeader(0x80, 0xA0, 0x80, 0x00, 0x6F00));
    EXPECT_EQ(d->SetKey(ALGID_SM4, key.data()), CARD_SW(0x6F00));
    EXPECT_EQ(States(), "3 3 3") << "the victim keeps its entry";
    EXPECT_EQ(TokenSlots(), "111");
    m_pToken->ClearApduLog();
    ExpectEcbWorks(a, key);
    EXPECT_EQ(CountHeader(0xA0, 0x01), 0u) << "a still owns its slot";
    ASSERT_EQ(d->SetKey(ALGID_SM4, key.data()), TSR_OK) << "the next eviction goes through";
    for (CHardSymmBase* p : {a, b, c, d})
        ExpectEcbWorks(p, key);

    // A key on the token that no entry names.
    for (CHardSymmBase* p : {a, b, c, d})
        Forget(p);
    ASSERT_EQ(TokenSlots(), "000");
    u16 wWrap = 0, wOrphan = 0;
    u32 nAlg = ALGID_SM4, nLen = 16;
    ASSERT_EQ(m_pDev->ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wOrphan), TSR_OK);
    a = KeyedCipher(ALGID_SM4, key);
    b = KeyedCipher(ALGID_SM4, key);
    c = NewCipher();
    EXPECT_EQ(TokenSlots(), "111");
    ASSERT_EQ(c->SetKey(ALGID_SM4, key.data()), TSR_OK) << "room made by an idle key";
    for (CHardSymmBase* p : {a, b, c})
        ExpectEcbWorks(p, key);
    EXPECT_EQ(TokenSlots(), "111");
    // A key the token no longer holds counts as destroyed.
    u16 wId = static_cast<u16>(c->GetKeyHandle());
    ASSERT_EQ(m_pDev->DestroySessionKey(&wId), TSR_OK);
    EXPECT_EQ(c->DestroyKey(), TSR_OK);
    const std::string states = States();
    EXPECT_EQ(std::count(states.begin(), states.end(), '0'), 2) << states << ": its entry is free";
}

TEST_F(HardSymmVtTest, OwnerTagsAreUniqueWithinTheProcess)
{
    // Objects made and freed one after another may share an address; never a tag.
    std::vector<u32> tags;
    for (int i = 0; i < 8; ++i) {
        CHardSymmBase* p = KeyedCipher(ALGID_SM4, RandomBytes(16));
        tags.push_back(p->GetOwnerTag());
        Forget(p);
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 0u), 0);
}

// The init goes again only when another run used the token's cipher since the object's
// own: a stream alone sends one init per operation, a chain run or another object's stream
// in between costs one more, and a token that lost the context (a reset) is caught by its
// answer to the first update.
TEST_F(HardSymmVtTest, InitIsSentAgainOnlyAfterAnotherRunOfTheTokensCipher)
{
    const Bytes k1 = RandomBytes(16), k2 = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(256);
    CHardSymmBase* a = KeyedCipher(ALGID_SM4, k1, SYMM_MODE_CBC, 0, iv);
    CHardSymmBase* b = KeyedCipher(ALGID_SM4, k2, SYMM_MODE_ECB);
    m_pToken->ClearApduLog();
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    Bytes out(plain.size());
    size_t nDone = 0;
    auto Piece = [&](size_t off, size_t n) {
        u32 nOut = static_cast<u32>(out.size() - nDone);
        ASSERT_EQ(a->EncryptUpdate(plain.data() + off, static_cast<u32>(n), out.data() + nDone, &nOut), TSR_OK);
        nDone += nOut;
    };
    for (size_t off = 0; off < 64; off += 16)
        Piece(off, 16);
    EXPECT_EQ(CountHeader(0xA2, 0x80), 1u) << "one init for the operation";
    EXPECT_EQ(CountHeader(0xA2, 0x01), 4u);
    // Another object's chain run, then a's next piece: one init more.
    Bytes chain = RandomBytes(16);
    const Bytes chainIv = chain, macData = RandomBytes(48);
    ASSERT_EQ(b->ChainCBC(chain.data(), nullptr, 0, macData.data(), 48), TSR_OK);
    const Bytes cbc = Expected(ALGID_SM4, SYMM_MODE_CBC, k2, chainIv, macData, true);
    EXPECT_EQ(ToHex(chain), ToHex(Bytes(cbc.end() - 16, cbc.end())));
    m_pToken->ClearApduLog();
    Piece(64, 64);
    Piece(128, 32);
    EXPECT_EQ(CountHeader(0xA2, 0x80), 1u);
    // The token reset under the object: its context is gone, the slots stay.
    m_pToken->Transmit(Bytes{0x00, 0x00, 0x00, 0x00});
    m_pToken->ClearApduLog();
    Piece(160, 48);
    EXPECT_EQ(CountHeader(0xA2, 0x80), 1u);
    Piece(208, 48);
    u32 nOut = static_cast<u32>(out.size() - nDone);
    ASSERT_EQ(a->EncryptFinal(out.data() + nDone, &nOut), TSR_OK);
    EXPECT_EQ(CountHeader(0xA2, 0x80), 1u);
    EXPECT_EQ(ToHex(out), ToHex(Expected(ALGID_SM4, SYMM_MODE_CBC, k1, iv, plain, true)));
    // A one-shot straight after its init sends the pieces only.
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    m_pToken->ClearApduLog();
    nOut = static_cast<u32>(out.size());
    ASSERT_EQ(a->Encrypt(plain.data(), 256, out.data(), &nOut), TSR_OK);
    EXPECT_EQ(CountHeader(0xA2, 0x80), 0u);
    EXPECT_EQ(CountHeader(0xA2, 0x01), 2u);
    EXPECT_EQ(ToHex(out), ToHex(Expected(ALGID_SM4, SYMM_MODE_CBC, k1, iv, plain, true)));
}
