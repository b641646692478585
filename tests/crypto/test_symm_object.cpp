// The software cipher object: streaming, padding, hold-back, size queries and errors,
// cross-checked with OpenSSL's EVP ciphers.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/SoftSymm.h"
#include "crypto/SymmBase.h"
#include "crypto/AlgId.h"
#include "support/OsslOracle.h"

namespace {

using testsupport::Bytes;
using testsupport::Evp;
using testsupport::RandomBytes;

// Runs the software DES and triple-DES object against OpenSSL's EVP ciphers. A table of cases
// lists calls step by step, with the result, output length and pending byte count expected after
// them; RunCase() plays one row on a fresh object. Random splits, a recording subclass and tests
// of setters and null arguments follow. The object works as a state machine: an init opens an
// operation, updates buffer part-blocks, and a final, a one-shot or a refusal closes it, after
// which a new init is needed.
const char* EvpName(u32 algId, size_t keyLen, u32 mode)
{
    const bool cbc = mode == SYMM_MODE_CBC;
    if (algId == ALGID_DES)
        return cbc ? "DES-CBC" : "DES-ECB";
    if (keyLen == 16)
        return cbc ? "DES-EDE-CBC" : "DES-EDE-ECB";
    return cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB";
}

// ---- One table of streaming cases ----------------------------------------------------

enum Op { EInit, EUpd, EFin, EOne, DInit, DUpd, DFin, DOne };

const int64_t kAny = -1;   // outLen / reserved: not checked
// Has the same value as kAny, which does no harm because the two are read from different fields.
const int64_t kNull = -1;  // cap: a null output (size query)
const int64_t kRoom = -2;  // cap: room to spare

// One call on the object with what must hold afterwards. The steps of a case share one object and
// one input stream, so a step's expectation depends on the steps before it.
struct Step {
    Op op;
    u32 len;  // input bytes (for DFin with hold-back 0: the bytes placed in its output)
    TSRV rv;
    // A size query may answer with more than the real call writes. With padding type 2, the query
    // for 16 bytes says 24 and the call then gives 16.
    int64_t outLen;    // expected *outLength on success or size query
    // Counts the bytes taken in but not yet given out, whether a part-block or a block held back
    // in decryption. It is compared after refusals and size queries too.
    int64_t reserved;  // expected GetReservedDataSize afterwards
    int64_t cap;
    // Matters for DUpd and DFin only. With 1, the object keeps the last whole block until the
    // final, since it may carry padding; with 0, whole blocks go out at once and the final gets
    // the last data in its own buffer.
    u32 holdBack;
};

// Builds the usual step, with ample output room and hold-back 1; Cap() and Hb0() change one of
// these and can be nested.
Step S(Op op, u32 len, TSRV rv, int64_t outLen = kAny, int64_t reserved = kAny)
{
    return Step{op, len, rv, outLen, reserved, kRoom, 1};
}
// Works on its own copy of the step and returns it, so it can wrap a step right inside the table.
Step Cap(Step s, int64_t cap)
{
    s.cap = cap;
    return s;
}
Step Hb0(Step s)
{
    s.holdBack = 0;
    return s;
}

struct Case {
    const char* name;
    u32 algId;
    // Sets the size of the random key and also picks the two-key or three-key EVP name.
    size_t keyLen;
    u32 mode;
    u32 padding;
    size_t ivLen;
    size_t ptLen;   // plaintext; decryption cases decipher its EVP ciphertext
    bool bEvpPad;   // that ciphertext made with PKCS#5 padding
    // Used with bEvpPad false, so that the chosen byte survives encryption and decryption and is
    // what the object sees as the padding byte.
    int lastByte;   // forces the plaintext's last byte (-1: random)
    // Off where a row ends in a refusal or stops early, because the collected output is then no
    // complete message.
    bool bCompare;  // the outputs together must equal EVP's result
    std::vector<Step> steps;
};

const TSRV kOk = TSR_OK;
const TSRV kNotInit = TSR_KEY_OPERATION_NOT_INITIALIZED;
const TSRV kInval = TSR_INVALID_PARAM;
const TSRV kSmall = TSR_BUFFER_TOO_SMALL;
const TSRV kData = TSR_DATA_ERROR;
// A part-block in a one-shot call gives this code, while a part-block left at a final gives kData.
const TSRV kLen = CKR_DATA_LEN_RANGE;
const u32 DES = ALGID_DES, TDES2 = ALGID_3DES_112, TDES3 = ALGID_3DES;
const u32 ECB = SYMM_MODE_ECB, CBC = SYMM_MODE_CBC, OFB = SYMM_MODE_OFB;

// Builds the table afresh on each call. A row's values follow the order of the fields in Case:
// name, algorithm, key length, mode, padding, IV length, plaintext length, EVP padding, last byte,
// compare, steps. The steps must not ask for more input than the row's plaintext or ciphertext
// has; RunCase() stops the row otherwise.
std::vector<Case> Cases()
{
    // The row with several pieces shows the encryption arithmetic. 1 + 300 bytes give 296 and
    // leave 5; 129 more make 134, giving 128 and leaving 6; 7 more make 13, giving 8 and leaving
    // 5. The final pads these to 8, so 437 bytes become 440. An update without data in between
    // changes nothing.
    return {
        // Encryption.
        {"updates of 5 and 11 give 0 then 16",
         DES,
         8,
         ECB,
         0,
         8,
         16,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), S(EUpd, 5, kOk, 0, 5), S(EUpd, 11, kOk, 16, 0), S(EFin, 0, kOk, 0)}},
        {"PKCS#5 over 16 bytes gives 24",
         TDES3,
         24,
         CBC,
         1,
         8,
         16,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), S(EUpd, 16, kOk, 16, 0), S(EFin, 0, kOk, 8)}},
        {"final size query keeps the operation open",
         DES,
         8,
         CBC,
         1,
         8,
         3,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), S(EUpd, 3, kOk, 0, 3), Cap(S(EFin, 0, kOk, 8), kNull), S(EFin, 0, kOk, 8)}},
        {"stream over several pieces",
         TDES2,
         16,
         CBC,
         1,
         8,
         437,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), S(EUpd, 1, kOk, 0, 1), S(EUpd, 300, kOk, 296, 5), S(EUpd, 129, kOk, 128, 6),
          S(EUpd, 0, kOk, 0, 6), S(EUpd, 7, kOk, 8, 5), S(EFin, 0, kOk, 8)}},
        {"one-shot of whole blocks",
         TDES3,
         24,
         ECB,
         0,
         8,
         64,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), Cap(S(EOne, 64, kOk, 64), kNull), S(EOne, 64, kOk, 64)}},
        {"one-shot of 13 bytes with PKCS#5",
         TDES2,
         16,
         CBC,
         1,
         8,
         13,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), Cap(S(EOne, 13, kOk, 16), kNull), Cap(S(EOne, 13, kSmall), 15), S(EInit, 0, kOk),
          S(EOne, 13, kOk, 16)}},
        {"one-shot of 13 bytes without padding",
         DES,
         8,
         ECB,
         0,
         8,
         13,
         false,
         -1,
         false,
         {S(EInit, 0, kOk), S(EOne, 13, kLen), S(EOne, 8, kNotInit)}},
        {"empty one-shot with PKCS#5", DES, 8, CBC, 1, 8, 0, false, -1, false, {S(EInit, 0, kOk), S(EOne, 0, kInval)}},
        {"update size query moves on to the update state",
         DES,
         8,
         ECB,
         0,
         8,
         24,
         false,
         -1,
         false,
         {S(EInit, 0, kOk), Cap(S(EUpd, 20, kOk, 16, 0), kNull), S(EOne, 16, kNotInit)}},
        {"update buffer too small ends the operation",
         DES,
         8,
         ECB,
         0,
         8,
         24,
         false,
         -1,
         false,
         {S(EInit, 0, kOk), S(EUpd, 4, kOk, 0, 4), Cap(S(EUpd, 20, kSmall), 23), S(EUpd, 8, kNotInit)}},
        {"final without padding and a part-block",
         DES,
         8,
         CBC,
         0,
         8,
         13,
         false,
         -1,
         false,
         {S(EInit, 0, kOk), S(EUpd, 13, kOk, 8, 5), S(EFin, 0, kData), S(EFin, 0, kNotInit)}},
        {"final buffer too small",
         DES,
         8,
         CBC,
         1,
         8,
         4,
         false,
         -1,
         false,
         {S(EInit, 0, kOk), S(EUpd, 4, kOk, 0), Cap(S(EFin, 0, kSmall), 7)}},
        {"padding type 2 adds nothing",
         DES,
         8,
         CBC,
         2,
         8,
         16,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), Cap(S(EOne, 16, kOk, 24), kNull), S(EOne, 16, kOk, 16)}},
        {"padding type 3 cannot finish a part-block",
         DES,
         8,
         CBC,
         3,
         8,
         13,
         false,
         -1,
         false,
         {S(EInit, 0, kOk), S(EUpd, 13, kOk, 8, 5), S(EFin, 0, kInval)}},
        {"calls before init",
         DES,
         8,
         ECB,
         0,
         8,
         16,
         false,
         -1,
         false,
         {S(EUpd, 8, kNotInit), S(EFin, 0, kNotInit), S(EOne, 8, kNotInit), S(DUpd, 8, kNotInit), S(DFin, 0, kNotInit),
          S(DOne, 8, kNotInit)}},
        {"encryption calls refuse a decryption",
         DES,
         8,
         ECB,
         0,
         8,
         16,
         false,
         -1,
         false,
         {S(DInit, 0, kOk), S(EUpd, 8, kNotInit), S(DInit, 0, kOk), S(EOne, 8, kNotInit)}},

        // Decryption.
        {"PKCS#5: one update holds the last block back",
         TDES3,
         24,
         CBC,
         1,
         8,
         16,
         true,
         -1,
         true,
         {S(DInit, 0, kOk), S(DUpd, 24, kOk, 16, 8), Cap(S(DFin, 0, kOk, 0), kNull), S(DFin, 0, kOk, 0, 0)}},
        {"a held block goes out with the next update",
         DES,
         8,
         ECB,
         1,
         8,
         29,
         true,
         -1,
         true,
         {S(DInit, 0, kOk), S(DUpd, 8, kOk, 0, 8), S(DUpd, 8, kOk, 8, 8), S(DUpd, 3, kOk, 8, 3), S(DUpd, 13, kOk, 8, 8),
          S(DFin, 0, kOk, 5, 0)}},
        {"hold-back 0: final deciphers its buffer in place",
         DES,
         8,
         CBC,
         1,
         8,
         20,
         true,
         -1,
         true,
         {S(DInit, 0, kOk), Hb0(S(DUpd, 16, kOk, 16, 0)), Hb0(S(DFin, 8, kOk, 4))}},
        {"hold-back 0 keeps a trailing part-block",
         TDES2,
         16,
         CBC,
         1,
         8,
         18,
         true,
         -1,
         true,
         {S(DInit, 0, kOk), Hb0(S(DUpd, 13, kOk, 8, 5)), Hb0(S(DFin, 11, kOk, 10))}},
        {"in-place final whose result outgrows its buffer",
         TDES2,
         16,
         CBC,
         1,
         8,
         20,
         true,
         -1,
         false,
         {S(DInit, 0, kOk), Hb0(S(DUpd, 13, kOk, 8, 5)), Hb0(S(DFin, 11, kSmall))}},
        {"hold-back 0 over several pieces",
         TDES3,
         24,
         CBC,
         0,
         8,
         400,
         false,
         -1,
         true,
         {S(DInit, 0, kOk), Hb0(S(DUpd, 131, kOk, 128, 3)), Hb0(S(DUpd, 133, kOk, 136, 0)), Hb0(S(DUpd, 5, kOk, 0, 5)),
          Hb0(S(DUpd, 3, kOk, 8, 0)), Hb0(S(DFin, 128, kOk, 128))}},
        {"no padding: part-block left at a holding final",
         DES,
         8,
         ECB,
         0,
         8,
         16,
         false,
         -1,
         false,
         {S(DInit, 0, kOk), S(DUpd, 13, kOk, 8, 5), S(DFin, 0, kData)}},
        {"no padding: part-block left at an in-place final",
         DES,
         8,
         ECB,
         0,
         8,
         16,
         false,
         -1,
         false,
         {S(DInit, 0, kOk), Hb0(S(DUpd, 13, kOk, 8, 5)), Hb0(S(DFin, 0, kData))}},
        {"padding byte 0x00",
         DES,
         8,
         CBC,
         1,
         8,
         16,
         false,
         0x00,
         false,
         {S(DInit, 0, kOk), S(DUpd, 16, kOk, 8, 8), S(DFin, 0, kData), S(DFin, 0, kNotInit)}},
        {"padding byte 0x09",
         DES,
         8,
         CBC,
         1,
         8,
         16,
         false,
         0x09,
         false,
         {S(DInit, 0, kOk), S(DUpd, 16, kOk, 8, 8), S(DFin, 0, kData)}},
        {"size query of a held block with a padding byte above the block",
         DES,
         8,
         ECB,
         1,
         8,
         8,
         false,
         0xF0,
         false,
         {S(DInit, 0, kOk), S(DUpd, 8, kOk, 0, 8), Cap(S(DFin, 0, kData), kNull)}},
        {"in-place final with a bad padding byte",
         DES,
         8,
         CBC,
         1,
         8,
         16,
         false,
         0x09,
         false,
         {S(DInit, 0, kOk), Hb0(S(DFin, 16, kData))}},
        {"in-place final without data but with padding",
         DES,
         8,
         CBC,
         1,
         8,
         16,
         true,
         -1,
         false,
         {S(DInit, 0, kOk), Hb0(S(DFin, 0, kData))}},
        {"one-shot with bad padding",
         DES,
         8,
         ECB,
         1,
         8,
         16,
         false,
         0x09,
         false,
         {S(DInit, 0, kOk), S(DOne, 16, kData)}},
        {"one-shot of 13 bytes with padding",
         DES,
         8,
         ECB,
         1,
         8,
         16,
         true,
         -1,
         false,
         {S(DInit, 0, kOk), S(DOne, 13, kLen)}},
        {"one-shot of 13 bytes without padding",
         DES,
         8,
         ECB,
         0,
         8,
         16,
         false,
         -1,
         false,
         {S(DInit, 0, kOk), S(DOne, 13, kLen)}},
        {"one-shot size query and a short buffer",
         TDES2,
         16,
         CBC,
         1,
         8,
         20,
         true,
         -1,
         true,
         {S(DInit, 0, kOk), Cap(S(DOne, 24, kOk, 24), kNull), Cap(S(DOne, 24, kSmall), 20), S(DInit, 0, kOk),
          S(DOne, 24, kOk, 20)}},
        {"empty one-shot", DES, 8, ECB, 0, 8, 0, false, -1, true, {S(DInit, 0, kOk), S(DOne, 0, kOk, 0)}},
        {"empty one-shot with padding", DES, 8, ECB, 1, 8, 8, true, -1, false, {S(DInit, 0, kOk), S(DOne, 0, kInval)}},
        {"update buffer too small is found before the data is used",
         DES,
         8,
         ECB,
         0,
         8,
         32,
         false,
         -1,
         false,
         {S(DInit, 0, kOk), Hb0(Cap(S(DUpd, 32, kSmall), 31)), S(DUpd, 8, kNotInit)}},
        {"a held block needs room in the next update",
         DES,
         8,
         CBC,
         1,
         8,
         16,
         true,
         -1,
         false,
         {S(DInit, 0, kOk), S(DUpd, 16, kOk, 8, 8), Cap(S(DUpd, 4, kSmall), 7)}},
        {"update size query",
         DES,
         8,
         CBC,
         1,
         8,
         40,
         true,
         -1,
         true,
         {S(DInit, 0, kOk), S(DUpd, 3, kOk, 0, 3), Cap(S(DUpd, 20, kOk, 16, 3), kNull), S(DUpd, 45, kOk, 40, 8),
          S(DFin, 0, kOk, 0)}},

        // Modes and IVs.
        {"OFB is not run in software",
         DES,
         8,
         OFB,
         0,
         8,
         16,
         false,
         -1,
         false,
         {S(EInit, 0, kInval), S(EUpd, 8, kNotInit), S(DInit, 0, kInval)}},
        {"an IV shorter than the block",
         DES,
         8,
         CBC,
         0,
         4,
         16,
         false,
         -1,
         false,
         {S(EInit, 0, kInval), S(DInit, 0, kInval), S(EOne, 16, kNotInit)}},
        {"ECB needs no IV", DES, 8, ECB, 0, 4, 16, false, -1, true, {S(EInit, 0, kOk), S(EOne, 16, kOk, 16)}},
        {"an IV longer than the block uses its first 8 bytes",
         TDES3,
         24,
         CBC,
         1,
         16,
         30,
         false,
         -1,
         true,
         {S(EInit, 0, kOk), S(EUpd, 30, kOk, 24, 6), S(EFin, 0, kOk, 8)}},
    };
}

// Plays the steps of one row, collects the output of the successful ones and compares the total
// with EVP. Input advances only when a step succeeds with a real output buffer. A size query or a
// refused call therefore gets the same bytes again in the next step, which is how a row can retry
// after a new init.
void RunCase(const Case& c)
{
    SCOPED_TRACE(c.name);
    const Bytes key = RandomBytes(c.keyLen), iv = RandomBytes(c.ivLen);
    CSoftSymmBase sym;
    ASSERT_EQ(sym.SetKey(c.algId, key.data()), kOk);
    ASSERT_EQ(sym.SetMode(c.mode), kOk);
    ASSERT_EQ(sym.SetPaddingType(c.padding), kOk);
    ASSERT_EQ(sym.SetIV(iv.data(), static_cast<u32>(iv.size())), kOk);

    Bytes pt = RandomBytes(c.ptLen);
    // An empty plaintext has no last byte to set. Values such as 0x00 and 0x09 lie outside the 1
    // to 8 that PKCS#5 padding allows for an 8-byte block.
    if (c.lastByte >= 0 && !pt.empty())
        pt.back() = static_cast<u8>(c.lastByte);
    // The first step decides the direction. A row that starts with anything but DInit, such as the
    // calls before init, works on the plaintext.
    const bool bDecrypt = !c.steps.empty() && c.steps.front().op == DInit;
    // EVP needs a full 8-byte IV. The zeros step in for the rows with a 4-byte IV, where the mode
    // is ECB and ignores it, or the init is refused and nothing is compared.
    const Bytes ivForEvp = iv.size() >= 8 ? iv : Bytes(8, 0);
    // OFB has no EVP name here and falls back to ECB. That has no effect on the outcome, since the
    // OFB row compares no output.
    const char* name = EvpName(c.algId, c.keyLen, c.mode == CBC ? CBC : ECB);
    const Bytes input = bDecrypt ? Evp(name, key, ivForEvp, pt, true, c.bEvpPad) : pt;

    const size_t kGuard = 32;
    // pos is where the next input starts, and consumed is how much plaintext the final comparison
    // has to cover.
    size_t pos = 0, consumed = 0;
    Bytes produced;
    int index = 0;
    for (const Step& st : c.steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // Such a final reads ciphertext from the buffer it writes to, so the buffer is filled
        // beforehand and the length argument carries the input count.
        const bool bInPlace = st.op == DFin && st.holdBack == 0;
        const bool bTakesInput = st.op == EUpd || st.op == EOne || st.op == DUpd || st.op == DOne || bInPlace;
        if (bTakesInput) {
            // Guards against a mistake in the table itself, before the step would read beyond the
            // input.
            ASSERT_LE(pos + st.len, input.size()) << "case needs more input";
        }
        const u8* in = bTakesInput ? input.data() + pos : nullptr;
        // Room to spare means 24 bytes more than the input, enough for a pending part-block, a
        // held block and padding. A null output goes with a capacity of 0.
        const u32 ulCap = st.cap == kRoom ? st.len + 24 : st.cap == kNull ? 0 : static_cast<u32>(st.cap);
        Bytes buf(ulCap + kGuard, 0xEE);
        if (bInPlace)
            std::memcpy(buf.data(), in, st.len);
        // Taken after the in-place input was copied in, so later changes are measured against what
        // the call really got.
        const Bytes before = buf;
        u8* out = st.cap == kNull ? nullptr : buf.data();
        // For an in-place final the input count is also the room for the result. After 13 of 24
        // ciphertext bytes gave 8 bytes, the last 11 complete 16 bytes. With 4 bytes of padding 12
        // are left, one too many for the buffer, so the call is refused; with 6 bytes of padding
        // 10 are left and fit.
        u32 outLen = bInPlace ? st.len : ulCap;
        // Matches none of the results the table expects, so a step whose call is not reached would
        // fail.
        TSRV rv = 0xFFFFFFFF;
        switch (st.op) {
        case EInit: rv = sym.EncryptInit(); break;
        case DInit: rv = sym.DecryptInit(); break;
        // The room is checked for the pending bytes as well: 4 pending and 20 new bytes need 24,
        // so a capacity of 23 is refused and the operation ends.
        case EUpd: rv = sym.EncryptUpdate(in, st.len, out, &outLen); break;
        case EFin: rv = sym.EncryptFinal(out, &outLen); break;
        case EOne: rv = sym.Encrypt(in, st.len, out, &outLen); break;
        // With hold-back 1 and a 32-byte ciphertext, the first 8 bytes give nothing and 8 more
        // release the first block. Then 3 bytes release the second, because the held block can no
        // longer be the last. After 13 more, 16 bytes are pending and 8 go out. The final strips
        // the padding of the last block and gives 5, for 29 in total.
        case DUpd: rv = sym.DecryptUpdate(in, st.len, out, &outLen, st.holdBack); break;
        case DFin: rv = sym.DecryptFinal(out, &outLen, st.holdBack); break;
        // Wants room for the ciphertext length and not just for the result: 24 bytes are refused
        // with a 20-byte buffer, although the plaintext has only 20.
        case DOne: rv = sym.Decrypt(in, st.len, out, &outLen); break;
        }
        EXPECT_EQ(rv, st.rv);
        const bool bHasOut = st.op != EInit && st.op != DInit;
        if (rv == kOk && bHasOut && st.outLen != kAny) {
            EXPECT_EQ(outLen, static_cast<u32>(st.outLen));
        }
        if (st.reserved != kAny) {
            EXPECT_EQ(sym.GetReservedDataSize(), static_cast<u32>(st.reserved));
        }
        if (out != nullptr && bHasOut) {
            // Nothing written past the reported length; nothing at all on a refusal, except
            // where deciphered data with bad padding was wiped.
            const size_t from = rv == kOk ? outLen : 0;
            // An in-place final is left out because its buffer already holds input that
            // deciphering overwrites.
            if (!bInPlace && rv != kData) {
                for (size_t i = from; i < buf.size(); ++i)
                    ASSERT_EQ(buf[i], before[i]) << "byte " << i;
            }
            // The guard area is checked after refusals too, including those with bad padding.
            for (size_t i = ulCap; i < buf.size(); ++i)
                ASSERT_EQ(buf[i], 0xEE) << "guard byte " << i;
        }
        if (rv == kOk && out != nullptr && bHasOut) {
            produced.insert(produced.end(), buf.begin(), buf.begin() + outLen);
            // A final that takes no input adds output but leaves the position alone.
            if (bTakesInput) {
                pos += st.len;
                consumed = pos;
            }
        }
    }
    // Encryption is compared with EVP's result for just the bytes consumed, padded only for type
    // 1. Decryption is compared with the whole plaintext, so the steps must have fed the complete
    // ciphertext.
    if (c.bCompare) {
        const Bytes expected =
            bDecrypt ? pt : Evp(name, key, ivForEvp, Bytes(pt.begin(), pt.begin() + consumed), true, c.padding == 1);
        EXPECT_EQ(produced, expected);
    }
}

}  // namespace

// A fatal assertion inside RunCase() leaves only that function, so the remaining rows still run,
// and the trace names the row that failed.
TEST(SymmObject, StreamingCases)
{
    for (const Case& c : Cases())
        RunCase(c);
}

// ---- Random split points against EVP ------------------------------------------------

TEST(SymmObject, RandomSplitsMatchOpenSsl)
{
    // The fixed seed makes the lengths and split points the same in each run.
    std::mt19937 rng(20240611);
    struct Alg {
        u32 algId;
        size_t keyLen;
    } algs[] = {{DES, 8}, {TDES2, 16}, {TDES3, 24}};
    for (const Alg& a : algs) {
        for (u32 mode : {ECB, CBC}) {
            for (u32 padding : {0u, 1u}) {
                for (u32 holdBack : {0u, 1u}) {
                    for (int inPlace = 0; inPlace < 2; ++inPlace) {
                        for (int trial = 0; trial < 6; ++trial) {
                            size_t ptLen = rng() % 400;
                            // Without padding only whole blocks can be finished, so 397 becomes
                            // 392.
                            if (padding == 0)
                                ptLen -= ptLen % 8;
                            SCOPED_TRACE(std::string(EvpName(a.algId, a.keyLen, mode)) + " padding " +
                                         std::to_string(padding) + " hold-back " + std::to_string(holdBack) +
                                         (inPlace ? " in place" : "") + " length " + std::to_string(ptLen));
                            const Bytes key = RandomBytes(a.keyLen), iv = RandomBytes(8), pt = RandomBytes(ptLen);
                            const Bytes ct = Evp(EvpName(a.algId, a.keyLen, mode), key, iv, pt, true, padding == 1);
                            // A new object per trial, but the same one serves streaming, one-shot
                            // and decryption below. This also checks that a new init clears what
                            // the previous operation left.
                            CSoftSymmBase sym;
                            ASSERT_EQ(sym.SetKey(a.algId, key.data()), kOk);
                            ASSERT_EQ(sym.SetMode(mode), kOk);
                            ASSERT_EQ(sym.SetPaddingType(padding), kOk);
                            ASSERT_EQ(sym.SetIV(iv.data(), 8), kOk);

                            // Pieces of random length; in place, the output shares the input buffer.
                            auto update = [&](bool bEnc, const u8* in, u32 len, Bytes* sink) {
                                // An update can return up to seven bytes more than it takes: one
                                // byte that completes a block after seven pending ones gives
                                // eight.
                                Bytes buf(len + 16);
                                u32 outLen = static_cast<u32>(buf.size());
                                if (inPlace)
                                    std::memcpy(buf.data(), in, len);
                                // In place, the output can run ahead of the input by those pending
                                // bytes, so this checks that the object does not overwrite input
                                // it has still to read.
                                const u8* src = inPlace ? buf.data() : in;
                                TSRV rv = bEnc ? sym.EncryptUpdate(src, len, buf.data(), &outLen)
                                               : sym.DecryptUpdate(src, len, buf.data(), &outLen, holdBack);
                                EXPECT_EQ(rv, kOk);
                                sink->insert(sink->end(), buf.begin(), buf.begin() + outLen);
                            };

                            Bytes enc;
                            ASSERT_EQ(sym.EncryptInit(), kOk);
                            for (size_t p = 0; p < pt.size();) {
                                // The piece may have length 0. Such an update has to succeed
                                // without output, and the loop then simply draws again.
                                const size_t n = std::min<size_t>(rng() % 150, pt.size() - p);
                                update(true, pt.data() + p, static_cast<u32>(n), &enc);
                                p += n;
                            }
                            // One block is enough: the final gives 8 bytes with padding and none
                            // without, as the length is then a multiple of 8.
                            Bytes fin(8);
                            u32 finLen = 8;
                            ASSERT_EQ(sym.EncryptFinal(fin.data(), &finLen), kOk);
                            enc.insert(enc.end(), fin.begin(), fin.begin() + finLen);
                            EXPECT_EQ(enc, ct);

                            Bytes one(ct.size() + 8);
                            u32 oneLen = static_cast<u32>(one.size());
                            ASSERT_EQ(sym.EncryptInit(), kOk);
                            // The one-shot call refuses empty input with PKCS#5, although the
                            // streamed form above turns the same input into one block of padding.
                            if (padding == 1 && pt.empty()) {
                                EXPECT_EQ(sym.Encrypt(pt.data(), 0, one.data(), &oneLen), kInval);
                            } else {
                                ASSERT_EQ(sym.Encrypt(pt.data(), static_cast<u32>(pt.size()), one.data(), &oneLen),
                                          kOk);
                                EXPECT_EQ(Bytes(one.begin(), one.begin() + oneLen), ct);
                            }

                            Bytes dec;
                            ASSERT_EQ(sym.DecryptInit(), kOk);
                            // With hold-back 0 updates get whole blocks, as its callers pass them, and
                            // the final gets the last piece in its own buffer (with padding at least
                            // the last block, which carries the padding).
                            const size_t minLast = padding == 1 ? 1 : 0;
                            // Counts in whole blocks, with at least one if there is padding. For
                            // 24 bytes of padded ciphertext this is 1 + (0 to 2), so 8 to 24
                            // bytes; without padding it is 0 to 24. With hold-back 1 the final
                            // takes no input, and the updates get everything.
                            const size_t lastPiece =
                                holdBack == 0 ? 8 * (minLast + rng() % (ct.size() / 8 + 1 - minLast)) : 0;
                            const size_t body = ct.size() - lastPiece;
                            for (size_t p = 0; p < body;) {
                                size_t n = std::min<size_t>(rng() % 150, body - p);
                                // Rounding down can give 0, which again is an update without data.
                                if (holdBack == 0)
                                    n -= n % 8;
                                update(false, ct.data() + p, static_cast<u32>(n), &dec);
                                p += n;
                            }
                            Bytes last(ct.end() - static_cast<long>(lastPiece), ct.end());
                            // With hold-back 1 the final writes up to one block, so the buffer
                            // needs 8 bytes even though no input is placed in it.
                            last.resize(std::max<size_t>(lastPiece, 8));
                            // The length means two things: the input count for hold-back 0, and
                            // the free room for hold-back 1.
                            u32 lastLen = holdBack == 0 ? static_cast<u32>(lastPiece) : static_cast<u32>(last.size());
                            ASSERT_EQ(sym.DecryptFinal(last.data(), &lastLen, holdBack), kOk);
                            dec.insert(dec.end(), last.begin(), last.begin() + lastLen);
                            EXPECT_EQ(dec, pt);

                            Bytes plain(ct.size() + 8);
                            u32 plainLen = static_cast<u32>(plain.size());
                            ASSERT_EQ(sym.DecryptInit(), kOk);
                            if (!(padding == 1 && ct.empty())) {
                                ASSERT_EQ(sym.Decrypt(ct.data(), static_cast<u32>(ct.size()), plain.data(), &plainLen),
                                          kOk);
                                EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), pt);
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---- The back end sees pieces of whole blocks, at most 128 bytes --------------------

namespace {

// Listens at the virtual function through which the base class passes its pieces to the cipher. It
// notes the size and the final flag and then lets the base class do the work, so the output stays
// that of the plain object.
class CRecordingSymm : public CSoftSymmBase {
public:
    std::vector<u32> m_vecPieces;
    // Runs parallel to m_vecPieces: entry i of both belongs to the same call.
    std::vector<u32> m_vecFinal;

protected:
    TSRV CipherPiece(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32 bFinal) override
    {
        m_vecPieces.push_back(ulLength);
        m_vecFinal.push_back(bFinal);
        return CSoftSymmBase::CipherPiece(bEncrypt, pbIn, ulLength, pbOut, bFinal);
    }
};

}  // namespace

// Looks at how the object cuts its input, which the output alone would not show. A back end with a
// limited transfer size can rely on pieces of whole blocks up to 128 bytes.
TEST(SymmObject, BackEndGetsPiecesOfAtMost128Bytes)
{
    const Bytes key = RandomBytes(16), data = RandomBytes(1000);
    CRecordingSymm sym;
    ASSERT_EQ(sym.SetKey(TDES2, key.data()), kOk);
    ASSERT_EQ(sym.SetMode(CBC), kOk);
    ASSERT_EQ(sym.SetPaddingType(1), kOk);
    Bytes out(1100);
    // Eight bytes are ample here: five input bytes complete no block, so nothing is written and
    // all five stay pending.
    u32 outLen = 8;
    ASSERT_EQ(sym.EncryptInit(), kOk);
    ASSERT_EQ(sym.EncryptUpdate(data.data(), 5, out.data(), &outLen), kOk);
    outLen = static_cast<u32>(out.size());
    // With 5 bytes pending the first piece fills the work buffer: 128, 128, then 48 of 304.
    ASSERT_EQ(sym.EncryptUpdate(data.data() + 5, 300, out.data(), &outLen), kOk);
    // 5 pending and 300 new bytes are 305, so 304 go out and one stays for the final.
    EXPECT_EQ(outLen, 304u);
    EXPECT_EQ(sym.m_vecPieces, (std::vector<u32>{128, 128, 48}));
    outLen = static_cast<u32>(out.size());
    ASSERT_EQ(sym.EncryptFinal(out.data(), &outLen), kOk);
    // The final pads the one remaining byte to a block and passes it on with the final flag set.
    EXPECT_EQ(sym.m_vecFinal.back(), 1u);
    EXPECT_EQ(sym.m_vecPieces.back(), 8u);

    sym.m_vecPieces.clear();
    sym.m_vecFinal.clear();
    ASSERT_EQ(sym.EncryptInit(), kOk);
    outLen = static_cast<u32>(out.size());
    ASSERT_EQ(sym.Encrypt(data.data(), 1000, out.data(), &outLen), kOk);
    // 1000 is already a multiple of 8, so PKCS#5 adds a whole block.
    EXPECT_EQ(outLen, 1008u);
    u32 total = 0;
    for (size_t i = 0; i < sym.m_vecPieces.size(); ++i) {
        EXPECT_LE(sym.m_vecPieces[i], 128u);
        EXPECT_EQ(sym.m_vecPieces[i] % 8, 0u);
        // The one-shot call does not set the final flag, not even on the piece with the padding. A
        // back end cannot use the flag to detect the end of a one-shot.
        EXPECT_EQ(sym.m_vecFinal[i], 0u);
        total += sym.m_vecPieces[i];
    }
    EXPECT_EQ(total, 1008u);
}

// ---- Object lifecycle, accessors and setters ----------------------------------------

TEST(SymmObject, NewObjectAndAccessors)
{
    CSoftSymmBase sym;
    EXPECT_EQ(sym.IsSymmKeyReady(), 0u);
    // 0xFFFF is the answer for a length while no key is set, so callers must check for a key
    // before they calculate with it.
    EXPECT_EQ(sym.GetKeyLen(), 0xFFFFu);
    EXPECT_EQ(sym.GetBlockLen(), 0xFFFFu);
    EXPECT_EQ(sym.GetIVLen(), 0xFFFFu);
    EXPECT_EQ(sym.GetMode(), ECB);
    EXPECT_EQ(sym.GetPaddingType(), 0u);
    EXPECT_EQ(sym.GetReservedDataSize(), 0u);
    u8 buf[64];
    u32 len = 64;
    EXPECT_EQ(sym.GetIV(buf, &len), kOk);  // no IV yet: zero bytes, never an overrun
    EXPECT_EQ(len, 0u);
    len = sizeof(buf);
    EXPECT_EQ(sym.GetKey(buf, &len), kNotInit);
    EXPECT_EQ(sym.DecryptInit(), kNotInit);
    EXPECT_EQ(sym.EncryptInit(), kNotInit);
    EXPECT_EQ(sym.DestroyKey(), kNotInit);

    // Setters: ranges and null pointers.
    EXPECT_EQ(sym.SetMode(0), kInval);
    EXPECT_EQ(sym.SetMode(4), kInval);
    // The setter accepts OFB even though the software object cannot run it; the refusal comes at
    // init.
    EXPECT_EQ(sym.SetMode(OFB), kOk);
    EXPECT_EQ(sym.SetMode(CBC), kOk);
    EXPECT_EQ(sym.SetPaddingType(4), kInval);
    EXPECT_EQ(sym.SetPaddingType(3), kOk);
    EXPECT_EQ(sym.GetPaddingType(), 3u);
    EXPECT_EQ(sym.SetIV(nullptr, 8), kInval);
    EXPECT_EQ(sym.SetIV(buf, 33), kInval);

    const Bytes key = RandomBytes(24), iv = RandomBytes(8);
    EXPECT_EQ(sym.SetKey(TDES3, nullptr), kInval);
    EXPECT_EQ(sym.SetKey(ALGID_SM4, key.data()), TSR_ALG_NOT_SUPPORTED);
    // Neither refused call may leave the object looking as if it had a key.
    EXPECT_EQ(sym.IsSymmKeyReady(), 0u);
    const struct {
        u32 algId;
        u32 keyLen;
    } keys[] = {{DES, 8}, {TDES2, 16}, {TDES3, 24}};
    // The three keys are set on the same object without DestroyKey() in between, so each replaces
    // the one before it together with its lengths.
    for (const auto& k : keys) {
        ASSERT_EQ(sym.SetKey(k.algId, key.data()), kOk);
        EXPECT_EQ(sym.IsSymmKeyReady(), 1u);
        EXPECT_EQ(sym.GetKeyLen(), k.keyLen);
        EXPECT_EQ(sym.GetBlockLen(), 8u);
        EXPECT_EQ(sym.GetIVLen(), 8u);
        len = k.keyLen - 1;
        EXPECT_EQ(sym.GetKey(buf, &len), kSmall);
        EXPECT_EQ(sym.GetKey(nullptr, &len), kInval);
        len = sizeof(buf);
        ASSERT_EQ(sym.GetKey(buf, &len), kOk);
        // The key argument has no length: the algorithm decides that 8, 16 or 24 bytes are read,
        // and the caller must supply that many.
        EXPECT_EQ(Bytes(buf, buf + len), Bytes(key.begin(), key.begin() + k.keyLen));
    }

    ASSERT_EQ(sym.SetIV(iv.data(), 8), kOk);
    len = 32;
    ASSERT_EQ(sym.GetIV(buf, &len), kOk);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(Bytes(buf, buf + 8), iv);
    len = 7;
    EXPECT_EQ(sym.GetIV(buf, &len), kSmall);
    EXPECT_EQ(sym.GetIV(nullptr, &len), kInval);

    // DestroyKey resets the key fields; a second call finds no key.
    EXPECT_EQ(sym.DestroyKey(), kOk);
    EXPECT_EQ(sym.IsSymmKeyReady(), 0u);
    EXPECT_EQ(sym.GetKeyLen(), 0xFFFFu);
    EXPECT_EQ(sym.GetBlockLen(), 0xFFFFu);
    // Not quite the state of a new object, whose IV length reads 0xFFFF; after DestroyKey() it is
    // 0.
    EXPECT_EQ(sym.GetIVLen(), 0u);
    EXPECT_EQ(sym.GetMode(), ECB);
    EXPECT_EQ(sym.GetPaddingType(), 0u);
    EXPECT_EQ(sym.DestroyKey(), kNotInit);
    len = sizeof(buf);
    EXPECT_EQ(sym.GetKey(buf, &len), kNotInit);
    // Destroying the key does not use up the object; a new key makes it ready again.
    EXPECT_EQ(sym.SetKey(DES, key.data()), kOk);
    EXPECT_EQ(sym.IsSymmKeyReady(), 1u);
}

// Ends a running operation by taking its key away. DestroyKey() must drop the pending bytes and
// close the operation, so that update and final are refused until a key and an init follow.
TEST(SymmObject, DestroyKeyEndsTheOperation)
{
    // Without a key the block length reads 0xFFFF: an update must not go on buffering.
    const Bytes key = RandomBytes(8), data = RandomBytes(200);
    CSoftSymmBase sym;
    ASSERT_EQ(sym.SetKey(DES, key.data()), kOk);
    ASSERT_EQ(sym.EncryptInit(), kOk);
    u8 out[256];
    u32 outLen = sizeof(out);
    ASSERT_EQ(sym.EncryptUpdate(data.data(), 3, out, &outLen), kOk);
    ASSERT_EQ(sym.DestroyKey(), kOk);
    EXPECT_EQ(sym.GetReservedDataSize(), 0u);
    outLen = sizeof(out);
    // If the operation were still open, 200 bytes would count as less than one block of 0xFFFF
    // bytes and be stored as pending, beyond the 128 bytes of the work buffer.
    EXPECT_EQ(sym.EncryptUpdate(data.data(), 200, out, &outLen), kNotInit);
    outLen = sizeof(out);
    EXPECT_EQ(sym.EncryptFinal(out, &outLen), kNotInit);
}

// Encrypts the same 32 bytes three times in CBC mode. The second run follows without an init and
// starts from the last ciphertext block, so it differs. The third comes after a new init, starts
// from the IV again and equals the first.
TEST(SymmObject, ChainRestartsAtInitAndRunsOnAcrossUpdates)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(8), data = RandomBytes(32);
    CSoftSymmBase sym;
    ASSERT_EQ(sym.SetKey(TDES2, key.data()), kOk);
    ASSERT_EQ(sym.SetMode(CBC), kOk);
    ASSERT_EQ(sym.SetIV(iv.data(), 8), kOk);
    Bytes a(32), b(32), c(32);
    u32 len = 32;
    ASSERT_EQ(sym.EncryptInit(), kOk);
    ASSERT_EQ(sym.EncryptUpdate(data.data(), 32, a.data(), &len), kOk);
    len = 32;
    ASSERT_EQ(sym.EncryptUpdate(data.data(), 32, c.data(), &len), kOk);  // the chain runs on
    len = 32;
    ASSERT_EQ(sym.EncryptInit(), kOk);
    ASSERT_EQ(sym.EncryptUpdate(data.data(), 32, b.data(), &len), kOk);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a, Evp("DES-EDE-CBC", key, iv, data, true));
    // The object's own IV stays as set; only the running chain moved.
    u8 got[8];
    len = 8;
    ASSERT_EQ(sym.GetIV(got, &len), kOk);
    EXPECT_EQ(Bytes(got, got + 8), iv);
}

// The mode is looked at again during an update and not just at init. A mode the software cannot
// run is refused there, and that refusal ends the operation, as the final shows.
TEST(SymmObject, ModeChangedToOfbDuringAnOperation)
{
    const Bytes key = RandomBytes(8), data = RandomBytes(16);
    CSoftSymmBase sym;
    ASSERT_EQ(sym.SetKey(DES, key.data()), kOk);
    ASSERT_EQ(sym.SetMode(CBC), kOk);
    ASSERT_EQ(sym.EncryptInit(), kOk);
    ASSERT_EQ(sym.SetMode(OFB), kOk);
    u8 out[16];
    u32 len = sizeof(out);
    EXPECT_EQ(sym.EncryptUpdate(data.data(), 16, out, &len), kInval);
    len = sizeof(out);
    EXPECT_EQ(sym.EncryptFinal(out, &len), kNotInit);
}

// Covers missing pointers call by call. The repeated inits are needed because a refused call
// closes the operation, and the next check would otherwise only see kNotInit.
TEST(SymmObject, NullArguments)
{
    const Bytes key = RandomBytes(8), data = RandomBytes(16);
    CSoftSymmBase sym;
    ASSERT_EQ(sym.SetKey(DES, key.data()), kOk);
    u8 out[32];
    u32 len = sizeof(out);
    ASSERT_EQ(sym.EncryptInit(), kOk);
    EXPECT_EQ(sym.EncryptUpdate(data.data(), 16, out, nullptr), kInval);
    ASSERT_EQ(sym.EncryptInit(), kOk);
    EXPECT_EQ(sym.EncryptUpdate(nullptr, 16, out, &len), kInval);
    ASSERT_EQ(sym.EncryptInit(), kOk);
    EXPECT_EQ(sym.EncryptUpdate(nullptr, 0, out, &len), kOk);  // no data
    EXPECT_EQ(len, 0u);
    // Needs no new init: the empty update before it succeeded and left the operation open.
    EXPECT_EQ(sym.EncryptFinal(out, nullptr), kInval);
    ASSERT_EQ(sym.EncryptInit(), kOk);
    EXPECT_EQ(sym.Encrypt(data.data(), 16, out, nullptr), kInval);
    ASSERT_EQ(sym.DecryptInit(), kOk);
    len = sizeof(out);
    // Unlike EncryptUpdate, a null input counts as no data here even with a nonzero length.
    EXPECT_EQ(sym.DecryptUpdate(nullptr, 16, out, &len, 1), kOk);  // no data, operation goes on
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(sym.DecryptUpdate(data.data(), 16, out, nullptr, 1), kInval);
    ASSERT_EQ(sym.DecryptInit(), kOk);
    EXPECT_EQ(sym.DecryptFinal(out, nullptr, 1), kInval);
    ASSERT_EQ(sym.DecryptInit(), kOk);
    // The one-shot form does not share that leniency and refuses a null input.
    EXPECT_EQ(sym.Decrypt(nullptr, 16, out, &len), kInval);
}

TEST(SymmObject, SizeQueryBeyondFourGigabytes)
{
    // 7 pending bytes and an update of 2^32 - 7 bytes would need 2^32 bytes of output.
    const Bytes key = RandomBytes(8), data = RandomBytes(8);
    CSoftSymmBase sym;
    ASSERT_EQ(sym.SetKey(DES, key.data()), kOk);
    ASSERT_EQ(sym.EncryptInit(), kOk);
    u8 out[8];
    u32 len = 0;
    // A capacity of 0 is enough, because seven bytes complete no block and nothing is written.
    ASSERT_EQ(sym.EncryptUpdate(data.data(), 7, out, &len), kOk);
    // 0xFFFFFFF9 is 2^32 - 7, so the sum with the pending bytes would wrap to 0 in 32 bits and
    // look like a query for nothing. The output is null, so only the lengths count and the 8-byte
    // buffer suffices.
    EXPECT_EQ(sym.EncryptUpdate(data.data(), 0xFFFFFFF9u, nullptr, &len), kInval);
}

TEST(SymmObject, ReleaseAndSharedBodies)
{
    // Used through the interface, as a caller would hold it, and allocated with new because
    // Release() ends its life; p must not be used afterwards.
    ISymmBase* p = new CSoftSymmBase();
    const Bytes key = RandomBytes(24);
    ASSERT_EQ(p->SetKey(TDES3, key.data()), kOk);
    p->SetIDeviceAndSessionKeyCache(nullptr, nullptr);  // nothing to do in software
    p->Release();
    // Releasing a null pointer has to be harmless, so callers need no check of their own.
    ReleaseObject(static_cast<ISymmBase*>(nullptr));
    EXPECT_EQ(NotSupportedSlot(), TSR_NOT_SUPPORTED);
}
