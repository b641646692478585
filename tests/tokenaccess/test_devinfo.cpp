// Device information commands over a scripted transport: the serial-number items, the
// label, the device information record, the capabilities, free room, random bytes and the
// configuration record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_device_script.h"

using namespace devtest;

namespace {

// Every test starts with an open device. Answers come either from the list in m_script or from
// m_handler, which works one out from the command, and the tests read the commands back from
// m_vecSent.
class DevInfoTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test works on a closed
        // device. Opening must also leave m_vecSent empty, since some tests look at entry 0
        // without clearing the log first.
        ASSERT_EQ(m_dev.Open("devinfo-test-device"), TSR_OK);
    }
    // A missing entry gives an empty string, so a command that was never sent shows up as a failed
    // comparison and not as an access past the end of the log.
    std::string SentHex(size_t i) const { return i < m_dev.m_vecSent.size() ? ToHex(m_dev.m_vecSent[i]) : ""; }
    CScriptDevice m_dev;
};

// The answer is a run of tag, length and value items, and tag 03 carries the serial number. In the
// first case 01 02 AA BB is stepped over as one four-byte item, then 03 08 announces the eight
// bytes that become sixteen hex digits. Lengths 8 and 16 are accepted and 10 is refused.
TEST_F(DevInfoTest, SerialNumberItems)
{
    const struct {
        const char* szName;
        Answer answer;
        // A refusal is reported as the card's status word in the low 16 bits under 0xC0000000, so
        // 6D00 becomes 0xC0006D00. A malformed answer gives TSR_DATA_ERROR instead.
        TSRV expectRv;
        const char* szText;
    } cases[] = {
        {"other items are skipped", Answer::Ok(Hex("01 02 AA BB 03 08 0A 1B 2C 3D 4E 5F 60 71")), TSR_OK,
         "0A1B2C3D4E5F6071"},
        {"16 bytes", Answer::Ok(Hex("03 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")), TSR_OK,
         "00112233445566778899AABBCCDDEEFF"},
        {"the first serial item counts", Answer::Ok(Hex("03 08 01 02 03 04 05 06 07 08 03 08 FF FF FF FF FF FF FF FF")),
         TSR_OK, "0102030405060708"},
        {"length 10", Answer::Ok(Hex("03 0A 01 02 03 04 05 06 07 08 09 0A")), TSR_DATA_ERROR, nullptr},
        {"no serial item", Answer::Ok(Hex("01 02 AA BB 04 01 00")), TSR_DATA_ERROR, nullptr},
        {"empty answer", Answer::Ok(), TSR_DATA_ERROR, nullptr},
        {"value runs past the answer", Answer::Ok(Hex("03 08 01 02 03")), TSR_DATA_ERROR, nullptr},
        {"skipped item runs past the answer", Answer::Ok(Hex("01 FF 00")), TSR_DATA_ERROR, nullptr},
        {"header cut short", Answer::Ok(Hex("01 01 00 03")), TSR_DATA_ERROR, nullptr},
        {"card refusal", Answer::Sw(0x6D00), 0xC0006D00u, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // GetSN and GetSNEx must behave alike, so each case runs once through either. The log and
        // script are set anew per pass, which makes entry 0 the command of this call.
        for (int nEx = 0; nEx < 2; ++nEx) {
            m_dev.m_vecSent.clear();
            m_dev.m_script = {c.answer};
            // The four extra characters are a guard zone. A 16-byte serial needs 32 digits and a
            // terminator, and all of it must stay below index DEV_SN_TEXT_LEN, where the 'x' is
            // checked after failures too.
            char szSN[DEV_SN_TEXT_LEN + 4];
            std::memset(szSN, 'x', sizeof(szSN));
            EXPECT_EQ(nEx == 0 ? m_dev.GetSN(szSN) : m_dev.GetSNEx(szSN), c.expectRv);
            EXPECT_EQ(SentHex(0), "80 32 00 00 31");
            if (c.szText != nullptr) {
                EXPECT_STREQ(szSN, c.szText);
            }
            EXPECT_EQ(szSN[DEV_SN_TEXT_LEN], 'x');
        }
    }
    EXPECT_EQ(m_dev.GetSN(nullptr), TSR_INVALID_PARAM);
}

TEST_F(DevInfoTest, LabelCommandsAndBounds)
{
    // The token accepts everything here, so the refusals below can only come from SetLabel itself.
    // It takes 1 to 32 characters.
    m_dev.m_handler = [](const Bytes&) { return Answer::Ok(); };
    EXPECT_EQ(m_dev.SetLabel(""), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.SetLabel(std::string(33, 'L').c_str()), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.SetLabel(nullptr), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty()) << "refused before anything is sent";
    ASSERT_EQ(m_dev.SetLabel("abc"), TSR_OK);
    // The data is tag 06, the text length 03 and the text without its terminator, which makes the
    // command's length byte 05.
    EXPECT_EQ(SentHex(0), "80 30 00 03 05 06 03 61 62 63");
    ASSERT_EQ(m_dev.SetLabel(std::string(32, 'L').c_str()), TSR_OK);
    // The longest label gives 5 header bytes, 2 for tag and length, and 32 of text. The length
    // byte counts the last two parts: 34.
    EXPECT_EQ(m_dev.m_vecSent[1].size(), 5u + 2u + 32u);
    EXPECT_EQ(m_dev.m_vecSent[1][4], 34);

    const struct {
        const char* szName;
        Answer answer;
        TSRV expectRv;
        const char* szLabel;
    } cases[] = {
        {"label", Answer::Ok(Hex("06 05 68 65 6C 6C 6F")), TSR_OK, "hello"},
        {"the tag byte is not compared", Answer::Ok(Hex("00 02 6F 6B")), TSR_OK, "ok"},
        {"empty label", Answer::Ok(Hex("06 00")), TSR_OK, ""},
        {"32 characters", Answer::Ok([] {
             // The answer is put together in a lambda because 0x20 = 32 characters follow the two
             // leading bytes. This is the longest label that is still accepted.
             Bytes b = Hex("06 20");
             b.insert(b.end(), 32, 'Z');
             return b;
         }()),
         TSR_OK, "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {"length beyond the answer", Answer::Ok(Hex("06 09 61 62")), TSR_DATA_ERROR, nullptr},
        {"more than 32 characters", Answer::Ok([] {
             // The length 0x21 = 33 agrees with the bytes that follow, so only the 32-character
             // limit can refuse this answer, not the check against the answer's end.
             Bytes b = Hex("06 21");
             b.insert(b.end(), 33, 'Z');
             return b;
         }()),
         TSR_DATA_ERROR, nullptr},
        {"one byte", Answer::Ok(Hex("06")), TSR_DATA_ERROR, nullptr},
        {"refused", Answer::Sw(0x6A82), 0xC0006A82u, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        m_dev.m_vecSent.clear();
        m_dev.m_script = {c.answer};
        // As with the serial number, the spare characters catch a write past the documented room.
        // 32 characters and the terminator have to fit below DEV_LABEL_TEXT_LEN.
        char szLabel[DEV_LABEL_TEXT_LEN + 4];
        std::memset(szLabel, 'x', sizeof(szLabel));
        EXPECT_EQ(m_dev.GetLabel(szLabel), c.expectRv);
        EXPECT_EQ(SentHex(0), "80 32 00 03 22");
        if (c.szLabel != nullptr) {
            EXPECT_STREQ(szLabel, c.szLabel);
        }
        EXPECT_EQ(szLabel[DEV_LABEL_TEXT_LEN], 'x');
    }
    EXPECT_EQ(m_dev.GetLabel(nullptr), TSR_INVALID_PARAM);
}

// A token that answers the information queries from fixed values.
Answer InfoToken(const Bytes& cmd, bool bRefuseAuthAlg, const Bytes& serial)
{
    // The whole command is compared as text, its last byte included, so a query that asks for a
    // different length is not recognised.
    const std::string strCmd = ToHex(cmd);
    if (strCmd == "80 32 00 03 22")
        return Answer::Ok(Hex("06 04 54 45 53 54"));
    if (strCmd == "80 32 00 00 31") {
        // The length byte follows the serial passed in, which lets a test choose between the
        // 8-byte and the 16-byte form.
        Bytes b = {0x03, static_cast<uint8_t>(serial.size())};
        b.insert(b.end(), serial.begin(), serial.end());
        return Answer::Ok(b);
    }
    if (strCmd == "80 32 00 04 07")
        return Answer::Ok(Hex("2A 00 00 00 00 00 00"));
    if (strCmd == "80 32 00 06 01")
        return bRefuseAuthAlg ? Answer::Sw(0x6D00) : Answer::Ok(Hex("06"));
    if (strCmd == "80 32 00 07 00")
        return Answer::Ok(Hex("38 05 07"));
    // Unlisted commands are refused, so an unexpected query does not quietly succeed.
    return Answer::Sw(0x6D00);
}

TEST_F(DevInfoTest, DeviceInformationRecord)
{
    const Bytes serial16 = Fill(16, 0xA0);
    m_dev.m_handler = [&](const Bytes& cmd) { return InfoToken(cmd, false, serial16); };
    DeviceInfoRecord info;
    // The record is filled with a non-zero pattern so that the zeros checked below, in the last
    // manufacturer byte and in byReserved, must have been written by GetDevInfo.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(m_dev.GetDevInfo(&info), TSR_OK);
    EXPECT_EQ(info.byVersionMajor, 1);
    EXPECT_EQ(info.byVersionMinor, 0);
    EXPECT_STREQ(info.szManufacturer, "Tessarin");
    EXPECT_STREQ(info.szIssuer, "Tessarin");
    EXPECT_EQ(info.szManufacturer[63], 0);
    EXPECT_STREQ(info.szLabel, "TEST");
    // 32 characters of serial number, of which the record keeps 31 and a terminator.
    EXPECT_EQ(std::string(info.szSerialNumber), std::string("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF").substr(0, 31));
    EXPECT_EQ(info.byHWVersionMajor, 0);
    // Both firmware numbers come from the first byte of the version answer: 0x2A splits into the
    // high half 2 and the low half 0xA.
    EXPECT_EQ(info.byFirmwareVersionMajor, 2);
    EXPECT_EQ(info.byFirmwareVersionMinor, 0xA);
    EXPECT_EQ(info.byDevAuthAlg, 6);
    // The plus sign yields a plain value, so the macro's reference parameter binds to a copy and
    // not to the field inside the record. The answer 38 05 07 is in the order symmetric, hash,
    // asymmetric, which differs from the order of GetCapabilities' arguments.
    EXPECT_EQ(+info.ulAlgSymCap, 0x38u);
    EXPECT_EQ(+info.ulAlgHashCap, 0x05u);
    EXPECT_EQ(+info.ulAlgAsymCap, 0x07u);
    // None of InfoToken's answers carries these four sizes, so they are pinned here as values the
    // host side fills in.
    EXPECT_EQ(+info.ulTotalSpace, 0x300u);
    EXPECT_EQ(+info.ulFreeSpace, 0x100u);
    EXPECT_EQ(+info.ulMaxECCBufferSize, 0x20u);
    EXPECT_EQ(+info.ulMaxBufferSize, 0x80u);
    for (u8 b : info.byReserved)
        EXPECT_EQ(b, 0);

    // A token that refuses the authentication query still gives a record, with 0.
    m_dev.m_handler = [&](const Bytes& cmd) { return InfoToken(cmd, true, Fill(8, 1)); };
    // The record is deliberately not refilled: byDevAuthAlg still holds 6 from the first call, so
    // reading 0 shows that it was overwritten. The shorter serial likewise has to end the longer
    // one left in its field.
    ASSERT_EQ(m_dev.GetDevInfo(&info), TSR_OK);
    EXPECT_EQ(info.byDevAuthAlg, 0);
    EXPECT_STREQ(info.szSerialNumber, "0102030405060708");

    // Every other failure is returned.
    for (const char* szRefused : {"80 32 00 03 22", "80 32 00 00 31", "80 32 00 04 07", "80 32 00 07 00"}) {
        SCOPED_TRACE(szRefused);
        // Going through Hex and back gives the spelling that ToHex uses, so the comparison in the
        // handler cannot fail over formatting.
        const std::string strRefused = ToHex(Hex(szRefused));
        // The handler refers to strRefused, which lives for one pass only, so it must be used
        // within that pass. Status 6985 differs from the 6D00 that InfoToken gives, which ties the
        // returned code to the chosen query.
        m_dev.m_handler = [&](const Bytes& cmd) {
            return ToHex(cmd) == strRefused ? Answer::Sw(0x6985) : InfoToken(cmd, false, Fill(8, 1));
        };
        EXPECT_EQ(m_dev.GetDevInfo(&info), 0xC0006985u);
    }

    // Short answers are malformed, not read past.
    m_dev.m_handler = [&](const Bytes& cmd) {
        // Two of the three capability bytes are present, so the missing one must be noticed. The
        // version query is then tried with no bytes at all.
        return ToHex(cmd) == "80 32 00 07 00" ? Answer::Ok(Hex("38 05")) : InfoToken(cmd, false, Fill(8, 1));
    };
    EXPECT_EQ(m_dev.GetDevInfo(&info), TSR_DATA_ERROR);
    m_dev.m_handler = [&](const Bytes& cmd) {
        return ToHex(cmd) == "80 32 00 04 07" ? Answer::Ok() : InfoToken(cmd, false, Fill(8, 1));
    };
    EXPECT_EQ(m_dev.GetDevInfo(&info), TSR_DATA_ERROR);
}

TEST_F(DevInfoTest, CapabilitiesRoomAndChallenge)
{
    // The starting value 7 shows that a refusal leaves the caller's variable alone.
    u32 sym = 7, asym = 7, hash = 7;
    m_dev.m_script = {Answer::Sw(0x6A86)};
    EXPECT_EQ(m_dev.GetCapabilities(&sym, &asym, &hash), 0xC0006A86u);
    EXPECT_EQ(sym, 7u);
    EXPECT_EQ(SentHex(0), "80 32 00 07 00");

    // The free room may come as two or four bytes, high byte first: 12 34 gives 0x1234 and 00 01
    // 02 03 gives 0x10203. Three bytes or none are malformed.
    const struct {
        Bytes reply;
        TSRV expectRv;
        u32 nRoom;
    } rooms[] = {
        {Hex("12 34"), TSR_OK, 0x1234},
        {Hex("00 01 02 03"), TSR_OK, 0x00010203},
        {Hex("12 34 56"), TSR_DATA_ERROR, 0},
        {Bytes(), TSR_DATA_ERROR, 0},
    };
    for (const auto& c : rooms) {
        m_dev.m_vecSent.clear();
        m_dev.m_script = {Answer::Ok(c.reply)};
        u32 nRoom = 0;
        EXPECT_EQ(m_dev.GetAvailableRoom(&nRoom), c.expectRv) << ToHex(c.reply);
        if (c.expectRv == TSR_OK) {
            EXPECT_EQ(nRoom, c.nRoom);
        }
        EXPECT_EQ(SentHex(0), "80 26 00 00 02");
    }

    // Bytes beyond a shorter answer are zeros.
    m_dev.m_vecSent.clear();
    m_dev.m_script = {Answer::Ok(Hex("11 22 33 44"))};
    u8 byRandom[8];
    std::memset(byRandom, 0xEE, sizeof(byRandom));
    // The length goes in through a pointer and becomes the last byte of the command, 08. The token
    // then returns only four of the eight bytes asked for.
    u8 nLen = 8;
    ASSERT_EQ(m_dev.GetChallenge(byRandom, &nLen), TSR_OK);
    EXPECT_EQ(SentHex(0), "00 84 00 00 08");
    EXPECT_EQ(ToHex(Bytes(byRandom, byRandom + 8)), "11 22 33 44 00 00 00 00");
    m_dev.m_script = {Answer::Sw(0x6A86)};
    EXPECT_EQ(m_dev.GetChallenge(byRandom, &nLen), 0xC0006A86u);
    // The first byte is still the 0x11 of the earlier answer, so a refusal did not clear or
    // overwrite the buffer.
    EXPECT_EQ(byRandom[0], 0x11);
}

// A single binary file, answered as the token does for SELECT, GET FILE INFO, READ
// BINARY and UPDATE BINARY.
struct OneFile {
    u16 wFid;
    Bytes content;
    Answer Handle(const Bytes& cmd)
    {
        // SELECT must be five header bytes plus the two-byte file id, high byte first. A different
        // id is answered with 6A82.
        if (cmd[0] == 0x00 && cmd[1] == 0xA4)
            return (cmd.size() == 7 && cmd[5] == (wFid >> 8) && cmd[6] == (wFid & 0xFF)) ? Answer::Ok()
                                                                                         : Answer::Sw(0x6A82);
        // The size sits in bytes 2 and 3 of the ten-byte answer, high byte first, so 0x200 is sent
        // as 02 00.
        if (cmd[0] == 0x80 && cmd[1] == 0x34) {
            const size_t n = content.size();
            return Answer::Ok({0, 1, static_cast<u8>(n >> 8), static_cast<u8>(n), 0, 0, 0, 0, 0, 0});
        }
        // P1 and P2 form the offset: 00 80 means byte 128.
        const size_t off = static_cast<size_t>(cmd[2]) << 8 | cmd[3];
        if (cmd[1] == 0xB0) {
            if (off >= content.size())
                return Answer::Sw(0x6B00);
            // A read that reaches past the end is shortened, not refused. With 100 bytes of
            // content, a request for 128 at offset 0 returns 100.
            const size_t n = std::min<size_t>(cmd[4], content.size() - off);
            return Answer::Ok(Bytes(content.begin() + off, content.begin() + off + n));
        }
        if (cmd[1] == 0xD6) {
            // Unlike a read, a write must fit completely, though it may end exactly at the end of
            // the file.
            if (off + cmd[4] > content.size())
                return Answer::Sw(0x6B00);
            std::copy(cmd.begin() + 5, cmd.end(), content.begin() + off);
            return Answer::Ok();
        }
        return Answer::Sw(0x6D00);
    }
};

TEST_F(DevInfoTest, ConfigurationRecordGoesThroughItsFileAndTheCopy)
{
    // A fresh object holds zeros and asks nothing without the token.
    u8 byOut[DEV_CONFIG_INFO_LEN];
    std::memset(byOut, 0xEE, sizeof(byOut));
    u32 nFromToken = 0;
    ASSERT_EQ(m_dev.GetConfigInfo(byOut, &nFromToken), TSR_OK);
    EXPECT_EQ(Bytes(byOut, byOut + sizeof(byOut)), Bytes(DEV_CONFIG_INFO_LEN, 0));
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    OneFile file{FID_CONFIGINFO, Bytes(0x200, 0)};
    m_dev.m_handler = [&](const Bytes& cmd) { return file.Handle(cmd); };
    const Bytes record = Fill(DEV_CONFIG_INFO_LEN, 0x10);
    u32 nToToken = 1;
    ASSERT_EQ(m_dev.SetConfigInfo(record.data(), &nToToken), TSR_OK);
    EXPECT_EQ(Bytes(file.content.begin(), file.content.begin() + DEV_CONFIG_INFO_LEN), record);
    std::vector<std::string> writes;
    // Other commands also pass through the log, so only the UPDATE BINARY headers are picked out;
    // the content was compared above. The record's 160 bytes go out as 0x80 at offset 0 and 0x20
    // at offset 0x80.
    for (const Bytes& b : m_dev.m_vecSent)
        if (b[1] == 0xD6)
            writes.push_back(ToHex(Bytes(b.begin(), b.begin() + 5)));
    EXPECT_EQ(writes, (std::vector<std::string>{"00 D6 00 00 80", "00 D6 00 80 20"}));

    // Without the token only the copy changes.
    const Bytes other = Fill(DEV_CONFIG_INFO_LEN, 0x60);
    nToToken = 0;
    m_dev.m_vecSent.clear();
    ASSERT_EQ(m_dev.SetConfigInfo(other.data(), &nToToken), TSR_OK);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
    nFromToken = 0;
    ASSERT_EQ(m_dev.GetConfigInfo(byOut, &nFromToken), TSR_OK);
    EXPECT_EQ(Bytes(byOut, byOut + sizeof(byOut)), other);
    // Read back from the token, the file's record replaces the copy.
    nFromToken = 1;
    ASSERT_EQ(m_dev.GetConfigInfo(byOut, &nFromToken), TSR_OK);
    // The file still holds the first record, because the second one went to the copy alone. That
    // difference shows which source was read.
    EXPECT_EQ(Bytes(byOut, byOut + sizeof(byOut)), record);

    // A refused write or read leaves the copy as it was.
    m_dev.m_handler = [](const Bytes& cmd) { return cmd[1] == 0xA4 ? Answer::Sw(0x6A82) : Answer::Ok(); };
    nToToken = 1;
    EXPECT_EQ(m_dev.SetConfigInfo(other.data(), &nToToken), 0xC0006A82u);
    EXPECT_EQ(m_dev.GetConfigInfo(byOut, &nFromToken), 0xC0006A82u);
    // Switching the flag to 0 reads the copy without the token. It must still be the first record,
    // although the refused call above was given the other one.
    nFromToken = 0;
    ASSERT_EQ(m_dev.GetConfigInfo(byOut, &nFromToken), TSR_OK);
    EXPECT_EQ(Bytes(byOut, byOut + sizeof(byOut)), record);

    // A file too short for the record gives no record.
    OneFile shortFile{FID_CONFIGINFO, Bytes(100, 0x77)};
    m_dev.m_handler = [&](const Bytes& cmd) { return shortFile.Handle(cmd); };
    nFromToken = 1;
    // Only failure is required here, not a particular code. The copy is read next to make sure
    // that none of the 0x77 bytes got into it.
    EXPECT_NE(m_dev.GetConfigInfo(byOut, &nFromToken), TSR_OK);
    nFromToken = 0;
    ASSERT_EQ(m_dev.GetConfigInfo(byOut, &nFromToken), TSR_OK);
    EXPECT_EQ(Bytes(byOut, byOut + sizeof(byOut)), record);
}

}  // namespace
