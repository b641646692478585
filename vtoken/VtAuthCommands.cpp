// Key loading, PIN and authentication commands:
//   80 D4 01 id    WRITE KEY: installs a key record in the current directory's key file
//   80 D4 3F id    new device-authentication key (after device authentication)
//   80 D4 3C id    new device-authentication key under a key-encryption key (none is held)
//   00 20 00 P2    PIN information (no data): retry byte and changed flag
//   04 20 00 P2    VERIFY with cryptogram and MAC
//   84 5E 01 P2    CHANGE PIN
//   84 24 00 01    UNBLOCK the user PIN under the administrator PIN
//   80 82 00 00    device authentication
//   00 82 00 01    external authentication with the master file's key
//   80 C2 00 00    clear the security state
// P2 of the PIN commands names the PIN key record (type 3A) of the current directory:
// 01 the administrator PIN, 00 the user PIN. Every command that proves a key uses the
// last challenge, which it consumes whatever its outcome.
#include <algorithm>

#include "vtoken/VtCommands.h"
#include "vtoken/VtCrypto.h"

namespace vtoken {

namespace {

const size_t kChallengeLen = 8;
const size_t kDes3KeyLen = 16;

// The challenge that this command uses up; false when there is none of 8 bytes.
bool TakeChallenge(CVtCardState& st, uint8_t pOut[kChallengeLen])
{
    std::vector<uint8_t> vec = st.TakeChallenge();
    if (vec.size() != kChallengeLen)
        return false;
    std::copy(vec.begin(), vec.end(), pOut);
    return true;
}

// A record whose key a triple-DES command can use.
SVtKeyRecord* Des3Key(SVtKeyRecord* p) { return p != nullptr && p->m_vecKey.size() == kDes3KeyLen ? p : nullptr; }

// The MAC at the end of the command's data, over the header, the data length without the
// MAC and the data before it, under the key with the challenge as initial value.
bool CommandMacMatches(const CVtApdu& apdu, const uint8_t* pKey, const uint8_t* pIv)
{
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() < VT_MAC_LEN)
        return false;
    size_t n = d.size() - VT_MAC_LEN;
    const uint8_t header[4] = {apdu.m_byCla, apdu.m_byIns, apdu.m_byP1, apdu.m_byP2};
    uint8_t mac[VT_MAC_LEN];
    return VtDes3CommandMac(pKey, pIv, header, d.data(), n, mac) && VtSecretEqual(mac, &d[n], VT_MAC_LEN);
}

// 3DES-ECB of the challenge under the key equals the 8 bytes at pCryptogram.
bool CryptogramMatches(const uint8_t* pKey, const uint8_t* pChallenge, const uint8_t* pCryptogram)
{
    CVtSecretBytes expected(kChallengeLen);
    return VtDes3Ecb(pKey, pChallenge, kChallengeLen, expected.data(), true) &&
           VtSecretEqual(expected.data(), pCryptogram, kChallengeLen);
}

void SetPinVerified(CVtCardState& st, uint8_t byId, bool bOn)
{
    if (byId == VT_PIN_ID_ADMIN)
        st.m_sec.m_bAdminPin = bOn;
    else
        st.m_sec.m_bUserPin = bOn;
}

// A wrong PIN: one try less, the PIN no longer verified.
uint8_t CountDown(CVtCardState& st, SVtKeyRecord& rec)
{
    uint8_t n = rec.RemainingTries();
    if (n > 0)
        --n;
    rec.SetRemainingTries(n);
    SetPinVerified(st, rec.m_byId, false);
    return n;
}

// The PIN record that P2 names, checked for use: 6A88 when absent, 6983 when blocked.
uint16_t PinRecord(CVtCardState& st, uint8_t byP2, SVtKeyRecord** ppRec)
{
    SVtKeyRecord* p = Des3Key(st.FindDFKey(VT_KEY_PIN, byP2));
    if (p == nullptr)
        return VT_SW_NO_KEY;
    *ppRec = p;
    return p->RemainingTries() == 0 ? VT_SW_BLOCKED : VT_SW_OK;
}

uint16_t InstallKey(CVtCardState& st, const CVtApdu& apdu)
{
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() < 6 || d.size() > 5 + VT_MAX_KEY_LEN)
        return VT_SW_WRONG_LENGTH;
    CVtFile* pKeys = st.m_fs.m_pCurDF != nullptr ? st.m_fs.m_pCurDF->KeyFile() : nullptr;
    if (pKeys == nullptr)
        return VT_SW_FILE_NOT_FOUND;
    SVtKeyRecord rec;
    rec.m_byType = d[0];
    rec.m_byId = apdu.m_byP2;
    rec.m_byAttr2 = d[1];
    rec.m_byAttr3 = d[2];
    rec.m_byRetry = d[3];
    rec.m_byAttr5 = d[4];
    if (rec.m_byType == VT_KEY_PIN && rec.RemainingTries() > rec.MaxTries())
        return VT_SW_WRONG_DATA;
    rec.SetKey(&d[5], d.size() - 5);
    SVtKeyRecord* pOld = pKeys->FindKey(rec.m_byType, rec.m_byId);
    size_t nRoom = pKeys->KeyRoom() - (pOld != nullptr ? pOld->Room() : 0) + rec.Room();
    if (nRoom > pKeys->m_nSize)
        return VT_SW_NO_ROOM;
    if (pOld != nullptr)
        *pOld = std::move(rec);
    else
        pKeys->m_vecKeys.push_back(std::move(rec));
    return VT_SW_OK;
}

// 80 D4 3F id 10 key: the new key in the clear, accepted only after device authentication.
uint16_t ChangeDevAuthKey(CVtCardState& st, const CVtApdu& apdu)
{
    if (apdu.m_vecData.size() != VT_SM4_BLOCK)
        return VT_SW_WRONG_LENGTH;
    SVtKeyRecord* pRec = st.FindMFKey(VT_KEY_DEV_AUTH, apdu.m_byP2);
    if (pRec == nullptr)
        return VT_SW_NO_KEY;
    if (!st.m_sec.m_bDevAuth)
        return VT_SW_SECURITY;
    pRec->SetKey(apdu.m_vecData.data(), apdu.m_vecData.size());
    return VT_SW_OK;
}

uint16_t CmdWriteKey(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    if (apdu.m_byP1 != 0x01 && apdu.m_byP1 != VT_KEY_DEV_AUTH && apdu.m_byP1 != VT_KEY_KEK)
        return VT_SW_WRONG_P1P2;
    if (!apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    switch (apdu.m_byP1) {
    case 0x01: return InstallKey(st, apdu);
    case VT_KEY_DEV_AUTH: return ChangeDevAuthKey(st, apdu);
    default: return VT_SW_NO_KEY;  // no key-encryption key is ever loaded
    }
}

// 00 20 00 P2 (Le): retry byte (maximum and remaining tries), then 80 when the PIN was
// changed, else 00. A PIN in the clear is not taken.
uint16_t CmdPinInfo(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_bHasData)
        return VT_SW_SM_MISSING;
    if (apdu.m_byP1 != 0 || apdu.m_byP2 > VT_PIN_ID_ADMIN)
        return VT_SW_WRONG_P1P2;
    const SVtKeyRecord* pRec = st.FindDFKey(VT_KEY_PIN, apdu.m_byP2);
    if (pRec == nullptr)
        return VT_SW_NO_KEY;
    out.push_back(pRec->m_byRetry);
    out.push_back(static_cast<uint8_t>(pRec->m_bChanged ? 0x80 : 0x00));
    return VT_SW_OK;
}

// 04 20 00 P2 0C cryptogram(8) MAC(4).
uint16_t CmdVerify(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    uint8_t chal[kChallengeLen];
    bool bChallenge = TakeChallenge(st, chal);
    if (apdu.m_byP1 != 0 || apdu.m_byP2 > VT_PIN_ID_ADMIN)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_vecData.size() != kChallengeLen + VT_MAC_LEN)
        return VT_SW_WRONG_LENGTH;
    if (!bChallenge)
        return VT_SW_CONDITIONS;
    SVtKeyRecord* pRec = nullptr;
    uint16_t sw = PinRecord(st, apdu.m_byP2, &pRec);
    if (sw != VT_SW_OK)
        return sw;
    const uint8_t* pKey = pRec->m_vecKey.data();
    if (!CryptogramMatches(pKey, chal, apdu.m_vecData.data()))
        return VtSwTriesLeft(CountDown(st, *pRec));
    if (!CommandMacMatches(apdu, pKey, chal))
        return VT_SW_SM_WRONG;
    pRec->SetRemainingTries(pRec->MaxTries());
    SetPinVerified(st, pRec->m_byId, true);
    return VT_SW_OK;
}

// 84 5E 01 P2 1C cryptogram(8) E(16) MAC(4): E is the new PIN key enciphered under the old.
uint16_t CmdChangePin(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    uint8_t chal[kChallengeLen];
    bool bChallenge = TakeChallenge(st, chal);
    if (apdu.m_byP1 != 0x01 || apdu.m_byP2 > VT_PIN_ID_ADMIN)
        return VT_SW_WRONG_P1P2;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() != kChallengeLen + kDes3KeyLen + VT_MAC_LEN)
        return VT_SW_WRONG_LENGTH;
    if (!bChallenge)
        return VT_SW_CONDITIONS;
    SVtKeyRecord* pRec = nullptr;
    uint16_t sw = PinRecord(st, apdu.m_byP2, &pRec);
    if (sw != VT_SW_OK)
        return sw;
    const uint8_t* pKey = pRec->m_vecKey.data();
    if (!CryptogramMatches(pKey, chal, d.data()))
        return VtSwTriesLeft(CountDown(st, *pRec));
    if (!CommandMacMatches(apdu, pKey, chal))
        return VT_SW_SM_WRONG;
    CVtSecretBytes newKey(kDes3KeyLen);
    if (!VtDes3Ecb(pKey, &d[kChallengeLen], kDes3KeyLen, newKey.data(), false))
        return VT_SW_UNKNOWN;
    pRec->SetKey(newKey.data(), newKey.size());
    pRec->m_bChanged = true;
    pRec->SetRemainingTries(pRec->MaxTries());
    return VT_SW_OK;
}

// 84 24 00 01 3C E(56) MAC(4): E is, under the administrator PIN key, the block 11 00,
// the SHA-1 digest of the new user PIN (20 bytes), 28 zero bytes, 80, 5 zero bytes. The
// new user PIN key is the digest's first 16 bytes. A wrong administrator PIN shows only
// in the MAC.
uint16_t CmdUnblock(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    const size_t kBlock = 56;
    uint8_t chal[kChallengeLen];
    bool bChallenge = TakeChallenge(st, chal);
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != VT_PIN_ID_ADMIN)
        return VT_SW_WRONG_P1P2;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() != kBlock + VT_MAC_LEN)
        return VT_SW_WRONG_LENGTH;
    if (!bChallenge)
        return VT_SW_CONDITIONS;
    SVtKeyRecord* pUser = Des3Key(st.FindDFKey(VT_KEY_PIN, VT_PIN_ID_USER));
    SVtKeyRecord* pAdmin = nullptr;
    uint16_t sw = PinRecord(st, VT_PIN_ID_ADMIN, &pAdmin);
    if (sw == VT_SW_OK && pUser == nullptr)
        sw = VT_SW_NO_KEY;
    if (sw != VT_SW_OK)
        return sw;
    const uint8_t* pKey = pAdmin->m_vecKey.data();
    if (!CommandMacMatches(apdu, pKey, chal)) {
        uint8_t n = CountDown(st, *pAdmin);
        bool b63Cx = st.m_pOptions != nullptr && st.m_pOptions->m_bUnblockAnswers63Cx;
        return b63Cx ? VtSwTriesLeft(n) : static_cast<uint16_t>(VT_SW_SM_WRONG);
    }
    CVtSecretBytes block(kBlock);
    if (!VtDes3Ecb(pKey, d.data(), kBlock, block.data(), false))
        return VT_SW_UNKNOWN;
    bool bForm = block[0] == 0x11 && block[1] == 0x00 && block[50] == 0x80;
    for (size_t i = 22; i < kBlock; ++i)
        bForm = bForm && (i == 50 || block[i] == 0);
    if (!bForm)
        return VT_SW_WRONG_DATA;
    pUser->SetKey(&block[2], kDes3KeyLen);
    pUser->m_bChanged = true;
    pUser->SetRemainingTries(pUser->MaxTries());
    pAdmin->SetRemainingTries(pAdmin->MaxTries());
    st.m_sec.m_bUserPin = false;
    return VT_SW_OK;
}

// 80 82 00 00 Lc data: the first 16 bytes, deciphered with SM4 under the master file's
// device-authentication key, must start with the challenge.
uint16_t CmdDevAuth(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    uint8_t chal[kChallengeLen];
    bool bChallenge = TakeChallenge(st, chal);
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (!apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    if (!bChallenge)
        return VT_SW_CONDITIONS;
    const SVtKeyRecord* pRec = st.FindMFKey(VT_KEY_DEV_AUTH, 0x00);
    if (pRec == nullptr)
        return VT_SW_NO_KEY;
    st.m_sec.m_bDevAuth = false;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    if (d.size() < VT_SM4_BLOCK || pRec->m_vecKey.size() != VT_SM4_BLOCK)
        return VT_SW_BAD_CRYPTOGRAM;
    CVtSecretBytes plain(VT_SM4_BLOCK);
    if (!VtSm4Ecb(pRec->m_vecKey.data(), d.data(), VT_SM4_BLOCK, plain.data(), false))
        return VT_SW_UNKNOWN;
    if (!VtSecretEqual(plain.data(), chal, kChallengeLen))
        return VT_SW_BAD_CRYPTOGRAM;
    st.m_sec.m_bDevAuth = true;
    return VT_SW_OK;
}

// 00 82 00 01 with the master file's key F9/01, in two forms:
//   Lc 0C: cryptogram(8) MAC(4), the MAC as the PIN commands make it;
//   Lc 10: cryptogram(8) and eight zero bytes, no MAC.
// The cryptogram is 3DES-ECB of the challenge. A wrong one answers 6300.
uint16_t CmdExtAuth(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    uint8_t chal[kChallengeLen];
    bool bChallenge = TakeChallenge(st, chal);
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0x01)
        return VT_SW_WRONG_P1P2;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    bool bMacForm = d.size() == kChallengeLen + VT_MAC_LEN;
    if (!bMacForm && d.size() != 2 * kChallengeLen)
        return VT_SW_WRONG_LENGTH;
    if (!bChallenge)
        return VT_SW_CONDITIONS;
    const SVtKeyRecord* pRec = Des3Key(st.FindMFKey(VT_KEY_EXT_AUTH, apdu.m_byP2));
    if (pRec == nullptr)
        return VT_SW_NO_KEY;
    st.m_sec.m_bExtAuth = false;
    if (!bMacForm && std::any_of(d.begin() + kChallengeLen, d.end(), [](uint8_t b) { return b != 0; }))
        return VT_SW_WRONG_DATA;
    const uint8_t* pKey = pRec->m_vecKey.data();
    if (!CryptogramMatches(pKey, chal, d.data()))
        return VT_SW_AUTH_FAILED;
    if (bMacForm && !CommandMacMatches(apdu, pKey, chal))
        return VT_SW_SM_WRONG;
    st.m_sec.m_bExtAuth = true;
    return VT_SW_OK;
}

// 80 C2 00 00: forgets every authentication and verified PIN.
uint16_t CmdClearSecurity(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    st.ClearSecurity();
    return VT_SW_OK;
}

}  // namespace

void VtRegisterAuthCommands(CVtCommandTable& table)
{
    table.Register(0x80, 0xD4, &CmdWriteKey);
    table.Register(0x00, 0x20, &CmdPinInfo);
    table.Register(0x04, 0x20, &CmdVerify);
    table.Register(0x84, 0x5E, &CmdChangePin);
    table.Register(0x84, 0x24, &CmdUnblock);
    table.Register(0x80, 0x82, &CmdDevAuth);
    table.Register(0x00, 0x82, &CmdExtAuth);
    table.Register(0x80, 0xC2, &CmdClearSecurity);
}

}  // namespace vtoken
