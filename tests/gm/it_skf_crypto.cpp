// The exported cryptographic functions over the virtual token, with OpenSSL as the oracle:
// random numbers, session keys and SM4, digests with the identity, MACs, SM2 and RSA.
#include "it_skf_util.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "support/OsslOracle.h"
#include "support/OsslProviders.h"

using namespace skftest;
using testsupport::Bytes;
using testsupport::Cat;

namespace {

// Short names for the three SM4 modes under test. OsslSm4 maps the same values to OpenSSL's
// ciphers, so a mode added here needs a branch there too.
const ULONG kSm4Ecb = SGD_SMS4_ECB, kSm4Cbc = SGD_SMS4_CBC, kSm4Ofb = SGD_SMS4_OFB;
// The algorithm identifier EccContainer passes when it generates a key pair.
const ULONG kSgdSm2 = 0x00020100;

Bytes Rnd(size_t n) { return testsupport::RandomBytes(n); }

// Builds the parameter block that the cipher and MAC Init calls take. An empty iv gives IVLen 0,
// which is how the tests call ECB on exported and imported session keys. The copy is not bounded
// here, so iv must fit the IV field; the callers pass 16 bytes or none. ulPad is 0 for no padding
// and 1 for padding.
BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG ulPad)
{
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof(p));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!iv.empty())
        std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = ulPad;
    return p;
}

// Any value other than ECB or CBC falls through to OFB, so pass one of the three constants above.
const EVP_CIPHER* OsslSm4(ULONG ulAlg)
{
    return ulAlg == kSm4Ecb ? EVP_sm4_ecb() : ulAlg == kSm4Cbc ? EVP_sm4_cbc() : EVP_sm4_ofb();
}

// The 256-bit numbers in the SKF blobs sit at the right of 64-byte fields. This takes bytes 32 to
// 63, the form the OpenSSL helpers work with; the writing side uses the matching "+ 32" offsets.
Bytes Right32(const BYTE* p64) { return Bytes(p64 + 32, p64 + 64); }

// The fixture for all the tests here: one token, a connected device and a verified application,
// made anew for each test. Key and Run drive a session key through the exported functions, and
// EccContainer supplies a container with an SM2 key pair. GoogleTest builds a new object per test,
// so a test that disconnects the device does not disturb the next.
class SkfCryptoTest : public SkfTest {
protected:
    // The order matters: the token has to exist before a device is opened on it, the application
    // is opened on that device, and the PIN check comes last on the application. A failed
    // assertion here is fatal, so GoogleTest skips the test body.
    void SetUp() override
    {
        SkfTest::SetUp();
        testsupport::LoadOsslProviders();
        m_pToken = &AddRoomyToken();
        m_hDev = Dev();
        m_hApp = App(m_hDev, "crypto");
        ASSERT_EQ(Verify(m_hApp), SAR_OK);
    }
    // Loads a plain key value as a session key of the device and returns its tracked handle. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value; on
    // failure the test goes on, so a wrong handle shows up in the next call.
    HANDLE Key(ULONG ulAlg, const Bytes& key)
    {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(m_hDev, const_cast<BYTE*>(key.data()), ulAlg, &h), SAR_OK);
        return Track(h);
    }
    // Carries one whole encryption or decryption through the exports, either in one call or as
    // Update, Update, Final. Init runs every time, so a single handle can be used for both
    // directions in turn. *pRv holds the status of the last call made, and the caller must check
    // it, because the returned bytes alone do not tell a failure from a short result.
    Bytes Run(HANDLE hKey, bool bEnc, const BLOCKCIPHERPARAM& p, const Bytes& in, bool bStream, ULONG* pRv)
    {
        *pRv = bEnc ? SKF_EncryptInit(hKey, p) : SKF_DecryptInit(hKey, p);
        if (*pRv != SAR_OK)
            return Bytes();
        // Leaves room for two blocks beyond the input; padding adds at most one.
        Bytes out(in.size() + 32);
        BYTE* pIn = const_cast<BYTE*>(in.data());
        if (!bStream) {
            // The first call has a null output and only asks for the size; the second does the
            // work with n as the room available. A failed query ends the run before any output is
            // taken.
            ULONG n = 0;
            *pRv = bEnc ? SKF_Encrypt(hKey, pIn, static_cast<ULONG>(in.size()), nullptr, &n)
                        : SKF_Decrypt(hKey, pIn, static_cast<ULONG>(in.size()), nullptr, &n);
            if (*pRv != SAR_OK)
                return Bytes();
            EXPECT_LE(n, out.size());
            *pRv = bEnc ? SKF_Encrypt(hKey, pIn, static_cast<ULONG>(in.size()), out.data(), &n)
                        : SKF_Decrypt(hKey, pIn, static_cast<ULONG>(in.size()), out.data(), &n);
            // The length comes from the second call's n, not from the size query.
            out.resize(n);
            return out;
        }
        // Uneven pieces: 7 bytes, then the rest.
        size_t nDone = 0;
        // Seven bytes do not fill a 16-byte block, so the implementation has to join data across
        // the two calls. An input shorter than 7 goes whole into the first piece and leaves the
        // second empty.
        const size_t cut = in.size() < 7 ? in.size() : 7;
        for (size_t off : {size_t(0), cut}) {
            // An offset of 0 marks the first piece. For 33 bytes the lengths are 7 and 26, for 16
            // bytes they are 7 and 9.
            const size_t len = off == 0 ? cut : in.size() - cut;
            // On entry n is the room left after what earlier calls wrote; on return it is what
            // this call wrote. It must be set again for each call, or the second would be told the
            // first one's output length as its room.
            ULONG n = static_cast<ULONG>(out.size() - nDone);
            *pRv = bEnc ? SKF_EncryptUpdate(hKey, pIn + off, static_cast<ULONG>(len), out.data() + nDone, &n)
                        : SKF_DecryptUpdate(hKey, pIn + off, static_cast<ULONG>(len), out.data() + nDone, &n);
            if (*pRv != SAR_OK)
                return Bytes();
            nDone += n;
        }
        // Final writes behind the output of the updates: the last padded block when encrypting, or
        // whatever was held back until the end of the input was known.
        ULONG n = static_cast<ULONG>(out.size() - nDone);
        *pRv = bEnc ? SKF_EncryptFinal(hKey, out.data() + nDone, &n) : SKF_DecryptFinal(hKey, out.data() + nDone, &n);
        // The count from Final is added only when it succeeded; after an error n need not be a
        // length written.
        out.resize(nDone + (*pRv == SAR_OK ? n : 0));
        return out;
    }
    // Gives a test a container of the shared application with a freshly generated SM2 signature
    // pair, and hands out the public half in *pPub. A failed generation is recorded without
    // stopping the test.
    HCONTAINER EccContainer(const char* szName, ECCPUBLICKEYBLOB* pPub)
    {
        HCONTAINER h = Con(m_hApp, szName);
        EXPECT_EQ(SKF_GenECCKeyPair(h, kSgdSm2, pPub), SAR_OK);
        return h;
    }

    // Points at the token SetUp added. It is there to read the token's command log, and nothing
    // here deletes it.
    vtoken::CVirtualToken* m_pToken = nullptr;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
};

// ---- Random numbers --------------------------------------------------------------------

TEST_F(SkfCryptoTest, RandomInPiecesOf245)
{
    // The expected number of commands is the length divided by 245, rounded up. 245 fits one
    // command and 246 needs two; 1000 takes four full pieces, 980 bytes, and a fifth of 20.
    const struct {
        ULONG len;
        size_t cmds;
    } cases[] = {{1, 1}, {245, 1}, {246, 2}, {490, 2}, {1000, 5}};
    for (const auto& c : cases) {
        // The eight extra bytes are a guard: a last piece written at full size rather than at its
        // remainder would overwrite them.
        Bytes buf(c.len + 8, 0xA5);
        // Cleared on each round so that the count covers this request and not the connection or
        // the earlier cases.
        m_pToken->ClearApduLog();
        ASSERT_EQ(SKF_GenRandom(m_hDev, buf.data(), c.len), SAR_OK) << c.len;
        EXPECT_EQ(m_pToken->CountCommands(0x84), c.cmds) << c.len;
        EXPECT_EQ(Bytes(buf.end() - 8, buf.end()), Bytes(8, 0xA5)) << "guard bytes, " << c.len;
    }
    BYTE b[4];
    EXPECT_EQ(SKF_GenRandom(nullptr, nullptr, 4), SAR_INVALIDPARAMERR) << "arguments before the handle";
    EXPECT_EQ(SKF_GenRandom(nullptr, b, 0), SAR_INVALIDPARAMERR);
    // With a good buffer and length, the handle is what is left to refuse.
    EXPECT_EQ(SKF_GenRandom(reinterpret_cast<DEVHANDLE>(0x1234), b, 4), SAR_INVALIDHANDLEERR);
}

// ---- Session keys and SM4 ---------------------------------------------------------------

TEST_F(SkfCryptoTest, Sm4AgainstOpenSsl)
{
    // The key and IV are shared by the whole run; each combination gets its own random message.
    // Leaving out those that are refused, ECB and CBC make ten each and OFB six, 26 in all.
    const Bytes key = Rnd(16), iv = Rnd(16);
    for (ULONG alg : {kSm4Ecb, kSm4Cbc, kSm4Ofb}) {
        for (ULONG pad : {0u, 1u}) {
            // OFB is a stream mode and the library refuses padding with it, which
            // CipherSizesAndRefusals checks.
            if (alg == kSm4Ofb && pad == 1)
                continue;
            for (bool bStream : {false, true}) {
                for (size_t len : {size_t(16), size_t(48), size_t(33)}) {
                    // Without padding a block mode takes whole blocks, so 33 bytes are tried only
                    // with padding or in OFB.
                    if (alg != kSm4Ofb && pad == 0 && len % 16 != 0)
                        continue;
                    SCOPED_TRACE(testing::Message()
                                 << "alg " << alg << " pad " << pad << " stream " << bStream << " len " << len);
                    const Bytes m = Rnd(len);
                    // OpenSSL gets no IV for ECB while the library is handed one with IVLen 16, so
                    // a match also shows that ECB ignores it.
                    const Bytes want =
                        testsupport::Evp(OsslSm4(alg), key, alg == kSm4Ecb ? Bytes() : iv, m, true, pad == 1);
                    // A new handle each time, although the token has three slots: a key whose
                    // operation has finished gives way to another, as FourthKeyWhileThreeStream
                    // shows.
                    HANDLE h = Key(alg, key);
                    ULONG rv = 0;
                    const Bytes c = Run(h, true, Param(iv, pad), m, bStream, &rv);
                    ASSERT_EQ(rv, SAR_OK);
                    EXPECT_EQ(c, want);
                    // Decrypts on the handle that has just encrypted, which also checks that a
                    // finished operation can be started again in the other direction.
                    EXPECT_EQ(Run(h, false, Param(iv, pad), c, bStream, &rv), m);
                    EXPECT_EQ(rv, SAR_OK);
                }
            }
        }
    }
}

// Takes one CBC key through size queries, short buffers, odd lengths and damaged padding, and then
// checks refused arguments. After each refusal the test calls Init again and does not count on the
// operation having survived, so the steps can be changed separately.
TEST_F(SkfCryptoTest, CipherSizesAndRefusals)
{
    const Bytes key = Rnd(16), iv = Rnd(16);
    HANDLE h = Key(kSm4Cbc, key);
    Bytes m = Rnd(32), out(64);
    ULONG n = 0;
    // Size query with padding: a whole block more; the operation stays started.
    ASSERT_EQ(SKF_EncryptInit(h, Param(iv, 1)), SAR_OK);
    // The data is already two whole blocks, and padding still adds one: 32 + 16 = 48.
    ASSERT_EQ(SKF_Encrypt(h, m.data(), 32, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 48u);
    // One byte less than the 48 needed.
    n = 47;
    EXPECT_EQ(SKF_Encrypt(h, m.data(), 32, out.data(), &n), SAR_BUFFER_TOO_SMALL);
    ASSERT_EQ(SKF_EncryptInit(h, Param(iv, 1)), SAR_OK);
    n = 48;
    ASSERT_EQ(SKF_Encrypt(h, m.data(), 32, out.data(), &n), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), testsupport::Evp(EVP_sm4_cbc(), key, iv, m, true, true));
    // The successful call ended the operation. The same arguments now fail for want of an Init.
    EXPECT_EQ(SKF_Encrypt(h, m.data(), 32, out.data(), &n), SAR_NOTINITIALIZEERR) << "ended";
    // 17 bytes without padding: the one-shot refuses; streaming keeps the odd byte for Final.
    ASSERT_EQ(SKF_EncryptInit(h, Param(iv, 0)), SAR_OK);
    n = 64;
    EXPECT_EQ(SKF_Encrypt(h, m.data(), 17, out.data(), &n), SAR_INDATALENERR);
    ASSERT_EQ(SKF_EncryptInit(h, Param(iv, 0)), SAR_OK);
    n = 64;
    ASSERT_EQ(SKF_EncryptUpdate(h, m.data(), 17, out.data(), &n), SAR_OK);
    // One whole block comes out of the 17 bytes, and the last byte waits inside the operation.
    EXPECT_EQ(n, 16u);
    n = 64;
    // The byte left over cannot make a block without padding, so the stream cannot be finished.
    EXPECT_EQ(SKF_EncryptFinal(h, out.data(), &n), SAR_INVALIDPARAMERR);
    // Bad padding.
    Bytes bad = testsupport::Evp(EVP_sm4_cbc(), key, iv, Cat({Rnd(15), {0x11}}), true, false);
    // The block decrypts to 15 random bytes and 0x11. Read as padding that means 17 bytes, more
    // than a block holds, so it is invalid whatever the random bytes are. It was encrypted without
    // padding so that this byte stays the last one.
    ASSERT_EQ(SKF_DecryptInit(h, Param(iv, 1)), SAR_OK);
    n = 64;
    EXPECT_EQ(SKF_Decrypt(h, bad.data(), 16, out.data(), &n), SAR_INVALIDPARAMERR);
    // Unknown algorithm, OFB with padding, null arguments before the handle.
    HANDLE hBad = nullptr;
    // An identifier that is none of the accepted ciphers is refused when the key is set, before
    // any Init.
    EXPECT_EQ(SKF_SetSymmKey(m_hDev, const_cast<BYTE*>(key.data()), 0x403, &hBad), SAR_KEYINFOTYPEERR);
    HANDLE hOfb = Key(kSm4Ofb, key);
    EXPECT_EQ(SKF_EncryptInit(hOfb, Param(iv, 1)), SAR_INVALIDPARAMERR);
    // Handle and key are both null. The answer names the parameter, which shows that the pointers
    // are checked first.
    EXPECT_EQ(SKF_SetSymmKey(nullptr, nullptr, kSm4Ecb, &hBad), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EncryptUpdate(nullptr, m.data(), 16, nullptr, &n), SAR_INVALIDPARAMERR);
    // Here the missing pointer is the one to the output length.
    EXPECT_EQ(SKF_Encrypt(nullptr, m.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseHandle(reinterpret_cast<HANDLE>(0x4321)), SAR_INVALIDHANDLEERR);
}

// Three keys in the middle of streaming hold the token's three slots; a fourth is refused
// until one of them finishes.
TEST_F(SkfCryptoTest, FourthKeyWhileThreeStream)
{
    const Bytes key = Rnd(16), iv = Rnd(16), m = Rnd(16);
    HANDLE hk[3];
    Bytes out(32);
    for (HANDLE& h : hk) {
        // All three handles carry the same key value, so what runs out is room for keys and not
        // distinct values.
        h = Key(kSm4Ecb, key);
        ASSERT_EQ(SKF_EncryptInit(h, Param(iv, 0)), SAR_OK);
        ULONG n = 32;
        // Update without Final leaves the operation open, and an open operation is what keeps the
        // slot.
        ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(m.data()), 16, out.data(), &n), SAR_OK);
    }
    HANDLE h4 = nullptr;
    // The refusal comes from setting the key, not from a later Init.
    EXPECT_EQ(SKF_SetSymmKey(m_hDev, const_cast<BYTE*>(key.data()), kSm4Ecb, &h4), SAR_NO_ROOM);
    ULONG n = 32;
    // The single block was complete, so Final has nothing pending and succeeds without padding. It
    // frees the slot although the handle hk[0] is still open.
    ASSERT_EQ(SKF_EncryptFinal(hk[0], out.data(), &n), SAR_OK);
    h4 = Key(kSm4Ecb, key);
    EXPECT_NE(h4, nullptr);
}

// ---- Digests ----------------------------------------------------------------------------

TEST_F(SkfCryptoTest, Sm3WithIdentityIsTheSm2Digest)
{
    ECCPUBLICKEYBLOB pub;
    HCONTAINER hCon = EccContainer("sm2", &pub);
    const Bytes m = Rnd(100);
    HANDLE hHash = nullptr;
    const char* id = testsupport::kSm2DefaultId;
    // With a public key and an identity, the hash first takes in SM2's Z value, made from the
    // identity, the curve and the key, and then the message. The result is the value an SM2
    // signature is computed over.
    ASSERT_EQ(SKF_DigestInit(m_hDev, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(const_cast<char*>(id)),
                             static_cast<ULONG>(std::strlen(id)), &hHash),
              SAR_OK);
    Track(hHash);
    BYTE e[32];
    ULONG n = sizeof(e);
    ASSERT_EQ(SKF_Digest(hHash, const_cast<BYTE*>(m.data()), static_cast<ULONG>(m.size()), e, &n), SAR_OK);
    ASSERT_EQ(n, 32u);
    const Bytes x = Right32(pub.XCoordinate), y = Right32(pub.YCoordinate);
    // The oracle works out the same digest from the coordinates and the message, so a wrong
    // identity length or a misplaced coordinate would show here.
    EXPECT_EQ(Bytes(e, e + 32), testsupport::Sm2Digest(x, y, m));
    // The container's signature over it is OpenSSL's SM2 signature of the message.
    ECCSIGNATUREBLOB sig;
    // The function signs the 32 bytes as they are. Passing a plain SM3 of the message instead
    // would give a signature that does not verify as SM2 over the message.
    ASSERT_EQ(SKF_ECCSignData(hCon, e, 32, &sig), SAR_OK);
    testsupport::PkeyPtr k = testsupport::Sm2Key(x, y);
    // OpenSSL starts from the message and derives Z and the digest itself, so this check does not
    // rest on the value in e.
    EXPECT_TRUE(testsupport::Sm2VerifyMessage(k.get(), m, Cat({Right32(sig.r), Right32(sig.s)})));
    // Plain SM3, SHA-1 and SHA-256 with streaming; size query leaves the hash open.
    const struct {
        ULONG alg;
        Bytes want;
    } plain[] = {
        {SGD_SM3, testsupport::Sm3(m)}, {SGD_SHA1, testsupport::Sha1(m)}, {SGD_SHA256, testsupport::Sha256(m)}};
    for (const auto& c : plain) {
        HANDLE h = nullptr;
        ASSERT_EQ(SKF_DigestInit(m_hDev, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
        Track(h);
        // The pieces of 40 and 60 bytes make up the 100-byte message, and neither is a whole
        // number of 64-byte hash blocks.
        ASSERT_EQ(SKF_DigestUpdate(h, const_cast<BYTE*>(m.data()), 40), SAR_OK);
        ASSERT_EQ(SKF_DigestUpdate(h, const_cast<BYTE*>(m.data()) + 40, 60), SAR_OK);
        ULONG len = 0;
        ASSERT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK);
        ASSERT_EQ(len, c.want.size());
        // Four guard bytes follow the digest, to catch a write beyond the length reported by the
        // query.
        Bytes out(len + 4, 0xEE);
        ASSERT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c.want);
        EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE));
        // The successful Final closed the hash to further use, unlike the size query before it.
        EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_OBJERR) << "finished";
    }
}

// The handle belongs to no device, so each answer shows how far the checks got: a parameter error
// means the identity or key was refused first, a handle error that they were accepted. SM2 stores
// the identity's length in bits in two bytes, which makes 8191 bytes the longest possible: 8191 *
// 8 = 65528 fits, while 8192 * 8 = 65536 does not.
TEST_F(SkfCryptoTest, HostileIdentitiesRefusedBeforeTheHandle)
{
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof(pub));
    pub.BitLen = 256;
    // Longer than the limit, so both lengths around it, 8191 and 8192, describe bytes that exist.
    std::vector<unsigned char> id(9000, 'a');
    HANDLE h = nullptr;
    DEVHANDLE hBad = reinterpret_cast<DEVHANDLE>(0x777);
    const struct {
        ULONG bits;
        ULONG idLen;
        ULONG want;
    } cases[] = {
        {256, 8192, SAR_INVALIDPARAMERR}, {256, 0xFFFFFFFF, SAR_INVALIDPARAMERR}, {512, 16, SAR_INVALIDPARAMERR},
        {0, 16, SAR_INVALIDPARAMERR},     {0xFFFFFFFF, 16, SAR_INVALIDPARAMERR},  {256, 8191, SAR_INVALIDHANDLEERR},
    };
    for (const auto& c : cases) {
        pub.BitLen = c.bits;
        EXPECT_EQ(SKF_DigestInit(hBad, SGD_SM3, &pub, id.data(), c.idLen, &h), c.want) << c.bits << " " << c.idLen;
    }
    pub.BitLen = 256;
    // The longest identity is also accepted and hashed on a real device, not merely let past the
    // argument check.
    ASSERT_EQ(SKF_DigestInit(m_hDev, SGD_SM3, &pub, id.data(), 8191, &h), SAR_OK);
    Track(h);
    EXPECT_EQ(SKF_DigestInit(m_hDev, 3, nullptr, nullptr, 0, &h), SAR_INVALIDPARAMERR);
    // An identity without a public key cannot form Z, so it is refused and not silently dropped.
    EXPECT_EQ(SKF_DigestInit(m_hDev, SGD_SM3, nullptr, id.data(), 16, &h), SAR_INVALIDPARAMERR);
}

// ---- MACs ---------------------------------------------------------------------------------

TEST_F(SkfCryptoTest, MacIsTheCbcMacAndFollowsItsStates)
{
    const Bytes key = Rnd(16), iv = Rnd(16), m = Rnd(48);
    BLOCKCIPHERPARAM p = Param(iv, 0);
    // A CBC-MAC is the last block of an unpadded CBC encryption. OpenSSL encrypts the 48 bytes and
    // the final 16 of its output are the expected MAC.
    const Bytes c = testsupport::Evp(EVP_sm4_cbc(), key, iv, m, true, false);
    const Bytes want(c.end() - 16, c.end());
    // The MAC is the same for a key set up as ECB and as CBC: the chaining belongs to the MAC, not
    // to the mode of the key.
    for (ULONG alg : {kSm4Ecb, kSm4Cbc}) {
        HANDLE hKey = Key(alg, key), hMac = nullptr;
        ASSERT_EQ(SKF_MacInit(hKey, &p, &hMac), SAR_OK);
        Track(hMac);
        BYTE out[20];
        // The MAC fills 16 of the 20 bytes; the last four must keep the fill value.
        std::memset(out, 0xEE, sizeof(out));
        ULONG n = 16;
        ASSERT_EQ(SKF_Mac(hMac, const_cast<BYTE*>(m.data()), 48, out, &n), SAR_OK);
        EXPECT_EQ(Bytes(out, out + 16), want) << "one-shot, alg " << alg;
        EXPECT_EQ(Bytes(out + 16, out + 20), Bytes(4, 0xEE));
        // The one-shot call finishes the object, so a new MAC needs a new MacInit, which the same
        // key handle allows.
        EXPECT_EQ(SKF_Mac(hMac, const_cast<BYTE*>(m.data()), 48, out, &n), SAR_FAIL) << "a second Mac";
        // Streaming in uneven pieces.
        HANDLE hMac2 = nullptr;
        ASSERT_EQ(SKF_MacInit(hKey, &p, &hMac2), SAR_OK);
        Track(hMac2);
        // There is no MAC of an empty message. The refusal leaves the object usable, since the
        // updates that follow on the same handle must succeed.
        EXPECT_EQ(SKF_MacFinal(hMac2, out, &n), SAR_FAIL) << "Final straight after Init";
        ASSERT_EQ(SKF_MacUpdate(hMac2, const_cast<BYTE*>(m.data()), 5), SAR_OK);
        // 5 and 43 bytes add up to the same 48, with the first block made from both pieces.
        ASSERT_EQ(SKF_MacUpdate(hMac2, const_cast<BYTE*>(m.data()) + 5, 43), SAR_OK);
        n = 0;
        ASSERT_EQ(SKF_MacFinal(hMac2, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, 16u);
        n = 15;
        // Neither the size query nor this refusal ends the MAC; the next call with room for 16
        // still gets the result.
        EXPECT_EQ(SKF_MacFinal(hMac2, out, &n), SAR_BUFFER_TOO_SMALL);
        n = 16;
        ASSERT_EQ(SKF_MacFinal(hMac2, out, &n), SAR_OK);
        EXPECT_EQ(Bytes(out, out + 16), want) << "streamed, alg " << alg;
        EXPECT_EQ(SKF_MacUpdate(hMac2, out, 16), SAR_FAIL) << "finished";
        // A total that is not whole blocks cannot be finished.
        HANDLE hMac3 = nullptr;
        ASSERT_EQ(SKF_MacInit(hKey, &p, &hMac3), SAR_OK);
        Track(hMac3);
        // 20 bytes are one block and four more. Update accepts them, since more could follow, and
        // the refusal comes at Final.
        ASSERT_EQ(SKF_MacUpdate(hMac3, const_cast<BYTE*>(m.data()), 20), SAR_OK);
        EXPECT_EQ(SKF_MacFinal(hMac3, out, &n), SAR_INVALIDPARAMERR);
    }
    HANDLE hMac = nullptr;
    EXPECT_EQ(SKF_MacInit(nullptr, nullptr, &hMac), SAR_INVALIDPARAMERR);
}

// Hashes and MACs stay in the handle table when their device is disconnected (its session
// keys go): every use then answers that the device is gone, whether the object was begun,
// fed or idle, and each handle closes once.
TEST_F(SkfCryptoTest, HashAndMacHandlesOutliveADisconnect)
{
    const Bytes key = Rnd(16), iv = Rnd(16), m = Rnd(64);
    BLOCKCIPHERPARAM p = Param(iv, 0);
    HANDLE hKey = Key(kSm4Ecb, key);
    // One MAC and two hashes will have been fed when the device goes; the idle ones have only been
    // through Init.
    HANDLE hMac = nullptr, hMacIdle = nullptr, hSm3 = nullptr, hSm3Idle = nullptr, hSha = nullptr;
    ASSERT_EQ(SKF_MacInit(hKey, &p, &hMac), SAR_OK);
    Track(hMac);
    ASSERT_EQ(SKF_MacInit(hKey, &p, &hMacIdle), SAR_OK);
    Track(hMacIdle);
    ASSERT_EQ(SKF_DigestInit(m_hDev, SGD_SM3, nullptr, nullptr, 0, &hSm3), SAR_OK);
    Track(hSm3);
    ASSERT_EQ(SKF_DigestInit(m_hDev, SGD_SM3, nullptr, nullptr, 0, &hSm3Idle), SAR_OK);
    Track(hSm3Idle);
    ASSERT_EQ(SKF_DigestInit(m_hDev, SGD_SHA256, nullptr, nullptr, 0, &hSha), SAR_OK);
    Track(hSha);
    // The exports take non-const pointers, hence the cast.
    BYTE* pm = const_cast<BYTE*>(m.data());
    ASSERT_EQ(SKF_MacUpdate(hMac, pm, 32), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hSm3, pm, 32), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hSha, pm, 32), SAR_OK);

    // From here on the objects have no device behind them, but their handles are still in the
    // table.
    ASSERT_EQ(SKF_DisConnectDev(m_hDev), SAR_OK);
    EXPECT_EQ(SKF_EncryptInit(hKey, p), SAR_INVALIDHANDLEERR) << "the session key's handle went with its device";
    BYTE out[32];
    for (HANDLE h : {hSm3, hSm3Idle, hSha}) {
        // Set again for each handle, so that the check after the calls can tell whether any of
        // them changed the length.
        ULONG n = sizeof(out);
        EXPECT_EQ(SKF_DigestUpdate(h, pm + 32, 32), SAR_DEVICE_REMOVED);
        EXPECT_EQ(SKF_Digest(h, pm, 64, out, &n), SAR_DEVICE_REMOVED);
        EXPECT_EQ(SKF_DigestFinal(h, out, &n), SAR_DEVICE_REMOVED);
        EXPECT_EQ(n, sizeof(out)) << "nothing written";
    }
    for (HANDLE h : {hMac, hMacIdle}) {
        ULONG n = 16;
        EXPECT_EQ(SKF_MacUpdate(h, pm + 32, 32), SAR_DEVICE_REMOVED);
        EXPECT_EQ(SKF_Mac(h, pm, 64, out, &n), SAR_DEVICE_REMOVED);
        EXPECT_EQ(SKF_MacFinal(h, out, &n), SAR_DEVICE_REMOVED);
        EXPECT_EQ(n, 16u) << "nothing written";
    }
    // The wrong kind still answers as a bad handle, not as a removed device.
    ULONG n = sizeof(out);
    // The kind of the handle is checked before the state of its device. Otherwise a MAC passed to
    // a digest function would be reported as a removed device.
    EXPECT_EQ(SKF_DigestFinal(hMac, out, &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_MacFinal(hSm3, out, &n), SAR_INVALIDHANDLEERR);
    for (HANDLE h : {hMac, hMacIdle, hSm3, hSm3Idle, hSha}) {
        // Closing has to work without the device, or a caller could not release these objects
        // after a removal. The second close and the later uses must find the handle unknown, no
        // longer its device gone.
        EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
        EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDHANDLEERR) << "closed once";
        EXPECT_EQ(SKF_DigestUpdate(h, pm, 16), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_MacUpdate(h, pm, 16), SAR_INVALIDHANDLEERR);
    }
}

// ---- SM2 --------------------------------------------------------------------------------

TEST_F(SkfCryptoTest, Sm2SignVerifyEncryptAndSessionKeys)
{
    ECCPUBLICKEYBLOB pub;
    HCONTAINER hCon = EccContainer("sm2", &pub);
    const Bytes x = Right32(pub.XCoordinate), y = Right32(pub.YCoordinate);
    testsupport::PkeyPtr k = testsupport::Sm2Key(x, y);
    // Random bytes stand in for a digest. The signing and verifying functions take 32 bytes
    // directly, so no message or identity is needed.
    const Bytes e = Rnd(32);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ECCSignData(hCon, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    EXPECT_TRUE(testsupport::Sm2VerifyDigest(k.get(), e, Cat({Right32(sig.r), Right32(sig.s)})));
    EXPECT_EQ(SKF_ECCVerify(m_hDev, &pub, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    ECCSIGNATUREBLOB bad = sig;
    // Byte 63 is the lowest byte of s in its right-aligned field, so this changes the number by
    // one and leaves the leading zeros alone.
    bad.s[63] ^= 1;
    // The token answers a wrong signature with 6A80: SKF_ECCVerify names it a data error,
    // SKF_ExtECCVerify converts it by the table.
    EXPECT_EQ(SKF_ECCVerify(m_hDev, &pub, const_cast<BYTE*>(e.data()), 32, &bad), SAR_INDATAERR);
    EXPECT_EQ(SKF_ExtECCVerify(m_hDev, &pub, const_cast<BYTE*>(e.data()), 32, &bad), SAR_UNKNOWNERR);

    // External keys: encryption under an OpenSSL key, decrypted by OpenSSL; signing with it.
    Bytes d, ox, oy;
    // Yields the private value and both coordinates as separate numbers, so the same key can be
    // put into SKF blobs and used by OpenSSL.
    testsupport::PkeyPtr ok = testsupport::NewSm2(&d, &ox, &oy);
    ECCPUBLICKEYBLOB opub;
    std::memset(&opub, 0, sizeof(opub));
    opub.BitLen = 256;
    // The first 32 bytes of each coordinate stay zero from the memset; the number goes into the
    // last 32.
    std::memcpy(opub.XCoordinate + 32, ox.data(), 32);
    std::memcpy(opub.YCoordinate + 32, oy.data(), 32);
    // An OpenSSL signature verifies through the export.
    const Bytes rs = testsupport::Sm2SignDigest(ok.get(), e);
    ECCSIGNATUREBLOB os;
    std::memset(&os, 0, sizeof(os));
    // The oracle's signature is r followed by s, 32 bytes each, and each half goes to the right of
    // its own field.
    std::memcpy(os.r + 32, rs.data(), 32);
    std::memcpy(os.s + 32, rs.data() + 32, 32);
    EXPECT_EQ(SKF_ExtECCVerify(m_hDev, &opub, const_cast<BYTE*>(e.data()), 32, &os), SAR_OK);
    ECCPRIVATEKEYBLOB opri;
    std::memset(&opri, 0, sizeof(opri));
    opri.BitLen = 256;
    std::memcpy(opri.PrivateKey + 32, d.data(), 32);
    // The cipher text runs on past the end of the structure, so the blob lives in a larger buffer.
    // The 64 extra bytes cover the 20 bytes here and the 16-byte session keys later.
    std::vector<BYTE> cbuf(sizeof(ECCCIPHERBLOB) + 64);
    ECCCIPHERBLOB* pc = reinterpret_cast<ECCCIPHERBLOB*>(cbuf.data());
    const Bytes plain = Rnd(20);
    ASSERT_EQ(SKF_ExtECCEncrypt(m_hDev, &opub, const_cast<BYTE*>(plain.data()), 20, pc), SAR_OK);
    ASSERT_EQ(pc->CipherLen, 20u);
    testsupport::SSm2Cipher sc;
    // Takes the blob apart into the curve point, the hash and the cipher text, which
    // Sm2CipherToDer joins into the form OpenSSL decrypts.
    sc.x = Right32(pc->XCoordinate);
    sc.y = Right32(pc->YCoordinate);
    sc.c3 = Bytes(pc->HASH, pc->HASH + 32);
    sc.c2 = Bytes(pc->Cipher, pc->Cipher + 20);
    EXPECT_EQ(testsupport::PkeyDecrypt(ok.get(), testsupport::Sm2CipherToDer(sc)), plain);
    BYTE back[64];
    ULONG nBack = 0;
    // SM2 cipher text is as long as its plain text, so the size query answers 20.
    ASSERT_EQ(SKF_ExtECCDecrypt(m_hDev, &opri, pc, nullptr, &nBack), SAR_OK);
    EXPECT_EQ(nBack, 20u);
    nBack = 19;
    // This function reports a short buffer as a data error, where SKF_Encrypt answers
    // SAR_BUFFER_TOO_SMALL.
    EXPECT_EQ(SKF_ExtECCDecrypt(m_hDev, &opri, pc, back, &nBack), SAR_INDATAERR) << "one byte short";
    nBack = sizeof(back);
    ASSERT_EQ(SKF_ExtECCDecrypt(m_hDev, &opri, pc, back, &nBack), SAR_OK);
    EXPECT_EQ(Bytes(back, back + nBack), plain);
    ECCSIGNATUREBLOB esig;
    ASSERT_EQ(SKF_ExtECCSign(m_hDev, &opri, const_cast<BYTE*>(e.data()), 32, &esig), SAR_OK);
    EXPECT_TRUE(testsupport::Sm2VerifyDigest(ok.get(), e, Cat({Right32(esig.r), Right32(esig.s)})));

    // A session key exported under the OpenSSL key: OpenSSL's decryption is the key that
    // then encrypts as OpenSSL's SM4 does.
    HANDLE hKey = nullptr;
    // Reuses pc for the new cipher; CipherLen falls from 20 to 16, the length of an SM4 key.
    ASSERT_EQ(SKF_ECCExportSessionKey(hCon, kSm4Ecb, &opub, pc, &hKey), SAR_OK);
    Track(hKey);
    ASSERT_EQ(pc->CipherLen, 16u);
    sc.x = Right32(pc->XCoordinate);
    sc.y = Right32(pc->YCoordinate);
    sc.c3 = Bytes(pc->HASH, pc->HASH + 32);
    sc.c2 = Bytes(pc->Cipher, pc->Cipher + 16);
    // The export hands back a handle and a wrapped key, so unwrapping it with OpenSSL is how the
    // test learns the key's value.
    const Bytes sk = testsupport::PkeyDecrypt(ok.get(), testsupport::Sm2CipherToDer(sc));
    ASSERT_EQ(sk.size(), 16u);
    const Bytes m = Rnd(32);
    ULONG rv = 0;
    EXPECT_EQ(Run(hKey, true, Param(Bytes(), 0), m, false, &rv), testsupport::Sm4Ecb(sk, m));
    // The same key again by its handle.
    ASSERT_EQ(SKF_ECCExportSessionKeyByHandle(hKey, &opub, pc), SAR_OK);
    // SM2 encryption uses a fresh random number each time, so the two wrapped forms cannot be
    // compared byte for byte; the unwrapped keys can.
    sc.x = Right32(pc->XCoordinate);
    sc.y = Right32(pc->YCoordinate);
    sc.c3 = Bytes(pc->HASH, pc->HASH + 32);
    sc.c2 = Bytes(pc->Cipher, pc->Cipher + 16);
    EXPECT_EQ(testsupport::PkeyDecrypt(ok.get(), testsupport::Sm2CipherToDer(sc)), sk);
    EXPECT_EQ(SKF_ECCExportSessionKeyByHandle(nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
    HANDLE hNo = nullptr;
    // The destination key is good and the algorithm is not, so the refusal is about the algorithm.
    // hNo must stay null, leaving no handle to close.
    EXPECT_EQ(SKF_ECCExportSessionKey(hCon, 0x12345, &opub, pc, &hNo), SAR_KEYINFOTYPEERR);
    EXPECT_EQ(hNo, nullptr);

    // Argument checks before the handle; agreement not supported.
    EXPECT_EQ(SKF_GenECCKeyPair(nullptr, 0x00010100, &pub), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenECCKeyPair(hCon, kSgdSm2, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(nullptr, 0, nullptr, nullptr, 0, nullptr), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(
        SKF_GenerateAgreementDataAndKeyWithECC(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr),
        SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_GenerateKeyWithECC(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SAR_NOTSUPPORTYETERR);
}

// The container's exchange key: an imported session key wrapped by OpenSSL under it, the
// maker's decryption with either key type.
TEST_F(SkfCryptoTest, Sm2ImportSessionKeyAndPrivateDecrypt)
{
    ECCPUBLICKEYBLOB pub;
    HCONTAINER hCon = EccContainer("sm2", &pub);
    // The exchange pair: an OpenSSL key imported in an envelope under the signature key.
    Bytes d, ox, oy;
    testsupport::PkeyPtr ok = testsupport::NewSm2(&d, &ox, &oy);
    const Bytes sym = Rnd(16);
    // Holds just the public half of the container's signature key. That is enough to wrap sym,
    // while unwrapping it needs the private half in the token.
    testsupport::PkeyPtr sk = testsupport::Sm2Key(Right32(pub.XCoordinate), Right32(pub.YCoordinate));
    const testsupport::SSm2Cipher wrapped = testsupport::Sm2CipherFromDer(testsupport::PkeyEncrypt(sk.get(), sym));
    // Extra room for the wrapped key, which lies at the end of the envelope.
    std::vector<BYTE> env(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
    ENVELOPEDKEYBLOB* pEnv = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
    pEnv->Version = 1;
    pEnv->ulSymmAlgID = kSm4Ecb;
    pEnv->ulBits = 256;
    // The private key field is 64 bytes with the number at the right, so 32 zero bytes go before d
    // and all four blocks are encrypted under sym.
    const Bytes encPri = testsupport::Sm4Ecb(sym, Cat({Bytes(32, 0), d}));
    std::memcpy(pEnv->cbEncryptedPriKey, encPri.data(), 64);
    pEnv->PubKey.BitLen = 256;
    std::memcpy(pEnv->PubKey.XCoordinate + 32, ox.data(), 32);
    std::memcpy(pEnv->PubKey.YCoordinate + 32, oy.data(), 32);
    std::memcpy(pEnv->ECCCipherBlob.XCoordinate + 32, wrapped.x.data(), 32);
    std::memcpy(pEnv->ECCCipherBlob.YCoordinate + 32, wrapped.y.data(), 32);
    std::memcpy(pEnv->ECCCipherBlob.HASH, wrapped.c3.data(), 32);
    // The wrapped value is sym, 16 bytes long.
    pEnv->ECCCipherBlob.CipherLen = 16;
    std::memcpy(pEnv->ECCCipherBlob.Cipher, wrapped.c2.data(), 16);
    // The token unwraps sym with its signature key and then uses it to decrypt d. The container
    // must therefore already have a signature pair, which EccContainer made.
    ASSERT_EQ(SKF_ImportECCKeyPair(hCon, pEnv), SAR_OK);
    BYTE blob[132];
    ULONG nBlob = sizeof(blob);
    // FALSE selects the exchange key; the coordinate compared below is the imported one and not
    // that of pub.
    ASSERT_EQ(SKF_ExportPublicKey(hCon, FALSE, blob, &nBlob), SAR_OK);
    EXPECT_EQ(nBlob, 132u);
    // The blob is a 4-byte bit length and two 64-byte coordinates, 132 bytes together. X takes
    // bytes 4 to 67, and its number is the last 32 of them, from 36.
    EXPECT_EQ(Bytes(blob + 4 + 32, blob + 68), ox);
    EXPECT_EQ(SKF_ExportPublicKey(hCon, 2, blob, &nBlob), SAR_INVALIDPARAMERR);

    // A session key wrapped by OpenSSL under the exchange key.
    const Bytes key = Rnd(16);
    const testsupport::SSm2Cipher w = testsupport::Sm2CipherFromDer(testsupport::PkeyEncrypt(ok.get(), key));
    std::vector<BYTE> cb(sizeof(ECCCIPHERBLOB) + 16, 0);
    ECCCIPHERBLOB* pc = reinterpret_cast<ECCCIPHERBLOB*>(cb.data());
    std::memcpy(pc->XCoordinate + 32, w.x.data(), 32);
    std::memcpy(pc->YCoordinate + 32, w.y.data(), 32);
    std::memcpy(pc->HASH, w.c3.data(), 32);
    pc->CipherLen = 16;
    std::memcpy(pc->Cipher, w.c2.data(), 16);
    HANDLE hKey = nullptr;
    // The fixed part of the cipher blob is 64 + 64 + 32 + 4 = 164 bytes, and the wrapped key adds
    // 16.
    ASSERT_EQ(SKF_ImportSessionKey(hCon, kSm4Ecb, cb.data(), static_cast<ULONG>(164 + 16), &hKey), SAR_OK);
    Track(hKey);
    const Bytes m = Rnd(16);
    ULONG rv = 0;
    // The handle must encrypt as OpenSSL does under the key that was wrapped, which proves that
    // the exchange key unwrapped it correctly.
    EXPECT_EQ(Run(hKey, true, Param(Bytes(), 0), m, false, &rv), testsupport::Sm4Ecb(key, m));
    HANDLE hShort = nullptr;
    // CipherLen still says 16 while the given length leaves room for 15, so the two disagree. Any
    // error will do, but no handle may come back.
    EXPECT_NE(SKF_ImportSessionKey(hCon, kSm4Ecb, cb.data(), 164 + 15, &hShort), SAR_OK) << "shorter than its cipher";
    EXPECT_EQ(hShort, nullptr);
    // The imported key is the device's: exported by handle without an application switch.
    std::vector<BYTE> cb2(sizeof(ECCCIPHERBLOB) + 16, 0);
    ECCCIPHERBLOB* pc2 = reinterpret_cast<ECCCIPHERBLOB*>(cb2.data());
    ECCPUBLICKEYBLOB opub;
    std::memset(&opub, 0, sizeof(opub));
    opub.BitLen = 256;
    std::memcpy(opub.XCoordinate + 32, ox.data(), 32);
    std::memcpy(opub.YCoordinate + 32, oy.data(), 32);
    // The key is wrapped under the exchange public key, whose private half the container now
    // holds, so the container can open the result itself.
    ASSERT_EQ(SKF_ECCExportSessionKeyByHandle(hKey, &opub, pc2), SAR_OK);
    BYTE plain[32];
    ULONG n = sizeof(plain);
    ASSERT_EQ(SKF_PrvKeyDecrypt(hCon, 2, pc2, plain, &n), SAR_OK);
    EXPECT_EQ(Bytes(plain, plain + n), key);
    // n is room on entry and length on return. After the first decryption it stands at 16, so it
    // is set back to the full buffer.
    n = sizeof(plain);
    ASSERT_EQ(SKF_ECCDecrypt(hCon, pc2, plain, &n), SAR_OK);
    EXPECT_EQ(Bytes(plain, plain + n), key);
    // A key type out of range is refused, with every other argument as in the call that succeeded.
    EXPECT_EQ(SKF_PrvKeyDecrypt(hCon, 3, pc2, plain, &n), SAR_INVALIDPARAMERR);
}

// ---- RSA --------------------------------------------------------------------------------

TEST_F(SkfCryptoTest, RsaSignVerifyAndSessionKeys)
{
    for (ULONG bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        HCONTAINER hCon = Con(m_hApp, bits == 1024 ? "rsa1" : "rsa2");
        RSAPUBLICKEYBLOB pub;
        ASSERT_EQ(SKF_GenRSAKeyPair(hCon, bits, &pub), SAR_OK);
        // The modulus length in bytes: 128 or 256. The signature, the wrapped keys and the raw
        // blocks all have this length.
        const size_t k = bits / 8;
        // The modulus sits at the right of a 256-byte field, so a 1024-bit one takes bytes 128 to
        // 255 and a 2048-bit one fills it.
        testsupport::PkeyPtr key = testsupport::RsaKey(Bytes(pub.Modulus + 256 - k, pub.Modulus + 256),
                                                       Bytes(pub.PublicExponent, pub.PublicExponent + 4));
        // 35 bytes is no common digest length. The function pads and signs whatever it is given,
        // without hashing it.
        const Bytes data = Rnd(35);
        ULONG n = 0;
        ASSERT_EQ(SKF_RSASignData(hCon, const_cast<BYTE*>(data.data()), 35, nullptr, &n), SAR_OK);
        ASSERT_EQ(n, k);
        Bytes sig(k + 4, 0xEE);
        ASSERT_EQ(SKF_RSASignData(hCon, const_cast<BYTE*>(data.data()), 35, sig.data(), &n), SAR_OK);
        EXPECT_EQ(Bytes(sig.end() - 4, sig.end()), Bytes(4, 0xEE));
        // The guard has to go first, since the raw public operation takes exactly k bytes. The
        // recovered block is 2 + (k - 38) + 1 + 35 = k bytes, which means 90 bytes of FF for 1024
        // bits and 218 for 2048.
        sig.resize(k);
        // OpenSSL recovers the signed data from the type-1 block.
        EXPECT_EQ(testsupport::RsaEncrypt(key.get(), sig, RSA_NO_PADDING),
                  Cat({{0x00, 0x01}, Bytes(k - 38, 0xFF), {0x00}, data}));
        EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, const_cast<BYTE*>(data.data()), 35, sig.data(), ULONG(k)), SAR_OK);
        Bytes other = data;
        other[0] ^= 1;
        EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, other.data(), 35, sig.data(), ULONG(k)), SAR_INDATAERR);
        // The data is right again and the signature is not. A damaged signature decodes to an
        // arbitrary block, so the test asks for a failure and not for a particular code.
        sig[k - 1] ^= 1;
        EXPECT_NE(SKF_RSAVerify(m_hDev, &pub, const_cast<BYTE*>(data.data()), 35, sig.data(), ULONG(k)), SAR_OK);
        EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, const_cast<BYTE*>(data.data()), ULONG(k - 10), sig.data(), ULONG(k)),
                  SAR_INVALIDHANDLEERR);
        // A signature one byte shorter than the modulus is refused as a parameter.
        EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, const_cast<BYTE*>(data.data()), 35, sig.data(), ULONG(k - 1)),
                  SAR_INVALIDPARAMERR);

        // A session key exported under an OpenSSL key: OpenSSL unwraps it.
        testsupport::SRsaParts parts;
        testsupport::PkeyPtr ok = testsupport::NewRsa(static_cast<int>(bits), &parts);
        RSAPUBLICKEYBLOB opub;
        std::memset(&opub, 0, sizeof(opub));
        opub.AlgID = SGD_RSA;
        opub.BitLen = bits;
        std::memcpy(opub.Modulus + 256 - k, parts.n.data(), k);
        // The exponent has no leading zeros in parts.e and is aligned to the right of its 4-byte
        // field: three bytes would start at offset 1.
        std::memcpy(opub.PublicExponent + 4 - parts.e.size(), parts.e.data(), parts.e.size());
        HANDLE hKey = nullptr;
        n = 0;
        ASSERT_EQ(SKF_RSAExportSessionKey(hCon, kSm4Ecb, &opub, nullptr, &n, &hKey), SAR_OK)
            << "size query makes a key";
        Track(hKey);
        EXPECT_EQ(n, k);
        Bytes wrapped(k);
        HANDLE hKey2 = nullptr;
        // This call makes another key, so hKey from the size query and hKey2 are separate. The
        // wrapped bytes belong to hKey2, and the checks below use that one.
        ASSERT_EQ(SKF_RSAExportSessionKey(hCon, kSm4Ecb, &opub, wrapped.data(), &n, &hKey2), SAR_OK);
        Track(hKey2);
        // Removes the type-2 padding and leaves the 16-byte key.
        const Bytes sk = testsupport::RsaDecrypt(ok.get(), wrapped, RSA_PKCS1_PADDING);
        ASSERT_EQ(sk.size(), 16u);
        const Bytes m = Rnd(16);
        ULONG rv = 0;
        EXPECT_EQ(Run(hKey2, true, Param(Bytes(), 0), m, false, &rv), testsupport::Sm4Ecb(sk, m));
        // By handle, the same value.
        n = ULONG(k);
        ASSERT_EQ(SKF_RSAExportSessionKeyByHandle(hKey2, &opub, wrapped.data(), &n), SAR_OK);
        EXPECT_EQ(testsupport::RsaDecrypt(ok.get(), wrapped, RSA_PKCS1_PADDING), sk);
        n = ULONG(k - 1);
        // One byte short of the modulus length is refused, although the key inside has just 16
        // bytes.
        EXPECT_EQ(SKF_RSAExportSessionKeyByHandle(hKey2, &opub, wrapped.data(), &n), SAR_BUFFER_TOO_SMALL);
        HANDLE hNo = nullptr;
        EXPECT_EQ(SKF_RSAExportSessionKey(hCon, 0x10A, &opub, nullptr, &n, &hNo), SAR_KEYINFOTYPEERR);
        EXPECT_EQ(hNo, nullptr);

        // Raw operations with the OpenSSL key.
        const Bytes block = Cat({{0x00}, Rnd(k - 1)});
        Bytes out(k);
        n = ULONG(k);
        ASSERT_EQ(SKF_ExtRSAPubKeyOperation(m_hDev, &opub, const_cast<BYTE*>(block.data()), ULONG(k), out.data(), &n),
                  SAR_OK);
        EXPECT_EQ(out, testsupport::RsaEncrypt(ok.get(), block, RSA_NO_PADDING));
        // Both the handle and the length are wrong, and the answer is about the length: arguments
        // come first here too.
        EXPECT_EQ(
            SKF_ExtRSAPubKeyOperation(nullptr, &opub, const_cast<BYTE*>(block.data()), ULONG(k - 1), out.data(), &n),
            SAR_INVALIDPARAMERR);
    }
    RSAPUBLICKEYBLOB pub;
    // Handle and output are null in both calls. With 512 bits the modulus length is reported, with
    // 1024 the null pointer, so the length is checked before the pointer.
    EXPECT_EQ(SKF_GenRSAKeyPair(nullptr, 512, nullptr), SAR_MODULUSLENERR);
    EXPECT_EQ(SKF_GenRSAKeyPair(nullptr, 1024, nullptr), SAR_INVALIDPARAMERR);
    (void)pub;
}

TEST_F(SkfCryptoTest, GenExtRsaKeyPassesOpenSslCheck)
{
    RSAPRIVATEKEYBLOB blob;
    ASSERT_EQ(SKF_GenExtRSAKey(m_hDev, 1024, &blob), SAR_OK);
    // Lengths in bytes for a 1024-bit key: the modulus and private exponent take 128, the primes
    // and the values derived from them 64.
    const size_t k = 128, h = 64;
    testsupport::SRsaParts parts;
    parts.n = Bytes(blob.Modulus + 256 - k, blob.Modulus + 256);
    parts.e = Bytes(blob.PublicExponent, blob.PublicExponent + 4);
    parts.d = Bytes(blob.PrivateExponent + 256 - k, blob.PrivateExponent + 256);
    // The prime fields are 128 bytes wide, enough for a 2048-bit key, so here the number fills the
    // upper half, bytes 64 to 127.
    parts.p = Bytes(blob.Prime1 + 128 - h, blob.Prime1 + 128);
    parts.q = Bytes(blob.Prime2 + 128 - h, blob.Prime2 + 128);
    parts.dp = Bytes(blob.Prime1Exponent + 128 - h, blob.Prime1Exponent + 128);
    parts.dq = Bytes(blob.Prime2Exponent + 128 - h, blob.Prime2Exponent + 128);
    parts.qi = Bytes(blob.Coefficient + 128 - h, blob.Coefficient + 128);
    testsupport::PkeyPtr key = testsupport::RsaFromParts(parts);
    ASSERT_NE(key.get(), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // OpenSSL checks that the parts belong together: the primes, their product and the exponents.
    // A field read from the wrong offset would fail here.
    EXPECT_EQ(EVP_PKEY_check(ctx), 1);
    EVP_PKEY_CTX_free(ctx);
    // The private operation through the export matches OpenSSL's.
    const Bytes c = Cat({{0x00}, Rnd(k - 1)});
    Bytes out(k);
    ULONG n = ULONG(k);
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(m_hDev, &blob, const_cast<BYTE*>(c.data()), ULONG(k), out.data(), &n), SAR_OK);
    EXPECT_EQ(out, testsupport::RsaDecrypt(key.get(), c, RSA_NO_PADDING));
    // This function answers 512 bits with a parameter error, whereas SKF_GenRSAKeyPair has a code
    // of its own for the length.
    EXPECT_EQ(SKF_GenExtRSAKey(m_hDev, 512, &blob), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenExtRSAKey(m_hDev, 1024, nullptr), SAR_INVALIDPARAMERR);
}

// ---- Maker key functions ------------------------------------------------------------------

TEST_F(SkfCryptoTest, GenerateKeyAndRsaPrivateDecrypt)
{
    HCONTAINER hCon = Con(m_hApp, "rsa");
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenRSAKeyPair(hCon, 1024, &pub), SAR_OK);
    HANDLE hKey = nullptr;
    EXPECT_EQ(SKF_GenerateKey(hCon, kSm4Ecb, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenerateKey(nullptr, kSm4Ecb, &hKey), SAR_INVALIDHANDLEERR);
    // The container is valid and only the algorithm is refused, with hKey left null as the next
    // line checks.
    EXPECT_EQ(SKF_GenerateKey(hCon, 0x400, &hKey), SAR_KEYINFOTYPEERR);
    EXPECT_EQ(hKey, nullptr);
    ASSERT_EQ(SKF_GenerateKey(hCon, kSm4Ecb, &hKey), SAR_OK);
    Track(hKey);
    // Its value travels under the container's own public key... which is the signature key;
    // the maker's decryption uses the exchange key, so an RSA-1024 exchange pair is imported
    // first: the container's signature key unwraps an SM4 key that decrypts its DER form.
    testsupport::SRsaParts ex;
    testsupport::PkeyPtr exKey = testsupport::NewRsa(1024, &ex);
    const Bytes sym = Rnd(16);
    // The public half of the container's signature key, with the 1024-bit modulus taken from the
    // right half of its field.
    testsupport::PkeyPtr sigKey = testsupport::RsaKey(Bytes(pub.Modulus + 128, pub.Modulus + 256),
                                                      Bytes(pub.PublicExponent, pub.PublicExponent + 4));
    const Bytes wrappedSym = testsupport::RsaEncrypt(sigKey.get(), sym, RSA_PKCS1_PADDING);
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself. It is copied into derKey
    // and then released with OPENSSL_free.
    const int nDer = i2d_PrivateKey(exKey.get(), &der);
    ASSERT_GT(nDer, 0);
    const Bytes derKey(der, der + nDer);
    OPENSSL_free(der);
    // The length of a DER encoding is seldom a multiple of 16, so this encryption is padded.
    const Bytes encDer = testsupport::Evp(EVP_sm4_ecb(), sym, Bytes(), derKey, true, true);
    ASSERT_EQ(SKF_ImportRSAKeyPair(hCon, kSm4Ecb, const_cast<BYTE*>(wrappedSym.data()), 128,
                                   const_cast<BYTE*>(encDer.data()), ULONG(encDer.size())),
              SAR_OK);
    // The same import with another algorithm identifier: the symmetric cipher is checked and not
    // assumed to be ECB.
    EXPECT_EQ(SKF_ImportRSAKeyPair(hCon, 0x402, const_cast<BYTE*>(wrappedSym.data()), 128,
                                   const_cast<BYTE*>(encDer.data()), ULONG(encDer.size())),
              SAR_INVALIDPARAMERR);
    RSAPUBLICKEYBLOB expub;
    std::memset(&expub, 0, sizeof(expub));
    expub.AlgID = SGD_RSA;
    expub.BitLen = 1024;
    std::memcpy(expub.Modulus + 128, ex.n.data(), 128);
    std::memcpy(expub.PublicExponent + 4 - ex.e.size(), ex.e.data(), ex.e.size());
    Bytes wrapped(128);
    ULONG n = 128;
    // The handle stands for a key whose value the test has never seen. Wrapping it under the
    // exchange public key lets both the container and OpenSSL recover it.
    ASSERT_EQ(SKF_RSAExportSessionKeyByHandle(hKey, &expub, wrapped.data(), &n), SAR_OK);
    BYTE plain[64];
    std::memset(plain, 0xEE, sizeof(plain));
    // One byte less than the key needs. The fill value and the length are checked afterwards, so a
    // partial copy would be noticed.
    ULONG nPlain = 15;
    EXPECT_EQ(SKF_RSAPrvKeyDecrypt(hCon, wrapped.data(), 128, plain, &nPlain), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(plain[0], 0xEE) << "nothing written";
    EXPECT_EQ(nPlain, 15u) << "the caller's length unchanged";
    nPlain = 16;
    ASSERT_EQ(SKF_RSAPrvKeyDecrypt(hCon, wrapped.data(), 128, plain, &nPlain), SAR_OK);
    ASSERT_EQ(nPlain, 16u);
    EXPECT_EQ(plain[16], 0xEE);
    // Both sides open the same wrapped bytes, so the container's exchange key must be the imported
    // one.
    EXPECT_EQ(Bytes(plain, plain + 16), testsupport::RsaDecrypt(exKey.get(), wrapped, RSA_PKCS1_PADDING));
    nPlain = 64;
    // A null output is an error here and not a size query, and the length is set to 0.
    EXPECT_EQ(SKF_RSAPrvKeyDecrypt(hCon, wrapped.data(), 128, nullptr, &nPlain), SAR_INVALIDPARAMERR);
    EXPECT_EQ(nPlain, 0u);
    // The wrapped length must match the modulus; 100 of the 128 bytes are not enough.
    EXPECT_EQ(SKF_RSAPrvKeyDecrypt(hCon, wrapped.data(), 100, plain, &nPlain), SAR_INVALIDPARAMERR);
    // A block 00 02 with no separator.
    const Bytes noSep = testsupport::RsaEncrypt(exKey.get(), Cat({{0x00, 0x02}, Bytes(126, 0x5A)}), RSA_NO_PADDING);
    // The 126 bytes after 00 02 are all 5A, so no zero byte marks where the padding ends and the
    // key begins. There is ample room for output, so the refusal can only be about the block.
    nPlain = 64;
    EXPECT_EQ(SKF_RSAPrvKeyDecrypt(hCon, const_cast<BYTE*>(noSep.data()), 128, plain, &nPlain), SAR_INVALIDPARAMERR);
    // The RSA export with a 1536-bit key is refused.
    expub.BitLen = 1536;
    // 256 bytes would hold a 192-byte result, so the refusal is about the key size and not the
    // buffer.
    n = 256;
    EXPECT_EQ(SKF_RSAExportSessionKeyByHandle(hKey, &expub, wrapped.data(), &n), SAR_INVALIDPARAMERR);
}

}  // namespace
