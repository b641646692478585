// Session keys, symmetric ciphers and digests.
//   80 A0 01 00 Lc alg E         import: E is the block (length, key, 80 00.. to a multiple
//                                of 8) in triple DES ECB under the transfer key; answers the id
//   80 A0 80 00 02 id            destroy
//   80 A2 80 00 Lc id dir ivflag [iv] 00   init (dir 00 encrypt, 01 decrypt; CBC with an IV)
//   80 A2 01 00 Lc data          update with the context of the last init
//   80 BC 20|21 00|01 Lc id [iv] data      SM4-OFB key stream: with an IV it starts again,
//                                without one it goes on from the last call for that key
//   80 C0 P1 00|01|02            digest init, update, final (P1 40 SM3, 00 SHA-1, 10 SHA-256)
// Algorithm bytes: 00 DES (8), 01 two-key triple DES (16), 02 three-key triple DES (24),
// 06 SM4 (16); 03 SSF33 and 05 SM1 (16) only with the stand-in option, and then run by
// VtStandInCipher, a non-standard cipher that only lets the host's plumbing be tested.
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "vtoken/VtCommands.h"
#include "vtoken/VtCrypto.h"

namespace vtoken {

namespace {

// These deleters let the unique pointers in Ecb release the OpenSSL objects whichever step fails.
struct SCipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct SCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

const uint8_t ALG_DES = 0x00, ALG_3DES_112 = 0x01, ALG_3DES = 0x02, ALG_SSF33 = 0x03, ALG_SM1 = 0x05, ALG_SM4 = 0x06;

// Key length in bytes; 0 marks an unknown algorithm, which VtStoreSessionKey refuses.
size_t KeyLen(uint8_t byAlg)
{
    switch (byAlg) {
    case ALG_DES: return 8;
    case ALG_3DES_112:
    case ALG_SSF33:
    case ALG_SM1:
    case ALG_SM4: return 16;
    case ALG_3DES: return 24;
    default: return 0;
    }
}

bool IsStandIn(uint8_t byAlg) { return byAlg == ALG_SSF33 || byAlg == ALG_SM1; }

// Relies on the DES family having the lowest algorithm bytes. Bytes above 02 count as
// 16-byte-block ciphers, so callers pass the algorithm of a stored slot.
size_t BlockLen(uint8_t byAlg) { return byAlg <= ALG_3DES ? 8 : 16; }

// One complete ECB pass with a fresh context, so no state survives between calls. Padding is off:
// n must be a multiple of the cipher's block, and pOut needs room for n bytes. False also covers
// an algorithm that OpenSSL cannot fetch, which SlotEcb uses to choose its fallback for DES.
bool Ecb(const char* pszName, const uint8_t* pKey, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt)
{
    std::unique_ptr<EVP_CIPHER, SCipherFree> pCipher(EVP_CIPHER_fetch(nullptr, pszName, nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, SCtxFree> pCtx(EVP_CIPHER_CTX_new());
    int nOut = 0, nFinal = 0;
    return pCipher && pCtx && n <= INT_MAX &&
           EVP_CipherInit_ex(pCtx.get(), pCipher.get(), nullptr, pKey, nullptr, bEncrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(pCtx.get(), 0) == 1 &&
           EVP_CipherUpdate(pCtx.get(), pOut, &nOut, pIn, static_cast<int>(n)) == 1 &&
           EVP_CipherFinal_ex(pCtx.get(), pOut + nOut, &nFinal) == 1 && static_cast<size_t>(nOut + nFinal) == n;
}

}  // namespace

// The stand-in for the non-public 16-byte-block algorithms: SM4 under the key XORed with
// the text "VT-STAND-IN-ONLY". It is not SM1 or SSF33 and gives none of their results.
bool VtStandInCipher(const uint8_t* pKey, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt)
{
    static const char kMask[] = "VT-STAND-IN-ONLY";
    CVtSecretBytes key(16);
    // The text has exactly 16 characters, one for each key byte. Both directions derive the same
    // key, so decryption undoes encryption.
    for (size_t i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(pKey[i] ^ static_cast<uint8_t>(kMask[i]));
    return Ecb("SM4-ECB", key.data(), pIn, n, pOut, bEncrypt);
}

namespace {

// ECB over whole blocks with a slot's key.
bool SlotEcb(const SVtSessionSlot& slot, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt)
{
    // No key length is checked here; VtStoreSessionKey admits a key only at the length its
    // algorithm needs.
    const uint8_t* k = slot.m_vecKey.data();
    switch (slot.m_byAlg) {
    case ALG_DES: {
        if (Ecb("DES-ECB", k, pIn, n, pOut, bEncrypt))
            return true;
        // Without the legacy provider: triple DES with K || K || K is single DES.
        CVtSecretBytes kkk(24);
        for (size_t i = 0; i < 24; ++i)
            kkk[i] = k[i % 8];
        // In encrypt-decrypt-encrypt with equal keys the first two steps cancel, leaving one DES
        // pass.
        return Ecb("DES-EDE3-ECB", kkk.data(), pIn, n, pOut, bEncrypt);
    }
    case ALG_3DES_112: return Ecb("DES-EDE-ECB", k, pIn, n, pOut, bEncrypt);
    case ALG_3DES: return Ecb("DES-EDE3-ECB", k, pIn, n, pOut, bEncrypt);
    case ALG_SM4: return Ecb("SM4-ECB", k, pIn, n, pOut, bEncrypt);
    case ALG_SSF33:
    case ALG_SM1: return VtStandInCipher(k, pIn, n, pOut, bEncrypt);
    default: return false;
    }
}

// Reads a two-byte id, high byte first: 00 03 is slot 3. Null for an id out of range or a slot not
// in use; the caller must have checked that two bytes are there.
SVtSessionSlot* Slot(CVtCardState& st, const uint8_t* pId)
{
    uint16_t wId = static_cast<uint16_t>((pId[0] << 8) | pId[1]);
    return wId < VT_SESSION_SLOTS && st.m_slots[wId].m_bUsed ? &st.m_slots[wId] : nullptr;
}

bool StandInOn(const CVtCardState& st) { return st.m_pOptions != nullptr && st.m_pOptions->m_bStandInCiphers; }

uint16_t CmdSessionKey(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (apdu.m_byP1 == 0x80 && apdu.m_byP2 == 0x00) {
        if (d.size() != 2)
            return VT_SW_WRONG_LENGTH;
        SVtSessionSlot* p = Slot(st, d.data());
        if (p == nullptr)
            return VT_SW_NO_KEY;
        p->Free();
        size_t i = static_cast<size_t>(p - st.m_slots);
        // The context names its key by slot index. Left active, it would go on with whatever key
        // is next stored in that slot.
        if (st.m_ops.m_cipher.m_bActive && st.m_ops.m_cipher.m_wKeyId == i)
            st.m_ops.m_cipher.m_bActive = false;
        // The key stream state is also kept by slot, so it ends with the key.
        st.m_ops.m_cipher.m_bStream[i] = false;
        VtWipe(st.m_ops.m_cipher.m_vecStream[i]);
        return VT_SW_OK;
    }
    if (apdu.m_byP1 != 0x01 || apdu.m_byP2 != 0x00)
        return VT_SW_WRONG_P1P2;
    // The algorithm byte travels in clear, followed by at least one whole enciphered block.
    if (d.size() < 1 + VT_DES_BLOCK || (d.size() - 1) % VT_DES_BLOCK != 0)
        return VT_SW_WRONG_LENGTH;
    const SVtKeyRecord* pTk = st.TransferKey();
    if (pTk == nullptr || pTk->m_vecKey.size() != 16)
        return VT_SW_NO_KEY;
    size_t n = d.size() - 1;
    CVtSecretBytes plain(n);
    if (!VtDes3Ecb(pTk->m_vecKey.data(), d.data() + 1, n, plain.data(), false))
        return VT_SW_UNKNOWN;
    // The block: length, key, and 80 00.. when length + 1 is not a multiple of 8.
    size_t nKey = plain[0];
    size_t nUsed = nKey + 1;
    // Rounds up to whole blocks. A 16-byte key gives nUsed 17 and nBlock (17 + 7) / 8 * 8 = 24, so
    // bytes 17 to 23 must be 80 and six zeros. A length of 7 would fill its block without padding.
    size_t nBlock = (nUsed + VT_DES_BLOCK - 1) / VT_DES_BLOCK * VT_DES_BLOCK;
    // This also bounds the deciphered length byte: past this test, nKey bytes do lie in plain
    // after the first.
    if (nBlock != n)
        return VT_SW_WRONG_DATA;
    for (size_t i = nUsed; i < n; ++i)
        if (plain[i] != (i == nUsed ? 0x80 : 0x00))
            return VT_SW_WRONG_DATA;
    // Whether nKey suits the algorithm is decided there, as is the choice of slot.
    return VtStoreSessionKey(st, d[0], plain.data() + 1, nKey, out);
}

uint16_t CmdCipher(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    const std::vector<uint8_t>& d = apdu.m_vecData;
    SVtCipherContext& cx = st.m_ops.m_cipher;
    if (apdu.m_byP1 == 0x80 && apdu.m_byP2 == 0x00) {
        // Cleared before any check, so a refused init leaves no earlier context to update with.
        cx.m_bActive = false;
        if (d.size() < 5)
            return VT_SW_WRONG_LENGTH;
        SVtSessionSlot* p = Slot(st, d.data());
        if (p == nullptr)
            return VT_SW_NO_KEY;
        if (d[2] > 1 || d[3] > 1 || d.back() != 0x00)
            return VT_SW_WRONG_DATA;
        // The five other bytes are the two id bytes, direction, IV flag and closing 00. An SM4
        // init with an IV is thus 21 bytes long, a DES one 13.
        size_t nIv = d.size() - 5;
        if (d[3] == 1 ? nIv != BlockLen(p->m_byAlg) : nIv != 0)
            return VT_SW_WRONG_LENGTH;
        cx.m_wKeyId = static_cast<uint16_t>(p - st.m_slots);
        cx.m_bEncrypt = d[2] == 0;
        cx.m_bCbc = d[3] == 1;
        cx.m_vecChain.assign(d.begin() + 4, d.begin() + 4 + static_cast<std::ptrdiff_t>(nIv));
        cx.m_bActive = true;
        return VT_SW_OK;
    }
    if (apdu.m_byP1 != 0x01 || apdu.m_byP2 != 0x00)
        return VT_SW_WRONG_P1P2;
    // The slot is tested again because the context holds an index, not the key.
    if (!cx.m_bActive || !st.m_slots[cx.m_wKeyId].m_bUsed)
        return VT_SW_CONDITIONS;
    const SVtSessionSlot& slot = st.m_slots[cx.m_wKeyId];
    size_t nb = BlockLen(slot.m_byAlg);
    // No padding is added or removed; the host sends whole blocks.
    if (d.empty() || d.size() % nb != 0)
        return VT_SW_WRONG_LENGTH;
    out.resize(d.size());
    // ECB blocks do not depend on each other, so the whole piece goes through in one call.
    if (!cx.m_bCbc)
        return SlotEcb(slot, d.data(), d.size(), out.data(), cx.m_bEncrypt) ? VT_SW_OK : VT_SW_UNKNOWN;
    // Holds the XORed input when encrypting and the raw cipher output when decrypting, before the
    // chain value is applied.
    std::vector<uint8_t> blk(nb);
    for (size_t off = 0; off < d.size(); off += nb) {
        if (cx.m_bEncrypt) {
            for (size_t i = 0; i < nb; ++i)
                blk[i] = static_cast<uint8_t>(d[off + i] ^ cx.m_vecChain[i]);
            if (!SlotEcb(slot, blk.data(), nb, &out[off], true))
                return VT_SW_UNKNOWN;
            // The last ciphertext block stays in the context, so the next update command continues
            // the same CBC chain.
            cx.m_vecChain.assign(out.begin() + static_cast<std::ptrdiff_t>(off),
                                 out.begin() + static_cast<std::ptrdiff_t>(off + nb));
        } else {
            if (!SlotEcb(slot, &d[off], nb, blk.data(), false))
                return VT_SW_UNKNOWN;
            for (size_t i = 0; i < nb; ++i)
                out[off + i] = static_cast<uint8_t>(blk[i] ^ cx.m_vecChain[i]);
            // When decrypting, the chain value is the ciphertext received, not the plaintext
            // produced.
            cx.m_vecChain.assign(d.begin() + static_cast<std::ptrdiff_t>(off),
                                 d.begin() + static_cast<std::ptrdiff_t>(off + nb));
        }
    }
    VtWipe(blk);
    return VT_SW_OK;
}

// 80 BC: SM4 in OFB mode (the same for both directions).
uint16_t CmdKeyStream(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if ((apdu.m_byP1 != 0x20 && apdu.m_byP1 != 0x21) || apdu.m_byP2 > 1)
        return VT_SW_WRONG_P1P2;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    size_t nIv = apdu.m_byP2 == 0 ? 16 : 0;
    // At least one block must follow the id and IV: 34 bytes with an IV, 18 without.
    if (d.size() < 2 + nIv + 16 || (d.size() - 2 - nIv) % 16 != 0)
        return VT_SW_WRONG_LENGTH;
    SVtSessionSlot* p = Slot(st, d.data());
    if (p == nullptr)
        return VT_SW_NO_KEY;
    // The code below works in 16-byte steps, so the DES family is refused here.
    if (p->m_byAlg != ALG_SM4 && !(IsStandIn(p->m_byAlg) && StandInOn(st)))
        return VT_SW_FUNC_NOT_SUPPORTED;
    size_t i = static_cast<size_t>(p - st.m_slots);
    SVtCipherContext& cx = st.m_ops.m_cipher;
    // Each slot has its own feedback register, separate from the CBC chain of CmdCipher, so
    // streams under different keys can be interleaved.
    if (nIv != 0) {
        cx.m_vecStream[i].assign(d.begin() + 2, d.begin() + 18);
        cx.m_bStream[i] = true;
    } else if (!cx.m_bStream[i]) {
        return VT_SW_CONDITIONS;
    }
    std::vector<uint8_t>& o = cx.m_vecStream[i];
    out.resize(d.size() - 2 - nIv);
    for (size_t off = 0; off < out.size(); off += 16) {
        // The register is encrypted in place: the result is both this block's key stream and the
        // next block's input. Encryption is used for both directions, since XOR with the same
        // stream undoes itself.
        if (!SlotEcb(*p, o.data(), 16, o.data(), true))
            return VT_SW_UNKNOWN;
        for (size_t j = 0; j < 16; ++j)
            out[off + j] = static_cast<uint8_t>(d[2 + nIv + off + j] ^ o[j]);
    }
    return VT_SW_OK;
}

const EVP_MD* DigestOf(uint8_t byP1)
{
    switch (byP1) {
    case 0x40: return EVP_sm3();
    case 0x00: return EVP_sha1();
    case 0x10: return EVP_sha256();
    default: return nullptr;
    }
}

// The pieces are gathered in the session and hashed in one call at the final step. There is one
// buffer, so an init for another algorithm discards the data collected so far.
uint16_t CmdDigest(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    const EVP_MD* pMd = DigestOf(apdu.m_byP1);
    if (pMd == nullptr || apdu.m_byP2 > 2)
        return VT_SW_WRONG_P1P2;
    SVtOperations& ops = st.m_ops;
    if (apdu.m_byP2 == 0) {
        if (apdu.m_bHasData)
            return VT_SW_WRONG_LENGTH;
        ops.m_byDigest = apdu.m_byP1;
        ops.m_vecDigestData.clear();
        return VT_SW_OK;
    }
    // Update and final must name the algorithm of the init.
    if (ops.m_byDigest != apdu.m_byP1)
        return VT_SW_CONDITIONS;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    // At most 1,048,576 bytes are gathered. The test comes before the insert, so a refused piece
    // leaves the earlier data as it was.
    if (ops.m_vecDigestData.size() + d.size() > (1u << 20))
        return VT_SW_WRONG_LENGTH;
    ops.m_vecDigestData.insert(ops.m_vecDigestData.end(), d.begin(), d.end());
    // The final step can carry data too, which has been added by now.
    if (apdu.m_byP2 == 1)
        return VT_SW_OK;
    unsigned int n = 0;
    out.resize(EVP_MAX_MD_SIZE);
    bool bOk = EVP_Digest(ops.m_vecDigestData.data(), ops.m_vecDigestData.size(), out.data(), &n, pMd, nullptr) == 1;
    // 0xFF is no digest that DigestOf accepts, so a new init is needed before more data, even when
    // the hash failed.
    ops.m_byDigest = 0xFF;
    ops.m_vecDigestData.clear();
    if (!bOk)
        return VT_SW_UNKNOWN;
    // Cut from the maximum size to the real one: 20 bytes for SHA-1, 32 for SM3 and SHA-256.
    out.resize(n);
    return VT_SW_OK;
}

}  // namespace

// Checks the algorithm first and then the key length, so an unsupported algorithm is reported
// whatever the length. The key goes into the lowest free slot, and the slot's index becomes its
// id.
uint16_t VtStoreSessionKey(CVtCardState& st, uint8_t byAlg, const uint8_t* pKey, size_t nKey, std::vector<uint8_t>& out)
{
    size_t nNeed = KeyLen(byAlg);
    if (nNeed == 0 || (IsStandIn(byAlg) && !StandInOn(st)))
        return VT_SW_FUNC_NOT_SUPPORTED;
    if (nKey != nNeed)
        return VT_SW_WRONG_DATA;
    for (size_t i = 0; i < VT_SESSION_SLOTS; ++i) {
        SVtSessionSlot& s = st.m_slots[i];
        if (s.m_bUsed)
            continue;
        s.m_bUsed = true;
        s.m_byAlg = byAlg;
        s.m_vecKey.assign(pKey, pKey + nKey);
        // A new key has no key stream to go on from; its first 80 BC must bring an IV.
        st.m_ops.m_cipher.m_bStream[i] = false;
        // The answer has the form Slot reads back: slot 2 gives 00 02.
        out.assign({0x00, static_cast<uint8_t>(i)});
        return VT_SW_OK;
    }
    return VT_SW_NO_ROOM;
}

// Class and instruction choose the handler; P1 and P2 choose the step within it, so the handlers
// check those themselves.
void VtRegisterSessionCommands(CVtCommandTable& table)
{
    table.Register(0x80, 0xA0, CmdSessionKey);
    table.Register(0x80, 0xA2, CmdCipher);
    table.Register(0x80, 0xBC, CmdKeyStream);
    table.Register(0x80, 0xC0, CmdDigest);
}

}  // namespace vtoken
