// Secure messaging over a scripted token: the commands of VERIFY, CHANGE PIN and UNBLOCK
// and the protected file pieces compared byte for byte with what OpenSSL computes, the
// command MAC's padding, the checks of protected answers, device authentication and its
// key change, and what is refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_secure_util.h"

#include "common/log/Logger.h"
#include "support/TestSupport.h"

using namespace smtest;

namespace {

// ---- The command MAC -------------------------------------------------------------------

TEST(CommandMacTest, PaddingIsAlwaysAddedAndTheResultMatchesOpenSSL)
{
    const Bytes key = Hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes iv = Hex("1122334455667788");
    // 16 bytes get a whole block 80 00 .. of padding; 13 bytes are padded to 16; an empty
    // input is the padding block alone; the longest short command is accepted.
    for (size_t n : {size_t(16), size_t(13), size_t(0), size_t(8), size_t(260)}) {
        // With padding these become 24, 16, 8, 16 and 264 bytes. For n = 0 the data pointer of an
        // empty vector may be null, so a null pointer has to be accepted together with a zero
        // length.
        Bytes in = devtest::Fill(n, 0x30);
        u8 mac[4] = {};
        ASSERT_EQ(devtest::CScriptDevice::CommandMac(key.data(), iv.data(), in.data(), static_cast<u32>(n), mac),
                  TSR_OK)
            << n;
        EXPECT_EQ(ToHex(Bytes(mac, mac + 4)), ToHex(Mac(key, iv, in))) << n;
    }
    // The 16-byte case differs from a MAC without the extra block.
    const Bytes in16 = devtest::Fill(16, 0x30);
    // The same 16 bytes enciphered without padding. The MAC is the first four bytes of the last
    // block, hence end - 8 to end - 4; equal values would mean that the padding block was left
    // out.
    const Bytes noPad = DesCbc(key, iv, in16);
    u8 mac[4] = {};
    ASSERT_EQ(devtest::CScriptDevice::CommandMac(key.data(), iv.data(), in16.data(), 16, mac), TSR_OK);
    EXPECT_NE(ToHex(Bytes(mac, mac + 4)), ToHex(Bytes(noPad.end() - 8, noPad.end() - 4)));

    // One byte over the longest accepted input, then a null pointer with a length that is not
    // zero.
    Bytes tooLong(261, 0);
    EXPECT_EQ(devtest::CScriptDevice::CommandMac(key.data(), iv.data(), tooLong.data(), 261, mac), TSR_INVALID_PARAM);
    EXPECT_EQ(devtest::CScriptDevice::CommandMac(key.data(), iv.data(), nullptr, 4, mac), TSR_INVALID_PARAM);
}

// ---- The three PIN commands ------------------------------------------------------------

class PinCommandTest : public SmTest {};

// Each PIN type must give exactly one VERIFY, equal to the one computed independently from the
// PIN, the type and the challenge the card gave last. A device that kept an older challenge would
// fail the comparison.
TEST_F(PinCommandTest, VerifyKnownAnswerAndKeyIdOfEachPinType)
{
    for (u32 nType : {0u, 1u, 2u}) {
        m_dev.m_vecSent.clear();
        ASSERT_EQ(m_dev.VerifyPIN("12345678", &nType), TSR_OK) << nType;
        const std::vector<Bytes> v = m_card.Sent(0x04, 0x20);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].size(), 17u);
        EXPECT_EQ(ToHex(v[0]), ToHex(ExpectedVerify("12345678", nType, m_card.LastChallenge()))) << nType;
        // P2 names the key: 01 for type 0, 00 for types 1 and 2.
        EXPECT_EQ(v[0][3], nType == 0 ? 0x01 : 0x00);
    }
    // The challenge comes first, the VERIFY right after it.
    const size_t n = m_dev.m_vecSent.size();
    // Stops the test before n - 2 could wrap around, as n is unsigned.
    ASSERT_GE(n, 2u);
    EXPECT_EQ(ToHex(m_dev.m_vecSent[n - 2]), "00 84 00 00 08");
}

// Changes a PIN of type 1, then one of type 0, then unblocks, comparing each command with its
// expected bytes. The record of sent commands is not cleared in between, so the second change is
// found at index 1.
TEST_F(PinCommandTest, ChangeAndUnblockKnownAnswers)
{
    u32 nType = 1;
    ASSERT_EQ(m_dev.ChangePIN("old-pin-1", "new-pin-22", &nType), TSR_OK);
    std::vector<Bytes> v = m_card.Sent(0x84, 0x5E);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].size(), 33u);
    EXPECT_EQ(ToHex(v[0]), ToHex(ExpectedChangePin("old-pin-1", "new-pin-22", 1, m_card.LastChallenge())));

    nType = 0;
    ASSERT_EQ(m_dev.ChangePIN("admin-old", "admin-new", &nType), TSR_OK);
    v = m_card.Sent(0x84, 0x5E);
    ASSERT_EQ(v.size(), 2u);
    // The second change must use the challenge fetched for it; one computed with the first
    // challenge would not match.
    EXPECT_EQ(ToHex(v[1]), ToHex(ExpectedChangePin("admin-old", "admin-new", 0, m_card.LastChallenge())));

    ASSERT_EQ(m_dev.UnlockPIN("admin-pin", "fresh-user"), TSR_OK);
    v = m_card.Sent(0x84, 0x24);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].size(), 65u);
    EXPECT_EQ(ToHex(v[0]), ToHex(ExpectedUnblock("admin-pin", "fresh-user", m_card.LastChallenge())));
}

TEST_F(PinCommandTest, FailuresBeforeTheProtectedCommand)
{
    u32 nType = 1;
    // Null and empty PINs: nothing is sent.
    EXPECT_EQ(m_dev.VerifyPIN(nullptr, &nType), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.VerifyPIN("", &nType), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.VerifyPIN("123456", nullptr), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.ChangePIN(nullptr, "123456", &nType), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.ChangePIN("123456", "", &nType), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.UnlockPIN("123456", nullptr), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.UnlockPIN("", "123456"), TSR_INVALID_PARAM);
    // Neither the serial number nor a challenge may have been asked for: the arguments are checked
    // before any traffic.
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // A refused challenge ends each operation with its status; no protected command goes.
    m_card.m_nChallengeSw = 0x6985;
    EXPECT_EQ(m_dev.VerifyPIN("123456", &nType), 0xC0006985u);
    EXPECT_EQ(m_dev.ChangePIN("123456", "654321", &nType), 0xC0006985u);
    EXPECT_EQ(m_dev.UnlockPIN("123456", "654321"), 0xC0006985u);
    m_dev.m_vecSent.clear();
    nType = 0;
    EXPECT_EQ(m_dev.VerifyPIN("123456", &nType), 0xC0006985u);
    EXPECT_TRUE(m_card.Sent(0x04, 0x20).empty());
    EXPECT_TRUE(m_card.Sent(0x84, 0x5E).empty());
    EXPECT_TRUE(m_card.Sent(0x84, 0x24).empty());

    // The user PIN needs the serial number before anything else.
    m_card.m_nChallengeSw = 0x9000;
    // With a good challenge but no serial number, type 1 must stop before GET CHALLENGE (00 84) is
    // sent, which fixes the order of the two requests.
    m_card.m_bNoSerial = true;
    m_dev.m_vecSent.clear();
    nType = 1;
    EXPECT_EQ(m_dev.VerifyPIN("123456", &nType), TSR_DEVICE_ERROR);
    EXPECT_TRUE(m_card.Sent(0x00, 0x84).empty());
    nType = 0;
    EXPECT_EQ(m_dev.VerifyPIN("123456", &nType), TSR_OK) << "the administrator PIN needs no serial";
}

// ---- PIN information -------------------------------------------------------------------

TEST_F(PinCommandTest, PinInfoFromTheRetryByteAndTheChangedFlag)
{
    // rv and the fields after it are what the call must leave behind, so a failing case lists the
    // starting values again.
    struct Case {
        u32 nType;
        const char* szReply;
        uint16_t sw;
        TSRV rv;
        u32 nChanged;
        u8 byMax, byLeft;
    };
    // The high half of the first byte is the most tries and the low half the tries left: F3 is 15
    // and 3, 60 is 6 and 0. Only the top bit of the second byte marks a changed PIN, so 80 gives 1
    // and 7F gives 0.
    const Case cases[] = {
        {0, "AA 00", 0x9000, TSR_OK, 0, 10, 10},
        {1, "F3 80", 0x9000, TSR_OK, 1, 15, 3},
        {2, "60 7F", 0x9000, TSR_OK, 0, 6, 0},
        {1, "66", 0x9000, TSR_DATA_ERROR, 9, 9, 9},  // too short: the record stays
        {1, "", 0x6A88, 0xC0006A88u, 9, 9, 9},
    };
    for (const Case& c : cases) {
        // Forces the next answer to instruction 0x20, so the parsing is tested without a real PIN
        // state.
        m_card.Queue(0x20, c.sw, Hex(c.szReply));
        m_dev.m_vecSent.clear();
        // Starting from 9 in each field shows whether a failing call wrote to the record.
        PinInfo info = {9, 9, 9};
        u32 nType = c.nType;
        EXPECT_EQ(m_dev.GetPINInfo(&info, &nType), c.rv) << c.szReply;
        EXPECT_EQ(info.ulChanged, c.nChanged) << c.szReply;
        EXPECT_EQ(info.byMaxTries, c.byMax) << c.szReply;
        EXPECT_EQ(info.byRemainingTries, c.byLeft) << c.szReply;
        ASSERT_EQ(m_dev.m_vecSent.size(), 1u);
        // The query is a VERIFY header with a zero length and no PIN, and P2 again depends on the
        // type.
        EXPECT_EQ(ToHex(m_dev.m_vecSent[0]), c.nType == 0 ? "00 20 00 01 00" : "00 20 00 00 00");
    }
    // The counter is the low half of the first byte, so A4 gives 4. Unlike GetPINInfo, a failure
    // here overwrites the output, with 0; starting at 99 makes the first change visible.
    u32 nLeft = 99;
    m_card.Queue(0x20, 0x9000, Hex("A4 00"));
    EXPECT_EQ(m_dev.GetPinTryCounter(&nLeft), TSR_OK);
    EXPECT_EQ(nLeft, 4u);
    m_card.Queue(0x20, 0x6A88);
    EXPECT_EQ(m_dev.GetPinTryCounter(&nLeft), 0xC0006A88u);
    EXPECT_EQ(nLeft, 0u);
    EXPECT_EQ(ToHex(m_dev.m_vecSent.back()), "00 20 00 00 00");
}

// ---- Protected file transfer -----------------------------------------------------------

// A file of the scripted token: SELECT, GET FILE INFO with its size, pieces recorded.
class ProtectedTransferTest : public SmTest {
protected:
    void SetUp() override
    {
        SmTest::SetUp();
        // Answers the commands that SmTest's card passes on: file information by its instruction
        // alone, protected reads with m_readReply, and everything else, such as SELECT and UPDATE
        // BINARY, with plain success.
        m_card.m_onOther = [this](const Bytes& c) {
            if (c[1] == 0x34)
                return Answer::Ok(Hex("EF 11 04 00 00 00 EF F2 13 F0"));  // 0x400 bytes
            if (c[0] == 0x04 && c[1] == 0xB0)
                return m_readReply;
            return Answer::Ok();
        };
    }
    Answer m_readReply;
};

// Each case is cut into pieces of at most 128 data bytes, and each piece is compared with a
// command built from its own offset, data and challenge.
TEST_F(ProtectedTransferTest, WritesOfSevenEightAndWholePiecesMatchOpenSSL)
{
    const Bytes data = devtest::Fill(300, 0x40);
    struct Case {
        u16 wOffset;
        u32 nLen;
        std::vector<u32> pieces;  // data bytes per command
    };
    const Case cases[] = {
        {0, 7, {7}},      // one block of 8, no padding
        {0x10, 8, {8}},   // 16 bytes: 08 d0..d7 80 00 ..
        {0, 128, {128}},  // 136 enciphered bytes and the MAC
        {0x20, 300, {128, 128, 44}},
    };
    for (const Case& c : cases) {
        m_dev.m_vecSent.clear();
        // Cleared together with the sent commands, so that challenge i belongs to piece i in the
        // comparison below.
        m_card.m_vecChallenges.clear();
        u16 wFid = 0xEF11, wOffset = c.wOffset;
        u32 nLen = c.nLen, nMode = FILE_TRANSFER_PROTECTED;
        ASSERT_EQ(m_dev.WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_OK) << c.nLen;
        const std::vector<Bytes> v = m_card.Sent(0x04, 0xD6);
        ASSERT_EQ(v.size(), c.pieces.size());
        // One fresh challenge per piece; reusing one for the whole transfer would fail here.
        ASSERT_EQ(m_card.m_vecChallenges.size(), c.pieces.size());
        u32 nDone = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            const Bytes piece(data.begin() + nDone, data.begin() + nDone + c.pieces[i]);
            // The offset moves with the data already sent: the 300 bytes from 0x20 go to 0x20,
            // 0xA0 and 0x120.
            const Bytes expected =
                ExpectedProtectedUpdate(static_cast<u16>(c.wOffset + nDone), piece, m_card.m_vecChallenges[i]);
            EXPECT_EQ(ToHex(v[i]), ToHex(expected)) << c.nLen << " piece " << i;
            nDone += c.pieces[i];
        }
    }
    // The plain blocks of 7 and 8 bytes as they are enciphered.
    EXPECT_EQ(ToHex(ProtectedBlock(devtest::Fill(7, 0xD0))), "07 D0 D1 D2 D3 D4 D5 D6");
    EXPECT_EQ(ToHex(ProtectedBlock(devtest::Fill(8, 0xD0))), "08 D0 D1 D2 D3 D4 D5 D6 D7 80 00 00 00 00 00 00");
}

TEST_F(ProtectedTransferTest, WriteFailuresAndPieceLimits)
{
    // A piece whose enciphered block and MAC would not fit the one-byte Lc is refused
    // before the challenge; 247 data bytes are the most that fit.
    const Bytes data = devtest::Fill(255, 1);
    // 248 data bytes and the length byte are 249, padded to 256, and the 4-byte MAC makes 260,
    // more than Lc can hold. 247 make 248 without padding, and with the MAC 252, which is the 0xFC
    // checked below.
    EXPECT_EQ(m_dev._UpdateBinary(0, data.data(), 248, FILE_TRANSFER_PROTECTED), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    ASSERT_EQ(m_dev._UpdateBinary(0, data.data(), 247, FILE_TRANSFER_PROTECTED), TSR_OK);
    EXPECT_EQ(m_card.Sent(0x04, 0xD6).at(0)[4], 0xFC);

    // A refused challenge sends no piece; a refused piece comes back as it was.
    m_dev.m_vecSent.clear();
    m_card.m_nChallengeSw = 0x6A86;
    u16 wFid = 0xEF11, wOffset = 0;
    u32 nLen = 10, nMode = FILE_TRANSFER_PROTECTED;
    EXPECT_EQ(m_dev.WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), 0xC0006A86u);
    EXPECT_TRUE(m_card.Sent(0x04, 0xD6).empty());
    m_card.m_nChallengeSw = 0x9000;
    // The challenge works again, so this status comes from the protected UPDATE BINARY itself.
    m_card.Queue(0xD6, 0x6988);
    EXPECT_EQ(m_dev.WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), 0xC0006988u);
}

// Sends one good reply and several broken ones to the same read of 128 bytes. Each broken reply
// must give its own error, and in no case may a byte land behind the requested range.
TEST_F(ProtectedTransferTest, ReadChecksTheMacAndTheBlock)
{
    const Bytes data = devtest::Fill(128, 0x61);
    struct Case {
        const char* szName;
        // The reply is built when the read arrives, because its MAC depends on the challenge the
        // card has just given.
        std::function<Answer(const Bytes& chal)> reply;
        TSRV rv;
    };
    // Several bad replies carry a correct MAC, so that another check has to catch them: 129 data
    // bytes fail on length alone. 13 bytes leave 9 for the cipher block, which is not a multiple
    // of 8, and 4 bytes leave no block at all.
    const Case cases[] = {
        {"whole piece", [&](const Bytes& ch) { return Answer::Ok(ProtectedReadReply(data, ch)); }, TSR_OK},
        {"wrong MAC",
         [&](const Bytes& ch) {
             Bytes r = ProtectedReadReply(data, ch);
             // The MAC is the end of the reply, so flipping one bit of the last byte damages only
             // the MAC.
             r.back() ^= 1;
             return Answer::Ok(r);
         },
         TSR_DATA_ERROR},
        {"MAC under another challenge", [&](const Bytes&) { return Answer::Ok(ProtectedReadReply(data, Bytes(8, 0))); },
         TSR_DATA_ERROR},
        {"more bytes than asked",
         [&](const Bytes& ch) { return Answer::Ok(ProtectedReadReply(devtest::Fill(129, 1), ch)); }, TSR_DATA_ERROR},
        {"block not whole", [&](const Bytes&) { return Answer::Ok(devtest::Fill(13, 1)); }, TSR_DATA_ERROR},
        {"only a MAC", [&](const Bytes&) { return Answer::Ok(devtest::Fill(4, 1)); }, TSR_DATA_ERROR},
        {"bad padding",
         [&](const Bytes& ch) {
             // A length byte of 3 in a block of 16: the padding does not close the data.
             const Bytes k = TransferKey();
             // A length of 3 needs 4 bytes and therefore one block of 8; the second block is too
             // much. The MAC below is computed over these enciphered bytes and is right, so only
             // the block check can refuse the reply.
             Bytes plain = Hex("03 01 02 03 80 00 00 00 00 00 00 00 00 00 00 00");
             Bytes e = DesEcb(k, plain);
             return Answer::Ok(Cat(e, Mac(k, ch, e)));
         },
         TSR_DATA_ERROR},
        {"refused", [&](const Bytes&) { return Answer::Sw(0x6982); }, 0xC0006982u},
    };
    for (const Case& c : cases) {
        // Replaces the fixture's handler for this case. It refers to the loop variable c, so it
        // must not answer commands after this round. The file size it reports is 00 80, 128 bytes.
        m_card.m_onOther = [&](const Bytes& cmd) {
            if (cmd[1] == 0x34)
                return Answer::Ok(Hex("EF 11 00 80 00 00 EF F2 13 F0"));
            if (cmd[0] == 0x04 && cmd[1] == 0xB0)
                return c.reply(m_card.LastChallenge());
            return Answer::Ok();
        };
        // 72 bytes beyond the 128 asked for serve as the guard that is checked at the end of the
        // round.
        Bytes out(200, 0xEE);
        u16 wFid = 0xEF11, wOffset = 0;
        u32 nLen = 128, nMode = FILE_TRANSFER_PROTECTED;
        EXPECT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), c.rv) << c.szName;
        if (c.rv == TSR_OK) {
            EXPECT_EQ(nLen, 128u);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), data);
        }
        // Nothing lands past the piece asked for, whatever the token answered.
        for (size_t i = 128; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << c.szName << " at " << i;
    }
    const std::vector<Bytes> v = m_card.Sent(0x04, 0xB0);
    ASSERT_FALSE(v.empty());
    // The read command goes out as a bare header, and Le counts plain data bytes: 0x80 is sent
    // although the reply holds 136 enciphered bytes and a 4-byte MAC.
    EXPECT_EQ(ToHex(v[0]), "04 B0 00 00 80");
}

// 300 bytes come back as three replies, each enciphered and authenticated on its own.
TEST_F(ProtectedTransferTest, ReadAcrossPiecesStripsEachBlock)
{
    const Bytes data = devtest::Fill(300, 0x11);
    m_card.m_onOther = [&](const Bytes& cmd) {
        if (cmd[1] == 0x34)
            return Answer::Ok(Hex("EF 11 01 2C 00 00 EF F2 13 F0"));
        if (cmd[0] == 0x04 && cmd[1] == 0xB0) {
            // The piece is cut from the data by the offset and length in the command, so a wrong
            // offset shows up as wrong content in the output.
            const size_t nOff = static_cast<size_t>(cmd[2]) << 8 | cmd[3];
            const Bytes piece(data.begin() + static_cast<long>(nOff), data.begin() + static_cast<long>(nOff + cmd[4]));
            return Answer::Ok(ProtectedReadReply(piece, m_card.LastChallenge()));
        }
        return Answer::Ok();
    };
    Bytes out(300);
    u16 wFid = 0xEF11, wOffset = 0;
    u32 nLen = 300, nMode = FILE_TRANSFER_PROTECTED;
    ASSERT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(nLen, 300u);
    // Equality over the whole buffer shows that the length bytes and padding are removed from each
    // piece, and that the pieces join without a gap.
    EXPECT_EQ(out, data);
    const std::vector<Bytes> v = m_card.Sent(0x04, 0xB0);
    ASSERT_EQ(v.size(), 3u);
    // The last piece starts at 256 and asks for the remaining 44 bytes.
    EXPECT_EQ(ToHex(v[2]), "04 B0 01 00 2C");
}

// ---- Device authentication -------------------------------------------------------------

class DevAuthTest : public SmTest {};

// Both commands carry the caller's bytes unchanged behind a five-byte header, and exactly two
// commands are sent in all, so no challenge is fetched on the way.
TEST_F(DevAuthTest, CommandsAndTheirDataLimits)
{
    const Bytes data = devtest::Fill(60, 0x01);
    u32 nLen = 16;
    ASSERT_EQ(m_dev.DevAuth(data.data(), &nLen), TSR_OK);
    ASSERT_EQ(m_dev.ChangeDevAuthKey(data.data(), 16), TSR_OK);
    ASSERT_EQ(m_dev.m_vecSent.size(), 2u);
    EXPECT_EQ(ToHex(m_dev.m_vecSent[0]), ToHex(Cat(Hex("80 82 00 00 10"), Bytes(data.begin(), data.begin() + 16))));
    EXPECT_EQ(ToHex(m_dev.m_vecSent[1]), ToHex(Cat(Hex("80 D4 3F 00 10"), Bytes(data.begin(), data.begin() + 16))));

    // 59 data bytes fit the command; 60 and more, null data and zero lengths are refused
    // before anything is sent.
    nLen = 59;
    EXPECT_EQ(m_dev.DevAuth(data.data(), &nLen), TSR_OK);
    EXPECT_EQ(m_dev.ChangeDevAuthKey(data.data(), 59), TSR_OK);
    m_dev.m_vecSent.clear();
    nLen = 60;
    EXPECT_EQ(m_dev.DevAuth(data.data(), &nLen), TSR_INVALID_PARAM);
    // Cut to one byte, 0x110 would be 0x10 and pass as a valid 16, so the full length has to be
    // checked.
    nLen = 0x110;
    EXPECT_EQ(m_dev.DevAuth(data.data(), &nLen), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.ChangeDevAuthKey(data.data(), 60), TSR_INVALID_PARAM);
    nLen = 0;
    EXPECT_EQ(m_dev.DevAuth(data.data(), &nLen), TSR_INVALID_PARAM);
    nLen = 16;
    EXPECT_EQ(m_dev.DevAuth(nullptr, &nLen), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.ChangeDevAuthKey(nullptr, 16), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.ChangeDevAuthKey(data.data(), 0), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // A token that refuses the authentication: its status comes back to the caller.
    m_card.Queue(0x82, 0x6984);
    nLen = 16;
    EXPECT_EQ(m_dev.DevAuth(data.data(), &nLen), 0xC0006984u);
}

// The new key is enciphered under a derived key and sent with P1 3C. The algorithm decides how
// much is enciphered, while Lc follows the key length the caller gave.
TEST_F(DevAuthTest, KeyChangeUnderTheDerivedKeyEncryptionKey)
{
    const Bytes kek = DerivedKey(KDF_SELECTOR_80);
    const Bytes key = Hex("00112233445566778899AABBCCDDEEFF");
    // The 8-byte key filled up with zeros to 16 and enciphered. Only the first 8 bytes are
    // expected in the command, and in ECB mode they do not depend on the zeros.
    const Bytes padded8 = DesEcb(kek, Cat(Bytes(key.begin(), key.begin() + 8), Bytes(8, 0)));
    struct Case {
        u32 nAlg;
        u32 nKeyLen;
        Bytes expected;  // the data field
    };
    // For DES with a length of 16, only the first 8 bytes of both the key and the encryption key
    // are used, and the other 8 bytes of the data field are zeros.
    const Case cases[] = {
        // DES: 8 enciphered bytes, then zeros up to Lc; the key's second half never goes.
        {ALGID_DES, 16,
         Cat(DesEcb(Bytes(kek.begin(), kek.begin() + 8), Bytes(key.begin(), key.begin() + 8)), Bytes(8, 0))},
        // Triple DES: 16 enciphered bytes (an 8-byte key is padded with zeros; Lc sends 8).
        {ALGID_3DES, 16, DesEcb(kek, key)},
        {ALGID_3DES, 8, Bytes(padded8.begin(), padded8.begin() + 8)},
        // Another triple-DES id enciphers the key's own length.
        {ALGID_3DES_112, 16, DesEcb(kek, key)},
    };
    for (const Case& c : cases) {
        m_dev.m_vecSent.clear();
        u32 nAlg = c.nAlg, nLen = c.nKeyLen;
        ASSERT_EQ(m_dev.ChangeDevAuthKeyWithDefaultKEK(&nAlg, key.data(), &nLen), TSR_OK) << c.nAlg;
        ASSERT_EQ(m_dev.m_vecSent.size(), 1u);
        // Lc is the given key length even for DES, where only half of the field is enciphered
        // data.
        const Bytes hdr = {0x80, 0xD4, 0x3C, 0x00, static_cast<uint8_t>(c.nKeyLen)};
        EXPECT_EQ(ToHex(m_dev.m_vecSent[0]), ToHex(Cat(hdr, c.expected))) << c.nAlg;
    }

    // A key longer than the 16-byte buffer, a length the cipher cannot take as whole
    // blocks, no key: refused, nothing sent.
    m_dev.m_vecSent.clear();
    const Bytes longKey(24, 0x55);
    u32 nAlg = ALGID_3DES, nLen = 24;
    EXPECT_EQ(m_dev.ChangeDevAuthKeyWithDefaultKEK(&nAlg, longKey.data(), &nLen), TSR_INVALID_PARAM);
    nAlg = ALGID_3DES_112;
    // 12 bytes fit the buffer but are not a multiple of the 8-byte block, so the cipher has to
    // refuse them.
    nLen = 12;
    EXPECT_EQ(m_dev.ChangeDevAuthKeyWithDefaultKEK(&nAlg, key.data(), &nLen), TSR_INVALID_PARAM);
    nLen = 0;
    EXPECT_EQ(m_dev.ChangeDevAuthKeyWithDefaultKEK(&nAlg, key.data(), &nLen), TSR_INVALID_PARAM);
    // The length is valid again, so the null key is the only reason for the refusal.
    nLen = 16;
    EXPECT_EQ(m_dev.ChangeDevAuthKeyWithDefaultKEK(&nAlg, nullptr, &nLen), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

// ---- Nothing secret in the log ---------------------------------------------------------

std::string Lower(std::string s)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Hexadecimal text without spaces, lower-case (searched in the lower-cased log).
std::string HexNoSpace(const Bytes& b) { return Lower(ToHex(b, false)); }

// Runs each secure operation into a failure with the log switched on, then searches the log text
// for the PINs, the derived keys and the data sent. Failures are used because they are what gets
// logged in detail.
TEST_F(PinCommandTest, FailingCommandsLogNoPinKeyOrCommandData)
{
    testsupport::TempDir dir;
    // The logger is a single shared instance, so the old one is dropped before a new one is set up
    // to write into the temporary folder.
    CLogManager::DeleteInstance();
    CLogManager::GetInstance()->Init(dir.Path().c_str(), "SM", 0, 2, 5, false);

    // Every secure command fails at the token; key loading fails on its third record.
    for (u8 byIns : {0x20, 0x5E, 0x24, 0xD4, 0xD6})
        for (int i = 0; i < 4; ++i)
            m_card.Queue(byIns, 0x6988);
    // Reports a 0x400-byte file and accepts the rest, so the protected write gets as far as its
    // UPDATE BINARY before it fails.
    m_card.m_onOther = [](const Bytes& c) {
        return c[1] == 0x34 ? Answer::Ok(Hex("EF 11 04 00 00 00 EF F2 13 F0")) : Answer::Ok();
    };
    u32 nType = 1;
    EXPECT_NE(m_dev.VerifyPIN("Secret-1", &nType), TSR_OK);
    EXPECT_NE(m_dev.ChangePIN("Secret-1", "Secret-2", &nType), TSR_OK);
    EXPECT_NE(m_dev.UnlockPIN("Secret-3", "Secret-2"), TSR_OK);
    u32 nA = 8, nU = 8, nRa = 5, nRu = 5;
    EXPECT_NE(m_dev._LoadSafeAppKeys("Secret-3", &nA, "Secret-1", &nU, &nRa, &nRu), TSR_OK);
    const Bytes priv = devtest::Fill(40, 0x70);
    u16 wFid = 0xEF11, wOffset = 0;
    u32 nLen = 40, nMode = FILE_TRANSFER_PROTECTED;
    EXPECT_NE(m_dev.WriteFile(&wFid, &wOffset, priv.data(), &nLen, &nMode), TSR_OK);
    // The logger is closed before the folder is read, so that the search sees the finished log.
    CLogManager::DeleteInstance();

    const std::string strLog = testsupport::ReadFolderText(dir.Path());
    const std::string strLower = Lower(strLog);
    // Proves that the log was written at all; with an empty log every search below would pass
    // without showing anything.
    EXPECT_NE(strLog.find("_WriteKey[ID:0x00, KeyType:0x39] failed. rv = 0xc0006988"), std::string::npos) << strLog;
    // Keys are listed beside the PINs they come from. "Secret-" is the common start of all the
    // PINs, so one entry finds any of them in clear text.
    std::vector<Bytes> secrets = {PinKey("Secret-1"),
                                  PinKey("Secret-2"),
                                  PinKey("Secret-3"),
                                  TransferKey(),
                                  DerivedKey(KDF_SELECTOR_64),
                                  Text("Secret-"),
                                  priv};
    // Each secret is searched as raw bytes and as hexadecimal text with and without spaces. The
    // hexadecimal searches use the lower-cased log, so the case in which a byte was printed does
    // not matter.
    for (const Bytes& s : secrets) {
        EXPECT_EQ(strLog.find(std::string(s.begin(), s.end())), std::string::npos);
        EXPECT_EQ(strLower.find(HexNoSpace(s)), std::string::npos) << HexNoSpace(s);
        EXPECT_EQ(strLower.find(Lower(ToHex(s))), std::string::npos);
    }
    // The data fields sent to the token are searched for as well, so even their enciphered bytes
    // must not appear in the log.
    for (const Bytes& c : m_dev.m_vecSent) {
        if (c.size() > 9) {
            const Bytes d(c.begin() + 5, c.begin() + 13);
            EXPECT_EQ(strLower.find(HexNoSpace(d)), std::string::npos) << ToHex(c);
            EXPECT_EQ(strLower.find(Lower(ToHex(d))), std::string::npos) << ToHex(c);
        }
    }
}

}  // namespace
