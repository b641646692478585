// The exported functions of devices, access control, applications, containers and files
// over the virtual token.
#include "it_skf_util.h"

#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "support/TestSupport.h"
#include "skf_maker.h"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace skftest;

namespace {

// The names of a list of NUL-terminated strings ending in one more NUL.
std::vector<std::string> Names(const char* p, ULONG n)
{
    // Splits at each NUL and stops one byte before the end, so the list's own closing NUL gives no
    // empty name. For "ab\0c\0\0" with n = 6 the loop looks at bytes 0 to 4 and returns {"ab",
    // "c"}.
    std::vector<std::string> out;
    std::string cur;
    // The bound leaves out byte n - 1. A list of size 1, which holds just the closing NUL,
    // therefore gives an empty vector.
    for (ULONG i = 0; i + 1 < n; ++i) {
        if (p[i] == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(p[i]);
        }
    }
    // The byte the loop skipped has to be the closing NUL. A list whose size was reported one too
    // small would end inside the last name's terminator and lose that name.
    EXPECT_EQ(p[n - 1], '\0');
    return out;
}

}  // namespace

// Adds nothing to the fixture; the separate type gives the device tests their own suite name, and
// the classes below do the same for their areas.
class SkfDeviceTest : public SkfTest {};

// Follows one token from enumeration to disconnect over two connections. What is changed through
// h1 is read back through h2, so the test also shows which state belongs to the device and which
// to the handle.
TEST_F(SkfDeviceTest, EnumerateConnectAndReadTheDevice)
{
    vtoken::CVirtualToken& t = AddToken();
    const std::string strReader = vtoken::CVtPcscDouble::MakerReaderName(0);
    ULONG ulSize = 0;
    // The flag is checked before the pointers: FALSE with a null size gives the not-supported
    // code, while TRUE with the same null size gives the parameter error.
    EXPECT_EQ(SKF_EnumDev(FALSE, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &ulSize), SAR_OK);
    // The first call passes no buffer and gets the size needed: the reader name, its NUL and the
    // NUL that closes the list.
    EXPECT_EQ(ulSize, strReader.size() + 2);
    std::vector<char> list(ulSize);
    // The short size has its own variable, so ulSize still holds the full size for the call that
    // is meant to succeed.
    ULONG ulShort = ulSize - 1;
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &ulShort), SAR_BUFFER_TOO_SMALL);
    // A too-small buffer leaves the caller's size as it was passed; the needed size is not written
    // back. A caller learns it from a call with a null buffer.
    EXPECT_EQ(ulShort, ulSize - 1);
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &ulSize), SAR_OK);
    EXPECT_EQ(Names(list.data(), ulSize), std::vector<std::string>{strReader});

    // Both handles stay open on the same reader: h2 later reads the label set through h1 and has
    // to go on working once h1 is disconnected.
    DEVHANDLE h1 = Dev(), h2 = Dev();
    ASSERT_NE(h1, nullptr);
    EXPECT_NE(h1, h2) << "every connection makes its own handle";
    DEVINFO info;
    // The fill pattern makes a field the call leaves unwritten visible, as zeroed memory would
    // look like an empty string.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(SKF_GetDevInfo(h1, &info), SAR_OK);
    // The text fields have a fixed width, so the reads are bounded by 32 and do not count on a
    // terminating NUL.
    EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), kSerial);
    const std::string strLabel(info.Label, strnlen(info.Label, 32));
    EXPECT_FALSE(strLabel.empty());

    // The same label writes nothing; a 33-character one is refused by the device layer.
    t.ClearApduLog();
    // Writes back the label just read. The command log was cleared right before, so the count of
    // 0xD6 commands on the next line belongs to this call alone.
    EXPECT_EQ(SKF_SetLabel(h1, S(strLabel.c_str())), SAR_OK);
    EXPECT_EQ(t.CountCommands(0xD6), 0u);
    EXPECT_EQ(SKF_SetLabel(h1, S(std::string(33, 'L').c_str())), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_SetLabel(h1, S("Renamed")), SAR_OK);
    // Read through the other handle on purpose: a new label set through h1 must be seen by every
    // connection to the token, not just by the one that wrote it.
    ASSERT_EQ(SKF_GetDevInfo(h2, &info), SAR_OK);
    EXPECT_STREQ(std::string(info.Label, strnlen(info.Label, 32)).c_str(), "Renamed");

    // A refused raw command reaches the caller only as its converted code.
    t.AddFault(vtoken::SVtFaultRule::ForIns(0x00, 0x84, 0x6A82));
    // The first two bytes are the class and instruction the fault above matches (00, 84). The last
    // byte asks for 8 bytes, which is the length expected from the successful call below.
    BYTE cmd[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE resp[64];
    ULONG ulResp = sizeof(resp);
    EXPECT_EQ(SKF_Transmit(h1, cmd, sizeof(cmd), resp, &ulResp), SAR_UNKNOWNERR);
    // A failed transmit leaves the size as passed, so the caller cannot take it for the length of
    // a response.
    EXPECT_EQ(ulResp, sizeof(resp));
    // The size is both capacity on entry and length on return, so it is set again before the
    // retry. The same command now succeeds, which shows that the fault was used up by the first
    // call.
    ulResp = sizeof(resp);
    ASSERT_EQ(SKF_Transmit(h1, cmd, sizeof(cmd), resp, &ulResp), SAR_OK);
    EXPECT_EQ(ulResp, 8u) << "the challenge without the status word";

    // Locked twice, it takes two unlocks; a third is refused.
    EXPECT_EQ(SKF_LockDev(h1, 1000), SAR_OK);
    EXPECT_EQ(SKF_LockDev(h1, 1000), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(h1), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(h1), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(h1), SAR_FAIL);

    // Disconnecting one handle leaves the other usable; a second disconnect is refused.
    EXPECT_EQ(SKF_DisConnectDev(h1), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(h1), SAR_INVALIDHANDLEERR);
    // Reading through h2 proves that the disconnect dropped h1's connection and not the device
    // they share.
    EXPECT_EQ(SKF_GetDevInfo(h2, &info), SAR_OK);
}

// An unknown or absent device is an answer and not an error: the call returns SAR_OK and the state
// carries the result. Only a missing output pointer is refused.
TEST_F(SkfDeviceTest, DeviceStates)
{
    AddToken();
    // 99 is none of the expected states, so the check after the first call shows that the state
    // was really written.
    ULONG ulState = 99;
    EXPECT_EQ(SKF_GetDevState(nullptr, &ulState), SAR_OK);
    EXPECT_EQ(ulState, DEV_UNKNOW_STATE);
    EXPECT_EQ(SKF_GetDevState(S(vtoken::CVtPcscDouble::MakerReaderName(0).c_str()), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GetDevState(S(vtoken::CVtPcscDouble::MakerReaderName(0).c_str()), &ulState), SAR_OK);
    EXPECT_EQ(ulState, DEV_PRESENT_STATE);
    // Only reader 0 was added, so the name of reader 5 is well formed but belongs to no device.
    EXPECT_EQ(SKF_GetDevState(S(vtoken::CVtPcscDouble::MakerReaderName(5).c_str()), &ulState), SAR_OK);
    EXPECT_EQ(ulState, DEV_ABSENT_STATE);
}

// Uses the name that AddUdkToken hands back for each step: listing, state, connecting and then an
// application with a PIN check. This shows that the short name is enough for a caller and that
// commands run over this transport too.
TEST_F(SkfDeviceTest, ShortNamesOverTheMassStorageTransport)
{
    std::string strShort;
    AddUdkToken(&strShort);
    ASSERT_FALSE(strShort.empty());
    ULONG ulSize = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &ulSize), SAR_OK);
    std::vector<char> list(ulSize);
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &ulSize), SAR_OK);
    // The list gives the short name itself, so a caller can pass an entry straight on to the state
    // and connect calls below.
    EXPECT_EQ(Names(list.data(), ulSize), std::vector<std::string>{strShort});
    ULONG ulState = 0;
    EXPECT_EQ(SKF_GetDevState(S(strShort.c_str()), &ulState), SAR_OK);
    EXPECT_EQ(ulState, DEV_PRESENT_STATE) << "a short name is translated to its path";
    DEVHANDLE h = Dev(strShort);
    ASSERT_NE(h, nullptr);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
    // Creating an application and verifying its PIN sends real commands, which goes further than
    // reading the device information.
    HAPPLICATION hApp = App(h, "UDK");
    ASSERT_NE(hApp, nullptr);
    EXPECT_EQ(Verify(hApp), SAR_OK);
}

class SkfAccessTest : public SkfTest {};

// Covers the length checks first and then two refusals by the token, each of which has to come
// back as its own code. The lengths refused are 15 for changing the key, and 7 and 33 for
// authenticating; 16 passes on to the token in both.
TEST_F(SkfAccessTest, DeviceAuthentication)
{
    vtoken::CVirtualToken& t = AddToken();
    DEVHANDLE h = Dev();
    BYTE key[16] = {0};
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, key, 15), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DevAuth(h, key, 7), SAR_INVALIDPARAMERR);
    // The buffer really is 33 bytes long, so the call under test gets valid memory and the length
    // alone is the reason for the refusal.
    BYTE big[33] = {0};
    EXPECT_EQ(SKF_DevAuth(h, big, 33), SAR_INVALIDPARAMERR);
    // Not authenticated: the token's 6982 is a key-usage error here.
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, key, 16), SAR_KEYUSAGEERR);
    // A cryptogram that does not match.
    t.AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0x82, 0x6984));
    // The injected 6984 decides the answer, so this checks the conversion to SAR_INDATAERR
    // whatever the key bytes are.
    EXPECT_EQ(SKF_DevAuth(h, key, 16), SAR_INDATAERR);
}

// Runs verify, change and unblock against forced status words and checks the converted code and
// the retry count of each. Each row starts from the same saved token state. The second half drops
// the faults and lets the token count wrong PINs itself.
TEST_F(SkfAccessTest, PinMatrix)
{
    enum Op { VERIFY, CHANGE, UNBLOCK };
    // One row is an operation, the status word forced on it and what the caller must see. The last
    // digit of 63Cx is the tries left: 0x63C2 gives SAR_PIN_INCORRECT with 2, and 0x63C0 gives
    // SAR_PIN_LOCKED with 0. The same word can convert differently by operation: 0x6A80 is
    // SAR_FAIL for verify but SAR_UNKNOWNERR for change and unblock.
    struct Case {
        Op op;
        uint16_t sw;  // 0x9000: no fault
        ULONG rv;
        // The count expected in the caller's variable. A 0 next to SAR_UNKNOWNERR means that the
        // count is not checked for that row.
        ULONG retry;
    } cases[] = {
        {VERIFY, 0x9000, SAR_OK, 6},
        {VERIFY, 0x63C2, SAR_PIN_INCORRECT, 2},
        {VERIFY, 0x63C0, SAR_PIN_LOCKED, 0},
        {VERIFY, 0x6983, SAR_PIN_LOCKED, 0},
        {VERIFY, 0x6A80, SAR_FAIL, 0},
        {CHANGE, 0x9000, SAR_OK, 6},
        {CHANGE, 0x63C2, SAR_PIN_INCORRECT, 2},
        {CHANGE, 0x63C0, SAR_PIN_LOCKED, 0},
        {CHANGE, 0x6983, SAR_PIN_LOCKED, 0},
        {CHANGE, 0x6982, SAR_USER_NOT_LOGGED_IN, 0},
        {CHANGE, 0x6A80, SAR_UNKNOWNERR, 0},
        {UNBLOCK, 0x9000, SAR_OK, 6},
        {UNBLOCK, 0x63C2, SAR_PIN_INCORRECT, 2},
        {UNBLOCK, 0x63C0, SAR_PIN_LOCKED, 0},
        {UNBLOCK, 0x6983, SAR_PIN_LOCKED, 0},
        {UNBLOCK, 0x6988, SAR_PIN_INCORRECT, 10},  // the administrator PIN's tries
        {UNBLOCK, 0x6A80, SAR_UNKNOWNERR, 0},
    };
    vtoken::CVirtualToken& t = AddToken();
    DEVHANDLE h = Dev();
    HAPPLICATION hApp = App(h, "pins");
    ASSERT_NE(hApp, nullptr);
    // Saved after the application exists but before any PIN is used, so a restored token has the
    // application, no login and its full number of tries.
    const std::vector<uint8_t> vecState = t.SaveState();
    for (const Case& c : cases) {
        // Names the row in a failure message, since the rows share the same check lines; the
        // status word is printed in hexadecimal to match the table.
        SCOPED_TRACE(testing::Message() << "op " << c.op << " sw " << std::hex << c.sw);
        ASSERT_EQ(t.LoadState(vecState), TSR_OK);
        t.ClearFaults();
        // The fault has to match the command each operation sends: 04 20 for verify, 84 5E for
        // change and 84 24 for unblock. With a wrong pair the fault would not be met, and the row
        // would see the token's own answer.
        const uint8_t byIns = c.op == VERIFY ? 0x20 : c.op == CHANGE ? 0x5E : 0x24;
        // A 0x9000 row gets no fault: the token handles the correct PIN itself and the 6 tries
        // come from its real counter.
        if (c.sw != 0x9000)
            t.AddFault(vtoken::SVtFaultRule::ForIns(c.op == VERIFY ? 0x04 : 0x84, byIns, c.sw));
        // 0xEE is no expected count, so a row that expects 0 fails if the call leaves the variable
        // untouched.
        ULONG retry = 0xEE, rv = 0;
        // All three branches pass the correct PINs, so an error can come only from the forced
        // status word. The change sets the same PIN again, which keeps kUserPin valid.
        if (c.op == VERIFY)
            rv = SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry);
        else if (c.op == CHANGE)
            rv = SKF_ChangePIN(hApp, USER_TYPE, S(kUserPin), S(kUserPin), &retry);
        else
            rv = SKF_UnblockPIN(hApp, S(kAdminPin), S(kUserPin), &retry);
        EXPECT_EQ(rv, c.rv);
        // The count is skipped only when the row has both 0 and SAR_UNKNOWNERR. The verify row
        // with 0x6A80 expects SAR_FAIL and 0, so its count is still checked; the change row with
        // 0x6A80 is not.
        if (c.retry != 0 || c.rv != SAR_UNKNOWNERR) {
            EXPECT_EQ(retry, c.retry);
        }
        // Loading the token's state is done behind the library's back, so a successful login is
        // also ended through the library before the next row starts.
        if (c.op == VERIFY && c.rv == SAR_OK) {
            ASSERT_EQ(SKF_ClearSecureState(hApp), SAR_OK);
        }
    }
    // From here on no status word is forced, and the reload puts the counter back to 6 for the
    // wrong PIN below.
    t.ClearFaults();
    ASSERT_EQ(t.LoadState(vecState), TSR_OK);
    // Wrong PINs count down on the token itself.
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S("wrong-pin"), &retry), SAR_PIN_INCORRECT);
    // One wrong try takes the count from 6 to 5. The next line reads the counter in the token, so
    // the reported number and the stored one are compared separately.
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(Tries(t, kApp0, 0), 5);
    ULONG ulMax = 0, ulRemain = 0;
    BOOL bDefault = 7;
    // Asking for the PIN's information costs no try: the remaining count is still 5 after the
    // call.
    EXPECT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulRemain, &bDefault), SAR_OK);
    EXPECT_EQ(ulMax, 6u);
    EXPECT_EQ(ulRemain, 5u);
    // Checks before the token: PIN lengths and the PIN type.
    t.ClearApduLog();
    // PINs of 5 and 17 characters are refused for their length. For the change it is the new PIN
    // that is too short, while the old one is correct.
    EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S("12345"), &retry), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S("12345678901234567"), &retry), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(SKF_ChangePIN(hApp, USER_TYPE, S(kUserPin), S("12345"), &retry), SAR_PIN_LEN_RANGE);
    // No verify command went out, so a PIN of the wrong length cannot use up one of the user's
    // tries.
    EXPECT_EQ(t.CountCommands(0x20), 0u);
    // The PIN itself is correct here, which leaves the type 2 as the only reason for the refusal.
    EXPECT_EQ(SKF_VerifyPIN(hApp, 2, S(kUserPin), &retry), SAR_USER_TYPE_INVALID);
}

class SkfAppTest : public SkfTest {};

// Walks an application through its life. Besides the codes it shows that names are listed in the
// order they were created and that each open gives a separate handle.
TEST_F(SkfAppTest, CreateEnumerateOpenDeleteAndClose)
{
    vtoken::CVirtualToken& t = AddToken();
    DEVHANDLE h = Dev();
    HAPPLICATION hApp = nullptr;
    // 32 characters are one too many; the 31-character name below is accepted.
    EXPECT_EQ(SKF_CreateApplication(h, S(std::string(32, 'a').c_str()), S(kAdminPin), 10, S(kUserPin), 6, 0xFF, &hApp),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CreateApplication(h, S("A1"), S("12345"), 10, S(kUserPin), 6, 0xFF, &hApp), SAR_PIN_LEN_RANGE);
    // The longest accepted name is used for the rest of the test, so enumeration and the duplicate
    // check also run at the limit.
    const std::string strLong(31, 'b');
    // Both retry counts are 20, above what is stored; the check below reads 15 back from the
    // token.
    ASSERT_EQ(SKF_CreateApplication(h, S(strLong.c_str()), S(kAdminPin), 20, S(kUserPin), 20, 0xFF, &hApp), SAR_OK);
    Track(hApp);
    EXPECT_EQ(Tries(t, kApp0, 0), 15) << "retry counts above 15 become 15";
    // The name alone makes it a duplicate: the retry counts differ from the first call and the
    // answer is still that the application exists.
    EXPECT_EQ(SKF_CreateApplication(h, S(strLong.c_str()), S(kAdminPin), 10, S(kUserPin), 6, 0xFF, &hApp),
              SAR_APPLICATION_EXISTS);
    HAPPLICATION hApp2 = App(h, "second");
    ULONG ulSize = 0;
    ASSERT_EQ(SKF_EnumApplication(h, nullptr, &ulSize), SAR_OK);
    std::vector<char> list(ulSize);
    ULONG ulShort = ulSize - 1;
    EXPECT_EQ(SKF_EnumApplication(h, list.data(), &ulShort), SAR_BUFFER_TOO_SMALL);
    ASSERT_EQ(SKF_EnumApplication(h, list.data(), &ulSize), SAR_OK);
    EXPECT_EQ(Names(list.data(), ulSize), (std::vector<std::string>{strLong, "second"}));

    HAPPLICATION hOpen = nullptr;
    EXPECT_EQ(SKF_OpenApplication(h, S("absent"), &hOpen), SAR_APPLICATION_NOT_EXISTS);
    ASSERT_EQ(SKF_OpenApplication(h, S("second"), &hOpen), SAR_OK);
    Track(hOpen);
    // "second" is already open through hApp2, yet opening it gives a new handle, so each one has
    // to be closed on its own.
    EXPECT_NE(hOpen, hApp2);
    EXPECT_EQ(Verify(hOpen), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(hOpen), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(hOpen), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DeleteApplication(h, S("absent")), SAR_APPLICATION_NOT_EXISTS);
    // hApp2 has not been closed at this point; an open handle does not keep the application from
    // being deleted.
    EXPECT_EQ(SKF_DeleteApplication(h, S("second")), SAR_OK);
    ulSize = 0;
    ASSERT_EQ(SKF_EnumApplication(h, nullptr, &ulSize), SAR_OK);
    // Only the 31-character name is left: 31 characters, its NUL and the closing NUL make 33.
    EXPECT_EQ(ulSize, strLong.size() + 2);
}

class SkfContainerTest : public SkfTest {};

// Goes from an empty application to two containers, then certificates, then handles. The limits
// checked on the way are the name length and the certificate size.
TEST_F(SkfContainerTest, ContainersAndCertificates)
{
    AddRoomyToken();
    DEVHANDLE h = Dev();
    HAPPLICATION hApp = App(h, "cons");
    HCONTAINER hCon = nullptr;
    // Creating a container needs the user's login; the same application accepts it once the PIN is
    // verified.
    EXPECT_EQ(SKF_CreateContainer(hApp, S("c1"), &hCon), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Verify(hApp), SAR_OK);
    ULONG ulSize = 0;
    ASSERT_EQ(SKF_EnumContainer(hApp, nullptr, &ulSize), SAR_OK);
    // An empty list still takes one byte, the closing NUL. The 'x' in the buffer below shows that
    // this byte is really written.
    EXPECT_EQ(ulSize, 1u);
    char one[1] = {'x'};
    ASSERT_EQ(SKF_EnumContainer(hApp, one, &ulSize), SAR_OK);
    EXPECT_EQ(one[0], '\0');

    const std::string str64(64, 'c');
    // 65 characters are refused, and the 64-character name is accepted on the next line.
    EXPECT_EQ(SKF_CreateContainer(hApp, S((str64 + "c").c_str()), &hCon), SAR_INVALIDPARAMERR);
    HCONTAINER h1 = Con(hApp, str64.c_str());
    HCONTAINER h2 = Con(hApp, "c2");
    EXPECT_EQ(SKF_CreateContainer(hApp, S("c2"), &hCon), SAR_FILE_ALREADY_EXIST);
    ASSERT_EQ(SKF_EnumContainer(hApp, nullptr, &ulSize), SAR_OK);
    std::vector<char> list(ulSize);
    ULONG ulShort = ulSize - 1;
    EXPECT_EQ(SKF_EnumContainer(hApp, list.data(), &ulShort), SAR_BUFFER_TOO_SMALL);
    // As with devices, a buffer one byte short fails and leaves the size untouched.
    EXPECT_EQ(ulShort, ulSize - 1);
    ASSERT_EQ(SKF_EnumContainer(hApp, list.data(), &ulSize), SAR_OK);
    EXPECT_EQ(Names(list.data(), ulSize), (std::vector<std::string>{str64, "c2"}));
    // Starts at 9 so that the 0 expected of a container without keys is known to come from the
    // call.
    ULONG ulType = 9;
    EXPECT_EQ(SKF_GetContainerType(h1, &ulType), SAR_OK);
    EXPECT_EQ(ulType, 0u);

    // Certificates: none yet, then one of each kind; too long ones are refused first.
    std::vector<BYTE> cert(700, 0x30);
    // Starts at 55 because a missing certificate sets the length to 0. This differs from a buffer
    // that is too small, where the caller's length stays.
    ULONG ulLen = 55;
    EXPECT_EQ(SKF_ExportCertificate(h2, TRUE, nullptr, &ulLen), SAR_CERTNOTFOUNTERR);
    EXPECT_EQ(ulLen, 0u);
    // The flag 2 counts as true: the certificate is found again with TRUE, and the export with
    // FALSE further down still finds none.
    ASSERT_EQ(SKF_ImportCertificate(h2, 2, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
    // 65518 bytes is too long. The import is aimed at the place that already holds the 700-byte
    // certificate, so the next export shows whether the refusal changed anything.
    std::vector<BYTE> huge(65518, 0x30);
    EXPECT_EQ(SKF_ImportCertificate(h2, TRUE, huge.data(), static_cast<ULONG>(huge.size())), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_ExportCertificate(h2, TRUE, nullptr, &ulLen), SAR_OK);
    EXPECT_EQ(ulLen, cert.size()) << "the earlier certificate is still there";
    std::vector<BYTE> out(ulLen);
    // One byte short in its own variable; ulLen keeps 700 for the export that follows.
    ULONG ulSmall = ulLen - 1;
    EXPECT_EQ(SKF_ExportCertificate(h2, TRUE, out.data(), &ulSmall), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ulSmall, ulLen - 1);
    ASSERT_EQ(SKF_ExportCertificate(h2, TRUE, out.data(), &ulLen), SAR_OK);
    EXPECT_EQ(out, cert);
    // The buffer is large enough and the other certificate exists, so only the flag explains that
    // none is found.
    EXPECT_EQ(SKF_ExportCertificate(h2, FALSE, out.data(), &ulLen), SAR_CERTNOTFOUNTERR);

    // Open twice: two handles; closing one leaves the other.
    HCONTAINER hA = nullptr, hB = nullptr;
    ASSERT_EQ(SKF_OpenContainer(hApp, S("c2"), &hA), SAR_OK);
    Track(hA);
    ASSERT_EQ(SKF_OpenContainer(hApp, S("c2"), &hB), SAR_OK);
    Track(hB);
    EXPECT_NE(hA, hB);
    EXPECT_EQ(SKF_CloseContainer(hA), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(hA), SAR_INVALIDHANDLEERR);
    // hB still works after hA was closed, though both were opened on the same container.
    EXPECT_EQ(SKF_GetContainerType(hB, &ulType), SAR_OK);
    EXPECT_EQ(SKF_OpenContainer(hApp, S("absent"), &hA), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(SKF_DeleteContainer(hApp, S("absent")), SAR_FILE_NOT_EXIST);
    // hB and h2 are still open on this container; as with applications, that does not prevent the
    // deletion.
    EXPECT_EQ(SKF_DeleteContainer(hApp, S("c2")), SAR_OK);
    ASSERT_EQ(SKF_EnumContainer(hApp, nullptr, &ulSize), SAR_OK);
    // Only the 64-character name remains, which makes 64 + 2 = 66 bytes.
    EXPECT_EQ(ulSize, str64.size() + 2);
}

class SkfFileTest : public SkfTest {};

// Checks file rights, sizes and offsets on a 16-byte file that anyone can read and the user can
// write, next to one that nobody may write. The end repeats a read and a write without the login.
TEST_F(SkfFileTest, UserFiles)
{
    AddToken();
    DEVHANDLE h = Dev();
    // The application gives the right to create files to the user alone, which is why the first
    // creation fails until the PIN is verified.
    HAPPLICATION hApp = App(h, "files", SECURE_USER_ACCOUNT);
    EXPECT_EQ(SKF_CreateFile(hApp, S("f1"), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Verify(hApp), SAR_OK);
    const std::string str31(31, 'f');
    EXPECT_EQ(SKF_CreateFile(hApp, S((str31 + "f").c_str()), 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
    // 0x8001 is 32769 bytes and too large; 0 on the next line is refused as well, so a file cannot
    // be empty.
    EXPECT_EQ(SKF_CreateFile(hApp, S("f1"), 0x8001, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CreateFile(hApp, S("f1"), 0, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
    // The name has 31 characters, the longest accepted, and the size of 16 is what the offsets
    // below are worked out from.
    ASSERT_EQ(SKF_CreateFile(hApp, S(str31.c_str()), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    EXPECT_EQ(SKF_CreateFile(hApp, S(str31.c_str()), 16, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);
    ASSERT_EQ(SKF_CreateFile(hApp, S("never"), 8, SECURE_ANYONE_ACCOUNT, SECURE_NEVER_ACCOUNT), SAR_OK);

    BYTE data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 11 + 10 = 21 is past the 16 bytes of the file, and the write is refused as a whole and not
    // cut short. The next write, 6 + 10 = 16, ends exactly at the last byte.
    EXPECT_EQ(SKF_WriteFile(hApp, S(str31.c_str()), 11, data, 10), SAR_INVALIDPARAMERR) << "past the end";
    ASSERT_EQ(SKF_WriteFile(hApp, S(str31.c_str()), 6, data, 10), SAR_OK);
    // The user is logged in here, so the refusal comes from the file's own write right.
    EXPECT_EQ(SKF_WriteFile(hApp, S("never"), 0, data, 1), SAR_FILEERR);
    BYTE out[32];
    // On entry the size is the room in the buffer and on return the bytes read. The result is the
    // smallest of the request, the room and what is left in the file: 100, 4 and 10 give 4.
    ULONG ulOut = 4;
    ASSERT_EQ(SKF_ReadFile(hApp, S(str31.c_str()), 6, 100, out, &ulOut), SAR_OK);
    EXPECT_EQ(ulOut, 4u) << "no more than the caller's buffer";
    EXPECT_EQ(std::memcmp(out, data, 4), 0);
    // With room for 32 bytes the file's end is now the limit: 16 - 6 = 10.
    ulOut = sizeof(out);
    ASSERT_EQ(SKF_ReadFile(hApp, S(str31.c_str()), 6, 100, out, &ulOut), SAR_OK);
    EXPECT_EQ(ulOut, 10u) << "to the end of the file";
    // Offset 17 lies beyond the 16-byte file, which is an error and not a read of zero bytes.
    EXPECT_EQ(SKF_ReadFile(hApp, S(str31.c_str()), 17, 1, out, &ulOut), SAR_INVALIDPARAMERR);

    FILEATTRIBUTE fa;
    ASSERT_EQ(SKF_GetFileInfo(hApp, S(str31.c_str()), &fa), SAR_OK);
    // Building the string from the field counts on a NUL after the 31 characters, so this also
    // checks that the longest name leaves room for it.
    EXPECT_EQ(std::string(fa.FileName), str31);
    EXPECT_EQ(fa.FileSize, 16u);
    EXPECT_EQ(fa.ReadRights, static_cast<ULONG>(SECURE_ANYONE_ACCOUNT));
    EXPECT_EQ(fa.WriteRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
    EXPECT_EQ(SKF_GetFileInfo(hApp, S("absent"), &fa), SAR_FILE_NOT_EXIST);

    ULONG ulSize = 0;
    ASSERT_EQ(SKF_EnumFiles(hApp, nullptr, &ulSize), SAR_OK);
    std::vector<char> list(ulSize);
    ULONG ulShort = ulSize - 1;
    EXPECT_EQ(SKF_EnumFiles(hApp, list.data(), &ulShort), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ulShort, ulSize - 1);
    ASSERT_EQ(SKF_EnumFiles(hApp, list.data(), &ulSize), SAR_OK);
    EXPECT_EQ(Names(list.data(), ulSize), (std::vector<std::string>{str31, "never"}));
    EXPECT_EQ(SKF_DeleteFile(hApp, S("absent")), SAR_FILE_NOT_EXIST);
    // The right that forbids writing to this file does not forbid deleting it.
    EXPECT_EQ(SKF_DeleteFile(hApp, S("never")), SAR_OK);

    // Readable by anyone after the login is cleared.
    ASSERT_EQ(SKF_ClearSecureState(hApp), SAR_OK);
    ulOut = sizeof(out);
    EXPECT_EQ(SKF_ReadFile(hApp, S(str31.c_str()), 0, 16, out, &ulOut), SAR_OK);
    // The login was cleared while the handle stayed open, so the rights are judged by the login at
    // the time of the call and not by the one at creation.
    EXPECT_EQ(SKF_WriteFile(hApp, S(str31.c_str()), 0, data, 1), SAR_USER_NOT_LOGGED_IN);
}

class SkfFrameTest : public SkfTest {};

// The test's hook writes this text and LockPlacements searches for it. Both use the one constant,
// since a difference would make each export look as if it took no mutex.
const char kLockRequested[] = "---- the API mutex is requested";

// A file that cannot be opened gives no lines and no error here; the caller notices when it finds
// no entry for its first export.
std::vector<std::string> ReadLogLines(const std::string& strPath)
{
    std::vector<std::string> lines;
    std::ifstream in(strPath);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Where each export's log lines put the request for the API mutex: before its entry line,
// between its entry and exit lines, or nowhere. A name logged twice keeps its first call.
std::map<std::string, ESkfLock> LockPlacements(const std::vector<std::string>& lines)
{
    // Goes through the lines once and remembers the export whose entry line was seen last. The
    // lines marker, Enter SKF_A, Exit give SKF_A Before; Enter SKF_B, marker, Exit give SKF_B
    // After; Enter and Exit alone give None.
    std::map<std::string, ESkfLock> out;
    // The name of the export between its entry and exit lines; empty means that no export is open,
    // which decides how a marker is read.
    std::string strOpen;
    ESkfLock eOpen = ESkfLock::None;
    // Set by a marker seen while no export is open; it belongs to the next entry line.
    bool bPending = false;
    for (const std::string& line : lines) {
        const size_t nEnter = line.find(">>>> Enter ");
        const size_t nExit = line.find("<<<< Exit ");
        if (line.find(kLockRequested) != std::string::npos) {
            // With no export open the request came before the entry line, so it is kept for the
            // export that follows; otherwise it belongs to the open one.
            if (strOpen.empty())
                bPending = true;
            else
                eOpen = ESkfLock::After;
        } else if (nEnter != std::string::npos) {
            // 11 is the length of ">>>> Enter " with its last space, so the rest of the line is
            // the export's name.
            strOpen = line.substr(nEnter + 11);
            eOpen = bPending ? ESkfLock::Before : ESkfLock::None;
            // Used up by this entry; if it stayed set, the next export would also count as Before.
            bPending = false;
        } else if (nExit != std::string::npos && !strOpen.empty()) {
            // emplace does not replace an existing key, which is what keeps the first call of a
            // name.
            out.emplace(strOpen, eOpen);
            // Emptied so that a marker after this exit is kept for the next export and not added
            // to this one.
            strOpen.clear();
        }
    }
    return out;
}

// Every argument check other than a null pointer (those are SkfHostileTest's) answers
// before the handle is looked at: a handle never issued.
TEST_F(SkfFrameTest, ArgumentsBeforeHandles)
{
    // The value only stands for a handle that is not in the table. If an export looked it up
    // first, the row would show SAR_INVALIDHANDLEERR in place of the argument's code.
    void* const hBad = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A0ull));
    BYTE b[64] = {0};
    ULONG ul = 0;
    BOOL bo = 0;
    FILEATTRIBUTE fa;
    HANDLE hOut = nullptr;
    // Each is one character over its limit: 31 for application and file names, 64 for container
    // names.
    const std::string s32(32, 'n'), s65(65, 'n');
    BYTE big[256] = {0};
    RSAPUBLICKEYBLOB rsaPub;
    std::memset(&rsaPub, 0, sizeof(rsaPub));
    // 1024 bits make a 128-byte modulus, so the lengths 127 and 129 in the rows below miss it by
    // one on either side.
    rsaPub.BitLen = 1024;
    RSAPRIVATEKEYBLOB rsaPri;
    std::memset(&rsaPri, 0, sizeof(rsaPri));
    rsaPri.BitLen = 1024;
    ECCPUBLICKEYBLOB eccPub, ecc255;
    std::memset(&eccPub, 0, sizeof(eccPub));
    eccPub.BitLen = 256;
    // A copy that differs in its bit length alone, so that the 255 is what gets the digest row
    // refused.
    ecc255 = eccPub;
    ecc255.BitLen = 255;
    ECCCIPHERBLOB cipher;
    std::memset(&cipher, 0, sizeof(cipher));
    PSKFI_FUNCLIST pTable = nullptr;
    // The exports run while the array is being filled, in the order of the rows; rv holds the
    // finished result and the loop below only compares. Several rows claim lengths such as 65546
    // or 65518 for a 64-byte buffer, which counts on the length being refused before the data is
    // read.
    struct Case {
        const char* name;
        ULONG rv, expect;
    } cases[] = {
        {"Transmit short", SKF_Transmit(hBad, b, 4, b, &ul), SAR_INVALIDPARAMERR},
        {"Transmit long", SKF_Transmit(hBad, b, 65546, b, &ul), SAR_INVALIDPARAMERR},
        {"GenRandom zero", SKF_GenRandom(hBad, b, 0), SAR_INVALIDPARAMERR},
        {"ExportPublicKey flag", SKF_ExportPublicKey(hBad, 2, b, &ul), SAR_INVALIDPARAMERR},
        {"ImportSessionKey zero", SKF_ImportSessionKey(hBad, SGD_SMS4_ECB, b, 0, &hOut), SAR_INVALIDPARAMERR},
        {"DigestInit id", SKF_DigestInit(hBad, 3, nullptr, nullptr, 0, &hOut), SAR_INVALIDPARAMERR},
        {"DigestInit key bits", SKF_DigestInit(hBad, SGD_SM3, &ecc255, b, 16, &hOut), SAR_INVALIDPARAMERR},
        {"DigestInit identity", SKF_DigestInit(hBad, SGD_SM3, &eccPub, b, 8192, &hOut), SAR_INVALIDPARAMERR},
        {"GenECCKeyPair id", SKF_GenECCKeyPair(hBad, 0x00010100, &eccPub), SAR_INVALIDPARAMERR},
        {"GenRSAKeyPair bits", SKF_GenRSAKeyPair(hBad, 512, &rsaPub), SAR_MODULUSLENERR},
        {"GenExtRSAKey bits", SKF_GenExtRSAKey(hBad, 512, &rsaPri), SAR_INVALIDPARAMERR},
        {"ImportRSAKeyPair id", SKF_ImportRSAKeyPair(hBad, SGD_SMS4_CBC, big, 128, big, 64), SAR_INVALIDPARAMERR},
        {"ImportRSAKeyPair zero", SKF_ImportRSAKeyPair(hBad, SGD_SMS4_ECB, big, 0, big, 64), SAR_INVALIDPARAMERR},
        {"ImportRSAKeyPair long", SKF_ImportRSAKeyPair(hBad, SGD_SMS4_ECB, big, 128, big, 4097), SAR_INVALIDPARAMERR},
        {"RSAVerify signature", SKF_RSAVerify(hBad, &rsaPub, big, 16, big, 127), SAR_INVALIDPARAMERR},
        {"ExtRSAPubKeyOperation input", SKF_ExtRSAPubKeyOperation(hBad, &rsaPub, big, 127, big, &ul),
         SAR_INVALIDPARAMERR},
        {"ExtRSAPriKeyOperation input", SKF_ExtRSAPriKeyOperation(hBad, &rsaPri, big, 129, big, &ul),
         SAR_INVALIDPARAMERR},
        {"RSAPrvKeyDecrypt len", SKF_RSAPrvKeyDecrypt(hBad, big, 100, b, &ul), SAR_INVALIDPARAMERR},
        {"PrvKeyDecrypt type", SKF_PrvKeyDecrypt(hBad, 3, &cipher, b, &ul), SAR_INVALIDPARAMERR},
        {"CreateFile size", SKF_CreateFile(hBad, S("f"), 0, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
        {"SKFI_Func code len", SKFI_Func(&pTable, big, 15), SAR_HASHNOTEQUALERR},
        {"ChangeDevAuthKey len", SKF_ChangeDevAuthKey(hBad, b, 15), SAR_INVALIDPARAMERR},
        {"ChangeDevAuthKey null", SKF_ChangeDevAuthKey(hBad, nullptr, 16), SAR_INVALIDPARAMERR},
        {"DevAuth len", SKF_DevAuth(hBad, b, 7), SAR_INVALIDPARAMERR},
        {"DevAuth null", SKF_DevAuth(hBad, nullptr, 16), SAR_INVALIDPARAMERR},
        {"Transmit null", SKF_Transmit(hBad, nullptr, 5, b, &ul), SAR_INVALIDPARAMERR},
        {"Transmit null out", SKF_Transmit(hBad, b, 5, b, nullptr), SAR_INVALIDPARAMERR},
        {"GetDevInfo null", SKF_GetDevInfo(hBad, nullptr), SAR_INVALIDPARAMERR},
        {"SetLabel null", SKF_SetLabel(hBad, nullptr), SAR_INVALIDPARAMERR},
        {"ConnectDev null", SKF_ConnectDev(nullptr, &hOut), SAR_INVALIDPARAMERR},
        {"ConnectDev null out", SKF_ConnectDev(S("x"), nullptr), SAR_INVALIDPARAMERR},
        {"ChangePIN null", SKF_ChangePIN(hBad, 1, nullptr, S(kUserPin), &ul), SAR_INVALIDPARAMERR},
        {"ChangePIN short", SKF_ChangePIN(hBad, 1, S("12345"), S(kUserPin), &ul), SAR_PIN_LEN_RANGE},
        {"GetPINInfo null", SKF_GetPINInfo(hBad, 1, &ul, &ul, nullptr), SAR_INVALIDPARAMERR},
        {"VerifyPIN null", SKF_VerifyPIN(hBad, 1, nullptr, &ul), SAR_INVALIDPARAMERR},
        {"VerifyPIN zero handle", SKF_VerifyPIN(nullptr, 1, S(kUserPin), &ul), SAR_INVALIDPARAMERR},
        {"VerifyPIN long", SKF_VerifyPIN(hBad, 1, S("12345678901234567"), &ul), SAR_PIN_LEN_RANGE},
        {"UnblockPIN null", SKF_UnblockPIN(hBad, S(kAdminPin), nullptr, &ul), SAR_INVALIDPARAMERR},
        {"UnblockPIN null count", SKF_UnblockPIN(hBad, S(kAdminPin), S(kUserPin), nullptr), SAR_INVALIDPARAMERR},
        {"CreateApplication name",
         SKF_CreateApplication(hBad, S(s32.c_str()), S(kAdminPin), 1, S(kUserPin), 1, 0xFF, &hOut),
         SAR_INVALIDPARAMERR},
        {"CreateApplication out", SKF_CreateApplication(hBad, S("a"), S(kAdminPin), 1, S(kUserPin), 1, 0xFF, nullptr),
         SAR_INVALIDPARAMERR},
        {"EnumApplication null", SKF_EnumApplication(hBad, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {"DeleteApplication name", SKF_DeleteApplication(hBad, S(s32.c_str())), SAR_INVALIDPARAMERR},
        {"OpenApplication null", SKF_OpenApplication(hBad, nullptr, &hOut), SAR_INVALIDPARAMERR},
        {"CreateContainer null", SKF_CreateContainer(hBad, nullptr, &hOut), SAR_INVALIDPARAMERR},
        {"CreateContainer long", SKF_CreateContainer(hBad, S(s65.c_str()), &hOut), SAR_INVALIDPARAMERR},
        {"OpenContainer out", SKF_OpenContainer(hBad, S("c"), nullptr), SAR_INVALIDPARAMERR},
        {"DeleteContainer long", SKF_DeleteContainer(hBad, S(s65.c_str())), SAR_INVALIDPARAMERR},
        {"EnumContainer null", SKF_EnumContainer(hBad, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {"GetContainerType null", SKF_GetContainerType(hBad, nullptr), SAR_INVALIDPARAMERR},
        {"ImportCertificate null", SKF_ImportCertificate(hBad, 1, nullptr, 5), SAR_INVALIDPARAMERR},
        {"ImportCertificate zero", SKF_ImportCertificate(hBad, 1, b, 0), SAR_INVALIDPARAMERR},
        {"ImportCertificate long", SKF_ImportCertificate(hBad, 1, b, 65518), SAR_INVALIDPARAMERR},
        {"ExportCertificate null", SKF_ExportCertificate(hBad, 1, b, nullptr), SAR_INVALIDPARAMERR},
        {"CreateFile name", SKF_CreateFile(hBad, S(s32.c_str()), 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
        {"CreateFile size", SKF_CreateFile(hBad, S("f"), 0x8001, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
        {"CreateFile null", SKF_CreateFile(hBad, nullptr, 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
        {"DeleteFile name", SKF_DeleteFile(hBad, S(s32.c_str())), SAR_INVALIDPARAMERR},
        {"EnumFiles null", SKF_EnumFiles(hBad, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {"GetFileInfo null", SKF_GetFileInfo(hBad, S("f"), nullptr), SAR_INVALIDPARAMERR},
        {"ReadFile null", SKF_ReadFile(hBad, S("f"), 0, 1, nullptr, &ul), SAR_INVALIDPARAMERR},
        {"ReadFile null len", SKF_ReadFile(hBad, S("f"), 0, 1, b, nullptr), SAR_INVALIDPARAMERR},
        {"WriteFile null", SKF_WriteFile(hBad, S("f"), 0, nullptr, 1), SAR_INVALIDPARAMERR},
        {"WriteFile name", SKF_WriteFile(hBad, nullptr, 0, b, 1), SAR_INVALIDPARAMERR},
        {"EnumDev present", SKF_EnumDev(FALSE, nullptr, nullptr), SAR_NOTSUPPORTYETERR},
        {"GetDevState null", SKF_GetDevState(S("x"), nullptr), SAR_INVALIDPARAMERR},
        // With good arguments the handle decides.
        {"GetDevInfo handle", SKF_GetDevInfo(hBad, reinterpret_cast<DEVINFO*>(b)), SAR_INVALIDHANDLEERR},
        {"GetFileInfo handle", SKF_GetFileInfo(hBad, S("f"), &fa), SAR_INVALIDHANDLEERR},
        {"GetPINInfo handle", SKF_GetPINInfo(hBad, 1, &ul, &ul, &bo), SAR_INVALIDHANDLEERR},
    };
    // Every row is compared even after a failure, with its name in the message, since the failing
    // line is the same for all.
    for (const Case& c : cases)
        EXPECT_EQ(c.rv, c.expect) << c.name;
}

// Tries three sorts of bad handle: random values, real handles of the wrong kind, and handles
// whose device is gone. The order matters at the end, as the device is first marked removed and
// only then disconnected.
TEST_F(SkfFrameTest, HostileHandles)
{
    AddRoomyToken();
    DEVHANDLE h = Dev();
    HAPPLICATION hApp = App(h, "hostile");
    ASSERT_EQ(Verify(hApp), SAR_OK);
    HCONTAINER hCon = Con(hApp, "c");
    DEVINFO info;
    ULONG ul = 0;
    BOOL bo = 0;
    // The fixed seed gives the same 200 values in every run, so a failure can be repeated.
    std::mt19937_64 rng(15);
    for (int i = 0; i < 200; ++i) {
        void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(rng()));
        EXPECT_EQ(SKF_GetDevInfo(p, &info), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_GetPINInfo(p, 1, &ul, &ul, &bo), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_GetContainerType(p, &ul), SAR_INVALIDHANDLEERR);
    }
    // Wrong kinds.
    EXPECT_EQ(SKF_GetDevInfo(hApp, &info), SAR_INVALIDHANDLEERR);
    // These handles are in the table and valid, but for another kind of object, so finding the
    // handle is not enough: its kind has to match the export.
    EXPECT_EQ(SKF_GetDevInfo(hCon, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetPINInfo(h, 1, &ul, &ul, &bo), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetContainerType(hApp, &ul), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EnumContainer(hCon, nullptr, &ul), SAR_INVALIDHANDLEERR);
    // A removed token: every export that resolves it answers so, disconnecting removes it.
    CSKeyDevice* pDev = nullptr;
    // Reaches the device object behind the handle so that the test can mark it removed while the
    // reader stays in place. The object found here is given back with Release two lines below.
    ASSERT_TRUE(CKeyObjectManager::GetInstance()->FindSKeyDevice(SkfHandle(h), &pDev));
    pDev->SetState(-1);
    pDev->Release();
    EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_DEVICE_REMOVED);
    // The application and container handles are still in the table, but their answer follows the
    // state of the device they belong to.
    EXPECT_EQ(SKF_GetPINInfo(hApp, 1, &ul, &ul, &bo), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_GetContainerType(hCon, &ul), SAR_DEVICE_REMOVED);
    // Disconnecting works on a removed device, so a caller can still get rid of the handle; the
    // second call finds it gone.
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_INVALIDHANDLEERR);
    // Closed handles: the device's dependants left the table with it.
    EXPECT_EQ(SKF_GetPINInfo(hApp, 1, &ul, &ul, &bo), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetContainerType(hCon, &ul), SAR_INVALIDHANDLEERR);
    // The container was never closed by the test, yet closing it is refused: disconnecting the
    // device had already taken its handle out.
    EXPECT_EQ(SKF_CloseContainer(hCon), SAR_INVALIDHANDLEERR);
}

// Another thread holds the API mutex and the time-out is short: the exports that take it
// answer SAR_TIMEOUTERR and send nothing; those that take none answer at once.
TEST_F(SkfFrameTest, LockPlacement)
{
    // All objects the rows need are made first, since most of the calls that make them take the
    // API mutex themselves and would time out once the other thread holds it.
    vtoken::CVirtualToken& t = AddRoomyToken();
    DEVHANDLE h = Dev();
    HAPPLICATION hApp = App(h, "locks");
    ASSERT_EQ(Verify(hApp), SAR_OK);
    HCONTAINER hCon = Con(hApp, "c");
    ASSERT_EQ(SKF_CreateFile(hApp, S("f"), 8, 0xFF, 0xFF), SAR_OK);
    // A second handle on the container, meant for the row that closes one. That row succeeds
    // without the mutex, and hCon stays usable for the rest.
    HCONTAINER hSpare = nullptr;
    ASSERT_EQ(SKF_OpenContainer(hApp, S("c"), &hSpare), SAR_OK);
    ECCPUBLICKEYBLOB eccPub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCon, 0x00020100, &eccPub), SAR_OK);
    BYTE key16[16] = {1};
    HANDLE hKey = nullptr, hSpareHash = nullptr, hHash = nullptr, hMac = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(h, key16, SGD_SMS4_ECB, &hKey), SAR_OK);
    // Closing a hash sends nothing (a session key's closing frees its token slot).
    ASSERT_EQ(SKF_DigestInit(h, SGD_SHA1, nullptr, nullptr, 0, &hSpareHash), SAR_OK);
    ASSERT_EQ(SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hHash), SAR_OK);
    BLOCKCIPHERPARAM bcp;
    std::memset(&bcp, 0, sizeof(bcp));
    // The MAC is built on the session key hKey, while the hash above is made from the device
    // handle directly.
    ASSERT_EQ(SKF_MacInit(hKey, &bcp, &hMac), SAR_OK);
    // hSpareHash is left out because a row below closes it itself.
    for (HANDLE x : {hKey, hHash, hMac})
        Track(x);
    // The access code must be 16 bytes long; ArgumentsBeforeHandles shows that 15 are refused.
    std::vector<BYTE> code(CSettings::MakerAccessCode(), CSettings::MakerAccessCode() + 16);
    PSKFI_FUNCLIST pTable = nullptr;
    ECCSIGNATUREBLOB eccSig;
    ECCCIPHERBLOB eccCipher;
    ECCPRIVATEKEYBLOB eccPri;
    RSAPUBLICKEYBLOB rsaPub;
    RSAPRIVATEKEYBLOB rsaPri;
    ENVELOPEDKEYBLOB env;
    std::memset(&rsaPub, 0, sizeof(rsaPub));
    // The bit length has to be valid, as arguments are checked before the mutex is asked for: a
    // bad one would give a parameter error and never reach the time-out this test is about.
    rsaPub.BitLen = 1024;
    std::memset(&rsaPri, 0, sizeof(rsaPri));
    rsaPri.BitLen = 1024;
    BYTE big[256] = {0};

    std::mutex mtx;
    std::condition_variable cv;
    // The hand-over between the threads, guarded by mtx: 1 means that the holder has the API
    // mutex, 2 tells it to let go.
    int nStage = 0;
    std::thread holder([&] {
        ASSERT_EQ(g_pTokenMgr->Lock(1000), TSR_OK);
        std::unique_lock<std::mutex> lock(mtx);
        // Set only after Lock has succeeded, so once the test sees stage 1 the mutex is surely
        // taken.
        nStage = 1;
        cv.notify_all();
        // Waiting gives up mtx but not the API mutex, which stays with this thread until the stage
        // becomes 2.
        cv.wait(lock, [&] { return nStage == 2; });
        g_pTokenMgr->Unlock();
    });
    {
        std::unique_lock<std::mutex> lock(mtx);
        // The condition is tested before waiting, so it does not matter if the holder notified
        // earlier.
        cv.wait(lock, [&] { return nStage == 1; });
    }
    // Shortened only now, after the setup calls, because nearly every row below waits until it
    // runs out.
    SkfSetApiLockTimeoutForTests(30);
    // Forgets the setup's commands, so the count of 0 near the end speaks for the rows alone.
    t.ClearApduLog();
    BYTE b[64] = {0};
    ULONG ul = sizeof(b);
    BOOL bo = 0;
    DEVINFO info;
    FILEATTRIBUTE fa;
    HANDLE hOut = nullptr;
    char name[256];
    // Every request for the API mutex writes a marker line: the entry line of a before-row
    // follows it (the line is written once the wait is over, after the holder's release when
    // the wait succeeds), that of an after-row precedes it (it is written while the holder
    // still has the mutex); a row without the mutex writes none.
    testsupport::TempDir logDir;
    CLogManager::DeleteInstance();
    // The log goes to its own directory with the prefix LP; LP_0.log is the file read back below.
    CLogManager::GetInstance()->Init(logDir.Path().c_str(), "LP", 0, 2, 5, false);
    // Writes the marker into the same log as the entry and exit lines, so their order in the file
    // shows when the mutex was asked for.
    SkfSetApiLockRequestHookForTests([] { TS_LOG(TS_LOG_DBG, "%s", kLockRequested); });
    // The exports run in row order while the array is filled. SKFI_FormatKey comes before
    // SKFI_CardReset because its row fetches pTable for both, and LockDev comes before the
    // UnlockDev that needs it. Rows after DisConnectDev can still use h, as that call timed out
    // and disconnected nothing. Without the table the two SKFI_ rows give 0, which does not match
    // the expected time-out.
    struct Row {
        // The exported name without its SKF_ prefix; names that start with SKFI_ are written in
        // full.
        const char* name;
        ULONG rv;
        ESkfLock eLock;
    } rows[] = {
        {"EnumDev", SKF_EnumDev(TRUE, nullptr, &ul), ESkfLock::After},
        {"ConnectDev", SKF_ConnectDev(S("x"), &hOut), ESkfLock::After},
        {"GetDevState", SKF_GetDevState(S("x"), &ul), ESkfLock::After},
        {"Transmit", SKF_Transmit(h, b, 5, b, &ul), ESkfLock::Before},
        {"GetDevInfo", SKF_GetDevInfo(h, &info), ESkfLock::Before},
        {"SetLabel", SKF_SetLabel(h, S("x")), ESkfLock::Before},
        {"ChangeDevAuthKey", SKF_ChangeDevAuthKey(h, b, 16), ESkfLock::Before},
        {"DevAuth", SKF_DevAuth(h, b, 16), ESkfLock::After},
        {"ChangePIN", SKF_ChangePIN(hApp, 1, S(kUserPin), S(kUserPin), &ul), ESkfLock::Before},
        {"GetPINInfo", SKF_GetPINInfo(hApp, 1, &ul, &ul, &bo), ESkfLock::Before},
        {"VerifyPIN", SKF_VerifyPIN(hApp, 1, S(kUserPin), &ul), ESkfLock::Before},
        {"UnblockPIN", SKF_UnblockPIN(hApp, S(kAdminPin), S(kUserPin), &ul), ESkfLock::Before},
        {"ClearSecureState", SKF_ClearSecureState(hApp), ESkfLock::Before},
        {"CreateApplication", SKF_CreateApplication(h, S("a"), S(kAdminPin), 1, S(kUserPin), 1, 0xFF, &hOut),
         ESkfLock::After},
        {"EnumApplication", SKF_EnumApplication(h, nullptr, &ul), ESkfLock::After},
        {"DeleteApplication", SKF_DeleteApplication(h, S("locks")), ESkfLock::After},
        {"OpenApplication", SKF_OpenApplication(h, S("locks"), &hOut), ESkfLock::After},
        {"CloseApplication", SKF_CloseApplication(hApp), ESkfLock::After},
        {"CreateContainer", SKF_CreateContainer(hApp, S("d"), &hOut), ESkfLock::After},
        {"DeleteContainer", SKF_DeleteContainer(hApp, S("c")), ESkfLock::After},
        {"EnumContainer", SKF_EnumContainer(hApp, nullptr, &ul), ESkfLock::After},
        {"OpenContainer", SKF_OpenContainer(hApp, S("c"), &hOut), ESkfLock::After},
        {"GetContainerType", SKF_GetContainerType(hCon, &ul), ESkfLock::After},
        {"ImportCertificate", SKF_ImportCertificate(hCon, 1, b, 10), ESkfLock::After},
        {"ExportCertificate", SKF_ExportCertificate(hCon, 1, nullptr, &ul), ESkfLock::After},
        {"CreateFile", SKF_CreateFile(hApp, S("g"), 8, 0xFF, 0xFF), ESkfLock::After},
        {"DeleteFile", SKF_DeleteFile(hApp, S("f")), ESkfLock::After},
        {"EnumFiles", SKF_EnumFiles(hApp, name, &ul), ESkfLock::After},
        {"GetFileInfo", SKF_GetFileInfo(hApp, S("f"), &fa), ESkfLock::After},
        {"ReadFile", SKF_ReadFile(hApp, S("f"), 0, 1, b, &ul), ESkfLock::After},
        {"WriteFile", SKF_WriteFile(hApp, S("f"), 0, b, 1), ESkfLock::After},
        {"GenRandom", SKF_GenRandom(h, b, 8), ESkfLock::After},
        {"ExportPublicKey", SKF_ExportPublicKey(hCon, TRUE, nullptr, &ul), ESkfLock::After},
        {"ImportSessionKey", SKF_ImportSessionKey(hCon, SGD_SMS4_ECB, b, 64, &hOut), ESkfLock::After},
        {"SetSymmKey", SKF_SetSymmKey(h, key16, SGD_SMS4_ECB, &hOut), ESkfLock::After},
        {"EncryptInit", SKF_EncryptInit(hKey, bcp), ESkfLock::After},
        {"Encrypt", SKF_Encrypt(hKey, b, 16, b, &ul), ESkfLock::After},
        {"EncryptUpdate", SKF_EncryptUpdate(hKey, b, 16, b, &ul), ESkfLock::After},
        {"EncryptFinal", SKF_EncryptFinal(hKey, b, &ul), ESkfLock::After},
        {"DecryptInit", SKF_DecryptInit(hKey, bcp), ESkfLock::After},
        {"Decrypt", SKF_Decrypt(hKey, b, 16, b, &ul), ESkfLock::After},
        {"DecryptUpdate", SKF_DecryptUpdate(hKey, b, 16, b, &ul), ESkfLock::After},
        {"DecryptFinal", SKF_DecryptFinal(hKey, b, &ul), ESkfLock::After},
        {"DigestInit", SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hOut), ESkfLock::After},
        {"Digest", SKF_Digest(hHash, b, 16, b, &ul), ESkfLock::After},
        {"DigestUpdate", SKF_DigestUpdate(hHash, b, 16), ESkfLock::After},
        {"DigestFinal", SKF_DigestFinal(hHash, b, &ul), ESkfLock::After},
        {"MacInit", SKF_MacInit(hKey, &bcp, &hOut), ESkfLock::After},
        {"Mac", SKF_Mac(hMac, b, 16, b, &ul), ESkfLock::After},
        {"MacUpdate", SKF_MacUpdate(hMac, b, 16), ESkfLock::After},
        {"MacFinal", SKF_MacFinal(hMac, b, &ul), ESkfLock::After},
        {"GenECCKeyPair", SKF_GenECCKeyPair(hCon, 0x00020100, &eccPub), ESkfLock::After},
        {"ImportECCKeyPair", SKF_ImportECCKeyPair(hCon, &env), ESkfLock::After},
        {"ECCSignData", SKF_ECCSignData(hCon, b, 32, &eccSig), ESkfLock::After},
        {"ECCVerify", SKF_ECCVerify(h, &eccPub, b, 32, &eccSig), ESkfLock::After},
        {"ECCExportSessionKey", SKF_ECCExportSessionKey(hCon, SGD_SMS4_ECB, &eccPub, &eccCipher, &hOut),
         ESkfLock::After},
        {"ExtECCEncrypt", SKF_ExtECCEncrypt(h, &eccPub, b, 16, &eccCipher), ESkfLock::After},
        {"ExtECCDecrypt", SKF_ExtECCDecrypt(h, &eccPri, &eccCipher, b, &ul), ESkfLock::After},
        {"ExtECCSign", SKF_ExtECCSign(h, &eccPri, b, 32, &eccSig), ESkfLock::After},
        {"ExtECCVerify", SKF_ExtECCVerify(h, &eccPub, b, 32, &eccSig), ESkfLock::After},
        {"ECCDecrypt", SKF_ECCDecrypt(hCon, &eccCipher, b, &ul), ESkfLock::After},
        {"GenRSAKeyPair", SKF_GenRSAKeyPair(hCon, 1024, &rsaPub), ESkfLock::After},
        {"ImportRSAKeyPair", SKF_ImportRSAKeyPair(hCon, SGD_SMS4_ECB, b, 64, b, 64), ESkfLock::After},
        {"RSASignData", SKF_RSASignData(hCon, b, 16, b, &ul), ESkfLock::After},
        {"RSAVerify", SKF_RSAVerify(h, &rsaPub, b, 16, big, 128), ESkfLock::After},
        {"RSAExportSessionKey", SKF_RSAExportSessionKey(hCon, SGD_SMS4_ECB, &rsaPub, nullptr, &ul, &hOut),
         ESkfLock::After},
        {"ExtRSAPubKeyOperation", SKF_ExtRSAPubKeyOperation(h, &rsaPub, big, 128, big, &ul), ESkfLock::After},
        {"ExtRSAPriKeyOperation", SKF_ExtRSAPriKeyOperation(h, &rsaPri, big, 128, big, &ul), ESkfLock::After},
        {"GenExtRSAKey", SKF_GenExtRSAKey(h, 1024, &rsaPri), ESkfLock::After},
        {"GenerateKey", SKF_GenerateKey(hCon, SGD_SMS4_ECB, &hOut), ESkfLock::After},
        {"PrvKeyDecrypt", SKF_PrvKeyDecrypt(hCon, 2, &eccCipher, b, &ul), ESkfLock::After},
        {"RSAPrvKeyDecrypt", SKF_RSAPrvKeyDecrypt(hCon, big, 128, b, &ul), ESkfLock::After},
        {"ECCExportSessionKeyByHandle", SKF_ECCExportSessionKeyByHandle(hKey, &eccPub, &eccCipher), ESkfLock::After},
        {"RSAExportSessionKeyByHandle", SKF_RSAExportSessionKeyByHandle(hKey, &rsaPub, nullptr, &ul), ESkfLock::After},
        {"SKFI_FormatKey", SKFI_Func(&pTable, code.data(), 16) == SAR_OK ? pTable->SKFI_FormatKey(h, nullptr) : 0u,
         ESkfLock::After},
        {"SKFI_CardReset", pTable != nullptr ? pTable->SKFI_CardReset(h) : 0u, ESkfLock::After},
        {"DisConnectDev", SKF_DisConnectDev(h), ESkfLock::After},
        // No API mutex.
        {"LockDev", SKF_LockDev(h, 100), ESkfLock::None},
        {"UnlockDev", SKF_UnlockDev(h), ESkfLock::None},
        {"CancelWaitForDevEvent", SKF_CancelWaitForDevEvent(), ESkfLock::None},
        {"CloseContainer", SKF_CloseContainer(hSpare), ESkfLock::None},
        {"CloseHandle", SKF_CloseHandle(hSpareHash), ESkfLock::None},
        {"SKFI_Func", SKFI_Func(&pTable, code.data(), 16), ESkfLock::None},
    };
    // The agreement functions run no frame at all.
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(hCon, 0, nullptr, nullptr, 0, nullptr), SAR_NOTSUPPORTYETERR);
    // Passes only null pointers and still gets the not-supported code, so neither the arguments
    // nor the held mutex play a part in the answer.
    EXPECT_EQ(SKF_GenerateKeyWithECC(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SAR_NOTSUPPORTYETERR);
    // The hook writes to the log, so it is removed before the log manager is deleted; the file is
    // read only after both.
    SkfSetApiLockRequestHookForTests(nullptr);
    CLogManager::DeleteInstance();
    const std::map<std::string, ESkfLock> placements = LockPlacements(ReadLogLines(logDir.File("LP_0.log")));
    for (const Row& r : rows) {
        // Two results per row have to agree: the return code shows whether the export waited for
        // the mutex, and the log shows where it did.
        if (r.eLock != ESkfLock::None)
            EXPECT_EQ(r.rv, SAR_TIMEOUTERR) << r.name;
        else
            EXPECT_EQ(r.rv, SAR_OK) << r.name;
        // Rebuilds the name as the log has it: EnumDev becomes SKF_EnumDev, while SKFI_CardReset
        // stays as it is.
        const std::string strName = std::string(std::strncmp(r.name, "SKFI_", 5) == 0 ? "" : "SKF_") + r.name;
        auto it = placements.find(strName);
        ASSERT_NE(it, placements.end()) << strName << " wrote no entry and exit lines";
        // Compared as int so that a failure prints numbers, which the message explains.
        EXPECT_EQ(static_cast<int>(it->second), static_cast<int>(r.eLock))
            << strName << " (0 none, 1 before the entry line, 2 after it)";
    }
    // Only the unlocked exports reached the token (none of them sends a command).
    EXPECT_EQ(t.CountCommands(), 0u);
    {
        // The stage is changed under mtx, so the holder cannot check it and then miss the
        // notification.
        std::lock_guard<std::mutex> lock(mtx);
        nStage = 2;
    }
    cv.notify_all();
    // The holder unlocks before it ends, so after the join the API mutex is certain to be free for
    // the check below.
    holder.join();
    // 0 ends the short time-out set for the rows.
    SkfSetApiLockTimeoutForTests(0);
    EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK) << "free again";
    // Without a mutex that can be made the exports run nothing.
    static_cast<CTokenMgr*>(g_pTokenMgr)->DropApiMutexForTests(true);
    // The code differs from the SAR_TIMEOUTERR of the rows above: a mutex that cannot be made is a
    // failure, not a wait that ran out.
    EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_FAIL);
    static_cast<CTokenMgr*>(g_pTokenMgr)->DropApiMutexForTests(false);
    EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK) << "made again on the next Lock";
}
