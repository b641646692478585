// The token-side cipher with one virtual token shared by two processes: the parent owns the
// card and serves it over the card proxy; every process (the parent included) reaches it
// through its own smart-card service double and the library's real PC/SC transport. The
// slots of the session-key cache are arbitrated across the processes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// First: the fixture's headers bring the system's on Windows (see IDevice.h).
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtCardProxy.h"
#include "vtoken/pcsc/VtPcscDouble.h"

#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/HardSymmBase.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatTime.h"
#include "support/OsslProviders.h"
#include "support/TestSupport.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The high nibble comes first and the digits are lower case, so 0xA7 gives "a7". Results are
// compared as text, so both sides of a comparison go through this form.
std::string Hex(const Bytes& v)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Reads two digits per byte, so "a70f" gives A7 0F. The test i + 1 < size() keeps an empty string
// from looping and drops an odd last digit. Text that does not start with a hex digit makes
// std::stoul throw.
Bytes Unhex(const std::string& s)
{
    Bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Pads to eight digits. The tests rely on this width: they read the status with substr(0, 8) and
// take the data from index 9, after the separating space.
std::string Rv(TSRV rv)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08x", rv);
    return buf;
}

Bytes RandomBytes(size_t n)
{
    Bytes v(n);
    EXPECT_EQ(1, RAND_bytes(v.data(), static_cast<int>(n)));
    return v;
}

// Computes the expected ciphertext in one pass, independently of the token. With bPad false the
// input of a block mode such as ECB or CBC must be whole blocks, or the final step fails. An empty
// iv is passed as null, which is what the ECB callers use.
Bytes Ossl(const char* pszName, const Bytes& key, const Bytes& iv, const Bytes& in, bool bPad)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, pszName, nullptr);
    EXPECT_NE(c, nullptr) << pszName;
    if (c == nullptr)
        return Bytes();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The extra 32 bytes leave room for a padding block, and the buffer is cut to n + f, the bytes
    // really written.
    Bytes out(in.size() + 32);
    int n = 0, f = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, bPad ? 1 : 0);
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &f));
    out.resize(static_cast<size_t>(n + f));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// One process's view of the shared token: the service double with the proxied card, the
// device object, the session-key cache with the token's record and the cipher objects.
class CTokenUser {
public:
    // The order matters: the key manager is initialised, the service double replaces the real
    // service, and the reader is plugged in, all before Open() looks for the device by that
    // reader's name.
    explicit CTokenUser(uint16_t wPort) : m_card(wPort)
    {
        TSKeyMgrInit();
        plat::SetPcscForTests(&m_pcsc);
        m_pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), &m_card);
    }
    // Undoes the set-up backwards. The cipher objects were given the raw device and cache
    // pointers, so they go first. The null checks cover an Open() that stopped half way.
    ~CTokenUser()
    {
        m_mapCiphers.clear();
        if (m_pCache != nullptr)
            m_pCache->Release();
        if (m_pDev != nullptr)
            m_pDev->Release();
        TSKeyMgrFinal();
        // The double is a member and is destroyed only after this body, so the global pointer is
        // cleared while its target still exists.
        plat::SetPcscForTests(nullptr);
    }
    // On failure it returns at once and leaves what was already created to the destructor. The
    // serial number read here is the key of the token's record in the cache, so both processes
    // reach the same record.
    bool Open()
    {
        if (!m_card.Connected() ||
            IDevice::CreateIDevice(vtoken::CVtPcscDouble::MakerReaderName(0).c_str(), 0, &m_pDev) != TSR_OK)
            return false;
        u32 nKind = CACHE_KIND_SESSIONKEY;
        m_pCache = ICache::CreateCache(CACHE_NAME_SESSIONKEY, &nKind);
        char szSerial[DEV_SN_TEXT_LEN] = {};
        if (m_pCache == nullptr || m_pDev->GetSN(szSerial) != TSR_OK)
            return false;
        m_strSerial = szSerial;
        return true;
    }
    // Adds the token's record to the cache when it has none.
    void EnsureRecord()
    {
        // An existing record is left alone, because it may already describe keys in use by another
        // process. A new one starts with its slot area filled with zeros.
        u32 nOffset = 0;
        if (m_pCache->FindOffset(m_strSerial.c_str(), static_cast<u32>(m_strSerial.size()), &nOffset) == 1)
            return;
        const uint8_t zero[SESSION_KEY_SLOTS_LEN] = {};
        u32 nLen = static_cast<u32>(m_strSerial.size());
        m_pCache->SetInfo(m_strSerial.c_str(), &nLen, zero);
    }
    // Creates the object on first use and returns the same one afterwards, so a stream started by
    // one command can go on in the next. Ids are local to a process: id 0 in the parent and id 0
    // in the child are different objects.
    CHardSymmBase* Cipher(int id)
    {
        CipherPtr& p = m_mapCiphers[id];
        if (!p) {
            p.reset(new CHardSymmBase());
            p->SetIDeviceAndSessionKeyCache(m_pDev, m_pCache);
        }
        return p.get();
    }
    // "key id alg hexkey mode pad hexiv", "einit id", "eupd id hex", "efin id", "enc id hex",
    // "slot id", "destroy id", "rawimport id hexkey": answers "<rv> [hex]".
    std::string Do(const std::string& strCmd)
    {
        std::istringstream in(strCmd);
        std::string op;
        int id = 0;
        in >> op >> id;
        // Runs for every command, so even "rawimport" creates an object for its id, though it then
        // works only on the device.
        CHardSymmBase* p = Cipher(id);
        if (op == "key") {
            std::string alg, key, iv;
            u32 mode = 0, pad = 0;
            in >> alg >> key >> mode >> pad >> iv;
            // The algorithm is read as hex, matching KeyCmd(), while mode and padding are decimal.
            // SetKey() gets no length, so the hex key must hold as many bytes as the algorithm
            // needs. Its status is the one reported, after the other settings have been applied.
            TSRV rv = p->SetKey(static_cast<u32>(std::stoul(alg, nullptr, 16)), Unhex(key).data());
            p->SetMode(mode);
            p->SetPaddingType(pad);
            // A lone "-" means no IV. An empty field could not be sent, since the stream
            // extraction skips blanks and would find no word.
            const Bytes v = Unhex(iv == "-" ? "" : iv);
            if (!v.empty())
                p->SetIV(v.data(), static_cast<u32>(v.size()));
            return Rv(rv);
        }
        if (op == "einit")
            return Rv(p->EncryptInit());
        // Answers with a plain decimal index, not with an eight-digit status.
        if (op == "slot")
            return std::to_string(static_cast<int>(p->GetSlotIndex()));
        if (op == "destroy")
            return Rv(p->DestroyKey());
        if (op == "rawimport") {
            // A key imported with no entry written, as by a process that ends right after.
            std::string key;
            in >> key;
            const Bytes k = Unhex(key);
            u16 wWrap = 0, wId = 0;
            u32 nAlg = ALGID_SM4, nLen = static_cast<u32>(k.size());
            // Goes straight to the device and past the cipher object, so the token holds a key
            // that the shared cache knows nothing about.
            return Rv(m_pDev->ImportSessionKey(&wWrap, &nAlg, k.data(), &nLen, &wId));
        }
        Bytes out(4096);
        // In and out: the capacity of the buffer before the call, the number of bytes produced
        // after it.
        u32 n = static_cast<u32>(out.size());
        TSRV rv;
        if (op == "eupd" || op == "enc") {
            std::string hex;
            in >> hex;
            const Bytes data = Unhex(hex);
            rv = op == "eupd" ? p->EncryptUpdate(data.data(), static_cast<u32>(data.size()), out.data(), &n)
                              : p->Encrypt(data.data(), static_cast<u32>(data.size()), out.data(), &n);
        } else if (op == "efin") {
            rv = p->EncryptFinal(out.data(), &n);
        } else {
            return "unknown";
        }
        // A failed call yields no data, but the space is still appended, so the answer is the
        // status followed by one blank. Comparisons with an error code must include that blank.
        out.resize(rv == TSR_OK ? n : 0);
        return Rv(rv) + " " + Hex(out);
    }

    vtoken::CVtPcscDouble m_pcsc;
    vtoken::CVtRemoteCard m_card;
    IDevice* m_pDev = nullptr;
    ICache* m_pCache = nullptr;
    std::string m_strSerial;
    // Cipher objects are given up through Release() and not through delete, so the smart pointer
    // needs its own deleter.
    struct SCipherFree {
        void operator()(CHardSymmBase* q) const { q->Release(); }
    };
    typedef std::unique_ptr<CHardSymmBase, SCipherFree> CipherPtr;
    std::map<int, CipherPtr> m_mapCiphers;
};

// args[0]: the card server's port. Obeys the parent's commands until "exit".
SKF_CHILD_SCENARIO(cipher_agent)
{
    if (args.empty())
        return 2;
    testsupport::LoadOsslProviders();
    CTokenUser user(static_cast<uint16_t>(std::stoul(args[0])));
    if (!user.Open()) {
        testsupport::ChildSend("error open");
        return 1;
    }
    testsupport::ChildSend("ready");
    std::string cmd;
    // Sends exactly one line for each command, which Ask() depends on. The loop also ends when no
    // further line can be read, and the return then runs the destructor of user.
    while (testsupport::ChildReadLine(&cmd) && cmd != "exit")
        testsupport::ChildSend(user.Do(cmd));
    return 0;
}

const char* const kUserPin = "user-123";

// The parent plays two parts: it serves the card and is also a client of it through m_pUser. The
// child is a second client with its own device and cipher objects, sharing only the card and the
// cache record.
class HardSymmMp : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::LoadOsslProviders();
        // Each step needs the one before: a formatted token, a server for it, a client on the
        // server's port, an application with a user PIN, and the PIN verified. The child starts
        // last.
        ASSERT_EQ(vtoken::VtFormatToken(m_token, vtoken::SVtFormatParams()), TSR_OK);
        m_pServer.reset(new vtoken::CVtCardServer(m_token));
        ASSERT_TRUE(m_pServer->Start());
        m_pUser.reset(new CTokenUser(m_pServer->Port()));
        ASSERT_TRUE(m_pUser->Open());
        IDevice* pDev = m_pUser->m_pDev;
        u16 wMF = FID_MASTER_FILE, wApp = 0x4F02;
        u32 nSize = 0x6000, nUser = 1;
        ASSERT_EQ(pDev->SelectFile(&wMF), TSR_OK);
        ASSERT_EQ(pDev->CreateApp(&wApp, &nSize, nullptr, nullptr, "admin-12", 10, kUserPin, 6), TSR_OK);
        ASSERT_EQ(pDev->VerifyPIN(kUserPin, &nUser), TSR_OK);
        // Must come before the child starts using keys, because the child never creates the record
        // itself.
        m_pUser->EnsureRecord();
        ASSERT_TRUE(m_child.Start("cipher_agent", {std::to_string(m_pServer->Port())}));
        ASSERT_TRUE(m_child.Expect("ready"));
    }
    // Also runs when SetUp() stopped at a failed assertion, hence the null checks. The child ends
    // first, then the record is removed while the cache is still held, and the parent's client
    // goes before the server it talks to.
    void TearDown() override
    {
        m_child.Send("exit");
        m_child.Wait(20000);
        if (m_pUser) {
            u32 nLen = static_cast<u32>(m_pUser->m_strSerial.size());
            if (m_pUser->m_pCache != nullptr)
                m_pUser->m_pCache->RemoveInfo(m_pUser->m_strSerial.c_str(), &nLen);
        }
        m_pUser.reset();
        m_pServer.reset();
    }
    // Works in lockstep, one command and one answer. If sending or reading fails, the test is
    // marked as failed and the line is normally empty, which the callers' substr(0, 8) accepts.
    std::string Ask(const std::string& cmd)
    {
        std::string line;
        EXPECT_TRUE(m_child.Send(cmd));
        EXPECT_TRUE(m_child.ReadLine(&line)) << cmd;
        return line;
    }
    // Writes the fields in the order Do() reads them, with the algorithm in hex without a prefix
    // and "-" for an empty IV.
    std::string KeyCmd(int id, u32 alg, const Bytes& key, u32 mode, u32 pad, const Bytes& iv)
    {
        char szAlg[16];
        std::snprintf(szAlg, sizeof(szAlg), "%x", alg);
        return "key " + std::to_string(id) + " " + szAlg + " " + Hex(key) + " " + std::to_string(mode) + " " +
               std::to_string(pad) + " " + (iv.empty() ? std::string("-") : Hex(iv));
    }
    // Returns a copy of the cache's view of the slots, so a snapshot taken before an event can be
    // compared with one taken after it. TokenSlots() gives the card's own view, and the two can
    // differ.
    std::vector<SessionKeySlotEntry> Entries()
    {
        SessionKeySlotEntry e[SESSION_KEY_SLOT_COUNT] = {};
        u32 nLen = static_cast<u32>(m_pUser->m_strSerial.size());
        EXPECT_EQ(m_pUser->m_pCache->GetInfo(m_pUser->m_strSerial.c_str(), &nLen, e), TSR_OK);
        return std::vector<SessionKeySlotEntry>(e, e + SESSION_KEY_SLOT_COUNT);
    }
    // One digit per slot in the token, so "110" means that the first two hold a key. The mutex is
    // needed because the server may be working on the same token.
    std::string TokenSlots()
    {
        std::lock_guard<std::mutex> lock(m_pServer->CardMutex());
        std::string s;
        for (const vtoken::SVtSessionSlot& slot : m_token.InspectSessionSlots())
            s += slot.m_bUsed ? "1" : "0";
        return s;
    }
    std::vector<int> DestroyedIds()
    {
        std::lock_guard<std::mutex> lock(m_pServer->CardMutex());
        std::vector<int> out;
        for (const vtoken::SVtApduLogEntry& e : m_token.GetApduLog()) {
            const Bytes& c = e.m_vecCommand;
            // Picks the destroy commands by their header 80 A0 80 and reads the key id from the
            // first two data bytes, high byte first: 01 02 gives 258. The length check guarantees
            // that c[6] exists.
            if (c.size() >= 7 && c[0] == 0x80 && c[1] == 0xA0 && c[2] == 0x80)
                out.push_back(c[5] * 256 + c[6]);
        }
        return out;
    }
    void ClearLog()
    {
        std::lock_guard<std::mutex> lock(m_pServer->CardMutex());
        m_token.ClearApduLog();
    }

    // Declared before the server that is built on it, so it is destroyed after the server.
    vtoken::CVirtualToken m_token;
    std::unique_ptr<vtoken::CVtCardServer> m_pServer;
    std::unique_ptr<CTokenUser> m_pUser;
    testsupport::Child m_child;
};

// A slot in the middle of an update is protected only as long as its process lives. The same
// SetKey() call is refused while the child runs and succeeds once it is gone.
TEST_F(HardSymmMp, ChildKilledMidUpdateLosesItsSlotToTheNextKey)
{
    const Bytes key = RandomBytes(16), plain = RandomBytes(32);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Ask(KeyCmd(i, ALGID_SM4, key, SYMM_MODE_ECB, 0, Bytes())), "00000000");
        ASSERT_EQ(Ask("einit " + std::to_string(i)), "00000000");
        // The update is what makes the slots untouchable; keys that are merely loaded or
        // initialised could be evicted.
        ASSERT_EQ(Ask("eupd " + std::to_string(i) + " " + Hex(plain)).substr(0, 8), "00000000");
    }
    EXPECT_EQ(TokenSlots(), "111");
    CHardSymmBase* p = m_pUser->Cipher(0);
    EXPECT_EQ(p->SetKey(ALGID_SM4, key.data()), TSR_NO_SESSION_KEY_SLOT) << "three live updates";
    // Taken before the kill, since the handle in entry 0 is needed later to prove which key was
    // destroyed.
    const std::vector<SessionKeySlotEntry> before = Entries();
    m_child.Kill();
    // The process must really have ended before the next SetKey(), or its slots would still count
    // as live.
    m_child.Wait(20000);
    ClearLog();
    ASSERT_EQ(p->SetKey(ALGID_SM4, key.data()), TSR_OK) << "the dead process's slot is reclaimed";
    EXPECT_EQ(p->GetSlotIndex(), 0u);
    // The log was cleared just before SetKey(), so this proves that exactly one key was destroyed
    // and that it was the one from entry 0. The token stays at "111" because the new key fills the
    // gap.
    EXPECT_EQ(DestroyedIds(), std::vector<int>({static_cast<int>(before[0].dwKeyHandle)}));
    EXPECT_EQ(TokenSlots(), "111");
    const std::vector<SessionKeySlotEntry> after = Entries();
    EXPECT_EQ(after[0].dwProcessId, plat::ProcessId());
    EXPECT_EQ(after[0].byState, SESSION_KEY_STATE_IDLE);
    // The key works.
    ASSERT_EQ(p->EncryptInit(), TSR_OK);
    Bytes out(32);
    u32 n = 32;
    ASSERT_EQ(p->Encrypt(plain.data(), 32, out.data(), &n), TSR_OK);
    EXPECT_EQ(Hex(out), Hex(Ossl("SM4-ECB", key, Bytes(), plain, false)));
    // TearDown() sends "exit" to a child, so a new one replaces the killed one.
    ASSERT_TRUE(m_child.Start("cipher_agent", {std::to_string(m_pServer->Port())}));
    ASSERT_TRUE(m_child.Expect("ready"));
}

// Each process has its own key and IV, and the updates alternate on the one card. If chaining
// state leaked from one stream to the other, at least one result would differ from OpenSSL's.
TEST_F(HardSymmMp, InterleavedCbcAcrossTwoProcessesBothEqualOpenSsl)
{
    const Bytes k1 = RandomBytes(16), k2 = RandomBytes(16), iv1 = RandomBytes(16), iv2 = RandomBytes(16);
    const Bytes p1 = RandomBytes(256), p2 = RandomBytes(256);
    CHardSymmBase* a = m_pUser->Cipher(0);
    ASSERT_EQ(a->SetKey(ALGID_SM4, k1.data()), TSR_OK);
    a->SetMode(SYMM_MODE_CBC);
    a->SetIV(iv1.data(), 16);
    ASSERT_EQ(Ask(KeyCmd(0, ALGID_SM4, k2, SYMM_MODE_CBC, 0, iv2)), "00000000");
    ASSERT_EQ(a->EncryptInit(), TSR_OK);
    ASSERT_EQ(Ask("einit 0"), "00000000");
    Bytes o1;
    std::string o2;
    for (size_t pos = 0; pos < 256; pos += 48) {
        // 256 is 5 * 48 + 16, so there are six updates and the last carries 16 bytes, a whole
        // block.
        const size_t n = std::min<size_t>(48, 256 - pos);
        Bytes out(64);
        u32 nOut = 64;
        ASSERT_EQ(a->EncryptUpdate(p1.data() + pos, static_cast<u32>(n), out.data(), &nOut), TSR_OK);
        o1.insert(o1.end(), out.begin(), out.begin() + nOut);
        const std::string r =
            Ask("eupd 0 " + Hex(Bytes(p2.begin() + static_cast<long>(pos), p2.begin() + static_cast<long>(pos + n))));
        ASSERT_EQ(r.substr(0, 8), "00000000");
        // Skips eight status digits and the blank. An update may return no data, and then nothing
        // is added.
        o2 += r.size() > 9 ? r.substr(9) : "";
    }
    Bytes out(64);
    u32 nOut = 64;
    ASSERT_EQ(a->EncryptFinal(out.data(), &nOut), TSR_OK);
    o1.insert(o1.end(), out.begin(), out.begin() + nOut);
    const std::string r = Ask("efin 0");
    ASSERT_EQ(r.substr(0, 8), "00000000");
    o2 += r.size() > 9 ? r.substr(9) : "";
    EXPECT_EQ(Hex(o1), Hex(Ossl("SM4-CBC", k1, iv1, p1, false)));
    EXPECT_EQ(o2, Hex(Ossl("SM4-CBC", k2, iv2, p2, false)));
}

// Five objects, three here and two in the child, compete for the three slots with
// interleaved operations of every kind; every result equals OpenSSL's.
TEST_F(HardSymmMp, FiveObjectsShareThreeSlotsAcrossProcesses)
{
    // One row describes an object, where it lives and the OpenSSL cipher it must match. The id is
    // only unique together with bChild.
    struct SObj {
        bool bChild;
        int id;
        u32 alg, mode;
        size_t keyLen, block;
        const char* ossl;
        Bytes key, iv;
    };
    std::vector<SObj> objs = {
        {false, 0, ALGID_SM4, SYMM_MODE_ECB, 16, 16, "SM4-ECB", {}, {}},
        {true, 0, ALGID_SM4, SYMM_MODE_CBC, 16, 16, "SM4-CBC", {}, {}},
        {false, 1, ALGID_SM4, SYMM_MODE_OFB, 16, 16, "SM4-OFB", {}, {}},
        {true, 1, ALGID_3DES, SYMM_MODE_ECB, 24, 8, "DES-EDE3-ECB", {}, {}},
        {false, 2, ALGID_3DES_112, SYMM_MODE_CBC, 16, 8, "DES-EDE-CBC", {}, {}},
    };
    for (SObj& o : objs) {
        // SetKey() runs once per object, and five keys do not fit into three slots. The fourth and
        // fifth calls must therefore evict, and a later EncryptInit() has to bring an evicted key
        // back.
        o.key = RandomBytes(o.keyLen);
        o.iv = o.mode == SYMM_MODE_ECB ? Bytes() : RandomBytes(o.block);
        if (o.bChild) {
            ASSERT_EQ(Ask(KeyCmd(o.id, o.alg, o.key, o.mode, 0, o.iv)), "00000000");
        } else {
            CHardSymmBase* p = m_pUser->Cipher(o.id);
            ASSERT_EQ(p->SetKey(o.alg, o.key.data()), TSR_OK);
            p->SetMode(o.mode);
            if (!o.iv.empty())
                p->SetIV(o.iv.data(), static_cast<u32>(o.iv.size()));
        }
    }
    auto Init = [&](const SObj& o) {
        return o.bChild ? Ask("einit " + std::to_string(o.id)) : Rv(m_pUser->Cipher(o.id)->EncryptInit());
    };
    // Gives the same "<status> <hex>" text for both processes, so the checks below need not know
    // where an object lives. For "efin" the data is ignored.
    auto Step = [&](const SObj& o, const std::string& op, const Bytes& data) {
        if (o.bChild)
            return Ask(op + " " + std::to_string(o.id) + (op == "efin" ? "" : " " + Hex(data)));
        CHardSymmBase* p = m_pUser->Cipher(o.id);
        Bytes out(1024);
        u32 n = static_cast<u32>(out.size());
        TSRV rv = op == "eupd"  ? p->EncryptUpdate(data.data(), static_cast<u32>(data.size()), out.data(), &n)
                  : op == "enc" ? p->Encrypt(data.data(), static_cast<u32>(data.size()), out.data(), &n)
                                : p->EncryptFinal(out.data(), &n);
        out.resize(rv == TSR_OK ? n : 0);
        return Rv(rv) + " " + Hex(out);
    };
    auto Out = [](const std::string& r) { return r.size() > 9 ? r.substr(9) : std::string(); };
    for (int round = 0; round < 4; ++round) {
        // Pairs of objects stream at once (two slots in update), the others run one-shots
        // in between, so slots are taken and reclaimed all the time.
        for (size_t i = 0; i < objs.size(); ++i) {
            const SObj& a = objs[i];
            const SObj& b = objs[(i + 1 + round) % objs.size()];
            // For i = 0 in round 0, a, b and c are objects 0, 1 and 3. In round 2, b is object (0
            // + 1 + 2) % 5 = 3 as well, so c equals b and the one-shot is skipped; running it
            // would restart b's stream.
            const SObj& c = objs[(i + 3) % objs.size()];
            if (&a == &b)
                continue;
            SCOPED_TRACE("round " + std::to_string(round) + " objects " + std::to_string(i));
            // The totals are multiples of both block sizes, 16 and 8, as needed without padding.
            // The first parts are 40 and 24 bytes: for SM4 each leaves 8 bytes over, so the object
            // must carry half a block across the other objects' work, while for 3DES they are
            // whole blocks.
            const Bytes pa = RandomBytes(80), pb = RandomBytes(64), pc = RandomBytes(48);
            // An initialised slot may be taken by the next key, so each object starts its
            // stream before the next one is initialised.
            ASSERT_EQ(Init(a), "00000000");
            std::string ra = Step(a, "eupd", Bytes(pa.begin(), pa.begin() + 40));
            ASSERT_EQ(Init(b), "00000000");
            std::string rb = Step(b, "eupd", Bytes(pb.begin(), pb.begin() + 24));
            ASSERT_EQ(ra.substr(0, 8), "00000000");
            ASSERT_EQ(rb.substr(0, 8), "00000000");
            if (&c != &a && &c != &b) {
                // With a and b both in update, only one slot is left, and c must get it by
                // eviction if another key is there.
                ASSERT_EQ(Init(c), "00000000");
                const std::string rc = Step(c, "enc", pc);
                ASSERT_EQ(rc.substr(0, 8), "00000000");
                EXPECT_EQ(Out(rc), Hex(Ossl(c.ossl, c.key, c.iv, pc, false)));
            }
            std::string ra2 = Step(a, "eupd", Bytes(pa.begin() + 40, pa.end()));
            std::string rb2 = Step(b, "eupd", Bytes(pb.begin() + 24, pb.end()));
            std::string ra3 = Step(a, "efin", Bytes());
            std::string rb3 = Step(b, "efin", Bytes());
            for (const std::string* r : {&ra2, &rb2, &ra3, &rb3})
                ASSERT_EQ(r->substr(0, 8), "00000000");
            // Only the joined output is compared, since how the bytes are divided among the
            // updates and the final call is up to the implementation.
            EXPECT_EQ(Out(ra) + Out(ra2) + Out(ra3), Hex(Ossl(a.ossl, a.key, a.iv, pa, false)));
            EXPECT_EQ(Out(rb) + Out(rb2) + Out(rb3), Hex(Ossl(b.ossl, b.key, b.iv, pb, false)));
        }
    }
}

// The slots stay usable across processes when an eviction's destroy is refused and when a
// process ends between a key's import and its entry write.
TEST_F(HardSymmMp, ARefusedEvictionOrAnOrphanKeyLosesNoSlotAcrossProcesses)
{
    const Bytes key = RandomBytes(16), plain = RandomBytes(32);
    // Includes the status, so one comparison checks both success and ciphertext.
    const std::string want = "00000000 " + Hex(Ossl("SM4-ECB", key, Bytes(), plain, false));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Ask(KeyCmd(i, ALGID_SM4, key, SYMM_MODE_ECB, 0, Bytes())), "00000000");
    {
        std::lock_guard<std::mutex> lock(m_pServer->CardMutex());
        // Makes the card answer 6F00 to a destroy command, the same header that DestroyedIds()
        // looks for. The child's three idle keys fill the token, so the parent's SetKey() has to
        // destroy one and runs into this.
        m_token.AddFault(vtoken::SVtFaultRule::ForHeader(0x80, 0xA0, 0x80, 0x00, 0x6F00));
    }
    CHardSymmBase* p = m_pUser->Cipher(0);
    EXPECT_EQ(p->SetKey(ALGID_SM4, key.data()), CARD_SW(0x6F00));
    EXPECT_EQ(TokenSlots(), "111");
    for (int i = 0; i < 3; ++i) {
        // All three child keys must still work, which shows that the refused eviction dropped no
        // entry for a key that is still on the card.
        ASSERT_EQ(Ask("einit " + std::to_string(i)), "00000000") << i;
        EXPECT_EQ(Ask("enc " + std::to_string(i) + " " + Hex(plain)), want) << i;
    }
    ASSERT_EQ(p->SetKey(ALGID_SM4, key.data()), TSR_OK);
    ASSERT_EQ(p->EncryptInit(), TSR_OK);
    Bytes out(32);
    u32 n = 32;
    ASSERT_EQ(p->Encrypt(plain.data(), 32, out.data(), &n), TSR_OK);
    EXPECT_EQ("00000000 " + Hex(out), want);

    // The child frees its keys, imports one without an entry and ends.
    for (int i = 0; i < 3; ++i)
        Ask("destroy " + std::to_string(i));
    // By now only p's key should remain, so the import takes a second slot that has no entry. The
    // id 9 merely fills the field the command format requires.
    ASSERT_EQ(Ask("rawimport 9 " + Hex(key)), "00000000");
    m_child.Kill();
    m_child.Wait(20000);
    CHardSymmBase* q = m_pUser->Cipher(1);
    ASSERT_EQ(q->SetKey(ALGID_SM4, key.data()), TSR_OK);
    // The three keys are p's, the orphan and q's. The cache knows only two of them, so r finds a
    // free entry but a full card, and room has to be made on the card itself.
    EXPECT_EQ(TokenSlots(), "111");
    CHardSymmBase* r = m_pUser->Cipher(2);
    ASSERT_EQ(r->SetKey(ALGID_SM4, key.data()), TSR_OK) << "room made by an idle key";
    // Making room for r may have cost p or q its key, so each object must be able to initialise
    // again and encrypt correctly.
    for (CHardSymmBase* x : {p, q, r}) {
        ASSERT_EQ(x->EncryptInit(), TSR_OK);
        // Reset each time, because the previous call overwrote it with the output length.
        n = 32;
        ASSERT_EQ(x->Encrypt(plain.data(), 32, out.data(), &n), TSR_OK);
        EXPECT_EQ("00000000 " + Hex(out), want);
    }
    ASSERT_TRUE(m_child.Start("cipher_agent", {std::to_string(m_pServer->Port())}));
    ASSERT_TRUE(m_child.Expect("ready"));
}

TEST_F(HardSymmMp, HostileEntriesAndARemovedRecordGiveDefinedCodes)
{
    const Bytes key = RandomBytes(16), plain = RandomBytes(32);
    ASSERT_EQ(Ask(KeyCmd(0, ALGID_SM4, key, SYMM_MODE_ECB, 0, Bytes())), "00000000");
    ASSERT_EQ(Ask("einit 0"), "00000000");
    // Another module writes nonsense over the child's entry.
    SessionKeySlotEntry e[SESSION_KEY_SLOT_COUNT] = {};
    u32 nLen = static_cast<u32>(m_pUser->m_strSerial.size());
    // SetInfo() writes the whole slot area, so it is read first and only entry 0 is changed.
    ASSERT_EQ(m_pUser->m_pCache->GetInfo(m_pUser->m_strSerial.c_str(), &nLen, e), TSR_OK);
    e[0].byState = 0xFF;
    e[0].dwProcessId = 0;
    e[0].dwKeyHandle = 0xFFFFFFFFu;
    ASSERT_EQ(m_pUser->m_pCache->SetInfo(m_pUser->m_strSerial.c_str(), &nLen, e), TSR_OK);
    ClearLog();
    // The child's stream no longer finds its own entry, so the update must stop with the
    // cache-record code and return no data.
    EXPECT_EQ(Ask("eupd 0 " + Hex(plain)), Rv(TSR_CACHE_RECORD) + " ");
    // Its next init takes a slot again: a free one first.
    ASSERT_EQ(Ask("einit 0"), "00000000");
    // Entry 0 still holds the nonsense values while entry 1 is free, so the key is expected in
    // slot 1.
    EXPECT_EQ(Ask("slot 0"), "1");
    EXPECT_EQ(Ask("enc 0 " + Hex(plain)), "00000000 " + Hex(Ossl("SM4-ECB", key, Bytes(), plain, false)));
    // The record removed under the object.
    ASSERT_EQ(m_pUser->m_pCache->RemoveInfo(m_pUser->m_strSerial.c_str(), &nLen), 1u);
    // Without a record, initialising, updating and destroying must all end with the same defined
    // code.
    EXPECT_EQ(Ask("einit 0"), Rv(TSR_KEY_OPERATION_NOT_INITIALIZED));
    EXPECT_EQ(Ask("eupd 0 " + Hex(plain)), Rv(TSR_KEY_OPERATION_NOT_INITIALIZED) + " ");
    EXPECT_EQ(Ask("destroy 0"), Rv(TSR_KEY_OPERATION_NOT_INITIALIZED));
    // Puts an empty record back, so TearDown() has one to remove.
    m_pUser->EnsureRecord();
}

}  // namespace
