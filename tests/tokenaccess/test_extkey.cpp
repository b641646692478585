// Operations with a caller's key over a scripted token that computes RSA with OpenSSL on
// the key it was sent: key upload and block pieces, the key forms accepted, the results
// against OpenSSL's raw RSA, the type-1 rule of the RSA verifications, and the SM2
// commands with their argument and answer bounds.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "skf.h"

#include "test_device_script.h"

#include "common/log/Logger.h"
#include "support/TestSupport.h"

using namespace devtest;

namespace {

// Skips the five header bytes CLA, INS, P1, P2 and Lc. A command with Lc 00 gives an empty result;
// a command shorter than five bytes must not be passed, as the start would lie behind the end.
Bytes Data(const Bytes& cmd) { return Bytes(cmd.begin() + 5, cmd.end()); }

// The tests fill output buffers with 0xEE beforehand, so a byte that still has this value counts
// as not written. `from` skips the part that may hold a result; with `from` equal to the size the
// answer is true.
bool Untouched(const Bytes& b, size_t from = 0)
{
    return std::all_of(b.begin() + from, b.end(), [](u8 x) { return x == 0xEE; });
}

// ---- RSA keys and OpenSSL's raw operations ---------------------------------------------

struct RsaKey {
    // Owns the key handle. The struct must not be copied, since two copies would free the same
    // handle; TestRsaKey builds it in place inside a map and hands out references. Freeing a null
    // handle does nothing.
    ~RsaKey() { EVP_PKEY_free(pkey); }
    EVP_PKEY* pkey = nullptr;
    u32 bits = 0;
    // Big-endian with leading zeros kept: the modulus has bits / 8 bytes, the exponent 4 and the
    // five private values bits / 16 each. The card forms depend on these fixed widths.
    Bytes n, e, p, q, dp, dq, qinv;  // padded to their fields
    // The card forms the operations take.
    Bytes Pub() const { return Cat({CardItem('n', n), CardItem('e', e)}); }
    Bytes Priv() const
    {
        return Cat({CardItem('p', p), CardItem('q', q), CardItem('P', dp), CardItem('Q', dq), CardItem('I', qinv)});
    }
};

// Reads one key parameter as a number and pads it on the left to `len` bytes.
// EVP_PKEY_get_bn_param allocates the number because `bn` starts as null, so it is released here,
// wiped since it may be a private value. A value too long for the field makes BN_bn2binpad return
// -1 and fails the check.
Bytes BnField(EVP_PKEY* pkey, const char* name, size_t len)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn)) << name;
    Bytes out(len);
    EXPECT_EQ(static_cast<int>(len), BN_bn2binpad(bn, out.data(), static_cast<int>(len)));
    BN_clear_free(bn);
    return out;
}

// Generating a key is slow, so there is one key per size for the whole test program. A null pkey
// marks a map entry that was just created and still has to be filled. The returned reference stays
// valid when another size is added, because std::map does not move its elements.
const RsaKey& TestRsaKey(u32 bits)
{
    static std::map<u32, RsaKey> s_keys;
    RsaKey& k = s_keys[bits];
    if (k.pkey != nullptr)
        return k;
    k.bits = bits;
    k.pkey = EVP_RSA_gen(bits);
    EXPECT_NE(k.pkey, nullptr);
    k.n = BnField(k.pkey, OSSL_PKEY_PARAM_RSA_N, bits / 8);
    // The exponent is widened to the four bytes of the card form; 65537 becomes 00 01 00 01.
    k.e = BnField(k.pkey, OSSL_PKEY_PARAM_RSA_E, 4);
    k.p = BnField(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, bits / 16);
    k.q = BnField(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, bits / 16);
    k.dp = BnField(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, bits / 16);
    k.dq = BnField(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, bits / 16);
    k.qinv = BnField(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bits / 16);
    return k;
}

// OpenSSL's raw RSA: the public operation (bPublic) or the private one, without padding,
// or its PKCS#1 type-1 signature of `in`.
Bytes OsslRaw(const RsaKey& k, const Bytes& in, bool bPublic, int padding = RSA_NO_PADDING)
{
    // Three EVP calls cover the cases: encryption is the public operation, decryption without
    // padding the raw private one, and signing adds the type-1 padding. No digest is set for the
    // signature, so no DigestInfo is put before the data and the recovered block ends with exactly
    // `in`. Without padding, `in` must be one modulus long and its value below the modulus.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    Bytes out(k.bits / 8);
    // On entry the room in `out`, on return the length written, to which the result is cut below.
    size_t n = out.size();
    int ok = 0;
    if (bPublic) {
        ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
             EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
    } else if (padding == RSA_PKCS1_PADDING) {
        ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
             EVP_PKEY_sign(ctx, out.data(), &n, in.data(), in.size()) == 1;
    } else {
        ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
             EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(ok, 1);
    out.resize(n);
    return out;
}

// Reads the bytes as a big-endian number in a new BIGNUM, which the caller has to free.
BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// Writes a fixed number of bytes, so a result with leading zero bytes, such as a block that starts
// with 00 01, keeps its full length.
Bytes BnOut(const BIGNUM* bn, size_t len)
{
    Bytes out(len);
    EXPECT_EQ(static_cast<int>(len), BN_bn2binpad(bn, out.data(), static_cast<int>(len)));
    return out;
}

// A token that collects the keys it is sent (80 C6 80 / 80 CA 80) and computes the block
// operations (80 C6 01 / 80 CA 00) with them, by its own reading of the card forms.
struct RsaToken {
    // What has arrived so far, put together from the pieces. The tests compare `pub` and `priv`
    // with the key they passed in.
    Bytes pub, priv, block;
    // The default is a count that no test reaches, so nothing is refused unless a test sets it.
    size_t nFailAt = SIZE_MAX;  // answer 6A80 to this command (counting from 0)
    size_t nCount = 0;

    // P2 gives the position of a piece: 00 starts a key or block afresh, other values append, and
    // 02 closes a block and brings the result. INS selects the public (C6) or private (CA) side.
    Answer Handle(const Bytes& cmd)
    {
        EXPECT_EQ(cmd.size(), 5u + cmd[4]) << "Lc and data disagree";
        // The count goes up for every command, refused or not. A refused piece returns before it
        // is stored.
        if (nCount++ == nFailAt)
            return Answer::Sw(0x6A80);
        const u8 ins = cmd[1], p1 = cmd[2], p2 = cmd[3];
        if ((ins == 0xC6 || ins == 0xCA) && p1 == 0x80) {
            // Key pieces are collected without a check of the key itself; a wrong form would show
            // up later, in the computation or in the tests' comparison.
            Bytes& key = ins == 0xC6 ? pub : priv;
            if (p2 == 0x00)
                key.clear();
            const Bytes d = Data(cmd);
            key.insert(key.end(), d.begin(), d.end());
            return Answer::Ok();
        }
        if ((ins == 0xC6 && p1 == 0x01) || (ins == 0xCA && p1 == 0x00)) {
            const Bytes d = Data(cmd);
            if (p2 == 0x00)
                block = d;
            else
                block.insert(block.end(), d.begin(), d.end());
            // Earlier pieces are acknowledged without data. For a 128-byte block the closing
            // command is empty, so the result cannot depend on that command carrying data.
            if (p2 != 0x02)
                return Answer::Ok();
            return Answer::Ok(ins == 0xC6 ? PublicOp() : PrivateOp());
        }
        return Answer::Sw(0x6D00);
    }

    // Computes block^e mod n with the uploaded key. A length byte of 00 stands for 256, which does
    // not fit into one byte.
    Bytes PublicOp()
    {
        // 'n' L modulus 'e' 04 exponent.
        const size_t L = pub.at(1) == 0 ? 256 : pub.at(1);
        // The modulus starts after its two-byte head, and the exponent's head takes two bytes
        // more. For L = 128 the modulus lies at 2 to 129, the head of 'e' at 130 and 131, and the
        // exponent at 132 to 135, the end of the 136-byte form.
        const Bytes n(pub.begin() + 2, pub.begin() + 2 + L), e(pub.begin() + 4 + L, pub.begin() + 8 + L);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *bn = Bn(n), *be = Bn(e), *bm = Bn(block), *r = BN_new();
        BN_mod_exp(r, bm, be, bn, ctx);
        Bytes out = BnOut(r, L);
        for (BIGNUM* x : {bn, be, bm, r})
            BN_free(x);
        BN_CTX_free(ctx);
        return out;
    }

    // Takes the private operation by the Chinese remainder theorem, since the card form holds no
    // full private exponent. It is written apart from OpenSSL's own key handling, so swapped or
    // misplaced key items give a result that differs from OsslRaw.
    Bytes PrivateOp()
    {
        // 'p' 'q' 'P' 'Q' 'I', each h bytes: m = m2 + q * (I * (m1 - m2) mod p).
        const size_t h = priv.at(1);
        Bytes part[5];
        // Item i takes h + 2 bytes and its value starts after the two-byte head. With h = 64, item
        // 1, which is q, has its value at 68 to 131.
        for (size_t i = 0; i < 5; ++i)
            part[i] = Bytes(priv.begin() + i * (h + 2) + 2, priv.begin() + (i + 1) * (h + 2));
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *p = Bn(part[0]), *q = Bn(part[1]), *dp = Bn(part[2]), *dq = Bn(part[3]), *qi = Bn(part[4]);
        BIGNUM *c = Bn(block), *m1 = BN_new(), *m2 = BN_new(), *t = BN_new(), *m = BN_new();
        BN_mod_exp(m1, c, dp, p, ctx);
        BN_mod_exp(m2, c, dq, q, ctx);
        // m1 may be smaller than m2; BN_mod_sub still brings the difference into the range 0 to p
        // - 1, which the multiplication needs.
        BN_mod_sub(t, m1, m2, p, ctx);
        BN_mod_mul(t, t, qi, p, ctx);
        BN_mul(m, t, q, ctx);
        BN_add(m, m, m2);
        // t is at most p - 1 and m2 at most q - 1, so m is at most p * q - 1 and fits into the 2 *
        // h bytes of the modulus.
        Bytes out = BnOut(m, 2 * h);
        for (BIGNUM* x : {p, q, dp, dq, qi, c, m1, m2, t, m})
            BN_free(x);
        BN_CTX_free(ctx);
        return out;
    }
};

// Fixture that joins the scripted device to an RsaToken. Tests that need particular replies put
// their own handler in place of the token's.
class ExtKeyTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        ASSERT_EQ(m_dev.Open("extkey-test-device"), TSR_OK);
        // The handler is set after Open, so the token's count starts with the first command of the
        // test. It captures the fixture and not the token object, which lets Reset assign a new
        // token without setting the handler again.
        m_dev.m_handler = [this](const Bytes& cmd) { return m_token.Handle(cmd); };
    }
    // Empties the record of sent commands and gives the token its starting state, with no keys,
    // count 0 and no refusal. A handler that a test has replaced stays replaced.
    void Reset()
    {
        m_dev.m_vecSent.clear();
        m_token = RsaToken();
    }
    CScriptDevice m_dev;
    RsaToken m_token;
};

TEST_F(ExtKeyTest, RawRsaWithTheCallersKeysAgreesWithOpenSSL)
{
    // The expected headers follow from pieces of at most 128 bytes. A 136-byte public key is 80h +
    // 08h, the 330-byte private key 80h + 80h + 4Ah, and 650 bytes are five full pieces and 0Ah. A
    // 128-byte block fills the first piece and is closed by an empty one, while 256 bytes end with
    // a full piece.
    struct Case {
        u32 bits;
        Lines pubHeaders, privHeaders;
    } cases[] = {
        {1024,
         {"80 C6 80 00 80", "80 C6 80 02 08", "80 C6 01 00 80", "80 C6 01 02 00"},
         {"80 CA 80 00 80", "80 CA 80 01 80", "80 CA 80 02 4A", "80 CA 00 00 80", "80 CA 00 02 00"}},
        {2048,
         {"80 C6 80 00 80", "80 C6 80 01 80", "80 C6 80 02 08", "80 C6 01 00 80", "80 C6 01 02 80"},
         {"80 CA 80 00 80", "80 CA 80 01 80", "80 CA 80 01 80", "80 CA 80 01 80", "80 CA 80 01 80", "80 CA 80 02 0A",
          "80 CA 00 00 80", "80 CA 00 02 80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const RsaKey& k = TestRsaKey(c.bits);
        const u32 nMod = c.bits / 8;
        Bytes in = Fill(nMod, 0x21);
        // The modulus has its top bit set, so its first byte is at least 0x80 and a block that
        // starts with 01 is smaller.
        in[0] = 0x01;  // below the modulus
        const Bytes pub = k.Pub(), priv = k.Priv();
        ASSERT_EQ(pub.size(), c.bits == 1024 ? 136u : 264u);
        ASSERT_EQ(priv.size(), c.bits == 1024 ? 330u : 650u);

        Reset();
        // The 16 bytes behind the stated room show a write past the result.
        Bytes out(nMod + 16, 0xEE);
        u32 nIn = nMod;
        ASSERT_EQ(
            m_dev.ExtRSAPubKeyOperation(pub.data(), static_cast<u32>(pub.size()), in.data(), &nIn, out.data(), nMod),
            TSR_OK);
        EXPECT_EQ(Headers(m_dev), c.pubHeaders);
        EXPECT_EQ(m_token.pub, pub);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + nMod), OsslRaw(k, in, true));
        // The operation got nMod as its room, so the 16 bytes after it must still hold the fill.
        EXPECT_TRUE(Untouched(out, nMod));

        Reset();
        std::fill(out.begin(), out.end(), 0xEE);
        ASSERT_EQ(
            m_dev.ExtRSAPriKeyOperation(priv.data(), static_cast<u32>(priv.size()), in.data(), &nIn, out.data(), nMod),
            TSR_OK);
        EXPECT_EQ(Headers(m_dev), c.privHeaders);
        EXPECT_EQ(m_token.priv, priv);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + nMod), OsslRaw(k, in, false));

        // The result must fit the room.
        Reset();
        std::fill(out.begin(), out.end(), 0xEE);
        // One byte less than the modulus is too little, and the buffer must stay as it was,
        // without a partial result.
        EXPECT_EQ(m_dev.ExtRSAPubKeyOperation(pub.data(), static_cast<u32>(pub.size()), in.data(), &nIn, out.data(),
                                              nMod - 1),
                  TSR_BUFFER_TOO_SMALL);
        EXPECT_TRUE(Untouched(out));
        // A failing piece ends the chain with its status.
        Reset();
        // The count starts at 0, so this refuses the second key piece, 80 CA 80 01.
        m_token.nFailAt = 1;
        // The status word 6A80 comes back in the low half of the return value, with C000 above it.
        EXPECT_EQ(
            m_dev.ExtRSAPriKeyOperation(priv.data(), static_cast<u32>(priv.size()), in.data(), &nIn, out.data(), nMod),
            0xC0006A80u);
        // The accepted first piece and the refused second one; neither the rest of the key nor the
        // block follows.
        EXPECT_EQ(m_dev.m_vecSent.size(), 2u);
    }

    // A block that is not one modulus long is refused once the key is up.
    const RsaKey& k = TestRsaKey(1024);
    const Bytes pub = k.Pub(), in(256, 1);
    Bytes out(256);
    Reset();
    u32 nIn = 64;
    EXPECT_EQ(m_dev.ExtRSAPubKeyOperation(pub.data(), 136, in.data(), &nIn, out.data(), 256), TSR_INVALID_PARAM);
    // Just the two key pieces went out and no 80 C6 01 command, so the block's length is tested
    // between the key upload and the block.
    EXPECT_EQ(Headers(m_dev), (Lines{"80 C6 80 00 80", "80 C6 80 02 08"}));
}

// Each case differs from a valid key form in one respect, and the empty record of sent commands
// shows that the form is checked on the host before the token sees a byte.
TEST_F(ExtKeyTest, MalformedCallerKeysAreRefusedBeforeSending)
{
    const RsaKey& k = TestRsaKey(1024);
    Bytes pubBadE = k.Pub();
    // With a 128-byte modulus the 'e' tag stands at index 130 and its length at 131. The value
    // says 3 while four exponent bytes follow.
    pubBadE[131] = 0x03;  // exponent length byte
    Bytes pubBadTag = k.Pub();
    pubBadTag[0] = 'N';
    // The items take 3 * 66 + 65 + 67 = 330 bytes, the right total for 1024 bits. The lengths of
    // 'Q' and 'I' are what is wrong, so a test of the total alone would let this key pass.
    Bytes privShort = Cat({CardItem('p', Bytes(64, 1)), CardItem('q', Bytes(64, 1)), CardItem('P', Bytes(64, 1)),
                           CardItem('Q', Bytes(63, 1)), CardItem('I', Bytes(65, 1))});
    // A complete private form with 130 + 6 further bytes; the extra items make it 466 bytes long,
    // which is refused although its first 330 bytes are valid.
    Bytes privLong = Cat({k.Priv(), CardItem('n', k.n), CardItem('e', k.e)});
    Bytes sm2 = Cat({CardItem('x', Bytes(32, 1)), CardItem('y', Bytes(32, 2))});
    // `len` is kept apart from the size of `key` so that a case can state a length that does not
    // match its bytes, as the one with 135 does.
    struct Case {
        const char* what;
        Bytes key;
        u32 len;
        bool bPrivate;
    } cases[] = {
        {"exponent length", pubBadE, 136, false},
        {"tag", pubBadTag, 136, false},
        {"length of another size", k.Pub(), 135, false},
        {"longer than its form", Cat({k.Pub(), Bytes(8, 0)}), 144, false},
        {"SM2 form", sm2, 68, false},
        {"private items of other lengths", privShort, 330, true},
        {"private form with public part", privLong, static_cast<u32>(privLong.size()), true},
        {"public form as private", k.Pub(), 136, true},
    };
    const Bytes in(128, 1);
    Bytes out(256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        u32 nIn = 128;
        if (c.bPrivate) {
            EXPECT_EQ(m_dev.ExtRSAPriKeyOperation(c.key.data(), c.len, in.data(), &nIn, out.data(), 256), TSR_KEY_BLOB);
        } else {
            EXPECT_EQ(m_dev.ExtRSAPubKeyOperation(c.key.data(), c.len, in.data(), &nIn, out.data(), 256), TSR_KEY_BLOB);
            u32 nOut = 256;
            EXPECT_EQ(m_dev.ExtRSAVerify(c.key.data(), c.len, in.data(), &nIn, out.data(), &nOut), TSR_KEY_BLOB);
            // 20 bytes of data would fit into a 1024-bit block, so the refusal can be put down to
            // the key.
            u32 nData = 20;
            EXPECT_EQ(m_dev.ExtPubKeyVerify(c.key.data(), c.len, in.data(), &nData, in.data(), &nIn), TSR_KEY_BLOB);
        }
        EXPECT_TRUE(m_dev.m_vecSent.empty());
    }
}

TEST_F(ExtKeyTest, ExtRSAVerifyReturnsTheRecoveredBlock)
{
    const RsaKey& k = TestRsaKey(2048);
    const Bytes pub = k.Pub();
    const Bytes msg = Fill(40, 0x61);
    const Bytes sig = OsslRaw(k, msg, false, RSA_PKCS1_PADDING);
    // nOut may be 0 for the length query. The query sets it to 256, and that value then serves as
    // the room of the real call.
    u32 nSig = static_cast<u32>(sig.size()), nOut = 0;
    // Without out: the signature's length, nothing sent.
    ASSERT_EQ(m_dev.ExtRSAVerify(pub.data(), 264, sig.data(), &nSig, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 256u);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    Bytes out(256 + 8, 0xEE);
    ASSERT_EQ(m_dev.ExtRSAVerify(pub.data(), 264, sig.data(), &nSig, out.data(), &nOut), TSR_OK);
    EXPECT_EQ(nOut, 256u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 256), OsslRaw(k, sig, true));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x01);
    // The message is the end of the block, without the 8 guard bytes behind it: 264 - 8 - 40 = 216
    // up to 255. Before it stand 00 01, 213 bytes FF and the separator 00.
    EXPECT_EQ(Bytes(out.end() - 8 - 40, out.end() - 8), msg);
    Reset();
    // One byte less than the 256-byte block, which must leave the buffer unwritten.
    nOut = 255;
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(m_dev.ExtRSAVerify(pub.data(), 264, sig.data(), &nSig, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Untouched(out));
}

TEST_F(ExtKeyTest, RsaVerificationNeedsTheType1Block)
{
    for (u32 bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const RsaKey& k = TestRsaKey(bits);
        const u32 nMod = bits / 8;
        const Bytes pub = k.Pub();
        // Starts from a reset token, so after a call the record of sent commands belongs to that
        // verification alone.
        auto verify = [&](const Bytes& data, const Bytes& sig) {
            Reset();
            u32 nData = static_cast<u32>(data.size()), nSig = static_cast<u32>(sig.size());
            return m_dev.ExtPubKeyVerify(pub.data(), static_cast<u32>(pub.size()), data.data(), &nData, sig.data(),
                                         &nSig);
        };

        // A signature over data that fill the block: the data follow 00 01, eight FF and 00.
        const Bytes full = Fill(nMod - 11, 0x30);
        const Bytes sigFull = OsslRaw(k, full, false, RSA_PKCS1_PADDING);
        EXPECT_EQ(verify(full, sigFull), TSR_OK);
        EXPECT_EQ(Headers(m_dev).back(), bits == 1024 ? "80 C6 01 02 00" : "80 C6 01 02 80");
        Bytes tampered = full;
        // A single changed bit in the last byte must be noticed, so the comparison has to reach
        // the end of the data.
        tampered.back() ^= 1;
        EXPECT_EQ(verify(tampered, sigFull), TSR_VERIFY_FAILED);

        // Shorter signed data, a 32-byte digest: the signature verifies against exactly the
        // data it signed; data that end like the block but take in the padding do not.
        const Bytes digest = Fill(32, 0x70);
        const Bytes sigShort = OsslRaw(k, digest, false, RSA_PKCS1_PADDING);
        EXPECT_EQ(verify(digest, sigShort), TSR_OK);
        // Rebuilds the last nMod - 11 bytes of the signed block. For 1024 bits the block is 00 01,
        // 93 bytes FF, 00 and the digest, and its bytes from offset 11 on are 84 bytes FF, 00 and
        // the digest, 117 in all. A comparison at the fixed offset 11 would accept them; the rule
        // refuses them because the byte before is FF and not the separator.
        Bytes tail(nMod - 11 - 33, 0xFF);
        tail.push_back(0x00);
        tail.insert(tail.end(), digest.begin(), digest.end());
        EXPECT_EQ(verify(tail, sigShort), TSR_VERIFY_FAILED);
        // These 31 bytes also match the end of the block, but the byte in front of them is the
        // digest's first byte and not the separator.
        EXPECT_EQ(verify(Bytes(digest.begin() + 1, digest.end()), sigShort), TSR_VERIFY_FAILED);

        // A block of another form that holds the same data from offset 11 never verifies:
        // an encryption block (00 02 ...) made into a "signature" with the private key.
        Bytes type2(nMod, 0);
        // With nMod - 11 data bytes the type-2 padding has eight random nonzero bytes, which puts
        // the data at offset 11, just where the full type-1 block has them. What differs are the
        // type byte and the padding bytes.
        ASSERT_EQ(1, RSA_padding_add_PKCS1_type_2(type2.data(), static_cast<int>(nMod), full.data(),
                                                  static_cast<int>(full.size())));
        // The raw private operation adds no padding, so the public operation later recovers this
        // type-2 block unchanged.
        const Bytes sigType2 = OsslRaw(k, type2, false);
        ASSERT_EQ(Bytes(type2.begin() + 11, type2.end()), full);
        EXPECT_EQ(verify(full, sigType2), TSR_VERIFY_FAILED);

        // Data that cannot be compared are refused before anything is sent.
        EXPECT_EQ(verify(Bytes(), sigFull), TSR_INVALID_PARAM);
        // One byte more than a type-1 block can hold, 118 for 1024 bits.
        EXPECT_EQ(verify(Fill(nMod - 10, 1), sigFull), TSR_INVALID_PARAM);
        EXPECT_TRUE(m_dev.m_vecSent.empty());
    }
}

TEST_F(ExtKeyTest, Type1BlockRuleOnScriptedBlocks)
{
    // The reply block is given directly: only 00 01, at least eight FF, 00 and the data up
    // to the end of the block verify.
    const Bytes d20 = Fill(20, 0x40), d117 = Fill(117, 0x40);
    // The result has 3 + nFF + data + tail bytes. 105 FF with 20 data bytes and 8 FF with 117 both
    // make the 128 bytes of a 1024-bit block.
    auto type1 = [](size_t nFF, const Bytes& data, const Bytes& tail = Bytes()) {
        return Cat({Hex("00 01"), Bytes(nFF, 0xFF), Hex("00"), data, tail});
    };
    // Except for the last three, the replies are 128 bytes long, so it is their content that
    // decides. In "seven FF" the separator at index 10 and the data at 11 are in place and just
    // index 9 is wrong: 2 + 7 + 2 + 117 = 128. The last three have 127, 129 and 0 bytes.
    struct Case {
        const char* what;
        Bytes reply;
        Bytes data;
        TSRV rv;
    } cases[] = {
        {"whole block", type1(105, d20), d20, TSR_OK},
        {"eight FF", type1(8, d117), d117, TSR_OK},
        {"tail garbage", type1(8, d20, Bytes(97, 0x5A)), d20, TSR_VERIFY_FAILED},
        {"tail of zeros", type1(8, d20, Bytes(97, 0x00)), d20, TSR_VERIFY_FAILED},
        {"no separator", Cat({Hex("00 01"), Bytes(106, 0xFF), d20}), d20, TSR_VERIFY_FAILED},
        {"FF at index 10, data after it", Cat({Hex("00 01"), Bytes(9, 0xFF), d117}), d117, TSR_VERIFY_FAILED},
        {"seven FF", Cat({Hex("00 01"), Bytes(7, 0xFF), Hex("00 00"), d117}), d117, TSR_VERIFY_FAILED},
        {"seven FF, data after the separator", Cat({Hex("00 01"), Bytes(7, 0xFF), Hex("00"), Fill(118, 0x40)}),
         Fill(118, 0x40), TSR_INVALID_PARAM},
        {"00 02", Cat({Hex("00 02"), Bytes(105, 0xFF), Hex("00"), d20}), d20, TSR_VERIFY_FAILED},
        {"01 01", Cat({Hex("01 01"), Bytes(105, 0xFF), Hex("00"), d20}), d20, TSR_VERIFY_FAILED},
        {"a byte other than FF in the run",
         Cat({Hex("00 01"), Bytes(8, 0xFF), Hex("01"), Bytes(96, 0xFF), Hex("00"), d20}), d20, TSR_VERIFY_FAILED},
        {"zeros before the data", Cat({Bytes(108, 0x00), d20}), d20, TSR_VERIFY_FAILED},
        {"block shorter than the signature", type1(104, d20), d20, TSR_VERIFY_FAILED},
        {"block longer than the signature", type1(106, d20), d20, TSR_VERIFY_FAILED},
        {"no block", Bytes(), d20, TSR_VERIFY_FAILED},
    };
    const RsaKey& k = TestRsaKey(1024);
    const Bytes pub = k.Pub();
    const Bytes sig(128, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // TSR_INVALID_PARAM is expected for the 118 data bytes, one more than the block can hold;
        // that case must end before the first command, the others after the reply.
        const bool bSent = c.rv != TSR_INVALID_PARAM;
        m_dev.m_vecSent.clear();
        // The reply goes to the closing block command, P1 01 with P2 02. The last key piece also
        // has P2 02 but P1 80, so P2 alone would not tell them apart.
        m_dev.m_handler = [&](const Bytes& cmd) {
            return cmd[3] == 0x02 && cmd[2] == 0x01 ? Answer::Ok(c.reply) : Answer::Ok();
        };
        u32 nData = static_cast<u32>(c.data.size()), nSig = 128;
        EXPECT_EQ(m_dev.ExtPubKeyVerify(pub.data(), 136, c.data.data(), &nData, sig.data(), &nSig), c.rv);
        EXPECT_EQ(m_dev.m_vecSent.empty(), !bSent);

        // The verification with a key file checks by the same rule.
        m_dev.m_vecSent.clear();
        // With a key file the block commands carry class 8C, while the command that names the file
        // has class 80 and gets a plain success.
        m_dev.m_handler = [&](const Bytes& cmd) {
            return cmd[0] == 0x8C && cmd[3] == 0x02 ? Answer::Ok(c.reply) : Answer::Ok();
        };
        u16 wFid = 0xEF22;
        EXPECT_EQ(m_dev.VerifyByKeyFid(&wFid, c.data.data(), &nData, sig.data(), &nSig), c.rv);
        if (bSent) {
            EXPECT_EQ(Headers(m_dev), (Lines{"80 C6 00 00 02", "8C C6 01 00 80", "8C C6 01 02 00"}));
            // The file id travels as two bytes, high byte first.
            EXPECT_EQ(m_dev.m_vecSent[0], Hex("80 C6 00 00 02 EF 22"));
        } else {
            EXPECT_TRUE(m_dev.m_vecSent.empty());
        }
    }
}

TEST_F(ExtKeyTest, VerifyByKeyFid)
{
    const RsaKey& k = TestRsaKey(2048);
    const Bytes full = Fill(256 - 11, 0x30);
    const Bytes sig = OsslRaw(k, full, false, RSA_PKCS1_PADDING);
    // The block a token with this key would recover. It is computed beforehand because the handler
    // below just replays it and does not look at the signature it is sent.
    const Bytes block = OsslRaw(k, sig, true);
    u16 wFid = 0xEF22;
    u32 nData = static_cast<u32>(full.size()), nSig = 256;
    m_dev.m_handler = [&](const Bytes& cmd) {
        return cmd[0] == 0x8C && cmd[3] == 0x02 ? Answer::Ok(block) : Answer::Ok();
    };
    ASSERT_EQ(m_dev.VerifyByKeyFid(&wFid, full.data(), &nData, sig.data(), &nSig), TSR_OK);
    EXPECT_EQ(Headers(m_dev), (Lines{"80 C6 00 00 02", "8C C6 01 00 80", "8C C6 01 02 80"}));
    // The signature goes out in two pieces of 128 bytes in their original order.
    EXPECT_EQ(Data(m_dev.m_vecSent[1]), Bytes(sig.begin(), sig.begin() + 128));
    EXPECT_EQ(Data(m_dev.m_vecSent[2]), Bytes(sig.begin() + 128, sig.end()));
    // Success from the token alone is not a verification.
    Bytes other = full;
    // The token still answers with the block of `full`, so the difference has to be found by the
    // comparison on the host.
    other[0] ^= 0x80;
    EXPECT_EQ(m_dev.VerifyByKeyFid(&wFid, other.data(), &nData, sig.data(), &nSig), TSR_VERIFY_FAILED);
    // Success without a block leaves nothing to compare and must not count as verified.
    m_dev.m_handler = [](const Bytes&) { return Answer::Ok(); };
    EXPECT_EQ(m_dev.VerifyByKeyFid(&wFid, full.data(), &nData, sig.data(), &nSig), TSR_VERIFY_FAILED);
    // Status 6985 has a return code of its own, whereas 6A80 comes back as 0xC0006A80.
    m_dev.m_handler = [](const Bytes&) { return Answer::Sw(0x6985); };
    EXPECT_EQ(m_dev.VerifyByKeyFid(&wFid, full.data(), &nData, sig.data(), &nSig), TSR_KEY_UNUSABLE);
    m_dev.m_vecSent.clear();
    // 200 bytes is neither the 64 of an SM2 signature nor the 128 or 256 of the RSA ones used
    // here.
    nSig = 200;
    EXPECT_EQ(m_dev.VerifyByKeyFid(&wFid, full.data(), &nData, sig.data(), &nSig), TSR_NOT_SUPPORTED);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // SM2: the key form of the file, the digest and the signature in one command; the
    // token's status is the verdict.
    const Bytes key = Cat({CardItem('x', Fill(32, 1)), CardItem('y', Fill(32, 0x41))});
    Bytes file = key;
    // The 68-byte key form stands at the start of the file and zeros follow, so the key must be
    // found without relying on the file's size.
    file.resize(0x400, 0);
    TSRV verdict = TSR_OK;
    // Plays a small file: A4 succeeds, 34 answers ten bytes with the file size in bytes 2 and 3,
    // and B0 returns cmd[4] bytes from the offset in P1 and P2. Other commands, the verification
    // among them, get the current verdict. `file` and `verdict` are captured by reference, so the
    // later changes take effect without a new handler.
    m_dev.m_handler = [&](const Bytes& cmd) {
        if (cmd[1] == 0xA4)
            return Answer::Ok();
        if (cmd[1] == 0x34)
            return Answer::Ok(
                {0, 0, static_cast<u8>(file.size() >> 8), static_cast<u8>(file.size()), 0, 0, 0, 0, 0, 0});
        if (cmd[1] == 0xB0) {
            const size_t off = static_cast<size_t>(cmd[2]) << 8 | cmd[3];
            return Answer::Ok(Bytes(file.begin() + off, file.begin() + off + cmd[4]));
        }
        return verdict == TSR_OK ? Answer::Ok() : Answer::Sw(CARD_SW_VALUE(verdict));
    };
    const Bytes digest = Fill(32, 0x90), sm2sig = Fill(64, 0xA0);
    nData = 32;
    nSig = 64;
    m_dev.m_vecSent.clear();
    ASSERT_EQ(m_dev.VerifyByKeyFid(&wFid, digest.data(), &nData, sm2sig.data(), &nSig), TSR_OK);
    // A4h is 164 = 68 + 32 + 64, the lengths of key form, digest and signature.
    EXPECT_EQ(m_dev.m_vecSent.back(), Cat({Hex("80 E6 80 00 A4"), key, digest, sm2sig}));
    verdict = CARD_SW(0x6A80);
    EXPECT_EQ(m_dev.VerifyByKeyFid(&wFid, digest.data(), &nData, sm2sig.data(), &nSig), 0xC0006A80u);
    // A file that holds no SM2 key form.
    verdict = TSR_OK;
    // 'x' takes 34 bytes, so index 34 holds the 'y' tag and 35 its length. 21h claims one byte
    // more than the 32 of a coordinate.
    file[35] = 0x21;
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.VerifyByKeyFid(&wFid, digest.data(), &nData, sm2sig.data(), &nSig), TSR_KEY_BLOB);
    // The last command sent is still one that deals with the file, so a bad key form stops the
    // call before the verification.
    EXPECT_NE(Headers(m_dev, 2).back(), "80 E6");
}

TEST_F(ExtKeyTest, Sm2VerificationWithTheCallersKey)
{
    const Bytes key = Cat({CardItem('x', Fill(32, 1)), CardItem('y', Fill(32, 0x41))});
    const Bytes digest = Fill(32, 0x90), sig = Fill(64, 0xA0);
    u16 wSw = 0x9000;
    m_dev.m_handler = [&](const Bytes&) { return Answer::Sw(wSw); };
    // Takes the lengths by value because ExtPubKeyVerify wants pointers to them; the data stay the
    // same and just the stated lengths vary.
    auto verify = [&](u32 keyLen, u32 dataLen, u32 sigLen) {
        return m_dev.ExtPubKeyVerify(key.data(), keyLen, digest.data(), &dataLen, sig.data(), &sigLen);
    };
    ASSERT_EQ(verify(68, 32, 64), TSR_OK);
    ASSERT_EQ(m_dev.m_vecSent.size(), 1u);
    EXPECT_EQ(m_dev.m_vecSent[0], Cat({Hex("80 E6 80 00 A4"), key, digest, sig}));
    wSw = 0x6A80;
    EXPECT_EQ(verify(68, 32, 64), 0xC0006A80u);
    m_dev.m_vecSent.clear();
    // Three wrong lengths, one at a time: a digest of 20 bytes, a signature of 63 and a key of 70.
    // The key buffer has just 68 bytes, so the last call states more than is there.
    EXPECT_EQ(verify(68, 20, 64), TSR_INVALID_PARAM);
    EXPECT_EQ(verify(68, 32, 63), TSR_INVALID_PARAM);
    EXPECT_EQ(verify(70, 32, 64), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

TEST_F(ExtKeyTest, Sm2EncryptionSigningAndDecryption)
{
    // Encryption: the key as 'x' 'y' items, then the data; the cipher is both replies.
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof(pub));
    pub.BitLen = 256;
    const Bytes x = Fill(32, 0x10), y = Fill(32, 0x30);
    // The 32-byte coordinates go into the second half of their fields, bytes 32 to 63, and the
    // bytes before them stay zero.
    std::copy(x.begin(), x.end(), pub.XCoordinate + 32);
    std::copy(y.begin(), y.end(), pub.YCoordinate + 32);
    // The replies of 64 and 48 bytes make 112, which is the 16 plain bytes plus 96.
    const Bytes a = Fill(64, 0x01), b = Fill(48, 0x81), plain = Fill(16, 0x55);
    m_dev.m_handler = [&](const Bytes& cmd) { return Answer::Ok(cmd[3] == 0x00 ? a : b); };
    Bytes out(112 + 8, 0xEE);
    u32 nOut = 0;
    ASSERT_EQ(m_dev.ExtECCEncrypt(&pub, plain.data(), 16, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 112u);
    ASSERT_EQ(m_dev.ExtECCEncrypt(&pub, plain.data(), 16, out.data(), &nOut), TSR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 112), Cat({a, b}));
    EXPECT_TRUE(Untouched(out, 112));
    // Two commands for each of the two calls: the length query with a null buffer runs the whole
    // exchange as well, so the commands of the real encryption are at index 2 and 3.
    ASSERT_EQ(m_dev.m_vecSent.size(), 4u);
    // 44h is 68, two items of 2 + 32 bytes with the tags 78h for 'x' and 79h for 'y'.
    EXPECT_EQ(m_dev.m_vecSent[2], Cat({Hex("80 EA 00 00 44 78 20"), x, Hex("79 20"), y}));
    EXPECT_EQ(m_dev.m_vecSent[3], Cat({Hex("80 EA 00 02 10"), plain}));
    nOut = 111;
    EXPECT_EQ(m_dev.ExtECCEncrypt(&pub, plain.data(), 16, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    m_dev.m_vecSent.clear();
    pub.BitLen = 255;
    EXPECT_EQ(m_dev.ExtECCEncrypt(&pub, plain.data(), 16, out.data(), &nOut), TSR_INVALID_PARAM);
    pub.BitLen = 256;
    const Bytes big(300, 1);
    // 256 bytes do not fit the one-byte length of the data command.
    EXPECT_EQ(m_dev.ExtECCEncrypt(&pub, big.data(), 256, out.data(), &nOut), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // Signing: four commands, the key in the second; a signature is 64 bytes.
    const Bytes d = Fill(32, 0xD0), digest = Fill(32, 0x90), sig = Fill(64, 0x5A);
    // The signature answers 80 CA 00 02. The command with the key also has P2 02 but P1 82 and
    // gets an empty success.
    m_dev.m_handler = [&](const Bytes& cmd) {
        return cmd[2] == 0x00 && cmd[3] == 0x02 ? Answer::Ok(sig) : Answer::Ok();
    };
    Bytes sigOut(64 + 8, 0xEE);
    ASSERT_EQ(m_dev.ExtEccSign(d.data(), 32, digest.data(), 32, sigOut.data()), TSR_OK);
    EXPECT_EQ(Bytes(sigOut.begin(), sigOut.begin() + 64), sig);
    EXPECT_TRUE(Untouched(sigOut, 64));
    // 22h is 34, the tag 64h for 'd', its length 20h and the 32 key bytes. The digest and the
    // closing command follow once the key is up.
    EXPECT_EQ(m_dev.m_vecSent, (std::vector<Bytes>{Hex("80 CA 82 00 00"), Cat({Hex("80 CA 82 02 22 64 20"), d}),
                                                   Cat({Hex("80 CA 00 00 20"), digest}), Hex("80 CA 00 02 00")}));
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.ExtEccSign(d.data(), 32, digest.data(), 33, sigOut.data()), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.ExtEccSign(d.data(), 31, digest.data(), 32, sigOut.data()), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    // An 80-byte answer would overrun the 72-byte buffer. It must be refused as wrong data and not
    // cut to 64 bytes, so the buffer stays unwritten.
    m_dev.m_handler = [&](const Bytes& cmd) {
        return cmd[2] == 0x00 && cmd[3] == 0x02 ? Answer::Ok(Fill(80, 1)) : Answer::Ok();
    };
    std::fill(sigOut.begin(), sigOut.end(), 0xEE);
    EXPECT_EQ(m_dev.ExtEccSign(d.data(), 32, digest.data(), 32, sigOut.data()), TSR_DATA_ERROR);
    EXPECT_TRUE(Untouched(sigOut));
    // Refuses the second command, the one that carries the key; its status becomes the result.
    m_dev.m_handler = [&](const Bytes& cmd) { return Answer::Sw(cmd[3] == 0x02 && cmd[2] == 0x82 ? 0x6A80 : 0x9000); };
    EXPECT_EQ(m_dev.ExtEccSign(d.data(), 32, digest.data(), 32, sigOut.data()), 0xC0006A80u);

    // Decryption: key, C1 and C3 in one command, then C2.
    const Bytes c1 = Fill(64, 0x11), c2 = Fill(16, 0x22), c3 = Fill(32, 0x33), result = Fill(16, 0x44);
    m_dev.m_handler = [&](const Bytes& cmd) { return cmd[3] == 0x02 ? Answer::Ok(result) : Answer::Ok(); };
    m_dev.m_vecSent.clear();
    Bytes plainOut(16 + 8, 0xEE);
    nOut = 16;
    ASSERT_EQ(m_dev.ExtECCDecrypt(d.data(), 32, c1.data(), 64, c2.data(), 16, c3.data(), 32, plainOut.data(), &nOut),
              TSR_OK);
    EXPECT_EQ(nOut, 16u);
    EXPECT_EQ(Bytes(plainOut.begin(), plainOut.begin() + 16), result);
    // 82h is 130 = 34 + 64 + 32, the key item with C1 and C3. C2 travels alone in the closing
    // command.
    EXPECT_EQ(m_dev.m_vecSent,
              (std::vector<Bytes>{Cat({Hex("80 E8 81 00 82 64 20"), d, c1, c3}), Cat({Hex("80 E8 00 02 10"), c2})}));
    m_dev.m_vecSent.clear();
    // With nOut still 16 this input breaks both bounds. The expected TSR_INVALID_PARAM shows that
    // the length of C2 is judged before the room.
    const Bytes c2Long = Fill(33, 0x22);
    EXPECT_EQ(
        m_dev.ExtECCDecrypt(d.data(), 32, c1.data(), 64, c2Long.data(), 33, c3.data(), 32, plainOut.data(), &nOut),
        TSR_INVALID_PARAM);
    // 8 bytes are too few for the 16 of C2, which is known without the token, so nothing is sent.
    nOut = 8;
    EXPECT_EQ(m_dev.ExtECCDecrypt(d.data(), 32, c1.data(), 64, c2.data(), 16, c3.data(), 32, plainOut.data(), &nOut),
              TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_dev.ExtECCDecrypt(d.data(), 32, c1.data(), 63, c2.data(), 16, c3.data(), 32, plainOut.data(), &nOut),
              TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    // A reply longer than the caller's room is never copied.
    m_dev.m_handler = [&](const Bytes& cmd) { return cmd[3] == 0x02 ? Answer::Ok(Fill(40, 1)) : Answer::Ok(); };
    nOut = 16;
    std::fill(plainOut.begin(), plainOut.end(), 0xEE);
    EXPECT_EQ(m_dev.ExtECCDecrypt(d.data(), 32, c1.data(), 64, c2.data(), 16, c3.data(), 32, plainOut.data(), &nOut),
              TSR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Untouched(plainOut));
}

// ---- Nothing secret in the log ---------------------------------------------------------

std::string LowerHex(const Bytes& b, bool bSpaced)
{
    std::string s = ToHex(b);
    if (!bSpaced)
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(ExtKeyTest, KeyCommandsLogNoKeyMaterial)
{
    testsupport::TempDir dir;
    // Drops an existing logger first, so that the new instance writes to the temporary folder, at
    // debug level, where the most would be logged.
    CLogManager::DeleteInstance();
    CLogManager::GetInstance()->Init(dir.Path().c_str(), "KEYS", 0, 2, TS_LOG_DBG, false);

    const RsaKey& k = TestRsaKey(1024);
    const Bytes priv = k.Priv(), block = Fill(128, 0x21);
    const Bytes d = Fill(32, 0xD1), digest = Fill(32, 0x91), session = Fill(16, 0xC3);
    const Bytes c1 = Fill(64, 0x11), c2 = Fill(16, 0x22), c3 = Fill(32, 0x33);
    Bytes out(1200);
    u32 nIn = 128, nOut = 0;

    // Refusals at every step of the chains that carry keys, and answers of the wrong form.
    for (size_t nFail = 0; nFail < 5; ++nFail) {
        Reset();
        m_token.nFailAt = nFail;
        EXPECT_NE(m_dev.ExtRSAPriKeyOperation(priv.data(), 330, block.data(), &nIn, out.data(), 128), TSR_OK);
    }
    // The same 80-byte answer comes once with an error status and once with success. Both must
    // make the signature fail, the second because 80 is not 64, and neither may put the answer
    // into the log.
    for (u16 sw : {0x6A80, 0x9000}) {
        m_dev.m_handler = [sw](const Bytes&) { return Answer::Sw(sw, Fill(80, 0x99)); };
        EXPECT_NE(m_dev.ExtEccSign(d.data(), 32, digest.data(), 32, out.data()), TSR_OK);
        nOut = 8;
        EXPECT_NE(m_dev.ExtECCDecrypt(d.data(), 32, c1.data(), 64, c2.data(), 16, c3.data(), 32, out.data(), &nOut),
                  TSR_OK);
        u16 wWrap = 0, wId = 0;
        u32 nAlg = ALGID_SM4, nLen = 16;
        // A one-byte answer is the wrong form for the calls that follow, so with status 9000 they
        // fail on the host's own checks.
        m_dev.m_handler = [sw](const Bytes&) { return Answer::Sw(sw, Bytes{1}); };
        EXPECT_NE(m_dev.ImportSessionKey(&wWrap, &nAlg, session.data(), &nLen, &wId), TSR_OK);
        wWrap = 0xEF11;
        EXPECT_NE(m_dev.ImportSessionKey(&wWrap, &nAlg, session.data(), &nLen, &wId), TSR_OK);
        nLen = 32;
        EXPECT_NE(m_dev.EccSignData(0xEF12, digest.data(), &nLen, out.data()), TSR_OK);
    }
    // Exportable key material: a withheld exponent, then a malformed component.
    const char tags[8] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};
    // Same order as `tags`, indexed by P2. The zeros at index 1 are a placeholder for the
    // exponent, which the handler withholds with 6A86.
    const Bytes parts[8] = {k.n, Bytes(128, 0), k.p, k.q, k.dp, k.dq, k.qinv, k.e};
    // 9 matches no component, so the first round has well-formed items and just the exponent
    // missing. 6 is the 'I' item, which in the second round gets a byte more than its length says.
    for (u8 nBad : {u8(9), u8(6)}) {
        m_dev.m_handler = [&](const Bytes& cmd) {
            if (cmd[3] == 1)
                return Answer::Sw(0x6A86);
            Bytes item = CardItem(static_cast<u8>(tags[cmd[3]]), parts[cmd[3]]);
            if (cmd[3] == nBad)
                item.push_back(0);
            return Answer::Ok(item);
        };
        nOut = 596;
        // The return value is left aside, since what counts here is what the call writes to the
        // log.
        m_dev.GenExtRSAKey(1024, out.data(), &nOut);
    }
    // The logger is removed before the folder is read, so nothing is added while the search runs.
    CLogManager::DeleteInstance();

    const std::string strLog = testsupport::ReadFolderText(dir.Path());
    std::string strLower = strLog;
    for (char& c : strLower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Proves that the log was written and that the malformed component was reported. Without it,
    // an empty log would pass all the searches below.
    EXPECT_NE(strLog.find("GenExtRSAKey component 6"), std::string::npos) << strLog;
    // Eight bytes from the start of each value also find a dump that was cut short, and are long
    // enough that a chance match is very unlikely. The last entry stands for the start of the
    // 80-byte answer above.
    const Bytes secrets[] = {Bytes(k.p.begin(), k.p.begin() + 8),   Bytes(k.q.begin(), k.q.begin() + 8),
                             Bytes(k.dp.begin(), k.dp.begin() + 8), Bytes(k.qinv.begin(), k.qinv.begin() + 8),
                             Bytes(d.begin(), d.begin() + 8),       Bytes(session.begin(), session.begin() + 8),
                             Bytes(c2.begin(), c2.begin() + 8),     Fill(8, 0x99)};
    for (const Bytes& sec : secrets) {
        // Searches for the raw bytes in the log as it is, then for both hex spellings in the
        // lowercase copy, so upper-case dumps are found too. A failure prints the hex text that
        // was found.
        EXPECT_EQ(strLog.find(std::string(sec.begin(), sec.end())), std::string::npos);
        EXPECT_EQ(strLower.find(LowerHex(sec, false)), std::string::npos) << LowerHex(sec, true);
        EXPECT_EQ(strLower.find(LowerHex(sec, true)), std::string::npos) << LowerHex(sec, true);
    }
}

}  // namespace
