// The device core over a scripted transport: response chaining and status words, the
// per-device mutex (name, sharing, nesting, release), the answer to reset and the small
// housekeeping operations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_device_script.h"

#include "platform/PlatSync.h"

using namespace devtest;

namespace {

// Each test gets one opened scripted device. Set-up brings up the device layer before the device
// exists, and tear-down releases the device before the layer's globals go.
class DeviceCoreTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        m_pDev = new CScriptDevice();
        ASSERT_EQ(m_pDev->Open("core-test-device"), TSR_OK);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the pointer can still
        // be null here.
        if (m_pDev != nullptr)
            m_pDev->Release();
        DeviceLayerTest::TearDown();
    }
    CScriptDevice* m_pDev = nullptr;
};

// ---- Response chaining -------------------------------------------------------------

struct ChainCase {
    const char* szName;
    // The script holds the raw answers in the order the transport plays them. It may hold more
    // than the exchange should use, so that a chain running too long shows up as an extra command
    // in expectSent.
    std::vector<Answer> script;
    // The response length passed in, which the core must not exceed over the whole chain, not just
    // per answer.
    uint32_t nRoom;
    TSRV expectRv;
    Bytes expectData;  // on success
    std::vector<std::string> expectSent;
};

std::vector<ChainCase> ChainCases()
{
    // The fills count upwards from different starts (00 to 1F, 80 to 8F, 40 to 4F), so a chunk
    // that is lost, swapped or misplaced changes the compared text.
    const Bytes a32 = Fill(32, 0x00), b16 = Fill(16, 0x80), c16 = Fill(16, 0x40);
    Bytes ab = a32;
    ab.insert(ab.end(), b16.begin(), b16.end());
    // 6Cxx repeats the command with its last byte replaced, so 6C10 turns 80 01 02 03 00 into 80
    // 01 02 03 10. 61xx asks for the rest with 00 C0 00 00 xx. Other card statuses come back as
    // 0xC0000000 plus the status word. In the joined case the five AA bytes sent with the first
    // 61xx are absent from the 32 + 16 = 48 expected bytes, because the chunks start at the
    // buffer's beginning. With a room of 40 the same 48 bytes cannot fit.
    return {
        {"plain 9000 with data", {Answer::Ok(c16)}, 64, TSR_OK, c16, {"80 01 02 03 00"}},
        {"9000 without data", {Answer::Ok()}, 64, TSR_OK, Bytes(), {"80 01 02 03 00"}},
        {"6Cxx is sent again with the length the card named",
         {Answer::Sw(0x6C10), Answer::Ok(c16)},
         64,
         TSR_OK,
         c16,
         {"80 01 02 03 00", "80 01 02 03 10"}},
        {"a second 6Cxx ends the exchange",
         {Answer::Sw(0x6C10), Answer::Sw(0x6C08)},
         64,
         0xC0006C08u,
         Bytes(),
         {"80 01 02 03 00", "80 01 02 03 10"}},
        {"61xx chunks are joined from the start of the buffer",
         {Answer::Sw(0x6120, Fill(5, 0xAA)), Answer::Sw(0x6110, a32), Answer::Ok(b16)},
         64,
         TSR_OK,
         ab,
         {"80 01 02 03 00", "00 C0 00 00 20", "00 C0 00 00 10"}},
        {"6Cxx then 61xx",
         {Answer::Sw(0x6C10), Answer::Sw(0x6110), Answer::Ok(b16)},
         64,
         TSR_OK,
         b16,
         {"80 01 02 03 00", "80 01 02 03 10", "00 C0 00 00 10"}},
        {"a chain that does not fit ends too small",
         {Answer::Sw(0x6120), Answer::Sw(0x6110, a32), Answer::Ok(b16)},
         40,
         TSR_BUFFER_TOO_SMALL,
         Bytes(),
         {"80 01 02 03 00", "00 C0 00 00 20", "00 C0 00 00 10"}},
        {"an error answer to GET RESPONSE ends the chain",
         {Answer::Sw(0x6120), Answer::Sw(0x6F00)},
         64,
         0xC0006F00u,
         Bytes(),
         {"80 01 02 03 00", "00 C0 00 00 20"}},
        {"6Cxx answering GET RESPONSE ends the chain",
         {Answer::Sw(0x6120), Answer::Sw(0x6C05)},
         64,
         0xC0006C05u,
         Bytes(),
         {"80 01 02 03 00", "00 C0 00 00 20"}},
        {"61xx without data to GET RESPONSE is a receive failure",
         {Answer::Sw(0x6110), Answer::Sw(0x6110), Answer::Sw(0x6110)},
         64,
         TSR_RECV_FAILED,
         Bytes(),
         {"80 01 02 03 00", "00 C0 00 00 10"}},
        {"a card status passes as CARD_SW", {Answer::Sw(0x6A82)}, 64, 0xC0006A82u, Bytes(), {"80 01 02 03 00"}},
        {"data with a status word other than 9000 are not a success",
         {Answer::Sw(0x6282, c16)},
         64,
         0xC0006282u,
         Bytes(),
         {"80 01 02 03 00"}},
        {"more data than the room", {Answer::Ok(Fill(65, 0))}, 64, TSR_BUFFER_TOO_SMALL, Bytes(), {"80 01 02 03 00"}},
        {"a transport failure passes unchanged",
         {Answer::Fail(TSR_SEND_FAILED)},
         64,
         TSR_SEND_FAILED,
         Bytes(),
         {"80 01 02 03 00"}},
        {"a transport that reports more than its room is refused",
         [] {
             Answer a = Answer::Ok(Fill(8, 0));
             // The eight data bytes fit, so the script's own size check passes and just the
             // reported length, 65 against a room of 64, is wrong. This makes the core's check of
             // the reported length the one under test.
             a.reportLen = 65;
             return std::vector<Answer>{a};
         }(),
         64,
         TSR_RECV_FAILED,
         Bytes(),
         {"80 01 02 03 00"}},
    };
}

TEST_F(DeviceCoreTest, SendAPDUChainsAndMapsStatusWords)
{
    for (const ChainCase& c : ChainCases()) {
        SCOPED_TRACE(c.szName);
        m_pDev->m_vecSent.clear();
        // All cases share one device, so the script is replaced rather than extended: the case of
        // 61xx without data leaves its third answer unused, and that answer must not reach the
        // next case.
        m_pDev->m_script.assign(c.script.begin(), c.script.end());
        Bytes out;
        uint32_t nLen = 0;
        EXPECT_EQ(Send(m_pDev, "80 01 02 03 00", c.nRoom, &out, &nLen), c.expectRv);
        if (c.expectRv == TSR_OK) {
            EXPECT_EQ(nLen, c.expectData.size());
            EXPECT_EQ(ToHex(out), ToHex(c.expectData));
        } else {
            // Send passes the room in as the length, so an untouched length still equals nRoom.
            EXPECT_EQ(nLen, c.nRoom) << "the length changes only on success";
        }
        std::vector<std::string> sent;
        for (const Bytes& b : m_pDev->m_vecSent)
            sent.push_back(ToHex(b));
        std::vector<std::string> expectSent;
        // The round trip through bytes gives the expected text the same spacing as the recorded
        // commands.
        for (const std::string& s : c.expectSent)
            expectSent.push_back(ToHex(Hex(s)));
        EXPECT_EQ(sent, expectSent);
    }
}

TEST_F(DeviceCoreTest, ACardThatAlwaysAnnouncesMoreDataEndsTheExchange)
{
    // Every answer is 61 FF with one byte: the chain ends when the room is used up.
    m_pDev->m_handler = [](const Bytes&) { return Answer::Sw(0x61FF, Bytes(1, 0x11)); };
    // If the chain did not end, the script would report a failure and return TSR_SEND_FAILED after
    // 100 exchanges instead of letting the test hang.
    m_pDev->m_nMaxExchanges = 100;
    EXPECT_EQ(Send(m_pDev, "80 01 02 03 00", 16, nullptr), TSR_BUFFER_TOO_SMALL);
    // The bound is the first command, 16 GET RESPONSE commands that each add one byte, and one
    // more whose byte no longer fits: 1 + 16 + 1 = 18.
    EXPECT_LE(m_pDev->m_vecSent.size(), 18u);

    // Without data the chain makes no progress and ends at once.
    m_pDev->m_vecSent.clear();
    m_pDev->m_handler = [](const Bytes&) { return Answer::Sw(0x6100); };
    EXPECT_EQ(Send(m_pDev, "80 01 02 03 00", 2048, nullptr), TSR_RECV_FAILED);
    // These are the command itself and a single GET RESPONSE, whose empty answer stops the chain
    // although 2048 bytes of room are left.
    EXPECT_EQ(m_pDev->m_vecSent.size(), 2u);

    // The device lock was given back each time.
    u32 nZero = 0;
    std::atomic<TSRV> rvOther(0xFFFFFFFFu);
    CScriptDevice other;
    ASSERT_EQ(other.Open("CORE-TEST-DEVICE"), TSR_OK);
    // The attempt needs another thread because the lock nests for its owner: on this thread it
    // would succeed even if an exchange had left the lock held. The zero timeout makes a held lock
    // fail at once, and the name in other case leads to the same mutex.
    std::thread t([&] {
        rvOther = other.LockDev(&nZero);
        if (rvOther == TSR_OK)
            other.UnlockDev();
    });
    t.join();
    EXPECT_EQ(rvOther.load(), TSR_OK);
}

TEST_F(DeviceCoreTest, SendAPDURefusesBadArguments)
{
    Bytes cmd = Hex("80 01 02 03");
    u32 nCmdLen = 4;
    u8 resp[8];
    u32 nLen = sizeof(resp);
    EXPECT_EQ(m_pDev->SendAPDU(cmd.data(), &nCmdLen, resp, &nLen), TSR_INVALID_PARAM);
    // Five bytes are long enough for a command, so the two refusals that follow come from the null
    // pointers and not from the length.
    nCmdLen = 5;
    cmd.push_back(0);
    EXPECT_EQ(m_pDev->SendAPDU(cmd.data(), &nCmdLen, nullptr, &nLen), TSR_INVALID_PARAM);
    EXPECT_EQ(m_pDev->SendAPDU(cmd.data(), &nCmdLen, resp, nullptr), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_pDev->m_vecSent.empty());
}

// ---- Answer to reset -----------------------------------------------------------------

TEST_F(DeviceCoreTest, GetATRWritesUpperCaseHexAndRefusesOverlongAnswers)
{
    m_pDev->m_script = {Answer::Ok(Hex("3B 02 14"))};
    char szText[DEV_ATR_TEXT_LEN + 8];
    // The filler makes a missing terminator visible in the comparison and, further down, shows
    // whether a refused answer wrote anything.
    std::memset(szText, 'x', sizeof(szText));
    ASSERT_EQ(m_pDev->GetATR(szText), TSR_OK);
    EXPECT_STREQ(szText, "3B0214");
    ASSERT_EQ(m_pDev->m_vecSent.size(), 1u);
    // The answer to reset is requested through the ordinary raw exchange, as a command of five
    // zero bytes.
    EXPECT_EQ(ToHex(m_pDev->m_vecSent[0]), "00 00 00 00 00");

    // 33 bytes is the longest answer to reset: 66 digits and the terminator.
    m_pDev->m_script = {Answer::Ok(Fill(33, 0xA0))};
    std::memset(szText, 'x', sizeof(szText));
    ASSERT_EQ(m_pDev->GetATR(szText), TSR_OK);
    EXPECT_EQ(std::strlen(szText), 66u);
    EXPECT_EQ(std::string(szText, 6), "A0A1A2");

    // A longer answer writes nothing.
    m_pDev->m_script = {Answer::Ok(Fill(34, 0))};
    std::memset(szText, 'x', sizeof(szText));
    EXPECT_EQ(m_pDev->GetATR(szText), TSR_DATA_ERROR);
    EXPECT_EQ(szText[0], 'x');

    // A failed exchange leaves the text unchanged and returns its code.
    m_pDev->m_script = {Answer::Fail(TSR_RECV_FAILED)};
    // The text still holds the filler from the previous step, since the overlong answer left it
    // alone.
    EXPECT_EQ(m_pDev->GetATR(szText), TSR_RECV_FAILED);
    EXPECT_EQ(szText[0], 'x');
}

// ---- Housekeeping ----------------------------------------------------------------------

TEST_F(DeviceCoreTest, NameSlotAndFixedAnswers)
{
    CScriptDevice dev;
    ASSERT_EQ(dev.Open("\\\\?\\usbstor#cdrom&ven_tess&prod_tessarin_key#1", 7), TSR_OK);
    EXPECT_EQ(dev.m_strOpenedWith, "\\\\?\\usbstor#cdrom&ven_tess&prod_tessarin_key#1")
        << "the transport is opened with the name as given";
    char szName[TS_DEV_NAME_LEN];
    ASSERT_EQ(dev.GetDevName(szName), TSR_OK);
    // The stored name is upper-cased, while the transport received the caller's spelling.
    EXPECT_STREQ(szName, "\\\\?\\USBSTOR#CDROM&VEN_TESS&PROD_TESSARIN_KEY#1");
    EXPECT_EQ(dev.GetDevName(nullptr), TSR_INVALID_PARAM);
    u32 nSlot = 0;
    ASSERT_EQ(dev.GetSlotID(&nSlot), TSR_OK);
    EXPECT_EQ(nSlot, 7u);

    EXPECT_EQ(dev.Reserved(), TSR_NOT_IMPLEMENTED);
    EXPECT_EQ(dev.UnsupportedAsymOp(), TSR_NOT_SUPPORTED);
    EXPECT_EQ(dev.UnsupportedKeyOp1(), TSR_NOT_SUPPORTED);
    EXPECT_EQ(dev.UnsupportedKeyOp3(), TSR_NOT_SUPPORTED);
    EXPECT_EQ(dev.UnsupportedSymOp2(), TSR_NOT_SUPPORTED);
    u32 nType = 0;
    // The qualified call bypasses the script's override, which would answer TSR_OK, and reaches
    // the base class's own answer.
    EXPECT_EQ(dev.CDevice::GetDevType(&nType), TSR_NOT_SUPPORTED);
}

TEST_F(DeviceLayerTest, CreateDeviceChecksNameAndSlotAndKeepsNoMutexOnFailure)
{
    struct Case {
        std::string strName;
        uint32_t nSlot;
        TSRV openRv;
        TSRV expectRv;
    };
    // The accepted row sits on both limits at once, 259 characters and slot 12. The rows with 260
    // characters and slot 13 each exceed one limit, so a refusal points to its cause.
    const Case cases[] = {
        {"", 0, TSR_OK, TSR_INVALID_PARAM},
        {std::string(259, 'n'), 12, TSR_OK, TSR_OK},
        {std::string(260, 'n'), 0, TSR_OK, TSR_INVALID_PARAM},
        {"slot-13", 13, TSR_OK, TSR_INVALID_PARAM},
        {"open-fails", 0, TSR_DEVICE_ERROR, TSR_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName.substr(0, 20));
        CScriptDevice dev;
        dev.m_openRv = c.openRv;
        EXPECT_EQ(dev.Open(c.strName.c_str(), c.nSlot), c.expectRv);
        EXPECT_EQ(dev.Mutex() != nullptr, c.expectRv == TSR_OK);
        // The starting text makes the check below strict: after a failed open GetDevName has to
        // write an empty name, because leaving the buffer alone would keep the 'u' and fail the
        // test.
        char szName[TS_DEV_NAME_LEN] = "unchanged";
        dev.GetDevName(szName);
        EXPECT_EQ(szName[0] != '\0', c.expectRv == TSR_OK) << "the name is stored only after a good open";
    }
}

// ---- The per-device mutex ----------------------------------------------------------------

std::string EvpSm3Hex(const std::string& strText)
{
    // The expected name is computed with OpenSSL directly, independently of the device layer's
    // hash. The 32-byte SM3 digest becomes 64 upper-case digits, high half first, so a byte A3
    // gives "A3".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nLen = 0;
    EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(pCtx, EVP_sm3(), nullptr);
    EVP_DigestUpdate(pCtx, strText.data(), strText.size());
    EVP_DigestFinal_ex(pCtx, digest, &nLen);
    EVP_MD_CTX_free(pCtx);
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned int i = 0; i < nLen; ++i) {
        s.push_back(kHex[digest[i] >> 4]);
        s.push_back(kHex[digest[i] & 15]);
    }
    return s;
}

TEST(DeviceMutexName, IsTheSm3OfTheUpperCasedFormattedName)
{
    // The prefix is hashed together with the name, so "e:" is digested as TS_UKEY_MUTEX_E:.
    // Upper-casing affects ASCII letters, and the bytes C3 A9 in the last row must stay as they
    // are.
    const struct {
        const char* szName;
        const char* szUpper;
    } cases[] = {
        {"e:", "TS_UKEY_MUTEX_E:"},
        {"Tessarin Smartcard Reader 0", "TS_UKEY_MUTEX_TESSARIN SMARTCARD READER 0"},
        {"\\\\?\\hid#vid_6b3d&pid_0001#7&\xC3\xA9", "TS_UKEY_MUTEX_\\\\?\\HID#VID_6B3D&PID_0001#7&\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // 64 digits and the terminator.
        char szName[65];
        CDevice::DeviceMutexName(c.szName, szName);
        EXPECT_EQ(std::string(szName), EvpSm3Hex(c.szUpper)) << c.szName;
        EXPECT_EQ(std::strlen(szName), 64u);
    }
}

TSRV HashThatFails(const u32*, ISoftHash** out)
{
    *out = nullptr;
    return TSR_NO_MEMORY;
}

// Reports success but hands out no object. The caller has to check the pointer as well as the
// code, and both kinds of failure must end in TSR_NO_MEMORY.
TSRV HashWithoutObject(const u32*, ISoftHash** out)
{
    *out = nullptr;
    return TSR_OK;
}

TEST_F(DeviceLayerTest, ANameThatCannotBeHashedOpensNoDevice)
{
    // Without the digest every device would share the mutex of one fixed name: the name
    // is refused, and so is the device.
    for (PFN_CreateHash pfn : {&HashThatFails, &HashWithoutObject}) {
        // The replacement is global to the device layer, so it has to be undone before the next
        // round. The checks in this loop are EXPECT and not ASSERT, so a failed one does not skip
        // the reset.
        SetDeviceMutexHashForTests(pfn);
        char szName[65];
        std::memset(szName, 'x', sizeof(szName));
        EXPECT_EQ(CDevice::DeviceMutexName("hash-fails", szName), TSR_NO_MEMORY);
        EXPECT_EQ(szName[0], '\0');
        CScriptDevice dev;
        EXPECT_EQ(dev.Open("hash-fails"), TSR_MUTEX_FAILED);
        EXPECT_EQ(dev.Mutex(), nullptr);
        EXPECT_TRUE(dev.m_strOpenedWith.empty()) << "the transport is not opened";
        SetDeviceMutexHashForTests(nullptr);
    }
    CScriptDevice dev;
    // The same name opens once the replacement is gone, which shows that the hash alone caused the
    // refusals.
    EXPECT_EQ(dev.Open("hash-fails"), TSR_OK);
}

TEST_F(DeviceLayerTest, NamesDifferingInCaseShareOneMutex)
{
    CScriptDevice a, b, c;
    ASSERT_EQ(a.Open("Case-Test-Device"), TSR_OK);
    ASSERT_EQ(b.Open("CASE-TEST-DEVICE"), TSR_OK);
    ASSERT_EQ(c.Open("other-device"), TSR_OK);
    u32 nTimeout = 0;
    ASSERT_EQ(a.LockDev(&nTimeout), TSR_OK);
    TSRV rvB = 0, rvC = 0, rvUnlock = 0;
    // The second thread is essential, since this thread already owns the mutex and would just
    // nest. The third device, under an unrelated name, shows that the lock is per device and not
    // one for the whole layer.
    std::thread t([&] {
        u32 n = 0;
        rvB = b.LockDev(&n);
        rvC = c.LockDev(&n);
        // A mutex has to be released by the thread that took it, so this happens before the thread
        // ends.
        if (rvC == TSR_OK)
            c.UnlockDev();
        rvUnlock = b.UnlockDev();
    });
    t.join();
    EXPECT_EQ(rvB, TSR_FAIL) << "held by the other thread through the other name";
    EXPECT_EQ(rvC, TSR_OK);
    EXPECT_EQ(rvUnlock, TSR_FAIL) << "a thread that does not own it releases nothing";
    // The failed unlock on the other thread must not have disturbed this thread's ownership.
    EXPECT_EQ(a.UnlockDev(), TSR_OK);
}

TEST_F(DeviceLayerTest, LockDevNestsAndTheOwnerExchangesWithoutWaiting)
{
    CScriptDevice a, b;
    ASSERT_EQ(a.Open("nest-test-device"), TSR_OK);
    ASSERT_EQ(b.Open("nest-test-device"), TSR_OK);
    // Shortens how long an exchange waits for the lock, so the attempts that are meant to fail end
    // quickly.
    b.SetExchangeLockMs(20);
    b.m_handler = [](const Bytes&) { return Answer::Ok(); };
    a.m_handler = [](const Bytes&) { return Answer::Ok(); };

    u32 nTimeout = 1000;
    ASSERT_EQ(a.LockDev(&nTimeout), TSR_OK);
    ASSERT_EQ(a.LockDev(&nTimeout), TSR_OK);
    // The exchange must also give back whatever it took. If it left a nesting behind, the two
    // unlocks below would not free the mutex and the last thread would fail.
    EXPECT_EQ(Send(&a, "00 84 00 00 08", 16, nullptr), TSR_OK) << "the owning thread passes its own lock";

    // Another thread's exchange waits for the lock, gives up and sends nothing.
    TSRV rvOther = 0;
    std::thread t1([&] { rvOther = Send(&b, "00 84 00 00 08", 16, nullptr); });
    t1.join();
    EXPECT_EQ(rvOther, TSR_FAIL);
    EXPECT_TRUE(b.m_vecSent.empty());

    // The count goes from two to one here and to zero at the next unlock. The other thread is shut
    // out at one and gets through at zero.
    EXPECT_EQ(a.UnlockDev(), TSR_OK);
    std::thread t2([&] { rvOther = Send(&b, "00 84 00 00 08", 16, nullptr); });
    t2.join();
    EXPECT_EQ(rvOther, TSR_FAIL) << "one nesting is still held";

    EXPECT_EQ(a.UnlockDev(), TSR_OK);
    EXPECT_EQ(a.UnlockDev(), TSR_FAIL) << "nothing left to release";
    std::thread t3([&] { rvOther = Send(&b, "00 84 00 00 08", 16, nullptr); });
    t3.join();
    EXPECT_EQ(rvOther, TSR_OK);
}

TEST_F(DeviceLayerTest, ReleasingAnObjectGivesBackItsLockNesting)
{
    // Created with new because the test releases it midway, while the other object on the same
    // mutex lives on.
    CScriptDevice* pHolder = new CScriptDevice();
    CScriptDevice other;
    ASSERT_EQ(pHolder->Open("release-test-device"), TSR_OK);
    ASSERT_EQ(other.Open("release-test-device"), TSR_OK);
    u32 nTimeout = 1000;
    ASSERT_EQ(pHolder->LockDev(&nTimeout), TSR_OK);
    ASSERT_EQ(pHolder->LockDev(&nTimeout), TSR_OK);
    ASSERT_EQ(pHolder->LockDev(&nTimeout), TSR_OK);

    // This thread also holds the mutex through the other object: that nesting stays.
    ASSERT_EQ(other.LockDev(&nTimeout), TSR_OK);
    // This thread holds the mutex four times, three through this object and one through the other.
    // Release must give back exactly its own three: fewer would keep the mutex held after the last
    // unlock, and more would free it too early.
    pHolder->Release();

    TSRV rv = 0;
    // Tries the lock without waiting from a thread that does not own it. A successful attempt is
    // undone on that same thread, so the probe leaves the mutex as it found it.
    auto tryFromOtherThread = [&] {
        std::thread t([&] {
            u32 n = 0;
            rv = other.LockDev(&n);
            if (rv == TSR_OK)
                other.UnlockDev();
        });
        t.join();
    };
    tryFromOtherThread();
    EXPECT_EQ(rv, TSR_FAIL) << "the other object's own nesting is kept";
    EXPECT_EQ(other.UnlockDev(), TSR_OK);
    tryFromOtherThread();
    EXPECT_EQ(rv, TSR_OK) << "the released object left nothing held";
}

TEST_F(DeviceLayerTest, AnObjectWithoutMutexRefusesTheLock)
{
    // The device is deliberately not opened, so it has no mutex. An exchange takes the lock before
    // it reaches the transport, which is why it fails with the same code and sends nothing.
    CScriptDevice dev;
    u32 nTimeout = 0;
    EXPECT_EQ(dev.LockDev(&nTimeout), TSR_INVALID_HANDLE);
    EXPECT_EQ(dev.UnlockDev(), TSR_INVALID_HANDLE);
    EXPECT_EQ(Send(&dev, "00 84 00 00 08", 16, nullptr), TSR_INVALID_HANDLE);
    EXPECT_TRUE(dev.m_vecSent.empty());
}

}  // namespace
