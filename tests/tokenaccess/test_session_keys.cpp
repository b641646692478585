// Session keys and token ciphers over a scripted token: the import cryptogram under the
// transfer key (recomputed with OpenSSL), the wrapped generation's key pieces, the init
// commands, the update pieces and their rooms, and the one-command cipher's bounds.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_device_script.h"

#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"

using namespace devtest;

namespace {

// Drives the device's session-key and cipher calls and compares the exact command bytes recorded
// in m_vecSent with bytes built here by hand. A test sets m_script for fixed answers or m_handler
// for computed ones, makes the call, then checks the return code, the lengths and the output.
// Output buffers start as 0xEE, and Untouched looks from an offset on for bytes that were
// overwritten. The recorded commands pile up, so m_vecSent is cleared before a test counts
// commands or expects that none were sent.
bool Untouched(const Bytes& b, size_t from = 0)
{
    return std::all_of(b.begin() + from, b.end(), [](u8 x) { return x == 0xEE; });
}

// Two-key triple DES in ECB (K1 K2 K1) with OpenSSL, without padding.
Bytes TripleDesEcb(const Bytes& key16, const Bytes& in, bool bEncrypt)
{
    // OpenSSL's EDE3 cipher takes 24 key bytes, so the first 8 of the 16 are repeated as the third
    // key.
    const Bytes key24 = Cat({key16, Bytes(key16.begin(), key16.begin() + 8)});
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An update may write up to one block more than its input, hence 8 spare bytes; the resize
    // below cuts the result to what was really written.
    Bytes out(in.size() + 8);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key24.data(), nullptr, bEncrypt ? 1 : 0));
    // With padding left on, encryption would add a whole block (24 bytes in, 32 out) and
    // decryption would try to strip one, so neither direction would match the command.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Gives each test a newly built device that is already open. If Open fails in SetUp, the test body
// does not run.
class SessionKeyTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        ASSERT_EQ(m_dev.Open("session-test-device"), TSR_OK);
    }
    CScriptDevice m_dev;
};

TEST_F(SessionKeyTest, ImportCryptogramIsTheKeyUnderTheTransferKey)
{
    // The transfer key is derived from the configured key string with DeriveKeyFromString; OpenSSL
    // does the block cipher that is compared below.
    const u8* pKeyString = CSettings::KeyString();
    ASSERT_NE(pKeyString, nullptr);
    Bytes transfer(16);
    ASSERT_EQ(0u, DeriveKeyFromString(pKeyString, 16, 0, 0, KDF_SELECTOR_112, transfer.data(), 16, 1));

    struct Case {
        u32 alg;
        u8 algByte;
        u32 keyLen;
        // The data length: one algorithm byte plus the padded block. For a 16-byte key the block
        // is 1 + 16 + 1 = 18, padded to 24, so 25 = 0x19. An 8-byte key gives 16 + 1 = 0x11 and a
        // 24-byte key 32 + 1 = 0x21.
        u8 lc;
    } cases[] = {
        {ALGID_DES, 0x00, 8, 0x11},      {ALGID_3DES_112, 0x01, 16, 0x19}, {ALGID_3DES, 0x02, 24, 0x21},
        {ALGID_SM1, 0x05, 16, 0x19},     {ALGID_SM4, 0x06, 16, 0x19},      {ALGID_SSF33, 0x03, 16, 0x19},
        {ALGID_SYM_10C, 0x04, 16, 0x19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        m_dev.m_vecSent.clear();
        m_dev.m_script = {Answer::Ok(Hex("00 03"))};
        const Bytes key = Fill(c.keyLen, 0xA0);
        u16 wWrap = 0, wId = 0;
        // Algorithm and length go in by pointer, so every round starts from new variables.
        u32 nAlg = c.alg, nLen = c.keyLen;
        ASSERT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wId), TSR_OK);
        EXPECT_EQ(wId, 3);
        ASSERT_EQ(m_dev.m_vecSent.size(), 1u);
        const Bytes& cmd = m_dev.m_vecSent[0];
        // Five header bytes and the algorithm byte travel in clear; the cryptogram starts at
        // offset 6.
        EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 6), (Bytes{0x80, 0xA0, 0x01, 0x00, c.lc, c.algByte}));
        // The block: the key length, the key, 80 and zeros to whole 8-byte blocks.
        Bytes plain = Cat({Bytes{static_cast<u8>(c.keyLen)}, key, Bytes{0x80}});
        // Rounds up to a multiple of 8: 10 bytes become 16, 18 become 24 and 26 become 32.
        plain.resize((plain.size() + 7) / 8 * 8, 0);
        const Bytes cryptogram(cmd.begin() + 6, cmd.end());
        EXPECT_EQ(cryptogram, TripleDesEcb(transfer, plain, true));
        EXPECT_EQ(TripleDesEcb(transfer, cryptogram, false), plain);
    }

    // Another token answer: the id is the first two bytes.
    m_dev.m_script = {Answer::Ok(Hex("01 02 FF"))};
    const Bytes key = Fill(16, 1);
    u16 wWrap = 0, wId = 0;
    u32 nAlg = ALGID_SM4, nLen = 16;
    ASSERT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wId), TSR_OK);
    // A nonzero high byte proves that both bytes are used; the 00 03 above would also pass if the
    // first one were dropped.
    EXPECT_EQ(wId, 0x0102);
}

TEST_F(SessionKeyTest, ImportChecksAndTheWrappedForm)
{
    // 24 bytes cover the longest length the table below asks for.
    const Bytes key = Fill(24, 0x10);
    u16 wWrap = 0, wId = 0x7777;
    struct Case {
        u32 alg, len;
        // A known algorithm with the wrong key length answers TSR_KEY_LEN. An algorithm the import
        // does not take answers TSR_INVALID_PARAM, and so does length 0, even with a valid
        // algorithm.
        TSRV rv;
    } cases[] = {
        {ALGID_3DES_112, 8, TSR_KEY_LEN}, {ALGID_SM4, 24, TSR_KEY_LEN},           {ALGID_DES, 16, TSR_KEY_LEN},
        {0x10D, 16, TSR_INVALID_PARAM},   {ALGID_RSA1024, 16, TSR_INVALID_PARAM}, {ALGID_SM4, 0, TSR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        u32 nAlg = c.alg, nLen = c.len;
        EXPECT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wId), c.rv) << c.alg << " " << c.len;
        // A nonzero file id selects the wrapped form. It must refuse the same inputs with the same
        // codes as the plain form, and wWrap goes back to 0 for the next round.
        wWrap = 0xEF11;
        EXPECT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wId), c.rv) << c.alg << " " << c.len;
        wWrap = 0;
    }
    u32 nAlg = ALGID_SM4, nLen = 16;
    EXPECT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, nullptr, &nLen, &wId), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    // The start value 0x7777 survives, so refused calls do not write the id.
    EXPECT_EQ(wId, 0x7777);

    // Wrapped: the file id, the key bytes and the algorithm byte; the token unwraps.
    wWrap = 0xEF13;
    m_dev.m_script = {Answer::Ok(Hex("00 01"))};
    ASSERT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wId), TSR_OK);
    EXPECT_EQ(wId, 1);
    // The length 0x13 is 19: two bytes of file id, 16 key bytes and the algorithm byte. The key
    // bytes go out as the caller gave them, since in this form they are already wrapped.
    EXPECT_EQ(m_dev.m_vecSent.back(),
              Cat({Hex("80 E8 00 00 13 EF 13"), Bytes(key.begin(), key.begin() + 16), Hex("06")}));

    // An answer without an id, and a refusal.
    m_dev.m_script = {Answer::Ok(Hex("05"))};
    EXPECT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wId), TSR_DATA_ERROR);
    // A refusing status word comes back in the low half of the error code: 6A84 becomes
    // 0xC0006A84.
    m_dev.m_script = {Answer::Sw(0x6A84)};
    wWrap = 0;
    EXPECT_EQ(m_dev.ImportSessionKey(&wWrap, &nAlg, key.data(), &nLen, &wId), 0xC0006A84u);
    // Still the id of the last successful import; neither the short answer nor the refusal changed
    // it.
    EXPECT_EQ(wId, 1);
}

TEST_F(SessionKeyTest, GeneratedKeyIsWrappedUnderTheCallersKey)
{
    const Bytes e = {0, 1, 0, 1};
    // Each item here takes two bytes beyond its value, so the SM2 key is 2 * 34 = 68 = 0x44 bytes
    // and fits one piece. RSA-1024 is 130 + 6 = 136, sent as 128 + 8, and RSA-2048 is 258 + 6 =
    // 264, sent as 128 + 128 + 8. The last RSA piece has P2 02, a middle one 01, the first 00.
    struct Case {
        const char* what;
        Bytes key;
        Lines headers;
        size_t wrappedLen;
    } cases[] = {
        {"SM2",
         Cat({CardItem('x', Fill(32, 1)), CardItem('y', Fill(32, 2))}),
         {"80 C6 80 00 44", "80 C6 81 01 01"},
         112},
        {"RSA-1024",
         Cat({CardItem('n', Fill(128, 3)), CardItem('e', e)}),
         {"80 C6 80 00 80", "80 C6 80 02 08", "80 C6 81 01 01"},
         128},
        {"RSA-2048",
         Cat({CardItem('n', Fill(256, 4)), CardItem('e', e)}),
         {"80 C6 80 00 80", "80 C6 80 01 80", "80 C6 80 02 08", "80 C6 81 01 01"},
         256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dev.m_vecSent.clear();
        const Bytes wrapped = Fill(c.wrappedLen, 0x60);
        // Key pieces get an empty success; the closing command with P1 81 gets the id followed by
        // the wrapped key. The handler refers to this round's locals, so each round has to install
        // its own.
        m_dev.m_handler = [&](const Bytes& cmd) {
            return cmd[2] == 0x81 ? Answer::Ok(Cat({Hex("00 02"), wrapped})) : Answer::Ok();
        };
        u32 nAlg = ALGID_SM4, nLen = 0;
        u16 wId = 0;
        Bytes out(c.wrappedLen + 8, 0xEE);
        ASSERT_EQ(m_dev.GenSessionKeyWrapped(&nAlg, c.key.data(), out.data(), &nLen, &wId), TSR_OK);
        // nLen goes in as 0 and comes back as the session key's length, not the length of the
        // wrapped key.
        EXPECT_EQ(nLen, 16u);
        EXPECT_EQ(wId, 2);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.wrappedLen), wrapped);
        EXPECT_TRUE(Untouched(out, c.wrappedLen));
        EXPECT_EQ(Headers(m_dev), c.headers);
        // The key pieces, put together, are the whole key; then the algorithm byte.
        Bytes sent;
        // Stops before the last command, which carries the algorithm byte, and skips the 5 header
        // bytes of each piece.
        for (size_t i = 0; i + 1 < m_dev.m_vecSent.size(); ++i)
            sent.insert(sent.end(), m_dev.m_vecSent[i].begin() + 5, m_dev.m_vecSent[i].end());
        EXPECT_EQ(sent, c.key);
        EXPECT_EQ(m_dev.m_vecSent.back(), Hex("80 C6 81 01 01 06"));
        // Without a buffer for the wrapped key only the id comes back.
        ASSERT_EQ(m_dev.GenSessionKeyWrapped(&nAlg, c.key.data(), nullptr, &nLen, &wId), TSR_OK);

        // A wrapped key longer than the key can produce is refused.
        const Bytes tooLong = Fill(c.wrappedLen + 1, 0x60);
        m_dev.m_handler = [&](const Bytes& cmd) {
            return cmd[2] == 0x81 ? Answer::Ok(Cat({Hex("00 02"), tooLong})) : Answer::Ok();
        };
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(m_dev.GenSessionKeyWrapped(&nAlg, c.key.data(), out.data(), &nLen, &wId), TSR_DATA_ERROR);
        EXPECT_TRUE(Untouched(out));
    }

    // Keys that are no key form are not sent.
    m_dev.m_vecSent.clear();
    u32 nAlg = ALGID_SM4, nLen = 0;
    u16 wId = 0;
    // A 64-byte modulus is a well-formed item of an unsupported size, while the tag 'f' in place
    // of 'e' below breaks the form itself; the two have different codes.
    const Bytes odd = Cat({CardItem('n', Fill(64, 1)), CardItem('e', e)});
    EXPECT_EQ(m_dev.GenSessionKeyWrapped(&nAlg, odd.data(), nullptr, &nLen, &wId), TSR_KEY_LEN);
    const Bytes badExp = Cat({CardItem('n', Fill(128, 1)), CardItem('f', e)});
    EXPECT_EQ(m_dev.GenSessionKeyWrapped(&nAlg, badExp.data(), nullptr, &nLen, &wId), TSR_KEY_BLOB);
    // The key is still the malformed one, so this code shows that the algorithm is checked before
    // the key.
    nAlg = 0x201;
    EXPECT_EQ(m_dev.GenSessionKeyWrapped(&nAlg, badExp.data(), nullptr, &nLen, &wId), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

TEST_F(SessionKeyTest, DestroyAndInitCommands)
{
    m_dev.m_handler = [](const Bytes&) { return Answer::Ok(); };
    u16 wId = 3;
    ASSERT_EQ(m_dev.DestroySessionKey(&wId), TSR_OK);
    EXPECT_EQ(m_dev.m_vecSent.back(), Hex("80 A0 80 00 02 00 03"));

    const Bytes iv = Fill(16, 0xB0);
    u32 nMode = 1, nIv = 16;
    wId = 0x0102;
    ASSERT_EQ(m_dev.SymEncryptInit(&wId, &nMode, iv.data(), &nIv), TSR_OK);
    // The length 0x15 is 21: key id 2, direction 1 (00 encrypt, 01 decrypt), mode 1, initial value
    // 16 and a closing 00.
    EXPECT_EQ(m_dev.m_vecSent.back(), Cat({Hex("80 A2 80 00 15 01 02 00 01"), iv, Hex("00")}));
    ASSERT_EQ(m_dev.SymDecryptInit(&wId, &nMode, iv.data(), &nIv), TSR_OK);
    EXPECT_EQ(m_dev.m_vecSent.back(), Cat({Hex("80 A2 80 00 15 01 02 01 01"), iv, Hex("00")}));
    // Mode 2 is sent as mode byte 00 and needs no initial value, which leaves 5 data bytes.
    nMode = 2;
    ASSERT_EQ(m_dev.SymDecryptInit(&wId, &nMode, nullptr, nullptr), TSR_OK);
    EXPECT_EQ(m_dev.m_vecSent.back(), Hex("80 A2 80 00 05 01 02 01 00 00"));
    // An initial value given with mode 2 is left out of the command.
    nIv = 8;
    ASSERT_EQ(m_dev.SymEncryptInit(&wId, &nMode, iv.data(), &nIv), TSR_OK);
    EXPECT_EQ(m_dev.m_vecSent.back(), Hex("80 A2 80 00 05 01 02 00 00 00"));

    m_dev.m_vecSent.clear();
    // Mode 1 does need an initial value, so a null one is refused, as is a length of 33.
    nMode = 1;
    EXPECT_EQ(m_dev.SymEncryptInit(&wId, &nMode, nullptr, &nIv), TSR_INVALID_PARAM);
    nIv = 33;
    EXPECT_EQ(m_dev.SymEncryptInit(&wId, &nMode, iv.data(), &nIv), TSR_INVALID_PARAM);
    for (u32 nBad : {0u, 3u, 4u}) {
        nMode = nBad;
        EXPECT_EQ(m_dev.SymDecryptInit(&wId, &nMode, iv.data(), &nIv), TSR_INVALID_PARAM) << nBad;
    }
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

// A token cipher that answers each update with its input XOR 0x5A (times `nGrow` in size).
Answer XorUpdate(const Bytes& cmd, size_t nGrow = 1)
{
    // The input starts after the 5 header bytes.
    Bytes out;
    for (size_t k = 0; k < nGrow; ++k)
        for (size_t i = 5; i < cmd.size(); ++i)
            out.push_back(static_cast<u8>(cmd[i] ^ 0x5A));
    return Answer::Ok(out);
}

TEST_F(SessionKeyTest, UpdatesGoIn128BytePiecesIntoTheCallersRoom)
{
    m_dev.m_handler = [](const Bytes& cmd) { return XorUpdate(cmd); };
    // 296 is 128 + 128 + 40, which ends in a short piece (0x28), and it is a multiple of 8 but not
    // of 16.
    const Bytes in = Fill(296, 0x01);
    Bytes expect(in.size());
    std::transform(in.begin(), in.end(), expect.begin(), [](u8 b) { return static_cast<u8>(b ^ 0x5A); });
    for (bool bDecrypt : {false, true}) {
        SCOPED_TRACE(bDecrypt);
        m_dev.m_vecSent.clear();
        Bytes out(296 + 8, 0xEE);
        u32 nLen = 296, nOut = 296;
        ASSERT_EQ(bDecrypt ? m_dev.SymDecryptUpdate(in.data(), &nLen, out.data(), &nOut)
                           : m_dev.SymEncryptUpdate(in.data(), &nLen, out.data(), &nOut),
                  TSR_OK);
        EXPECT_EQ(nOut, 296u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 296), expect);
        EXPECT_TRUE(Untouched(out, 296));
        // Both directions send the same update commands; the direction was fixed by the init
        // command.
        EXPECT_EQ(Headers(m_dev), (Lines{"80 A2 01 00 80", "80 A2 01 00 80", "80 A2 01 00 28"}));
    }

    // Without out: the input length, nothing sent. Lengths that are not whole blocks.
    m_dev.m_vecSent.clear();
    u32 nLen = 296, nOut = 0;
    ASSERT_EQ(m_dev.SymEncryptUpdate(in.data(), &nLen, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 296u);
    // The room of 400 is large enough for each of these, so the input length alone causes the
    // refusal.
    for (u32 nBad : {0u, 12u, 300u}) {
        nLen = nBad;
        nOut = 400;
        Bytes out(400);
        EXPECT_EQ(m_dev.SymEncryptUpdate(in.data(), &nLen, out.data(), &nOut), TSR_INVALID_PARAM) << nBad;
    }
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // The total must fit the caller's room; nothing is copied otherwise.
    Bytes out(296, 0xEE);
    nLen = 296;
    nOut = 295;
    EXPECT_EQ(m_dev.SymEncryptUpdate(in.data(), &nLen, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Untouched(out));
    // A token that answers more than the work room holds.
    m_dev.m_handler = [](const Bytes& cmd) { return XorUpdate(cmd, 2); };
    nOut = 296;
    EXPECT_EQ(m_dev.SymEncryptUpdate(in.data(), &nLen, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Untouched(out));
    // The first refusal ends the updates.
    m_dev.m_vecSent.clear();
    // The second of three pieces is refused: the third is not sent, and the 128 bytes already
    // received do not reach the caller.
    m_dev.m_script = {Answer::Ok(Fill(128, 1)), Answer::Sw(0x6A80)};
    EXPECT_EQ(m_dev.SymEncryptUpdate(in.data(), &nLen, out.data(), &nOut), 0xC0006A80u);
    EXPECT_EQ(m_dev.m_vecSent.size(), 2u);
    EXPECT_TRUE(Untouched(out));
}

TEST_F(SessionKeyTest, FinalAndSingleBlockUpdate)
{
    m_dev.m_handler = [](const Bytes& cmd) { return XorUpdate(cmd); };
    const Bytes in = Fill(48, 0x01);
    Bytes out(48 + 8, 0xEE);
    u32 nLen = 48, nOut = 48;
    ASSERT_EQ(m_dev.SymDecryptFinal(in.data(), &nLen, out.data(), &nOut), TSR_OK);
    EXPECT_EQ(nOut, 48u);
    // The final call uses the same command header as an update, with all 48 = 0x30 bytes in one
    // command.
    EXPECT_EQ(m_dev.m_vecSent.back(), Cat({Hex("80 A2 01 00 30"), in}));
    EXPECT_TRUE(Untouched(out, 48));
    nOut = 47;
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(m_dev.SymEncryptFinal(in.data(), &nLen, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Untouched(out));

    m_dev.m_vecSent.clear();
    nOut = 0;
    ASSERT_EQ(m_dev.SymEncryptFinal(in.data(), &nLen, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 48u);
    // 256 bytes are whole blocks and the room is ample, yet too long for the single final command;
    // 20 bytes fail as a broken block.
    const Bytes big(256, 1);
    Bytes bigOut(512);
    nLen = 256;
    nOut = 512;
    EXPECT_EQ(m_dev.SymEncryptFinal(big.data(), &nLen, bigOut.data(), &nOut), TSR_INVALID_PARAM);
    nLen = 20;
    EXPECT_EQ(m_dev.SymEncryptFinal(big.data(), &nLen, bigOut.data(), &nOut), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // One piece: a null out still sends it and answers the reply's length.
    nLen = 16;
    nOut = 0;
    ASSERT_EQ(m_dev.SymCryptUpdateBlock(in.data(), &nLen, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 16u);
    EXPECT_EQ(m_dev.m_vecSent.size(), 1u);
    nOut = 15;
    EXPECT_EQ(m_dev.SymCryptUpdateBlock(in.data(), &nLen, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
}

TEST_F(SessionKeyTest, OneCommandCipherBounds)
{
    // The token answers the input unchanged (the data after the key id and initial value).
    m_dev.m_handler = [](const Bytes& cmd) {
        // Skips the header, the 2-byte key id and, when P2 is 00, the 16-byte initial value.
        const size_t nSkip = 5 + 2 + (cmd[3] == 0x00 ? 16 : 0);
        return Answer::Ok(Bytes(cmd.begin() + nSkip, cmd.end()));
    };
    const Bytes in = Fill(192, 0x10), iv = Fill(16, 0xC0);
    Bytes out(192 + 8, 0xEE);
    u32 nOut = 192;
    ASSERT_EQ(m_dev.SymCryptByKeyId(0x0102, 1, nullptr, 0, in.data(), 32, out.data(), &nOut), TSR_OK);
    // The length 0x22 is 2 + 32. The mode argument goes out as P2, and here 1 is the mode without
    // an initial value.
    EXPECT_EQ(m_dev.m_vecSent.back(), Cat({Hex("80 BC 20 01 22 01 02"), Bytes(in.begin(), in.begin() + 32)}));
    EXPECT_EQ(nOut, 32u);
    nOut = 192;
    ASSERT_EQ(m_dev.SymCryptByKeyId(0x0003, 0, iv.data(), 16, in.data(), 192, out.data(), &nOut), TSR_OK);
    // The largest input: 2 + 16 + 192 = 210 = 0xD2. P1 is 21 instead of 20 when an initial value
    // is sent.
    EXPECT_EQ(m_dev.m_vecSent.back(), Cat({Hex("80 BC 21 00 D2 00 03"), iv, in}));
    EXPECT_EQ(nOut, 192u);
    EXPECT_TRUE(Untouched(out, 192));
    nOut = 0;
    ASSERT_EQ(m_dev.SymCryptByKeyId(3, 1, nullptr, 0, in.data(), 64, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 64u);
    nOut = 63;
    EXPECT_EQ(m_dev.SymCryptByKeyId(3, 1, nullptr, 0, in.data(), 64, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);

    m_dev.m_vecSent.clear();
    struct Case {
        u32 ivLen, len;
    } bad[] = {{0, 200}, {0, 208}, {0, 0}, {0, 8}, {0, 17}, {8, 32}, {32, 32}};
    for (const Case& c : bad) {
        nOut = 192;
        EXPECT_EQ(m_dev.SymCryptByKeyId(3, 1, iv.data(), c.ivLen, in.data(), c.len, out.data(), &nOut),
                  TSR_INVALID_PARAM)
            << c.ivLen << " " << c.len;
    }
    // A length of 16 with a null initial value is refused instead of being taken as none.
    EXPECT_EQ(m_dev.SymCryptByKeyId(3, 1, nullptr, 16, in.data(), 32, out.data(), &nOut), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

}  // namespace
