// Command parsing, dispatch and status words of the virtual token; its device
// information commands and the reset request.
#include "VtTestUtil.h"

#include "vtoken/fixture/VtHostChannel.h"

namespace vttest {
namespace {

// A formatted token with the application directory 4F02 (0x1000 bytes) holding a key
// file, the binary file EF01 (0x200 bytes) and the private-key file EF11 (0x400 bytes).
const char* const kPrepare[] = {
    "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 00 FF 51 58 4B 45 59", "00 A4 00 00 02 4F 02",
    "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00",          "80 E0 02 00 0B 00 EF 01 02 00 F0 F0 01 00 FF 00",
    "80 E0 02 00 0E 04 EF 11 04 00 EF F2 39 30 FF 00 F0 00 FF",
};

// Leaves 4F02 selected, so a case's file commands act inside it. Its files take 0x300 + 0x200 +
// 0x400 = 0x900 of the 0x1000 bytes, which leaves 0x700 free; the cases at the edge of the free
// room depend on this sum.
void Prepare(CVirtualToken& t)
{
    LoadFormatted(t);
    // The order matters: the second command selects the new directory, and the three files after
    // it are created there.
    for (const char* p : kPrepare)
        ASSERT_EQ(VT_SW_OK, Sw(t, p)) << p;
}

// One command under test, with the steps that bring a freshly prepared token to the state it
// needs. The list must hold at least one step, since the last one is taken without a check.
struct SCase {
    const char* m_szName;
    std::vector<const char*> m_vecSteps;  // every step but the last must answer 9000
    uint16_t m_wSW;
};

// Some cases fix which check wins. A0 FA has both class and instruction unknown and answers 6E00,
// so the class counts first. EF01 holds 0x200 bytes: an offset of 0x200 is outside the file and
// gives 6B00, while two bytes at 0x1FF start inside but end at 0x201 and give 6700. The long label
// has length byte 0x21, which is 33, one more than the longest label allowed. A change to the
// sizes in kPrepare moves the edges used here.
const SCase kCases[] = {
    // Shape of the command.
    {"three bytes", {"00 A4 00"}, 0x6700},
    {"Lc beyond the data", {"00 A4 00 00 02 3F"}, 0x6700},
    {"data beyond Lc", {"00 A4 00 00 02 3F 00 00"}, 0x6700},
    {"P3 zero with data", {"00 A4 00 00 00 3F 00"}, 0x6700},
    {"header only", {"80 A6 00 00"}, 0x9000},
    // Dispatch.
    {"unknown instruction", {"80 FA 00 00 00"}, 0x6D00},
    {"unknown instruction, class 00", {"00 FA 00 00 00"}, 0x6D00},
    {"unknown class", {"90 A4 00 00 02 3F 00"}, 0x6E00},
    {"SELECT under class 80", {"80 A4 00 00 02 3F 00"}, 0x6E00},
    {"device query under class 00", {"00 32 00 00 31"}, 0x6E00},
    {"unknown class and instruction", {"A0 FA 00 00 00"}, 0x6E00},
    // P1 and P2.
    {"SELECT by name", {"00 A4 04 00 02 3F 00"}, 0x6A86},
    {"device query item 09", {"80 32 00 09 10"}, 0x6A86},
    {"device query P1 01", {"80 32 01 00 31"}, 0x6A86},
    {"GET CHALLENGE P2 01", {"00 84 00 01 08"}, 0x6A86},
    {"room P1 01", {"80 26 01 00 02"}, 0x6A86},
    {"CREATE FILE P1 03", {"80 E0 03 00 0B 00 EF 05 00 10 F0 F0 00 00 FF 00"}, 0x6A86},
    {"CREATE FILE P2 01", {"80 E0 02 01 0B 00 EF 05 00 10 F0 F0 00 00 FF 00"}, 0x6A86},
    {"DELETE P2 02", {"80 EE 00 02 02 EF 01"}, 0x6A86},
    {"ERASE P1 01", {"80 0E 01 00 00"}, 0x6A86},
    {"file information P1 03", {"80 34 03 00 0A"}, 0x6A86},
    {"current directory P2 01", {"80 A6 00 01 02"}, 0x6A86},
    {"GET RESPONSE P1 01", {"00 C0 01 00 10"}, 0x6A86},
    {"set label item 04", {"80 30 00 04 05 06 03 61 62 63"}, 0x6A86},
    // Lengths.
    {"device query with data", {"80 32 00 00 01 00"}, 0x6700},
    {"label length byte too large", {"80 30 00 03 05 06 04 61 62 63"}, 0x6700},
    {"label without its header", {"80 30 00 03 01 06"}, 0x6700},
    {"binary EF template short", {"80 E0 02 00 0A 00 EF 05 00 10 F0 F0 00 00 FF"}, 0x6700},
    {"binary EF with the private-key length", {"80 E0 02 00 0E 00 EF 05 00 10 F0 F0 00 00 FF 00 00 00 00"}, 0x6700},
    {"DF template without a name", {"80 E0 01 00 09 4F 03 01 00 F0 F0 00 00 FF"}, 0x6700},
    {"SELECT without file id", {"00 A4 00 00 00"}, 0x6700},
    {"DELETE EF without file id", {"80 EE 00 01 00"}, 0x6700},
    {"ERASE with data", {"80 0E 00 00 01 00"}, 0x6700},
    {"READ BINARY with data", {"00 A4 00 00 02 EF 01", "00 B0 00 00 01 00"}, 0x6700},
    // Data.
    {"label tag", {"80 30 00 03 05 07 03 61 62 63"}, 0x6A80},
    {"label of 33 characters",
     {"80 30 00 03 23 06 21 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 "
      "41 41 41 41"},
     0x6A80},
    {"unknown EF type", {"80 E0 02 00 0B 07 EF 05 00 10 F0 F0 00 00 FF 00"}, 0x6A80},
    {"DF name of zeros", {"80 E0 01 00 0E 4F 03 01 00 F0 F0 00 00 FF 00 00 00 00 00"}, 0x6A80},
    {"DF with the master file's id", {"80 E0 01 00 0E 3F 00 01 00 F0 F0 00 00 FF 51 58 4B 45 59"}, 0x6A80},
    {"EF with file id FFFF", {"80 E0 02 00 0B 00 FF FF 00 10 F0 F0 00 00 FF 00"}, 0x6A80},
    // State of the card.
    {"GET RESPONSE with nothing waiting", {"00 C0 00 00 10"}, 0x6985},
    {"delete the master file as current directory", {"00 A4 00 00 02 3F 00", "80 EE 00 00 00"}, 0x6985},
    {"READ BINARY with a directory selected", {"00 A4 00 00 02 4F 02", "00 B0 00 00 10"}, 0x6986},
    {"UPDATE BINARY with a directory selected", {"00 A4 00 00 02 4F 02", "00 D6 00 00 01 AA"}, 0x6986},
    {"READ BINARY of the key file", {"00 A4 00 00 02 00 00", "00 B0 00 00 10"}, 0x6982},
    {"READ BINARY of a private-key file", {"00 A4 00 00 02 EF 11", "00 B0 00 00 10"}, 0x6982},
    {"READ BINARY at the end", {"00 A4 00 00 02 EF 01", "00 B0 02 00 10"}, 0x6B00},
    {"UPDATE BINARY at the end", {"00 A4 00 00 02 EF 01", "00 D6 02 00 01 AA"}, 0x6B00},
    {"UPDATE BINARY over the end", {"00 A4 00 00 02 EF 01", "00 D6 01 FF 02 AA BB"}, 0x6700},
    {"SELECT of a missing file", {"00 A4 00 00 02 EF 09"}, 0x6A82},
    {"SELECT of another directory's file", {"00 A4 00 00 02 3F 00", "00 A4 00 00 02 EF 01"}, 0x6A82},
    {"DELETE of a missing file", {"80 EE 00 01 02 EF 09"}, 0x6A82},
    {"DELETE of an EF as a directory", {"80 EE 00 00 02 EF 01"}, 0x6A82},
    {"DELETE of a directory as an EF", {"00 A4 00 00 02 3F 00", "80 EE 00 01 02 4F 02"}, 0x6A82},
    {"CREATE of an existing EF", {"80 E0 02 00 0B 00 EF 01 00 10 F0 F0 00 00 FF 00"}, 0x6A89},
    {"CREATE of an EF with the directory's id", {"80 E0 02 00 0B 00 4F 02 00 10 F0 F0 00 00 FF 00"}, 0x6A89},
    {"CREATE of an existing directory",
     {"00 A4 00 00 02 3F 00", "80 E0 01 00 0E 4F 02 01 00 F0 F0 00 00 FF 51 58 4B 45 59"},
     0x6A89},
    {"CREATE of a second master file",
     {"80 E0 00 00 18 3F 00 3F 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00"},
     0x6A89},
    {"CREATE beyond the free room", {"80 E0 02 00 0B 00 EF 05 07 01 F0 F0 00 00 FF 00"}, 0x6A84},
    {"CREATE into the free room exactly", {"80 E0 02 00 0B 00 EF 05 07 00 F0 F0 00 00 FF 00"}, 0x9000},
};

TEST(VtApdu, StatusWords)
{
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.m_szName);
        // A new token for each case, so that files created or selections made by one case cannot
        // change the answer of another.
        CVirtualToken t;
        Prepare(t);
        // Runs every step but the last; a case with a single step skips the loop.
        for (size_t i = 0; i + 1 < c.m_vecSteps.size(); ++i)
            ASSERT_EQ(VT_SW_OK, Sw(t, c.m_vecSteps[i])) << c.m_vecSteps[i];
        SVtResponse r = Send(t, c.m_vecSteps.back());
        EXPECT_EQ(c.m_wSW, r.m_wSW) << std::hex << r.m_wSW;
        // A refusal must carry no data. Success is left out because some commands then answer with
        // data.
        if (r.m_wSW != VT_SW_OK) {
            EXPECT_TRUE(r.m_vecData.empty());
        }
    }
}

TEST(VtApdu, RefusedCommandsChangeNothing)
{
    // A refused CREATE, UPDATE or DELETE leaves the saved state as it was.
    CVirtualToken t;
    Prepare(t);
    // UPDATE BINARY below works on the current file, so EF01 must be selected before the snapshot
    // is taken.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 01"));
    // Taken after the setup, so that only the refused commands lie between the two snapshots.
    std::vector<uint8_t> vecBefore = t.SaveState();
    // Asks for 0x701 bytes with 0x700 free, one too many.
    EXPECT_EQ(0x6A84, Sw(t, "80 E0 02 00 0B 00 EF 05 07 01 F0 F0 00 00 FF 00"));
    EXPECT_EQ(0x6700, Sw(t, "00 D6 01 FF 02 AA BB"));
    // P2 00 deletes a directory; EF01 is a plain file, so no directory of that id is found.
    EXPECT_EQ(0x6A82, Sw(t, "80 EE 00 00 02 EF 01"));
    EXPECT_EQ(0x6A89, Sw(t, "80 E0 02 00 0B 00 EF 01 00 10 F0 F0 00 00 FF 00"));
    EXPECT_EQ(vecBefore, t.SaveState());
}

TEST(VtDevice, SerialNumberLabelAndCapabilities)
{
    CVirtualToken t;
    SVtDeviceAttributes a = t.GetAttributes();
    a.m_vecSerial = Hex("0A 1B 2C 3D 4E 5F 60 71");
    a.m_vecFirmware = Hex("21 00 00 00 00 00 00");
    a.m_byAuthAlg = 3;
    a.m_bySymCaps = 0x38;
    a.m_byHashCaps = 0x05;
    a.m_byAsymCaps = 0x04;
    ASSERT_TRUE(t.SetAttributes(a));

    // The serial number comes after the byte 03 and its length 08. The command asks for 0x31 bytes
    // and gets the ten there are.
    EXPECT_EQ(Hex("03 08 0A 1B 2C 3D 4E 5F 60 71"), Send(t, "80 32 00 00 31").m_vecData);
    EXPECT_EQ(Hex("21 00 00 00 00 00 00"), Send(t, "80 32 00 04 07").m_vecData);
    EXPECT_EQ(Hex("03"), Send(t, "80 32 00 06 01").m_vecData);
    // The three capability bytes come in the order symmetric, hash, asymmetric.
    EXPECT_EQ(Hex("38 05 04"), Send(t, "80 32 00 07 00").m_vecData);

    // A fresh token has an empty label; 80 30 sets it and 80 32 00 03 answers 06 n label.
    EXPECT_EQ(Hex("06 00"), Send(t, "80 32 00 03 22").m_vecData);
    // Lc 05 covers the tag 06, the length 03 and the three characters "abc".
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 30 00 03 05 06 03 61 62 63"));
    EXPECT_EQ(Hex("06 03 61 62 63"), Send(t, "80 32 00 03 22").m_vecData);
    EXPECT_EQ("abc", t.GetAttributes().m_strLabel);
    // 32 characters is the longest label; 33 is refused both by the command and by SetAttributes.
    std::string str32(32, 'Z');
    CVtHostChannel ch(t);
    EXPECT_EQ(TSR_OK, ch.SetLabel(str32));
    EXPECT_EQ(str32, t.GetAttributes().m_strLabel);

    // The host's reading of a 16-byte serial number.
    a = t.GetAttributes();
    a.m_vecSerial = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    ASSERT_TRUE(t.SetAttributes(a));
    std::string strSerial;
    // The 16 bytes become 32 upper-case hexadecimal digits.
    EXPECT_EQ(TSR_OK, ch.GetSN(&strSerial));
    EXPECT_EQ("00112233445566778899AABBCCDDEEFF", strSerial);

    // Attributes out of range are refused.
    a.m_vecSerial.clear();
    EXPECT_FALSE(t.SetAttributes(a));
    // Makes the serial number valid again, so that the 33-character label is the only reason for
    // the next refusal.
    a.m_vecSerial = Hex("01");
    a.m_strLabel = std::string(33, 'x');
    EXPECT_FALSE(t.SetAttributes(a));
}

TEST(VtDevice, AvailableRoomIsTwoOrFourBytes)
{
    CVirtualToken t;
    SVtDeviceAttributes a = t.GetAttributes();
    // Up to 0xFFFF the room fits in two bytes. 0x12345 below does not, and four bytes come back
    // although the command still asks for two.
    a.m_nCapacity = 0x1234;
    ASSERT_TRUE(t.SetAttributes(a));
    EXPECT_EQ(Hex("12 34"), Send(t, "80 26 00 00 02").m_vecData);
    a.m_nCapacity = 0x12345;
    ASSERT_TRUE(t.SetAttributes(a));
    EXPECT_EQ(Hex("00 01 23 45"), Send(t, "80 26 00 00 02").m_vecData);

    // The room of the current directory: the master file's after its files, then that of
    // an application directory.
    a.m_nCapacity = 0x8000;
    ASSERT_TRUE(t.SetAttributes(a));
    // Formatting comes after the capacity is set and keeps it; the files it creates take 0x700
    // bytes.
    ASSERT_EQ(TSR_OK, VtFormatToken(t, SVtFormatParams()));
    EXPECT_EQ(Hex("79 00"), Send(t, "80 26 00 00 02").m_vecData);  // 0x8000 - 0x700
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 00 FF 51 58 4B 45 59"));
    // A directory takes its full declared size from its parent at once: 0x7900 - 0x1000 = 0x6900.
    EXPECT_EQ(Hex("69 00"), Send(t, "80 26 00 00 02").m_vecData);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    // Inside the new directory the room is its own size, as no file has been created yet.
    EXPECT_EQ(Hex("10 00"), Send(t, "80 26 00 00 02").m_vecData);
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 01 02 00 F0 F0 01 00 FF 00"));
    // 0x1000 less the 0x200 bytes of EF01.
    EXPECT_EQ(Hex("0E 00"), Send(t, "80 26 00 00 02").m_vecData);
}

TEST(VtDevice, ResetAnswersAtrAndClearsSecurityState)
{
    CVirtualToken t;
    LoadFormatted(t);
    // Gives the reset something to undo: a current file here, then a challenge and raised security
    // levels. Without them the checks after the reset would hold trivially.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 0A"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 84 00 00 08"));
    SVtSecurityState sec;
    sec.m_byMFLevel = 3;
    sec.m_byDFLevel = 5;
    sec.m_bDevAuth = true;
    t.SetSecurityState(sec);

    SVtResponse r = Send(t, "00 00 00 00 00");
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    EXPECT_EQ(t.GetAttributes().m_vecATR, r.m_vecData);
    EXPECT_EQ(SVtSecurityState(), t.GetSecurityState());
    EXPECT_TRUE(t.GetChallenge().empty());
    // The selection is back at the master file alone, with no file current.
    EXPECT_EQ(std::vector<uint16_t>{0x3F00}, t.CurrentDFPath());
    EXPECT_FALSE(t.CurrentEF(nullptr));

    // Any command whose header is zero asks for the answer to reset; so does the
    // transport's own reset.
    t.SetSecurityState(sec);
    // The fifth byte is 0E here: only the first four bytes decide that this is a reset request.
    // The security state is raised again beforehand because the earlier reset cleared it.
    EXPECT_EQ(t.GetAttributes().m_vecATR, Send(t, "00 00 00 00 0E").m_vecData);
    EXPECT_EQ(SVtSecurityState(), t.GetSecurityState());
    t.SetSecurityState(sec);
    EXPECT_EQ(t.GetAttributes().m_vecATR, t.Reset());
    EXPECT_EQ(SVtSecurityState(), t.GetSecurityState());

    // The ATR offers T=0: TS 3B, no TD1 byte in T0's high nibble.
    std::vector<uint8_t> atr = t.GetAttributes().m_vecATR;
    // Stops the test for a shorter ATR, since the checks below read its first two bytes.
    ASSERT_GE(atr.size(), 2u);
    EXPECT_EQ(0x3B, atr[0]);
    EXPECT_EQ(0, atr[1] & 0x80);
    // Bits 4 to 6 of T0 each announce one interface byte, and its low nibble counts the historical
    // bytes. With T=0 alone there is no check byte, so these make up the whole ATR. For example,
    // T0 = 3B means two interface bytes and 11 historical ones, 15 bytes in all: 15 - 2 - 1 - 1 -
    // 0 = 11.
    EXPECT_EQ(atr.size() - 2u - ((atr[1] >> 4) & 1) - ((atr[1] >> 5) & 1) - ((atr[1] >> 6) & 1), atr[1] & 0x0Fu);
}

TEST(VtDevice, ChallengeLivesUntilTheNextOneOrAReset)
{
    CVirtualToken t;
    LoadFormatted(t);
    SVtResponse r1 = Send(t, "00 84 00 00 08");
    ASSERT_EQ(VT_SW_OK, r1.m_wSW);
    ASSERT_EQ(8u, r1.m_vecData.size());
    // The token keeps exactly the bytes it sent out.
    EXPECT_EQ(r1.m_vecData, t.GetChallenge());

    // Other commands leave it, refused ones included.
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 0A"));
    // Reads from the file selected just before; with a directory selected this would answer 6986.
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 B0 00 00 10"));
    EXPECT_EQ(0x6A82, Sw(t, "00 A4 00 00 02 EF 09"));
    EXPECT_EQ(r1.m_vecData, t.GetChallenge());

    // The next challenge replaces it (random: two 16-byte draws do not repeat).
    SVtResponse r2 = Send(t, "00 84 00 00 10");
    ASSERT_EQ(16u, r2.m_vecData.size());
    EXPECT_EQ(r2.m_vecData, t.GetChallenge());
    SVtResponse r3 = Send(t, "00 84 00 00 10");
    // r2 and r3 come from the same command, so equal data would mean that no new challenge was
    // drawn.
    EXPECT_NE(r2.m_vecData, r3.m_vecData);

    // Le 00 asks for 256 bytes; the host's largest request is 245.
    EXPECT_EQ(256u, Send(t, "00 84 00 00 00").m_vecData.size());
    EXPECT_EQ(245u, Send(t, "00 84 00 00 F5").m_vecData.size());
    // The stored challenge has the length of the latest request and nothing left over from the 256
    // bytes before.
    EXPECT_EQ(245u, t.GetChallenge().size());

    // A snapshot keeps it; a reset ends it.
    CVirtualToken t2;
    // The snapshot goes into a second token while the first still holds its challenge, so the two
    // can be compared before the reset.
    ASSERT_EQ(TSR_OK, t2.LoadState(t.SaveState()));
    EXPECT_EQ(t.GetChallenge(), t2.GetChallenge());
    t.Reset();
    EXPECT_TRUE(t.GetChallenge().empty());
}

}  // namespace
}  // namespace vttest
