// Key pairs, public keys and the private-key operations with key files over a scripted
// token: the commands and their pieces, the key forms read back and their bounds, the
// SM2 signing forms, and the exportable RSA key whose private exponent the host computes
// (checked with OpenSSL).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "skf.h"

#include "test_device_script.h"

#include "crypto/AsymCrypt.h"
#include "crypto/KeyTLV.h"

using namespace devtest;

namespace {

// A token with key files to read (SELECT, GET FILE INFO, READ BINARY); every other command
// is answered by `other`, 9000 without data when it is empty.
struct KeyFileToken {
    // Maps a file id to the file's whole content. Tests rewrite entries between calls to change
    // what the next read returns.
    std::map<u16, Bytes> files;
    // Set by a successful SELECT and used by the size and read commands that follow. A failed
    // SELECT leaves the earlier choice in place.
    u16 wSelected = 0;
    // Called only for commands the token does not handle itself, so a test's lambda never sees
    // SELECT, size or read commands. Many of these lambdas capture locals of the test by reference
    // and must be replaced before those locals go out of scope and another command is sent.
    std::function<Answer(const Bytes&)> other;

    // Matches on class and instruction together: 00 A4, 80 34 and 00 B0 are answered here, while a
    // command such as 00 CB, which shares the class byte, still reaches `other`.
    Answer Handle(const Bytes& cmd)
    {
        if (cmd[0] == 0x00 && cmd[1] == 0xA4) {
            // The file id follows the five header bytes, high byte first: 00 A4 00 00 02 EF 22
            // selects 0xEF22.
            const u16 wFid = static_cast<u16>(cmd[5] << 8 | cmd[6]);
            if (files.count(wFid) == 0)
                return Answer::Sw(0x6A82);
            wSelected = wFid;
            return Answer::Ok();
        }
        if (cmd[0] == 0x80 && cmd[1] == 0x34) {
            // Indexing the map creates an empty entry if nothing was selected before, so the size
            // is then reported as 0.
            const size_t n = files[wSelected].size();
            // The size sits big-endian in bytes 2 and 3 of a ten-byte answer, so the default key
            // file of 0x400 bytes gives 04 00 there.
            return Answer::Ok({0, 0, static_cast<u8>(n >> 8), static_cast<u8>(n), 0, 0, 0, 0, 0, 0});
        }
        if (cmd[0] == 0x00 && cmd[1] == 0xB0) {
            const Bytes& f = files[wSelected];
            const size_t off = static_cast<size_t>(cmd[2]) << 8 | cmd[3];
            // Must come before the length is worked out, because f.size() - off is unsigned and
            // would wrap. An empty file already fails here at offset 0.
            if (off >= f.size())
                return Answer::Sw(0x6B00);
            // A length byte of 0 asks for 256 bytes, and a read near the end is cut short and
            // still answered 9000. For a 264-byte file, offset 256 with length 0 yields the last 8
            // bytes.
            const size_t n = std::min<size_t>(cmd[4] == 0 ? 256 : cmd[4], f.size() - off);
            return Answer::Ok(Bytes(f.begin() + off, f.begin() + off + n));
        }
        // The test for an empty function is needed because calling an empty std::function throws.
        return other ? other(cmd) : Answer::Ok();
    }
};

// A card item: tag, length byte (0 for 256), value.
Bytes Item(u8 tag, const Bytes& value)
{
    // The mask turns a length of 256 into 0, while 128 stays 0x80 and 32 stays 0x20.
    Bytes b{tag, static_cast<u8>(value.size() & 0xFF)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// A key file of the token: the key form, then zeros up to the file size.
Bytes KeyFile(const Bytes& form, size_t size = 0x400)
{
    Bytes f = form;
    // The maximum keeps a form longer than `size` whole, since resize would otherwise cut it.
    f.resize(std::max(size, form.size()), 0);
    return f;
}

// Joins a scripted device to a key-file token. Tests set up m_token, call m_dev, then compare the
// commands recorded in m_dev.m_vecSent with the expected bytes.
class AsymKeyTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        ASSERT_EQ(m_dev.Open("asym-test-device"), TSR_OK);
        // The handler looks at m_token on each command, so files and `other` can be swapped
        // between calls without installing it again.
        m_dev.m_handler = [this](const Bytes& cmd) { return m_token.Handle(cmd); };
    }
    CScriptDevice m_dev;
    KeyFileToken m_token;
};

// Runs each algorithm through generation and then export, and expects the same host form from
// both, which shows that the two share one reading of the card form.
TEST_F(AsymKeyTest, GeneratedKeyPairsComeBackInTheHostForm)
{
    const Bytes x = Fill(32, 0x10), y = Fill(32, 0x50);
    const Bytes n2048 = Fill(256, 0x01), n1024 = Fill(128, 0x81), e = {0, 1, 0, 1};
    // `form` is what the card file holds, with one length byte per item; `host` is the expected
    // result, with a two-byte big-endian length. A 256-byte modulus is therefore 6E 00 on the card
    // and 6E 01 00 on the host.
    struct Case {
        u32 alg;
        u8 genByte;
        Bytes form;
        Bytes host;
    } cases[] = {
        {ALGID_SM2, 0x80, Cat({Item('x', x), Item('y', y)}), Cat({Hex("78 00 20"), x, Hex("79 00 20"), y})},
        {ALGID_RSA2048, 0x01, Cat({Item('n', n2048), Item('e', e)}), Cat({Hex("6E 01 00"), n2048, Hex("65 00 04"), e})},
        {ALGID_RSA1024, 0x00, Cat({Item('n', n1024), Item('e', e)}), Cat({Hex("6E 00 80"), n1024, Hex("65 00 04"), e})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        m_dev.m_vecSent.clear();
        // The file is padded with zeros to 0x400 bytes, so the key's length has to come from its
        // items and not from the file size.
        m_token.files[0xEF22] = KeyFile(c.form);
        u32 nAlg = c.alg, nLen = 0;
        u16 wPub = 0xEF22, wPri = 0xEF12;
        u8* pKey = nullptr;
        ASSERT_EQ(m_dev.GenAsymKeyPair(&nAlg, &wPub, &wPri, &pKey, &nLen), TSR_OK);
        ASSERT_NE(pKey, nullptr);
        EXPECT_EQ(Bytes(pKey, pKey + nLen), c.host);
        // Both items gain one length byte: 68 becomes 70 for SM2, 136 becomes 138 for RSA 1024 and
        // 264 becomes 266 for RSA 2048.
        EXPECT_EQ(nLen, c.form.size() + 2);
        // The buffer is allocated by the call and belongs to the caller afterwards, who hands it
        // back through the same device object.
        m_dev.FreeBuffer(pKey);
        // Generation (private file first), then the public file is selected and read.
        ASSERT_GE(m_dev.m_vecSent.size(), 3u);
        EXPECT_EQ(m_dev.m_vecSent[0], Cat({Hex("80 CE 01 00 05"), Bytes{c.genByte}, Hex("EF 12 EF 22")}));
        EXPECT_EQ(m_dev.m_vecSent[1], Hex("00 A4 00 00 02 EF 22"));

        // The same file through ExportPublicKey, into a room of the longest host form.
        Bytes out(KEYTLV_PUB_MAX_LEN + 16, 0xEE);
        u16 wFid = 0xEF22;
        // A length of 0 going in does not make the export fail: it is an output only, so the
        // caller must provide KEYTLV_PUB_MAX_LEN bytes whatever the key is.
        nLen = 0;
        ASSERT_EQ(m_dev.ExportPublicKey(&wFid, out.data(), &nLen), TSR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + nLen), c.host);
        // The 16 bytes past the longest host form must keep their fill, which catches a write
        // beyond the promised room.
        EXPECT_TRUE(std::all_of(out.begin() + KEYTLV_PUB_MAX_LEN, out.end(), [](u8 b) { return b == 0xEE; }));
    }

    // A file exactly as long as the key: the longer host form still fits its buffer.
    m_token.files[0xEF22] = Cat({Item('n', n2048), Item('e', e)});
    u32 nAlg = ALGID_RSA2048, nLen = 0;
    u16 wPub = 0xEF22, wPri = 0xEF12;
    u8* pKey = nullptr;
    ASSERT_EQ(m_dev.GenAsymKeyPair(&nAlg, &wPub, &wPri, &pKey, &nLen), TSR_OK);
    // 3 + 256 + 3 + 4 bytes, two more than the 264 bytes of the file. A buffer sized by the file
    // alone would be too short.
    EXPECT_EQ(nLen, 266u);
    m_dev.FreeBuffer(pKey);
}

// Feeds broken files to both readers of public keys and expects the same refusal, with no key
// pointer and no byte of output left behind.
TEST_F(AsymKeyTest, MalformedPublicKeyFilesAreRefused)
{
    const Bytes e = {0, 1, 0, 1};
    // Several rows are built to slip past a simple length check. The three-item row holds 130 + 3
    // + 3 = 136 bytes, exactly the length of an RSA 1024 key, so only the item structure gives it
    // away. In the row with a 40-byte y, the items take 34 + 42 bytes where an SM2 key has 68.
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {
        {"unknown length byte", KeyFile(Cat({Item('n', Fill(64, 1)), Item('e', e)}))},
        {"file shorter than its key", Cat({Item('n', Fill(128, 1))})},
        {"one byte", Bytes{0x6E}},
        {"exponent item too long", KeyFile(Cat({Item('n', Fill(128, 1)), Item('e', Fill(8, 1))}))},
        {"three items in the key's length", KeyFile(Cat({Item('n', Fill(128, 1)), Item('e', {1}), Item('e', {1})}))},
        {"item running past the key", KeyFile(Cat({Item('x', Fill(32, 1)), Item('y', Fill(40, 1))}))},
        {"wrong tag", KeyFile(Cat({Item('x', Fill(32, 1)), Item('x', Fill(32, 1))}))},
        {"empty file", Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_token.files[0xEF21] = c.file;
        u32 nAlg = ALGID_RSA1024, nLen = 0x1234;
        u16 wPub = 0xEF21, wPri = 0xEF11;
        // Starts as a non-null pointer that is not a heap buffer, so the null check below proves
        // that the call clears it on failure.
        u8* pKey = reinterpret_cast<u8*>(&nLen);
        // The generation command itself succeeds with 9000; the error comes from reading the
        // public file back.
        EXPECT_EQ(m_dev.GenAsymKeyPair(&nAlg, &wPub, &wPri, &pKey, &nLen), TSR_KEY_BLOB);
        EXPECT_EQ(pKey, nullptr);

        Bytes out(KEYTLV_PUB_MAX_LEN + 16, 0xEE);
        EXPECT_EQ(m_dev.ExportPublicKey(&wPub, out.data(), &nLen), TSR_KEY_BLOB);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0xEE; }));
    }

    // Argument and card failures.
    m_dev.m_vecSent.clear();
    // An algorithm value the device does not accept is refused before any command, so no key files
    // are touched on the token.
    u32 nAlg = 0x204, nLen = 0;
    u16 wPub = 0xEF21, wPri = 0xEF11;
    u8* pKey = nullptr;
    EXPECT_EQ(m_dev.GenAsymKeyPair(&nAlg, &wPub, &wPri, &pKey, &nLen), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    nAlg = ALGID_SM2;
    m_token.other = [](const Bytes&) { return Answer::Sw(0x6A84); };
    // Card statuses without a meaning of their own come back as 0xC0000000 plus the status word,
    // here 6A84. The single recorded command shows that the public file is not read after a failed
    // generation.
    EXPECT_EQ(m_dev.GenAsymKeyPair(&nAlg, &wPub, &wPri, &pKey, &nLen), 0xC0006A84u);
    EXPECT_EQ(m_dev.m_vecSent.size(), 1u);
    // This id has no entry in the token's files, so SELECT answers 6A82 and the export passes it
    // on.
    u16 wMissing = 0xEF23;
    Bytes out(KEYTLV_PUB_MAX_LEN);
    EXPECT_EQ(m_dev.ExportPublicKey(&wMissing, out.data(), &nLen), 0xC0006A82u);
}

// Checks the sequence of choosing the key, sending the block in pieces of 128 bytes, and a last
// command without data that fetches the result.
TEST_F(AsymKeyTest, RsaPrivateKeyBlocksGoIn128BytePieces)
{
    const Bytes result = Fill(256, 0x30);
    m_token.other = [&](const Bytes& cmd) {
        // Data is returned only to the closing command (00 02) or to the one for the token's own
        // block (03), so a result taken from any other step would come back empty.
        return (cmd[2] == 0x00 && cmd[3] == 0x02) || cmd[2] == 0x03 ? Answer::Ok(result) : Answer::Ok();
    };
    struct Case {
        u32 len;
        // Five header bytes of each command in order. A 256-byte input needs two pieces, numbered
        // 00 and 01; a 128-byte input needs one. The closing command is 00 02 in both cases.
        Lines headers;
    } cases[] = {
        {256, {"80 CA 02 00 02", "80 CA 00 00 80", "80 CA 00 01 80", "80 CA 00 02 00"}},
        {128, {"80 CA 02 00 02", "80 CA 00 00 80", "80 CA 00 02 00"}},
    };
    const Bytes in = Fill(256, 0x90);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        m_dev.m_vecSent.clear();
        u16 wFid = 0xEF11;
        u32 nIn = c.len, nOut = 256;
        Bytes out(256);
        ASSERT_EQ(m_dev.RSAPriKeyOperation(&wFid, in.data(), &nIn, out.data(), &nOut), TSR_OK);
        EXPECT_EQ(Headers(m_dev), c.headers);
        EXPECT_EQ(m_dev.m_vecSent[0], Hex("80 CA 02 00 02 EF 11"));
        // Skips the five header bytes to compare the first piece with the first 128 input bytes.
        EXPECT_EQ(Bytes(m_dev.m_vecSent[1].begin() + 5, m_dev.m_vecSent[1].end()), Bytes(in.begin(), in.begin() + 128));
        // Holds for the 128-byte input too, so the output length follows the token's answer and
        // not the input length.
        EXPECT_EQ(nOut, 256u);
        EXPECT_EQ(out, result);
    }

    u16 wFid = 0xEF11;
    u32 nIn = 256, nOut = 0;
    Bytes out(256);
    // Without input: the token's own block; without out: its length only.
    m_dev.m_vecSent.clear();
    // nOut is 0 here and the call still succeeds: with a null output buffer, the length is not
    // taken as a room to check.
    ASSERT_EQ(m_dev.RSAPriKeyOperation(&wFid, nullptr, nullptr, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 256u);
    EXPECT_EQ(Headers(m_dev), (Lines{"80 CA 02 00 02", "80 CA 03 00 00"}));
    // One byte less than the 256-byte result, the closest size that must fail.
    nOut = 255;
    EXPECT_EQ(m_dev.RSAPriKeyOperation(&wFid, in.data(), &nIn, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    // Only whole blocks of a modulus length are read from the input.
    for (u32 nBad : {0u, 64u, 127u, 200u, 512u}) {
        // 512 matters most in this list: it is a multiple of 128 but twice the size of `in`, so
        // accepting it would read past the buffer.
        m_dev.m_vecSent.clear();
        nIn = nBad;
        nOut = 256;
        EXPECT_EQ(m_dev.RSAPriKeyOperation(&wFid, in.data(), &nIn, out.data(), &nOut), TSR_INVALID_PARAM);
        EXPECT_TRUE(m_dev.m_vecSent.empty());
    }
    // 6985 when choosing the key means the key cannot be used; later it passes through.
    nIn = 128;
    m_token.other = [](const Bytes&) { return Answer::Sw(0x6985); };
    EXPECT_EQ(m_dev.RSAPriKeyOperation(&wFid, in.data(), &nIn, out.data(), &nOut), TSR_KEY_UNUSABLE);
    // Choosing the key has 02 in this byte and succeeds; the data pieces have 00 and fail. The
    // same status then comes back as a plain card error.
    m_token.other = [](const Bytes& cmd) { return cmd[2] == 0x00 ? Answer::Sw(0x6985) : Answer::Ok(); };
    EXPECT_EQ(m_dev.RSAPriKeyOperation(&wFid, in.data(), &nIn, out.data(), &nOut), 0xC0006985u);
}

// Runs every row three times: a normal run, one with an output room a byte too small, and one
// where a chosen command answers 6985.
TEST_F(AsymKeyTest, EncryptionAndDecryptionWithKeyFiles)
{
    // Which command failed decides what 6985 means.
    struct Case {
        bool bDecrypt;
        u32 isRSA;
        u32 len;
        Lines headers;
        size_t n6985;  // index of the command answered 6985 in the second run
        // Expected result of that run. A 6985 to the command that only names the key means the key
        // is unusable, and to a later command it means bad data. Short SM2 input puts id and data
        // in one command, where decryption reports the key and encryption reports the data.
        TSRV rv6985;
    } cases[] = {
        {true, 1, 256, {"80 CA 02 00 02", "80 CA 00 00 80", "80 CA 00 01 80", "80 CA 00 02 00"}, 0, TSR_KEY_UNUSABLE},
        {true, 1, 128, {"80 CA 02 00 02", "80 CA 00 00 80", "80 CA 00 02 00"}, 2, TSR_DATA_ERROR},
        {true, 1, 256, {"80 CA 02 00 02", "80 CA 00 00 80", "80 CA 00 01 80", "80 CA 00 02 00"}, 1, TSR_DATA_ERROR},
        {false, 1, 128, {"80 C6 00 00 02", "80 C6 00 00 80", "80 C6 00 02 00"}, 0, TSR_KEY_UNUSABLE},
        {false, 1, 256, {"80 C6 00 00 02", "80 C6 00 00 80", "80 C6 00 01 80", "80 C6 00 02 00"}, 3, TSR_DATA_ERROR},
        // SM2: short data in one command after the file id, longer data chained.
        {true, 0, 2, {"80 E8 00 00 04"}, 0, TSR_KEY_UNUSABLE},
        {false, 0, 2, {"80 EA 00 00 04"}, 0, TSR_DATA_ERROR},
        {true, 0, 200, {"80 E8 00 00 02", "80 E8 00 01 80", "80 E8 00 02 48"}, 2, TSR_DATA_ERROR},
        {false, 0, 256, {"80 EA 00 00 02", "80 EA 00 01 80", "80 EA 00 02 80"}, 0, TSR_KEY_UNUSABLE},
    };
    const Bytes in = Fill(256, 0x11);
    const Bytes result = Fill(128, 0x77);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.bDecrypt ? "decrypt " : "encrypt ") << c.isRSA << " " << c.len);
        // Makes fresh copies of the file id, input length and RSA flag for each call, so a run
        // cannot inherit values from the one before.
        auto run = [&](u32* pnOut, Bytes* pOut) {
            u16 wFid = 0xEF11;
            u32 nIn = c.len, nRSA = c.isRSA;
            return c.bDecrypt ? m_dev.AsymDecrypt(&wFid, in.data(), &nIn, pOut->data(), pnOut, &nRSA)
                              : m_dev.PubKeyEncryptByFid(&wFid, in.data(), &nIn, pOut->data(), pnOut, &nRSA);
        };
        // Counts the commands of one run and is captured by reference in the token's lambda, so it
        // must be set back to 0 before each run or the answers land on the wrong command.
        size_t nCmd = 0;
        const size_t nLast = c.headers.size() - 1;
        // Only the last expected command gets the data; the ones before it get a bare 9000.
        m_token.other = [&](const Bytes&) { return nCmd++ == nLast ? Answer::Ok(result) : Answer::Ok(); };
        m_dev.m_vecSent.clear();
        Bytes out(128 + 8, 0xEE);
        u32 nOut = 128;
        ASSERT_EQ(run(&nOut, &out), TSR_OK);
        // For 200 bytes of SM2 data the pieces are 128 and 72, hence the lengths 80 and 48 in hex.
        // The short form has length 04: two id bytes plus two data bytes.
        EXPECT_EQ(Headers(m_dev), c.headers);
        EXPECT_EQ(Bytes(m_dev.m_vecSent[0].begin() + 5, m_dev.m_vecSent[0].begin() + 7), Hex("EF 11"));
        EXPECT_EQ(nOut, 128u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), result);

        // The result must fit the room the caller names.
        nCmd = 0;
        // One byte short of the 128-byte result. The check after the call includes the 8 bytes
        // past the room, so even a partial copy would show.
        nOut = 127;
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(run(&nOut, &out), TSR_BUFFER_TOO_SMALL);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0xEE; }));

        nCmd = 0;
        m_token.other = [&](const Bytes&) { return nCmd++ == c.n6985 ? Answer::Sw(0x6985) : Answer::Ok(result); };
        // Restores the full room, so that the status is the only reason left for this run to fail.
        nOut = 128;
        EXPECT_EQ(run(&nOut, &out), c.rv6985);
    }

    // Argument checks: null buffers and an empty input are refused as the callers expect;
    // an RSA input that is not one block is never read past.
    u16 wFid = 0xEF11;
    u32 nIn = 0, nOut = 128, nRSA = 1;
    Bytes out(128);
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.AsymDecrypt(&wFid, in.data(), &nIn, out.data(), &nOut, &nRSA), TSR_INVALID_HANDLE);
    nIn = 128;
    EXPECT_EQ(m_dev.AsymDecrypt(&wFid, nullptr, &nIn, out.data(), &nOut, &nRSA), TSR_INVALID_HANDLE);
    EXPECT_EQ(m_dev.PubKeyEncryptByFid(&wFid, in.data(), &nIn, nullptr, &nOut, &nRSA), TSR_INVALID_HANDLE);
    // Neither 128 nor 256, so the RSA path refuses it, and the empty command list confirms that it
    // does so before sending.
    nIn = 100;
    EXPECT_EQ(m_dev.AsymDecrypt(&wFid, in.data(), &nIn, out.data(), &nOut, &nRSA), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

// Pins the header chosen for each mix of key half and algorithm, and the limits on the data
// length.
TEST_F(AsymKeyTest, SendAsymKeyCommandHeaders)
{
    // Public and private keys differ in the instruction byte: EA and E8 for SM2, C6 and CA for
    // RSA. The third byte is not set by the key half alone, since public SM2 has 00 there and
    // public RSA 1024 has 80.
    struct Case {
        u32 isPublic, alg;
        const char* header;
    } cases[] = {
        {1, ALGID_SM2, "80 EA 00 00"},
        {0, ALGID_SM2, "80 E8 81 00"},
        {1, ALGID_RSA1024, "80 C6 80 00"},
        {0, ALGID_RSA2048, "80 CA 81 00"},
    };
    const Bytes data = Fill(34, 1);
    for (const Case& c : cases) {
        m_dev.m_vecSent.clear();
        u32 isPublic = c.isPublic, nAlg = c.alg, nLen = 34;
        u16 wFid = 0xEF12;
        ASSERT_EQ(m_dev.SendAsymKeyCommand(&isPublic, &nAlg, &wFid, data.data(), &nLen), TSR_OK);
        ASSERT_EQ(m_dev.m_vecSent.size(), 1u);
        // The length byte 0x24 is 36: two bytes of file id and 34 of data.
        EXPECT_EQ(m_dev.m_vecSent[0], Cat({Hex(c.header), Hex("24 EF 12"), data}));
    }
    m_dev.m_vecSent.clear();
    // With the two id bytes, 254 data bytes make 256, which one length byte cannot state.
    u32 isPublic = 0, nAlg = ALGID_SM2, nLen = 254;
    u16 wFid = 0xEF12;
    const Bytes big(300, 1);
    EXPECT_EQ(m_dev.SendAsymKeyCommand(&isPublic, &nAlg, &wFid, big.data(), &nLen), TSR_INVALID_PARAM);
    nLen = 0;
    EXPECT_EQ(m_dev.SendAsymKeyCommand(&isPublic, &nAlg, &wFid, big.data(), &nLen), TSR_INVALID_PARAM);
    // A length that is acceptable by itself, so the unknown algorithm is the only cause of the
    // next refusal.
    nLen = 10;
    nAlg = 0x10A;
    EXPECT_EQ(m_dev.SendAsymKeyCommand(&isPublic, &nAlg, &wFid, big.data(), &nLen), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

TEST_F(AsymKeyTest, EccDecryptSendsThePointAndHashThenTheCipher)
{
    // The struct ends in a one-byte cipher array, so 31 more bytes give room for 32 cipher bytes.
    // pCipher points into this vector, which must not be resized while it is in use.
    Bytes blob(sizeof(ECCCIPHERBLOB) + 31, 0);
    ECCCIPHERBLOB* pCipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    const Bytes x = Fill(32, 0x20), y = Fill(32, 0x40), h = Fill(32, 0x60), c2 = Fill(16, 0x80);
    // The coordinate fields are 64 bytes wide and hold a 32-byte value right-aligned, so it starts
    // at offset 32 and the leading half stays zero.
    std::copy(x.begin(), x.end(), pCipher->XCoordinate + 32);
    std::copy(y.begin(), y.end(), pCipher->YCoordinate + 32);
    std::copy(h.begin(), h.end(), pCipher->HASH);
    pCipher->CipherLen = 16;
    std::copy(c2.begin(), c2.end(), pCipher->Cipher);
    const Bytes plain = Fill(16, 0xA0);
    m_token.other = [&](const Bytes& cmd) { return cmd[3] == 0x02 ? Answer::Ok(plain) : Answer::Ok(); };

    Bytes out(32, 0xEE);
    u32 nOut = 16;
    ASSERT_EQ(m_dev.EccDecrypt(0xEF11, pCipher, out.data(), &nOut), TSR_OK);
    EXPECT_EQ(nOut, 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), plain);
    ASSERT_EQ(m_dev.m_vecSent.size(), 2u);
    // 0x62 is 98: two id bytes and three values of 32 bytes. The zero halves of the coordinate
    // fields are not sent.
    EXPECT_EQ(m_dev.m_vecSent[0], Cat({Hex("80 E8 00 00 62 EF 11"), x, y, h}));
    EXPECT_EQ(m_dev.m_vecSent[1], Cat({Hex("80 E8 00 02 10"), c2}));

    nOut = 15;
    EXPECT_EQ(m_dev.EccDecrypt(0xEF11, pCipher, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    m_dev.m_vecSent.clear();
    // One more than the 32 cipher bytes that `blob` has room for. It must be refused before any
    // command goes out.
    pCipher->CipherLen = 33;
    nOut = 64;
    EXPECT_EQ(m_dev.EccDecrypt(0xEF11, pCipher, out.data(), &nOut), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    pCipher->CipherLen = 16;
    // The first command, which carries the file id, succeeds and the cipher command fails, so the
    // data is blamed. With the next handler the first command fails and the key is blamed.
    m_token.other = [](const Bytes& cmd) { return Answer::Sw(cmd[3] == 0x00 ? 0x9000 : 0x6985); };
    EXPECT_EQ(m_dev.EccDecrypt(0xEF11, pCipher, out.data(), &nOut), TSR_DATA_ERROR);
    m_token.other = [](const Bytes&) { return Answer::Sw(0x6985); };
    EXPECT_EQ(m_dev.EccDecrypt(0xEF11, pCipher, out.data(), &nOut), TSR_KEY_UNUSABLE);
}

// Checks that the choice between the two signing forms is remembered by the device object: 6D00
// moves it to the older sequence for good, while other failures leave the form as it is.
TEST_F(AsymKeyTest, Sm2SigningFallsBackForTheRestOfTheObjectsLife)
{
    const Bytes digest = Fill(32, 0x33), sig = Fill(64, 0x44);
    // A token that does not know the one-command form.
    m_token.other = [&](const Bytes& cmd) {
        // 6D00 means the instruction is not supported, and it is the status that starts the
        // fallback.
        if (cmd[0] == 0x00 && cmd[1] == 0xCB)
            return Answer::Sw(0x6D00);
        return cmd[3] == 0x02 ? Answer::Ok(sig) : Answer::Ok();
    };
    Bytes out(64);
    u32 nLen = 32;
    ASSERT_EQ(m_dev.EccSignData(0xEF12, digest.data(), &nLen, out.data()), TSR_OK);
    EXPECT_EQ(out, sig);
    // One attempt, then the three-step form: choose the key, an empty opening command, and the
    // digest in the closing command. The length 0x22 is two id bytes plus the 32-byte digest.
    EXPECT_EQ(Headers(m_dev), (Lines{"00 CB 01 00 22", "80 CA 02 00 02", "80 CA 00 00 00", "80 CA 00 02 20"}));
    EXPECT_EQ(m_dev.m_vecSent[0], Cat({Hex("00 CB 01 00 22 EF 12"), digest}));
    EXPECT_EQ(m_dev.m_vecSent[1], Hex("80 CA 02 00 02 EF 12"));
    EXPECT_EQ(m_dev.m_vecSent[3], Cat({Hex("80 CA 00 02 20"), digest}));
    // The object never asks for the one-command form again, even after a failure.
    for (int i = 0; i < 2; ++i) {
        m_dev.m_vecSent.clear();
        // Another key file than before, which shows that the remembered form belongs to the device
        // object and not to the key.
        ASSERT_EQ(m_dev.EccSignData(0xEF14, digest.data(), &nLen, out.data()), TSR_OK);
        EXPECT_EQ(Headers(m_dev), (Lines{"80 CA 02 00 02", "80 CA 00 00 00", "80 CA 00 02 20"}));
    }
    m_token.other = [](const Bytes&) { return Answer::Sw(0x6985); };
    EXPECT_EQ(m_dev.EccSignData(0xEF12, digest.data(), &nLen, out.data()), TSR_KEY_UNUSABLE);
    // Only the key choice, with 02 in this byte, succeeds. The 6985 that follows is passed on as a
    // card status.
    m_token.other = [](const Bytes& cmd) { return Answer::Sw(cmd[2] == 0x02 ? 0x9000 : 0x6985); };
    EXPECT_EQ(m_dev.EccSignData(0xEF12, digest.data(), &nLen, out.data()), 0xC0006985u);
    m_dev.m_vecSent.clear();
    // With no handler the token answers 9000 without data, and success without a 64-byte signature
    // counts as a data error.
    m_token.other = nullptr;
    EXPECT_EQ(m_dev.EccSignData(0xEF12, digest.data(), &nLen, out.data()), TSR_DATA_ERROR);
    EXPECT_EQ(Headers(m_dev, 2).front(), "80 CA");

    // A new device object starts with the one-command form; a token that answers it keeps
    // it, also after failing once with another status.
    CScriptDevice dev2;
    ASSERT_EQ(dev2.Open("asym-test-device-2"), TSR_OK);
    // One answer per command, used in order. The 6A82 must reach the caller without a second
    // attempt in the other form, or the later answers would be used up by the wrong commands.
    std::deque<Answer> answers = {Answer::Sw(0x6A82), Answer::Ok(sig), Answer::Ok(sig)};
    dev2.m_script = answers;
    EXPECT_EQ(dev2.EccSignData(0xEF12, digest.data(), &nLen, out.data()), 0xC0006A82u);
    EXPECT_EQ(dev2.EccSignData(0xEF12, digest.data(), &nLen, out.data()), TSR_OK);
    EXPECT_EQ(dev2.EccSignData(0xEF12, digest.data(), &nLen, out.data()), TSR_OK);
    EXPECT_EQ(Headers(dev2), (Lines{"00 CB 01 00 22", "00 CB 01 00 22", "00 CB 01 00 22"}));

    // Only a 32-byte digest is signed, and only a 64-byte answer is a signature.
    dev2.m_vecSent.clear();
    nLen = 33;
    EXPECT_EQ(dev2.EccSignData(0xEF12, digest.data(), &nLen, out.data()), TSR_INVALID_PARAM);
    nLen = 32;
    EXPECT_EQ(dev2.EccSignData(0xEF12, nullptr, &nLen, out.data()), TSR_INVALID_PARAM);
    EXPECT_TRUE(dev2.m_vecSent.empty());
    for (size_t n : {63u, 65u, 0u}) {
        // Larger than the longest answer tried, 65 bytes, so a wrong copy would land inside the
        // buffer and be seen.
        Bytes guard(80, 0xEE);
        dev2.m_script.push_back(Answer::Ok(Fill(n, 1)));
        EXPECT_EQ(dev2.EccSignData(0xEF12, digest.data(), &nLen, guard.data()), TSR_DATA_ERROR) << n;
        EXPECT_TRUE(std::all_of(guard.begin(), guard.end(), [](u8 b) { return b == 0xEE; }));
    }
}

// ---- Exportable RSA key ----------------------------------------------------------------

struct RsaKey {
    // The struct owns the key and has a plain copy constructor, so a copy would free the same key
    // twice; the tests use it by reference. Freeing a null key does nothing.
    ~RsaKey() { EVP_PKEY_free(pkey); }
    EVP_PKEY* pkey = nullptr;
    // Components padded to their fields: n, d, p, q, P, Q, I, e.
    Bytes part[8];
};

Bytes BnField(EVP_PKEY* pkey, const char* name, size_t len)
{
    // Must start as null: OpenSSL then allocates the number, and this function has to free it.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn)) << name;
    Bytes out(len);
    // Pads with leading zeros to exactly `len` bytes and returns -1 if the number does not fit. An
    // exponent of 65537 in four bytes becomes 00 01 00 01.
    EXPECT_EQ(static_cast<int>(len), BN_bn2binpad(bn, out.data(), static_cast<int>(len)));
    BN_clear_free(bn);
    return out;
}

// Generates a key of each size once and shares it between tests, because RSA key generation is
// slow.
const RsaKey& TestRsaKey(u32 bits)
{
    static std::map<u32, RsaKey> s_keys;
    // Indexing creates an empty entry on first use. Adding another size later does not move it, so
    // references already handed out stay valid.
    RsaKey& k = s_keys[bits];
    if (k.pkey != nullptr)
        return k;
    k.pkey = EVP_RSA_gen(bits);
    EXPECT_NE(k.pkey, nullptr);
    const size_t nFull = bits / 8, nHalf = bits / 16;
    const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,
                            OSSL_PKEY_PARAM_RSA_D,
                            OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,
                            OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2,
                            OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                            OSSL_PKEY_PARAM_RSA_E};
    // Must stay in the same order as `names` and `part`. The modulus and private exponent take the
    // full key length, the five CRT values half of it, and the public exponent four bytes.
    const size_t lens[8] = {nFull, nFull, nHalf, nHalf, nHalf, nHalf, nHalf, 4};
    for (int i = 0; i < 8; ++i)
        k.part[i] = BnField(k.pkey, names[i], lens[i]);
    return k;
}

// The caller owns the result and either frees it or hands it to an RSA object.
BIGNUM* Bn(const u8* p, size_t n) { return BN_bin2bn(p, static_cast<int>(n), nullptr); }

// Splits the key material into its eight items, checking tags and field lengths.
std::vector<Bytes> SplitMaterial(const Bytes& m, u32 bits)
{
    const char tags[8] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};
    const size_t lens[8] = {bits / 8, bits / 8, bits / 16, bits / 16, bits / 16, bits / 16, bits / 16, 4};
    std::vector<Bytes> parts;
    size_t pos = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_LE(pos + 2 + lens[i], m.size());
        // An EXPECT does not stop the function, so this return is what keeps the copy inside the
        // buffer. The caller sees fewer than eight parts.
        if (pos + 2 + lens[i] > m.size())
            return parts;
        EXPECT_EQ(m[pos], tags[i]);
        EXPECT_EQ(m[pos + 1], static_cast<u8>(lens[i] & 0xFF));
        parts.emplace_back(m.begin() + pos + 2, m.begin() + pos + 2 + lens[i]);
        pos += 2 + lens[i];
    }
    EXPECT_EQ(pos, m.size());
    return parts;
}

// Adds a token that hands out RSA components one at a time, numbered 0 to 7 in the order of
// RsaKey::part.
class ExtRsaKeyTest : public AsymKeyTest {
protected:
    // The token hands out the components of `key`; with bWithholdD it answers 6A86 to the
    // private exponent.
    void Serve(const RsaKey& key, u32 bits, bool bWithholdD)
    {
        const char tags[8] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};
        m_token.other = [&key, bits, bWithholdD, tags](const Bytes& cmd) {
            // Accepts only 80 CE 00 index 01 size. The length test comes first so that the indexed
            // reads stay inside the command, and the index limit protects the eight-entry arrays
            // used below.
            if (cmd.size() != 6 || cmd[0] != 0x80 || cmd[1] != 0xCE || cmd[2] != 0x00 || cmd[4] != 0x01 ||
                cmd[5] != (bits == 1024 ? 0x00 : 0x01) || cmd[3] > 7)
                return Answer::Sw(0x6A86);
            if (cmd[3] == 1 && bWithholdD)
                return Answer::Sw(0x6A86);
            return Answer::Ok(Item(static_cast<u8>(tags[cmd[3]]), key.part[cmd[3]]));
        };
    }
};

TEST_F(ExtRsaKeyTest, WithheldPrivateExponentIsComputedOnTheHost)
{
    for (u32 bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const RsaKey& key = TestRsaKey(bits);
        // Eight items with two bytes of header each: 16 + 2 * 128 + 5 * 64 + 4 = 596 for 1024
        // bits, and 16 + 2 * 256 + 5 * 128 + 4 = 1172 for 2048.
        const u32 nTotal = bits == 1024 ? 596 : 1172;
        for (bool bWithhold : {true, false}) {
            SCOPED_TRACE(bWithhold);
            Serve(key, bits, bWithhold);
            m_dev.m_vecSent.clear();
            Bytes out(nTotal + 16, 0xEE);
            u32 nLen = nTotal;
            ASSERT_EQ(m_dev.GenExtRSAKey(bits, out.data(), &nLen), TSR_OK);
            EXPECT_EQ(nLen, nTotal);
            EXPECT_TRUE(std::all_of(out.begin() + nTotal, out.end(), [](u8 b) { return b == 0xEE; }));
            // Also holds when the private exponent is refused: the request is not repeated, and
            // the remaining components are still fetched in order.
            ASSERT_EQ(m_dev.m_vecSent.size(), 8u);
            const u8 bySize = bits == 1024 ? 0x00 : 0x01;
            for (u8 i = 0; i < 8; ++i)
                EXPECT_EQ(m_dev.m_vecSent[i], (Bytes{0x80, 0xCE, 0x00, i, 0x01, bySize}));

            const std::vector<Bytes> parts = SplitMaterial(Bytes(out.begin(), out.begin() + nTotal), bits);
            ASSERT_EQ(parts.size(), 8u);
            // Leaves out index 1, because a computed private exponent can be a valid value other
            // than the one OpenSSL stored.
            for (int i : {0, 2, 3, 4, 5, 6, 7})
                EXPECT_EQ(parts[i], key.part[i]) << i;
            if (!bWithhold) {
                EXPECT_EQ(parts[1], key.part[1]);
            }

            // The key as a whole, with the d that came back, passes OpenSSL's check.
            RSA* rsa = RSA_new();
            // The set0 calls take ownership of the numbers, so they are not freed one by one here;
            // RSA_free releases them.
            ASSERT_EQ(1, RSA_set0_key(rsa, Bn(parts[0].data(), parts[0].size()), Bn(parts[7].data(), 4),
                                      Bn(parts[1].data(), parts[1].size())));
            ASSERT_EQ(
                1, RSA_set0_factors(rsa, Bn(parts[2].data(), parts[2].size()), Bn(parts[3].data(), parts[3].size())));
            ASSERT_EQ(
                1, RSA_set0_crt_params(rsa, Bn(parts[4].data(), parts[4].size()), Bn(parts[5].data(), parts[5].size()),
                                       Bn(parts[6].data(), parts[6].size())));
            EXPECT_EQ(1, RSA_check_key(rsa));
            if (bWithhold) {
                // Exactly e^-1 mod (p - 1)(q - 1): d < phi and d * e = 1 mod phi.
                BN_CTX* ctx = BN_CTX_new();
                BIGNUM* p1 = Bn(parts[2].data(), parts[2].size());
                BIGNUM* q1 = Bn(parts[3].data(), parts[3].size());
                BIGNUM* phi = BN_new();
                BIGNUM* prod = BN_new();
                BN_sub_word(p1, 1);
                BN_sub_word(q1, 1);
                BN_mul(phi, p1, q1, ctx);
                BIGNUM* d = Bn(parts[1].data(), parts[1].size());
                BIGNUM* e = Bn(parts[7].data(), 4);
                // The product reduced modulo phi must be 1. Together with d < phi this allows just
                // one value, which is stricter than RSA_check_key, as that also accepts an inverse
                // modulo lcm(p - 1, q - 1).
                BN_mod_mul(prod, d, e, phi, ctx);
                EXPECT_TRUE(BN_is_one(prod));
                EXPECT_LT(BN_cmp(d, phi), 0);
                for (BIGNUM* b : {p1, q1, phi, prod, d, e})
                    BN_free(b);
                BN_CTX_free(ctx);
            }
            RSA_free(rsa);
        }
    }
}

TEST_F(ExtRsaKeyTest, SizesRoomsAndMalformedComponents)
{
    const RsaKey& key = TestRsaKey(1024);
    // Without out: the size, and nothing is sent.
    for (u32 bits : {1024u, 2048u}) {
        u32 nLen = 0;
        ASSERT_EQ(m_dev.GenExtRSAKey(bits, nullptr, &nLen), TSR_OK);
        EXPECT_EQ(nLen, bits == 1024 ? 596u : 1172u);
    }
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    Bytes out(1200);
    u32 nLen = 1200;
    EXPECT_EQ(m_dev.GenExtRSAKey(512, out.data(), &nLen), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.GenExtRSAKey(1024, out.data(), nullptr), TSR_INVALID_PARAM);
    // One byte short of 596. The room is checked before the first command, so a caller with a
    // small buffer costs the token nothing.
    nLen = 595;
    EXPECT_EQ(m_dev.GenExtRSAKey(1024, out.data(), &nLen), TSR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // 6A86 to any other component, and other failures, end the operation.
    Serve(key, 1024, true);
    // A copy, because m_token.other is replaced next and the new lambdas still need the normal
    // answers for the other components.
    auto inner = m_token.other;
    // Component 2 is the first prime. The host can make up for a refused private exponent only, so
    // the same 6A86 ends the call here.
    m_token.other = [&](const Bytes& cmd) { return cmd[3] == 2 ? Answer::Sw(0x6A86) : inner(cmd); };
    nLen = 596;
    EXPECT_EQ(m_dev.GenExtRSAKey(1024, out.data(), &nLen), 0xC0006A86u);
    m_token.other = [&](const Bytes& cmd) { return cmd[3] == 5 ? Answer::Sw(0x6F00) : inner(cmd); };
    EXPECT_EQ(m_dev.GenExtRSAKey(1024, out.data(), &nLen), 0xC0006F00u);

    // A component that is not the item of its place, at its field's length, is refused
    // before anything is copied.
    struct Case {
        // Each row breaks one component in one way. In the row with 50 41, the tag P is right but
        // the length byte says 65 while 64 bytes follow.
        const char* what;
        u8 index;
        Bytes answer;
    } cases[] = {
        {"long modulus", 0, Item('n', Fill(200, 1))},
        {"short prime", 2, Item('p', Fill(63, 1))},
        {"wrong tag", 3, Item('p', Fill(64, 1))},
        {"length byte disagrees", 4, Cat({Hex("50 41"), Fill(64, 1)})},
        {"empty answer", 7, Bytes()},
        {"extra bytes", 7, Cat({Item('e', {0, 1, 0, 1}), Bytes{0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_token.other = [&](const Bytes& cmd) { return cmd[3] == c.index ? Answer::Ok(c.answer) : inner(cmd); };
        std::fill(out.begin(), out.end(), 0xEE);
        nLen = 596;
        EXPECT_EQ(m_dev.GenExtRSAKey(1024, out.data(), &nLen), TSR_KEY_BLOB);
        // Two rows break component 7, the last one fetched, and the buffer is still untouched.
        // Copying therefore has to wait until all eight answers have been checked.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0xEE; }));
    }
}

// Calls the computation directly, without a token: first with a real 2048-bit key, then with
// arguments that have no valid result.
TEST(BuildRSAPrivateExponent, MatchesTheInverseAndRefusesBadInput)
{
    const RsaKey& key = TestRsaKey(2048);
    Bytes d(256, 0xEE);
    ASSERT_EQ(BuildRSAPrivateExponent(d.data(), key.part[2].data(), key.part[3].data(), key.part[7].data(), 2048),
              TSR_OK);
    // OpenSSL's own d may be reduced modulo lcm(p - 1, q - 1); both act alike on messages.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* dOurs = Bn(d.data(), d.size());
    BIGNUM* dTheirs = Bn(key.part[1].data(), key.part[1].size());
    BIGNUM* n = Bn(key.part[0].data(), key.part[0].size());
    BIGNUM* m = BN_new();
    // Any small nonzero number below the modulus serves as the message.
    BN_set_word(m, 0x1234567);
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BN_mod_exp(a, m, dOurs, n, ctx);
    BN_mod_exp(b, m, dTheirs, n, ctx);
    // Compares m^d mod n for both exponents instead of the exponents themselves, which may differ
    // by a multiple of lcm(p - 1, q - 1).
    EXPECT_EQ(BN_cmp(a, b), 0);
    for (BIGNUM* x : {dOurs, dTheirs, n, m, a, b})
        BN_free(x);
    BN_CTX_free(ctx);

    // A prime of 0, a prime of 1 and an exponent of 0, each padded to the field length for 2048
    // bits: 128 bytes for a prime and 4 for the exponent.
    const Bytes zero(128, 0), one = Cat({Bytes(127, 0), Bytes{1}}), e0(4, 0);
    EXPECT_EQ(BuildRSAPrivateExponent(d.data(), key.part[2].data(), key.part[3].data(), key.part[7].data(), 1536),
              TSR_INVALID_PARAM);
    EXPECT_EQ(BuildRSAPrivateExponent(nullptr, key.part[2].data(), key.part[3].data(), key.part[7].data(), 2048),
              TSR_INVALID_PARAM);
    EXPECT_EQ(BuildRSAPrivateExponent(d.data(), zero.data(), key.part[3].data(), key.part[7].data(), 2048),
              TSR_DATA_ERROR);
    // With p = 1 the product (p - 1)(q - 1) is 0, so there is no modulus to invert under.
    EXPECT_EQ(BuildRSAPrivateExponent(d.data(), one.data(), key.part[3].data(), key.part[7].data(), 2048),
              TSR_DATA_ERROR);
    // Zero has no inverse modulo phi, so this input must end in an error and not in a made-up
    // exponent.
    EXPECT_EQ(BuildRSAPrivateExponent(d.data(), key.part[2].data(), key.part[3].data(), e0.data(), 2048),
              TSR_DATA_ERROR);
}

}  // namespace
