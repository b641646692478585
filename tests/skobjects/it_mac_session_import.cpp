// The MAC, session keys and key imports over the virtual token, checked with OpenSSL.
#include "it_skkeys_util.h"

#include <openssl/rsa.h>

#include "platform/PlatWipe.h"

using namespace sktest;
using keytest::PkeyPtr;

namespace {

// Starts from a zeroed block, so an empty iv gives IVLen 0 and a zero IV. The copy is skipped then
// because data() of an empty vector may be null. The length is not checked against p.IV; the
// callers pass 0 or 16 bytes.
BLOCKCIPHERPARAM Param(const Bytes& iv, u32 pad = 0)
{
    BLOCKCIPHERPARAM p = {};
    if (!iv.empty())
        std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = pad;
    return p;
}

// RSA PKCS #1 v1.5 encryption of m under the blob's key by OpenSSL.
Bytes WrapRsa(EVP_PKEY* k, const Bytes& m) { return keytest::RsaEncrypt(k, m, RSA_PKCS1_PADDING); }

}  // namespace

TEST_F(SkKeyTest, MacEqualsSm4CbcLastBlockForEveryKeyModeAndSplit)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), data = RandomBytes(81);
    // One expected value serves all three modes: the MAC does CBC chaining with the key's bytes,
    // whatever mode the key object was set up for.
    for (u32 alg : {SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_SMS4_OFB}) {
        CSKeySymmKey* k = Key(alg, key);
        // A total of 0 is valid input: even an Update of no bytes moves the state on, so Final
        // succeeds, whereas Final straight after Init fails in the state test below. m.data() may
        // be null in this case.
        for (u32 total : {0u, 16u, 32u, 48u, 80u}) {
            const Bytes m(data.begin(), data.begin() + total);
            const Bytes want = Sm4CbcMac(key, iv, m);
            for (u32 split : {0u, 1u, 15u, 16u, 17u, 32u}) {
                // total - split is unsigned: 16 - 17 would wrap to 0xFFFFFFFF and be passed to
                // Update as a length.
                if (split > total)
                    continue;
                CSKeyMAC* mac = new CSKeyMAC(nullptr);
                Register(mac);
                const BLOCKCIPHERPARAM p = Param(iv);
                ASSERT_EQ(mac->Init(k, &p), 0u);
                ASSERT_EQ(mac->Update(m.data(), split), 0u);
                // With total 48 and split 17, the first call leaves 1 byte over and this one adds
                // 31, which completes two more blocks; the MAC has to carry that byte between the
                // calls.
                ASSERT_EQ(mac->Update(m.data() + split, total - split), 0u);
                Bytes out(16);
                u32 n = 0;
                // Neither the length query with a null buffer nor the refusal of 15 bytes ends the
                // operation, so the call with 16 still succeeds. That success does end it, and the
                // next Final fails.
                ASSERT_EQ(mac->Final(nullptr, &n), 0u);
                EXPECT_EQ(n, 16u);
                n = 15;
                EXPECT_EQ(mac->Final(out.data(), &n), TSR_BUFFER_TOO_SMALL);
                n = 16;
                ASSERT_EQ(mac->Final(out.data(), &n), 0u);
                EXPECT_EQ(keytest::ToHex(out), keytest::ToHex(want)) << alg << " " << total << " " << split;
                EXPECT_EQ(mac->Final(out.data(), &n), TSR_FAIL);
            }
            // The one-shot form over several blocks, then the operation is over.
            CSKeyMAC* one = new CSKeyMAC(k);
            Register(one);
            const BLOCKCIPHERPARAM p = Param(iv);
            ASSERT_EQ(one->Init(k, &p), 0u);
            Bytes out(16);
            u32 n = 16;
            // Calc takes the place of Update and Final and returns the state to idle by itself, so
            // another Calc needs a new Init.
            ASSERT_EQ(one->Calc(m.data(), total, out.data(), &n), 0u);
            EXPECT_EQ(out, want);
            EXPECT_EQ(one->GetState(), SK_MAC_STATE_IDLE);
            EXPECT_EQ(one->Calc(m.data(), total, out.data(), &n), TSR_FAIL);
        }
    }
}

// The token runs the chain: each call sends one init and its whole blocks in pieces of 128
// bytes, from the chaining value the call starts with; split or whole, the MAC is OpenSSL's
// CBC-MAC.
TEST_F(SkKeyTest, MacSendsOneInitPerCallAndEqualsCbcMacSplitAndWhole)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), data = RandomBytes(1024);
    const Bytes want = Sm4CbcMac(key, iv, data);
    // Each list has to add up to 1024, because want covers all the data. The lists include an
    // empty Update, pieces under one block and pieces that cross a 128 byte border.
    const std::vector<std::vector<u32>> splits = {
        {1024}, {1, 1023}, {15, 1, 112, 128, 129, 639}, {200, 0, 300, 524}, std::vector<u32>(64, 16), {8, 8, 1008}};
    // Commands expected from one Update: none if no block is completed, otherwise one init and one
    // command for each started 128 bytes. With 1 byte pending and 639 new ones, 640 bytes are
    // whole blocks, so the result is 1 + 767 / 128 = 6. With 8 pending and 8 new it is 1 + 1 = 2.
    auto Expect = [](u32 nPending, u32 n) {
        const u32 nWhole = (nPending + n) / 16 * 16;
        return nWhole == 0 ? 0u : 1u + (nWhole + 127) / 128;
    };
    for (u32 alg : {SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_SMS4_OFB}) {
        CSKeySymmKey* k = Key(alg, key);
        for (const std::vector<u32>& split : splits) {
            CSKeyMAC* mac = new CSKeyMAC(nullptr);
            Register(mac);
            const BLOCKCIPHERPARAM p = Param(iv);
            ASSERT_EQ(mac->Init(k, &p), 0u);
            u32 off = 0;
            for (u32 n : split) {
                m_pToken->ClearApduLog();
                ASSERT_EQ(mac->Update(data.data() + off, n), 0u);
                // off % 16 is what the MAC still holds from earlier calls. This works because a
                // full block is sent at once and not held back for Final; a change there would
                // alter these counts.
                EXPECT_EQ(m_pToken->CountCommands(), Expect(off % 16, n)) << alg << " at " << off << " +" << n;
                off += n;
            }
            Bytes out(16);
            u32 nOut = 16;
            ASSERT_EQ(mac->Final(out.data(), &nOut), 0u);
            EXPECT_EQ(keytest::ToHex(out), keytest::ToHex(want)) << alg << " split of " << split.size();
        }
        CSKeyMAC* one = new CSKeyMAC(nullptr);
        Register(one);
        const BLOCKCIPHERPARAM p = Param(iv);
        ASSERT_EQ(one->Init(k, &p), 0u);
        m_pToken->ClearApduLog();
        Bytes out(16);
        u32 nOut = 16;
        ASSERT_EQ(one->Calc(data.data(), 1024, out.data(), &nOut), 0u);
        // 1024 bytes make 8 pieces of 128 behind the single init, the same as one Update with
        // everything.
        EXPECT_EQ(m_pToken->CountCommands(), 1u + 8u);
        EXPECT_EQ(keytest::ToHex(out), keytest::ToHex(want)) << alg;
    }
}

TEST_F(SkKeyTest, MacPartialBlocksAndTheStateTable)
{
    const Bytes kb = RandomBytes(16);
    CSKeySymmKey* k = Key(SGD_SMS4_CBC, kb);
    CSKeyMAC* mac = new CSKeyMAC(nullptr);
    Register(mac);
    const Bytes d = RandomBytes(40), iv = RandomBytes(16);
    Bytes out(16);
    u32 n = 16;
    const BLOCKCIPHERPARAM p = Param(iv);
    // Before Init all three calls are refused.
    EXPECT_EQ(mac->Update(d.data(), 16), TSR_FAIL);
    EXPECT_EQ(mac->Final(out.data(), &n), TSR_FAIL);
    EXPECT_EQ(mac->Calc(d.data(), 16, out.data(), &n), TSR_FAIL);
    ASSERT_EQ(mac->Init(k, &p), 0u);
    EXPECT_EQ(mac->Final(out.data(), &n), TSR_FAIL);
    // 20 is no multiple of 16, and Calc does not pad. The refusal leaves the operation open, as
    // the Update that follows succeeds.
    EXPECT_EQ(mac->Calc(d.data(), 20, out.data(), &n), TSR_DATA_ERROR);
    ASSERT_EQ(mac->Update(d.data(), 20), 0u);
    // The 20 bytes gave one whole block and left 4 over. Calc is not allowed once Update has run,
    // and Final refuses the incomplete block but stays in the data state.
    EXPECT_EQ(mac->Calc(d.data(), 16, out.data(), &n), TSR_FAIL);
    EXPECT_EQ(mac->Final(out.data(), &n), TSR_DATA_ERROR);
    EXPECT_EQ(mac->GetState(), SK_MAC_STATE_DATA);
    // A key whose init fails: Init returns the failure and the state stays 0.
    CSKeySymmKey* none = new CSKeySymmKey(m_pDev);
    Register(none);
    CSKeyMAC* bad = new CSKeyMAC(nullptr);
    Register(bad);
    EXPECT_EQ(bad->Init(none, &p), TSR_KEY_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(bad->GetState(), SK_MAC_STATE_IDLE);
    // A failing block keeps the state and the data can be given again.
    CSKeyMAC* f = new CSKeyMAC(nullptr);
    Register(f);
    ASSERT_EQ(f->Init(k, &p), 0u);
    // The token cipher's block commands: the data block of a started cipher (80 A2 01) and
    // the one-command form (80 BC); whichever the MAC sends first is refused.
    m_pToken->AddFault(vtoken::SVtFaultRule::ForHeader(0x80, 0xA2, 0x01, 0x00, 0x6F00));
    m_pToken->AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0xBC, 0x6F00));
    // Both rules are waiting now and exactly one may be used up. An unchanged count would mean
    // that Update failed for another reason, such as its init command.
    const size_t nFaults = m_pToken->PendingFaults();
    EXPECT_NE(f->Update(d.data(), 32), 0u);
    EXPECT_EQ(m_pToken->PendingFaults(), nFaults - 1) << "the fault hit a block of the MAC";
    // The rule that did not fire has to go too, or it could hit the repeat below.
    m_pToken->ClearFaults();
    EXPECT_EQ(f->GetState(), SK_MAC_STATE_INIT);
    // All 32 bytes are given again, so the failed call must have kept none of them; a pending byte
    // or an advanced chaining value would change the MAC.
    ASSERT_EQ(f->Update(d.data(), 32), 0u);
    ASSERT_EQ(f->Final(out.data(), &n), 0u);
    EXPECT_EQ(keytest::ToHex(out), keytest::ToHex(Sm4CbcMac(kb, iv, Bytes(d.begin(), d.begin() + 32))))
        << "the failed block left the chain as it was";
}

TEST_F(SkKeyTest, SessionKeysTableAndWrappedGeneration)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(40);
    struct {
        u32 alg;
        u32 rv;
    } table[] = {{SGD_SMS4_ECB, 0},
                 {SGD_SMS4_CBC, 0},
                 {SGD_SMS4_OFB, 0},
                 {0x404, TSR_ALG_NOT_SUPPORTED},
                 {0, TSR_ALG_NOT_SUPPORTED}};
    for (const auto& c : table) {
        CSKeySymmKey* k = Key(c.alg, key, c.rv);
        // A refused algorithm leaves an object that can still be called but holds no usable key,
        // so EncryptInit reports that it is not initialised.
        if (c.rv != 0) {
            const BLOCKCIPHERPARAM p = Param(iv);
            EXPECT_EQ(k->EncryptInit(&p), TSR_KEY_OPERATION_NOT_INITIALIZED);
            continue;
        }
        // Padding type 2 is refused, and the refusal does not stop the next EncryptInit from
        // succeeding.
        const BLOCKCIPHERPARAM bad = Param(iv, 2);
        EXPECT_EQ(k->EncryptInit(&bad), TSR_INVALID_PARAM);
        // 40 bytes are not whole blocks, so ECB and CBC need padding, which brings them to 48; OFB
        // works as a stream and stays at 40.
        const BLOCKCIPHERPARAM p = Param(iv, c.alg == SGD_SMS4_OFB ? 0 : 1);
        ASSERT_EQ(k->EncryptInit(&p), 0u);
        Bytes out(64);
        u32 n = 64;
        ASSERT_EQ(k->Encrypt(plain.data(), 40, out.data(), &n), 0u);
        out.resize(n);
        // Sm4Cbc runs the cipher it is handed, not only CBC. For ECB it gets no IV although the
        // key object was given one, so the comparison also shows that the IV has no effect there.
        const EVP_CIPHER* c2 = c.alg == SGD_SMS4_ECB   ? EVP_sm4_ecb()
                               : c.alg == SGD_SMS4_CBC ? EVP_sm4_cbc()
                                                       : EVP_sm4_ofb();
        EXPECT_EQ(keytest::ToHex(out), keytest::ToHex(Sm4Cbc(key, c.alg == SGD_SMS4_ECB ? Bytes() : iv, plain, true, c2,
                                                             c.alg == SGD_SMS4_OFB ? 0 : 1)))
            << c.alg;
        ASSERT_EQ(k->DecryptInit(&p), 0u);
        Bytes back(64);
        u32 nb = 64;
        ASSERT_EQ(k->Decrypt(out.data(), n, back.data(), &nb), 0u);
        back.resize(nb);
        EXPECT_EQ(back, plain);
    }
    // Wrapped generation under an OpenSSL key: the block holds the key now in use.
    keytest::SRsaParts parts;
    PkeyPtr rsa = keytest::NewRsa(2048, &parts);
    RSAPUBLICKEYBLOB pub = {};
    pub.AlgID = SGD_RSA;
    pub.BitLen = 2048;
    // A 2048 bit modulus fills the field; a 1024 bit one is placed in its last 128 bytes, as in
    // the device test below.
    std::memcpy(pub.Modulus, parts.n.data(), 256);
    std::memcpy(pub.PublicExponent, parts.e.data(), 4);
    CSKeySymmKey* g = Key(SGD_SMS4_ECB, key);
    u32 alg = SGD_SMS4_ECB, n = 0;
    // A null output only asks for the length.
    ASSERT_EQ(g->RSAGenSymmKey(&alg, &pub, nullptr, &n), 0u);
    EXPECT_EQ(n, 256u);
    Bytes wrapped(256);
    n = 255;
    EXPECT_EQ(g->RSAGenSymmKey(&alg, &pub, wrapped.data(), &n), TSR_BUFFER_TOO_SMALL);
    n = 256;
    ASSERT_EQ(g->RSAGenSymmKey(&alg, &pub, wrapped.data(), &n), 0u);
    // Decrypting without padding removal keeps the PKCS #1 type 2 block visible: 00 02, then 237
    // filler bytes at 2 to 238, 00 at 239 and the 16 key bytes from 240. A zero within the filler
    // would end it early and shift the key.
    const Bytes raw = keytest::RsaDecrypt(rsa.get(), wrapped, RSA_NO_PADDING);
    ASSERT_EQ(raw.size(), 256u);
    EXPECT_EQ(raw[0], 0x00);
    EXPECT_EQ(raw[1], 0x02);
    EXPECT_EQ(std::count(raw.begin() + 2, raw.begin() + 239, 0), 0);
    EXPECT_EQ(raw[239], 0x00);
    const Bytes newKey(raw.begin() + 240, raw.end());
    const BLOCKCIPHERPARAM p = Param(Bytes());
    ASSERT_EQ(g->EncryptInit(&p), 0u);
    Bytes out(16);
    u32 no = 16;
    const Bytes block = RandomBytes(16);
    ASSERT_EQ(g->Encrypt(block.data(), 16, out.data(), &no), 0u);
    // g started out with key, so a match under newKey proves that the generated key replaced it.
    EXPECT_EQ(out, Sm4Cbc(newKey, Bytes(), block, true, EVP_sm4_ecb()));
    // The buffer size is valid again, so only the bit length of 1536 can cause the refusal.
    pub.BitLen = 1536;
    n = 256;
    EXPECT_EQ(g->RSAGenSymmKey(&alg, &pub, wrapped.data(), &n), TSR_INVALID_PARAM);
}

TEST_F(SkKeyTest, SessionKeyImportUnderRsaAndSm2AndBadBlocks)
{
    CSKeyContainer* rsa = Open("RSA");
    CSKeyContainer* sm2 = Open("SM2");
    ASSERT_TRUE(rsa && sm2);
    // OpenSSL wraps with the container's public key, so each import depends on the token to unwrap
    // with the private one.
    PkeyPtr rk = RsaKeyOf(RsaPub(rsa));
    const Bytes key = RandomBytes(16), block = RandomBytes(16);
    const Bytes want = Sm4Cbc(key, Bytes(), block, true, EVP_sm4_ecb());
    // Used for both imports: one ECB block under the imported key has to equal OpenSSL's. An
    // ASSERT here leaves only the lambda, not the test.
    auto check = [&](CSKeySymmKey* k) {
        ASSERT_NE(k, nullptr);
        const BLOCKCIPHERPARAM p = Param(Bytes());
        ASSERT_EQ(k->EncryptInit(&p), 0u);
        Bytes out(16);
        u32 n = 16;
        ASSERT_EQ(k->Encrypt(block.data(), 16, out.data(), &n), 0u);
        EXPECT_EQ(out, want);
        // The imported key is not tied to the container that unwrapped it.
        EXPECT_EQ(k->GetContainer(), nullptr);
        Register(k);
    };
    CSKeySymmKey* k = nullptr;
    const Bytes wrapped = WrapRsa(rk.get(), key);
    ASSERT_EQ(rsa->ImportSessionKey(SGD_SMS4_ECB, 1, wrapped.data(), 128, &k), 0u);
    check(k);
    // Bad type-2 blocks: type 01, no separator, a key under 16 bytes.
    auto raw = [&](const Bytes& b) { return keytest::RsaEncrypt(rk.get(), b, RSA_NO_PADDING); };
    // These blocks are encrypted raw so that the bad padding reaches the import. The leading 0
    // keeps the number below the modulus. Here only the type byte is wrong: the 0 at 111 leaves 16
    // bytes, a valid key length.
    Bytes t1(128, 0x11);
    t1[0] = 0;
    t1[1] = 1;
    t1[111] = 0;
    Bytes nosep(128, 0x22);
    nosep[0] = 0;
    nosep[1] = 2;
    // Well formed, but the 0 at 113 leaves only bytes 114 to 127, so 14 bytes of key. That has its
    // own error code, unlike malformed padding.
    Bytes shortKey(128, 0x33);
    shortKey[0] = 0;
    shortKey[1] = 2;
    shortKey[113] = 0;
    const struct {
        Bytes b;
        u32 rv;
    } bad[] = {{t1, TSR_DATA_ERROR}, {nosep, TSR_DATA_ERROR}, {shortKey, TSR_KEY_LEN}};
    for (const auto& c : bad) {
        const Bytes w = raw(c.b);
        k = nullptr;
        EXPECT_EQ(rsa->ImportSessionKey(SGD_SMS4_ECB, 1, w.data(), 128, &k), c.rv);
        EXPECT_EQ(k, nullptr);
    }
    // SM2 wrapping made by OpenSSL.
    PkeyPtr sk = Sm2KeyOf(Sm2Pub(sm2));
    keytest::SEccCipher c(keytest::Sm2Encrypt(sk.get(), key));
    k = nullptr;
    ASSERT_EQ(sm2->ImportSessionKey(SGD_SMS4_ECB, 1, c.m_vec.data(), static_cast<u32>(c.m_vec.size()), &k), 0u);
    check(k);
    // The blob is the same, but the stated length is shorter than its contents, so it must be
    // refused and not read past that length.
    EXPECT_EQ(sm2->ImportSessionKey(SGD_SMS4_ECB, 1, c.m_vec.data(), 164, &k), TSR_INVALID_PARAM);
    EXPECT_EQ(sm2->ImportSessionKey(SGD_SMS4_ECB, 1, c.m_vec.data(), 170, &k), TSR_INVALID_PARAM);
}

TEST_F(SkKeyTest, RsaKeyPairImportThenTokenDecryption)
{
    CSKeyContainer* rsa = Open("RSA");
    ASSERT_NE(rsa, nullptr);
    PkeyPtr wrapKey = RsaKeyOf(RsaPub(rsa));
    // The second pass imports over the pair of the first. wrapKey is read once and serves both, so
    // the import has to leave the pair it belongs to untouched.
    for (int bits : {1024, 2048}) {
        keytest::SRsaParts parts;
        PkeyPtr imp = keytest::NewRsa(bits, &parts);
        // With a null pointer OpenSSL allocates the buffer itself; the bytes are copied before it
        // goes back through OPENSSL_free.
        unsigned char* der = nullptr;
        const int nDer = i2d_PrivateKey(imp.get(), &der);
        ASSERT_GT(nDer, 0);
        const Bytes derBytes(der, der + nDer);
        OPENSSL_free(der);
        const Bytes key = RandomBytes(16);
        // The private key travels in two parts: its DER form, padded and encrypted with a fresh
        // SM4 key, and that key wrapped under the container's RSA key.
        const Bytes enc = Sm4Cbc(key, Bytes(16, 0), derBytes, true, EVP_sm4_ecb(), 1);
        const Bytes wrapped = WrapRsa(wrapKey.get(), key);
        ASSERT_EQ(rsa->ImportRSAKeyPair(SGD_SMS4_ECB, wrapped.data(), 128, enc.data(), static_cast<u32>(enc.size())),
                  0u)
            << bits;
        // Records are read by position: 0 is RSA, 1 is RSA2K and 2 is SM2, so the tests depend on
        // the order of the containers.
        const ContainerInfoRecord r = Record(0);
        EXPECT_EQ(r.byExchAlg, bits == 1024 ? CARD_ALG_RSA1024 : CARD_ALG_RSA2048);
        EXPECT_EQ(r.byExchKeyFiles, 0x11u);
        EXPECT_EQ(r.bType, CONTAINER_TYPE_RSA);
        // The token decrypts an OpenSSL cipher text with the imported private key.
        const Bytes secret = RandomBytes(16);
        const Bytes ct = WrapRsa(imp.get(), secret);
        CSKeySymmKey* k = nullptr;
        // Selector 0 picks the imported exchange pair; the earlier session key test passed 1 for
        // the pair whose public key RsaPub returns. The length comes from ct because it is 128 or
        // 256 bytes.
        ASSERT_EQ(rsa->ImportSessionKey(SGD_SMS4_ECB, 0, ct.data(), static_cast<u32>(ct.size()), &k), 0u);
        Register(k);
        const BLOCKCIPHERPARAM p = Param(Bytes());
        ASSERT_EQ(k->EncryptInit(&p), 0u);
        const Bytes block = RandomBytes(16);
        Bytes out(16);
        u32 n = 16;
        ASSERT_EQ(k->Encrypt(block.data(), 16, out.data(), &n), 0u);
        EXPECT_EQ(out, Sm4Cbc(secret, Bytes(), block, true, EVP_sm4_ecb()));
    }
}

// A signature pair of the other family replaces the container's type unless the container
// holds an exchange pair of its family, which the new type would no longer fit.
TEST_F(SkKeyTest, ASignaturePairOfTheOtherFamilyIsRefusedOnlyOverAnExchangePair)
{
    CSKeyContainer* rsa = Open("RSA");
    CSKeyContainer* rsa2k = Open("RSA2K");
    ASSERT_TRUE(rsa && rsa2k);
    Bytes blob(268);
    const u32 sm2Alg = ALGID_SM2;
    ASSERT_EQ(rsa->GenAsymKeyPair(&sm2Alg, blob.data()), 0u) << "the earlier type is not examined";
    EXPECT_EQ(Record(0).bType, CONTAINER_TYPE_ECC);
    EXPECT_EQ(Record(0).bySignAlg, CARD_ALG_SM2);
    u32 type = 0;
    // The open object must report the new type as well, not only the record on the token.
    ASSERT_EQ(rsa->GetContainerType(&type), 0u);
    EXPECT_EQ(type, 2u);

    // An RSA exchange pair in RSA2K: an SM2 signature pair is refused there, RSA is not.
    PkeyPtr wrapKey = RsaKeyOf(RsaPub(rsa2k));
    keytest::SRsaParts parts;
    PkeyPtr imp = keytest::NewRsa(1024, &parts);
    unsigned char* der = nullptr;
    const int nDer = i2d_PrivateKey(imp.get(), &der);
    ASSERT_GT(nDer, 0);
    const Bytes derBytes(der, der + nDer);
    OPENSSL_free(der);
    const Bytes key = RandomBytes(16);
    const Bytes enc = Sm4Cbc(key, Bytes(16, 0), derBytes, true, EVP_sm4_ecb(), 1);
    const Bytes wrapped = WrapRsa(wrapKey.get(), key);
    ASSERT_EQ(rsa2k->ImportRSAKeyPair(SGD_SMS4_ECB, wrapped.data(), static_cast<u32>(wrapped.size()), enc.data(),
                                      static_cast<u32>(enc.size())),
              0u);
    // The record is compared byte by byte around the refused call. With no 0xCE command in the
    // log, this shows that the type is checked before anything is generated or written.
    const ContainerInfoRecord before = Record(1);
    m_pToken->ClearApduLog();
    EXPECT_EQ(rsa2k->GenAsymKeyPair(&sm2Alg, blob.data()), TSR_CONTAINER_TYPE);
    EXPECT_EQ(m_pToken->CountCommands(0xCE), 0u) << "no pair generated";
    const ContainerInfoRecord after = Record(1);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    const u32 rsaAlg = ALGID_RSA1024;
    // The same container accepts an RSA pair, so the refusal above depended on the family and not
    // on an exchange pair being there at all.
    EXPECT_EQ(rsa2k->GenAsymKeyPair(&rsaAlg, blob.data()), 0u);
    EXPECT_EQ(Record(1).bySignAlg, CARD_ALG_RSA1024);
}

TEST_F(SkKeyTest, EccEnvelopeImportThenDecryptionAndHostileBits)
{
    CSKeyContainer* sm2 = Open("SM2");
    ASSERT_NE(sm2, nullptr);
    PkeyPtr wrapKey = Sm2KeyOf(Sm2Pub(sm2));
    Bytes d, x, y;
    PkeyPtr imp = keytest::NewSm2(&d, &x, &y);
    const Bytes key = RandomBytes(16);
    keytest::SEccCipher wrapped(keytest::Sm2Encrypt(wrapKey.get(), key));
    // The cipher text at the end of the blob runs past the declared size of the struct, so the
    // buffer needs the extra 32 bytes for the copy of wrapped below.
    std::vector<uint8_t> buf(sizeof(ENVELOPEDKEYBLOB) + 32, 0);
    ENVELOPEDKEYBLOB* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SMS4_ECB;
    env->ulBits = 256;
    // The 32 byte private key stands in the last half of a 64 byte field, with zeros in front.
    // That makes four whole blocks, so no padding is added; the coordinates below are aligned the
    // same way.
    const Bytes encD = Sm4Cbc(key, Bytes(), Cat({Bytes(32, 0), d}), true, EVP_sm4_ecb());
    std::memcpy(env->cbEncryptedPriKey, encD.data(), 64);
    env->PubKey.BitLen = 256;
    std::memcpy(env->PubKey.XCoordinate + 32, x.data(), 32);
    std::memcpy(env->PubKey.YCoordinate + 32, y.data(), 32);
    std::memcpy(&env->ECCCipherBlob, wrapped.m_vec.data(), wrapped.m_vec.size());
    // Hostile bit lengths: nothing is sent.
    for (u32 bits : {0u, 255u, 257u, 512u, 0xFFFFFFFFu}) {
        // 255 and 257 lie on either side of the only accepted value, 512 would still fit the 64
        // byte field, and 0xFFFFFFFF would wrap in a sum such as bits + 7.
        env->ulBits = bits;
        m_pToken->ClearApduLog();
        EXPECT_EQ(sm2->ImportECCPrivateKey(env), TSR_INVALID_PARAM) << bits;
        EXPECT_EQ(m_pToken->CountCommands(), 0u);
    }
    // Nothing else in the envelope changes, so the bit length was the only reason for the
    // refusals.
    env->ulBits = 256;
    ASSERT_EQ(sm2->ImportECCPrivateKey(env), 0u);
    EXPECT_EQ(Record(2).byExchAlg, CARD_ALG_SM2);
    // The container's handle opened now sees the exchange pair and decrypts with it.
    CSKeyContainer* again = Open("SM2");
    ASSERT_NE(again, nullptr);
    const Bytes plain = RandomBytes(20);
    keytest::SEccCipher c(keytest::Sm2Encrypt(imp.get(), plain));
    Bytes out(32);
    u32 n = 32;
    ASSERT_EQ(again->ECCDecrypt(c.Get(), out.data(), &n, 0), 0u);
    out.resize(n);
    EXPECT_EQ(out, plain);
    u32 nExp = sizeof(ECCPUBLICKEYBLOB);
    ECCPUBLICKEYBLOB back = {};
    // Selector 0 exports the exchange pair, so x must be that of the imported key.
    ASSERT_EQ(again->ExportPublicKey(0, &back, &nExp), 0u);
    EXPECT_EQ(Bytes(back.XCoordinate + 32, back.XCoordinate + 64), x);
}

TEST_F(SkKeyTest, DeviceLevelOperationsWithCallerKeys)
{
    keytest::SRsaParts parts;
    PkeyPtr rsa = keytest::NewRsa(1024, &parts);
    RSAPUBLICKEYBLOB pub = {};
    pub.AlgID = SGD_RSA;
    pub.BitLen = 1024;
    std::memcpy(pub.Modulus + 128, parts.n.data(), 128);
    std::memcpy(pub.PublicExponent, parts.e.data(), 4);
    const Bytes msg = RandomBytes(40);
    // A good signature (OpenSSL's PKCS #1 over raw data), a longer payload and a malformed block.
    auto signRaw = [&](const Bytes& block) { return keytest::RsaDecrypt(rsa.get(), block, RSA_NO_PADDING); };
    // signRaw is the bare private-key operation, so the block is laid out by hand: 00 01, FF at 2
    // to 86, 00 at 87 and the 40 message bytes from 88 to 127.
    Bytes good(128, 0xFF);
    good[0] = 0;
    good[1] = 1;
    good[127 - 40] = 0;
    std::copy(msg.begin(), msg.end(), good.begin() + 88);
    const Bytes s1 = signRaw(good);
    EXPECT_EQ(m_pDev->RSAVerify(&pub, msg.data(), 40, s1.data(), 128), 0u);
    // The signed payload is one byte longer than the message given; matching only the first 39
    // bytes is not enough.
    EXPECT_EQ(m_pDev->RSAVerify(&pub, msg.data(), 39, s1.data(), 128), TSR_VERIFY_FAILED);
    Bytes noSep(128, 0xFF);
    noSep[0] = 0;
    noSep[1] = 1;
    const Bytes s2 = signRaw(noSep);
    // Without a 0 after the FF bytes there is no payload to compare, which is reported as bad data
    // and not as a failed verification.
    EXPECT_EQ(m_pDev->RSAVerify(&pub, msg.data(), 40, s2.data(), 128), TSR_DATA_ERROR);
    // Raw public-key operation equals OpenSSL's.
    Bytes in = RandomBytes(128);
    // Raw RSA needs a number below the modulus; a 1024 bit modulus has its top bit set, so a zero
    // first byte ensures that.
    in[0] = 0;
    Bytes out(128);
    u32 n = 0;
    EXPECT_EQ(m_pDev->ExtRSAPubKeyOperation(&pub, in.data(), 128, nullptr, &n), 0u);
    EXPECT_EQ(n, 128u);
    n = 127;
    EXPECT_EQ(m_pDev->ExtRSAPubKeyOperation(&pub, in.data(), 128, out.data(), &n), TSR_BUFFER_TOO_SMALL);
    n = 128;
    ASSERT_EQ(m_pDev->ExtRSAPubKeyOperation(&pub, in.data(), 128, out.data(), &n), 0u);
    EXPECT_EQ(out, keytest::RsaEncrypt(rsa.get(), in, RSA_NO_PADDING));
    // An exportable pair from the token; its private blob drives the raw private-key
    // operation, which OpenSSL undoes with the blob's public key.
    RSAPRIVATEKEYBLOB pri = {};
    EXPECT_EQ(m_pDev->GenExtRSAKey(1536, &pri), TSR_INVALID_PARAM);
    ASSERT_EQ(m_pDev->GenExtRSAKey(1024, &pri), 0u);
    EXPECT_EQ(pri.BitLen, 1024u);
    RSAPUBLICKEYBLOB genPub = {};
    genPub.BitLen = 1024;
    // The whole field is copied, so the modulus keeps the alignment that the token gave it.
    std::memcpy(genPub.Modulus, pri.Modulus, sizeof(pri.Modulus));
    std::memcpy(genPub.PublicExponent, pri.PublicExponent, 4);
    PkeyPtr gen = RsaKeyOf(genPub);
    Bytes blockIn = RandomBytes(128);
    blockIn[0] = 0;
    Bytes priOut(128);
    u32 nPri = 128;
    ASSERT_EQ(m_pDev->ExtRSAPriKeyOperation(&pri, blockIn.data(), 128, priOut.data(), &nPri), 0u);
    // The public operation reverses the private one exactly, as blockIn is below the modulus.
    EXPECT_EQ(keytest::RsaEncrypt(gen.get(), priOut, RSA_NO_PADDING), blockIn);
    // The input must be as long as the modulus; shorter input is refused and not filled up.
    EXPECT_EQ(m_pDev->ExtRSAPriKeyOperation(&pri, blockIn.data(), 127, priOut.data(), &nPri), TSR_INVALID_PARAM);
    // pri holds a private key in the clear, so it is wiped once the last call has used it.
    SecureZeroObject(pri);
    // SM2 with caller keys.
    Bytes d, x, y;
    PkeyPtr sm = keytest::NewSm2(&d, &x, &y);
    ECCPUBLICKEYBLOB epub = {};
    epub.BitLen = 256;
    std::memcpy(epub.XCoordinate + 32, x.data(), 32);
    std::memcpy(epub.YCoordinate + 32, y.data(), 32);
    ECCPRIVATEKEYBLOB epri = {};
    epri.BitLen = 256;
    std::memcpy(epri.PrivateKey + 32, d.data(), 32);
    const Bytes e = RandomBytes(32);
    ECCSIGNATUREBLOB es = {};
    ASSERT_EQ(m_pDev->ExtECCSign(&epri, e.data(), 32, &es), 0u);
    // r and s are 32 byte values in the last half of 64 byte fields; joined they form the 64 byte
    // signature that the OpenSSL check takes.
    const Bytes rs = Cat({Bytes(es.r + 32, es.r + 64), Bytes(es.s + 32, es.s + 64)});
    EXPECT_TRUE(keytest::Sm2VerifyDigest(sm.get(), e, rs));
    EXPECT_EQ(m_pDev->ECCVerify(&epub, e.data(), 32, &es), 0u);
    const Bytes plain = RandomBytes(32);
    // The cipher text follows the fixed part of the blob, so the buffer has 32 more bytes for the
    // 32 byte plain text.
    std::vector<uint8_t> cb(sizeof(ECCCIPHERBLOB) + 32, 0);
    ECCCIPHERBLOB* pc = reinterpret_cast<ECCCIPHERBLOB*>(cb.data());
    ASSERT_EQ(m_pDev->ExtECCEncrypt(&epub, plain.data(), 32, pc), 0u);
    // One byte over the limit of 32 is refused.
    EXPECT_EQ(m_pDev->ExtECCEncrypt(&epub, plain.data(), 33, pc), TSR_INVALID_PARAM);
    // OpenSSL's side takes the parts separately: the point, the hash and the cipher text, which is
    // as long as the plain text.
    keytest::SSm2Cipher oc;
    oc.x = Bytes(pc->XCoordinate + 32, pc->XCoordinate + 64);
    oc.y = Bytes(pc->YCoordinate + 32, pc->YCoordinate + 64);
    oc.c3 = Bytes(pc->HASH, pc->HASH + 32);
    oc.c2 = Bytes(pc->Cipher, pc->Cipher + 32);
    EXPECT_EQ(keytest::Sm2Decrypt(sm.get(), oc), plain);
    Bytes back(32);
    u32 nb = 0;
    // The query sets nb to 32, and the next call uses that value as the size of back.
    ASSERT_EQ(m_pDev->ExtECCDecrypt(&epri, pc, nullptr, &nb), 0u);
    EXPECT_EQ(nb, 32u);
    ASSERT_EQ(m_pDev->ExtECCDecrypt(&epri, pc, back.data(), &nb), 0u);
    EXPECT_EQ(back, plain);
}
