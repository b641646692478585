/*
 * Runs one command APDU at a time against the card state and turns the result into an answer, with
 * a single mutex taken by the public calls. Transmit hands the bytes to Process, which tries the
 * fault rules first, then the reset request and GET RESPONSE, and last the handler found in the
 * command table. Frame decides whether the handler's data go back at once or wait in a pending
 * buffer that later GET RESPONSE commands empty piece by piece. The remaining calls read or
 * replace options, faults, log and card state under the same lock, and private helpers expect it
 * to be held already.
 */
#include "vtoken/VirtualToken.h"

#include <fstream>
#include <iterator>

#include "vtoken/VtSnapshot.h"

namespace vtoken {

namespace {

const uint8_t VT_INS_GET_RESPONSE = 0xC0;

}  // namespace

// The mask bytes for P1 and P2 stay 0, so those two header bytes match whatever they hold.
SVtFaultRule SVtFaultRule::ForIns(uint8_t byCla, uint8_t byIns, uint16_t wSW, uint32_t nNth)
{
    SVtFaultRule r;
    r.m_byHeader[0] = byCla;
    r.m_byHeader[1] = byIns;
    r.m_byMask[0] = 0xFF;
    r.m_byMask[1] = 0xFF;
    r.m_wSW = wSW;
    r.m_nNth = nNth;
    return r;
}

SVtFaultRule SVtFaultRule::ForHeader(uint8_t byCla, uint8_t byIns, uint8_t byP1, uint8_t byP2, uint16_t wSW,
                                     uint32_t nNth)
{
    SVtFaultRule r = ForIns(byCla, byIns, wSW, nNth);
    r.m_byHeader[2] = byP1;
    r.m_byHeader[3] = byP2;
    r.m_byMask[2] = 0xFF;
    r.m_byMask[3] = 0xFF;
    return r;
}

// The file compared is the one selected before the command runs, so a SELECT is judged by the
// earlier selection, not by the file it selects.
SVtFaultRule SVtFaultRule::ForInsOnEF(uint8_t byCla, uint8_t byIns, uint16_t wEF, uint16_t wSW, uint32_t nNth)
{
    SVtFaultRule r = ForIns(byCla, byIns, wSW, nNth);
    r.m_nSelectedEF = wEF;
    return r;
}

// Reads four bytes without a length check, so the caller must have refused shorter commands. With
// mask FF FF 00 00 and header 00 B0, the command 00 B0 01 20 matches and 00 D6 01 20 does not.
bool SVtFaultRule::Matches(const uint8_t* pHeader) const
{
    for (int i = 0; i < 4; ++i)
        if ((pHeader[i] & m_byMask[i]) != (m_byHeader[i] & m_byMask[i]))
            return false;
    return true;
}

CVirtualToken::CVirtualToken() : m_pPolicy(std::make_shared<CVtAccessPolicy>())
{
    VtRegisterDeviceCommands(m_table);
    VtRegisterFileCommands(m_table);
    VtRegisterAuthCommands(m_table);
    VtRegisterAsymCommands(m_table);
    VtRegisterSessionCommands(m_table);
}

CVirtualToken::~CVirtualToken() = default;

SVtResponse CVirtualToken::Transmit(const uint8_t* pCmd, size_t nLen)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    bool bInjected = false;
    // Taken before Process, since the command itself may change the selection and the log entry
    // must show the file it arrived under.
    const int32_t nEF = m_state.m_fs.m_pCurEF != nullptr ? static_cast<int32_t>(m_state.m_fs.m_pCurEF->m_wFid) : -1;
    SVtResponse resp = Process(pCmd, nLen, &bInjected);
    ++m_nExchanges;
    if (m_opt.m_bLogApdus && m_opt.m_nApduLogLimit != 0) {
        // At the limit the older half goes in one step, so that not every further exchange shifts
        // the whole vector. With a limit of 100, 51 entries are dropped and 49 stay before the new
        // one is added; with a limit of 1 the log is emptied first.
        if (m_vecLog.size() >= m_opt.m_nApduLogLimit)
            m_vecLog.erase(m_vecLog.begin(), m_vecLog.begin() + static_cast<std::ptrdiff_t>(m_vecLog.size() / 2 + 1));
        SVtApduLogEntry e;
        size_t nShown = m_opt.m_bRawApduLog ? nLen : VtLoggableLength(pCmd, nLen);
        // A null command is still logged, with an empty command field.
        if (pCmd != nullptr)
            e.m_vecCommand.assign(pCmd, pCmd + nShown);
        e.m_bRedacted = nShown != nLen;
        e.m_response = resp;
        e.m_bInjected = bInjected;
        e.m_nSelectedEF = nEF;
        m_vecLog.push_back(std::move(e));
    }
    return resp;
}

std::vector<uint8_t> CVirtualToken::Reset()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return ResetLocked();
}

// Expects the mutex to be held: Process calls it for the reset request in the middle of Transmit,
// where locking the non-recursive mutex again would be an error. Files, options, fault rules and
// the log stay as they are.
std::vector<uint8_t> CVirtualToken::ResetLocked()
{
    DropPending();
    m_state.ClearSecurity();
    m_state.m_vecChallenge.clear();
    m_state.m_ops.Clear();
    if (m_state.m_fs.m_pMF)
        m_state.EnterDF(m_state.m_fs.m_pMF.get());
    return m_state.m_attr.m_vecATR;
}

// Buffer and offset are cleared together, because GetResponse subtracts the offset from the size
// and an old offset on a new buffer would wrap.
void CVirtualToken::DropPending()
{
    m_vecPending.clear();
    m_nPendingOff = 0;
}

// The order of the steps matters: fault rules see the raw header before parsing, so they can also
// replace the answer to a reset request, a GET RESPONSE or a command the table does not know.
SVtResponse CVirtualToken::Process(const uint8_t* pCmd, size_t nLen, bool* pInjected)
{
    SVtResponse resp;
    // Too short for a header, so no fault rule counts it.
    if (pCmd == nullptr || nLen < 4) {
        DropPending();
        resp.m_wSW = VT_SW_WRONG_LENGTH;
        return resp;
    }
    bool bGetResponse = pCmd[0] == 0x00 && pCmd[1] == VT_INS_GET_RESPONSE;

    // Every rule counts every match; the first rule due answers.
    const SFault* pFired = nullptr;
    const int32_t nEF = m_state.m_fs.m_pCurEF != nullptr ? static_cast<int32_t>(m_state.m_fs.m_pCurEF->m_wFid) : -1;
    for (SFault& f : m_vecFaults) {
        if (!f.m_rule.Matches(pCmd) || (f.m_rule.m_nSelectedEF >= 0 && f.m_rule.m_nSelectedEF != nEF))
            continue;
        ++f.m_nSeen;
        // The first test guards the unsigned subtraction. With m_nNth 3 and m_nCount 2, matches 3
        // and 4 are due (0 and 1 are below 2) and match 5 is not.
        bool bDue =
            f.m_nSeen >= f.m_rule.m_nNth && (f.m_rule.m_nCount == 0 || f.m_nSeen - f.m_rule.m_nNth < f.m_rule.m_nCount);
        // When several rules are due, the one added first answers; the others have still used up
        // this match.
        if (bDue && pFired == nullptr)
            pFired = &f;
    }
    if (pFired != nullptr) {
        // A fault on GET RESPONSE keeps the waiting answer, so the host can ask for it again
        // afterwards.
        if (!bGetResponse)
            DropPending();
        *pInjected = true;
        resp.m_vecData = pFired->m_rule.m_vecData;
        resp.m_wSW = pFired->m_rule.m_wSW;
        return resp;
    }

    CVtApdu apdu;
    if (!apdu.Parse(pCmd, nLen)) {
        DropPending();
        resp.m_wSW = VT_SW_WRONG_LENGTH;
        return resp;
    }
    if (pCmd[0] == 0 && pCmd[1] == 0 && pCmd[2] == 0 && pCmd[3] == 0) {
        resp.m_vecData = ResetLocked();
        return resp;
    }
    // Must come before the drop below, which would discard the very answer being fetched.
    if (bGetResponse)
        return GetResponse(apdu);
    DropPending();

    PFN_VtCommand pfn = m_table.Find(apdu.m_byCla, apdu.m_byIns);
    if (pfn == nullptr) {
        // The INS error needs a known class and an INS unknown to the whole table. An INS known
        // only under another class gets the class error.
        resp.m_wSW = m_table.KnowsCla(apdu.m_byCla) && !m_table.KnowsIns(apdu.m_byIns) ? VT_SW_INS : VT_SW_CLA;
        return resp;
    }
    // Set again for each command, because LoadState replaces the whole state and SetAccessPolicy
    // may have replaced the policy since the last one.
    m_state.m_pPolicy = m_pPolicy.get();
    m_state.m_pOptions = &m_opt;
    // Cleared before the handler, which may set it to force a 61xx answer in Frame, and again
    // afterwards so that it never carries over to another command.
    m_state.m_bAnswerByGetResponse = false;
    std::vector<uint8_t> vecOut;
    uint16_t wSW = pfn(m_state, apdu, vecOut);
    SVtResponse framed = Frame(apdu, wSW, vecOut);
    m_state.m_bAnswerByGetResponse = false;
    return framed;
}

// Takes the data out of vecOut by swapping. A status other than VT_SW_OK goes back alone, and any
// data the handler produced are dropped.
SVtResponse CVirtualToken::Frame(const CVtApdu& apdu, uint16_t wSW, std::vector<uint8_t>& vecOut)
{
    SVtResponse resp;
    resp.m_wSW = wSW;
    if (wSW != VT_SW_OK)
        return resp;
    if (!m_opt.m_bT0 || vecOut.empty()) {
        // Without T=0 only the transport's limit splits an answer: with a limit of 100, 250 bytes
        // are parked and 100 is announced.
        if (m_opt.m_nMaxAnswerData != 0 && vecOut.size() > m_opt.m_nMaxAnswerData) {
            m_vecPending.swap(vecOut);
            m_nPendingOff = 0;
            resp.m_wSW = VtSwMoreData(PieceLength(m_vecPending.size()));
            return resp;
        }
        resp.m_vecData.swap(vecOut);
        return resp;
    }
    // Under T=0 one exchange carries data in one direction only, and a single Le byte can ask for
    // 256 at most, so these answers wait for GET RESPONSE.
    if (apdu.m_bHasData || vecOut.size() > 256 || m_state.m_bAnswerByGetResponse) {
        m_vecPending.swap(vecOut);
        m_nPendingOff = 0;
        resp.m_wSW = VtSwMoreData(PieceLength(m_vecPending.size()));
        return resp;
    }
    // The answer is not kept here: the handler has already run, and it runs again when the host
    // repeats the command with the right Le. Ten bytes asked with Le 0x31 give 6C0A.
    if (vecOut.size() != apdu.Ne()) {
        resp.m_wSW = VtSwWrongLe(vecOut.size());
        return resp;
    }
    resp.m_vecData.swap(vecOut);
    return resp;
}

// The length a 61xx announces for what is left: at most 256 and at most the
// transport's limit.
size_t CVirtualToken::PieceLength(size_t nLeft) const
{
    // With 300 bytes left this gives 256 without a transport limit and 128 with a limit of 128.
    size_t n = std::min<size_t>(nLeft, 256);
    if (m_opt.m_nMaxAnswerData != 0)
        n = std::min<size_t>(n, m_opt.m_nMaxAnswerData);
    return n;
}

// 00 C0 00 00 Le: the next Le bytes of the waiting answer; 61xx while more remain.
SVtResponse CVirtualToken::GetResponse(const CVtApdu& apdu)
{
    SVtResponse resp;
    // Refusals for P1, P2 or command data leave the waiting answer in place.
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0) {
        resp.m_wSW = VT_SW_WRONG_P1P2;
        return resp;
    }
    if (apdu.m_bHasData) {
        resp.m_wSW = VT_SW_WRONG_LENGTH;
        return resp;
    }
    size_t nLeft = m_vecPending.size() - m_nPendingOff;
    if (nLeft == 0) {
        DropPending();
        resp.m_wSW = VT_SW_CONDITIONS;
        return resp;
    }
    size_t n = apdu.Ne();
    // Too long a request moves nothing: the offset stays, and the host repeats with the length
    // named. With 16 bytes left, Le FF gives 6C10.
    if (n > nLeft || (m_opt.m_nMaxAnswerData != 0 && n > m_opt.m_nMaxAnswerData)) {
        resp.m_wSW = VtSwWrongLe(PieceLength(nLeft));
        return resp;
    }
    auto it = m_vecPending.begin() + static_cast<std::ptrdiff_t>(m_nPendingOff);
    resp.m_vecData.assign(it, it + static_cast<std::ptrdiff_t>(n));
    m_nPendingOff += n;
    nLeft -= n;
    // The last piece keeps the response's initial status, 9000, and frees the buffer, so a further
    // GET RESPONSE gets VT_SW_CONDITIONS.
    if (nLeft == 0)
        DropPending();
    else
        resp.m_wSW = VtSwMoreData(PieceLength(nLeft));
    return resp;
}

SVtOptions CVirtualToken::GetOptions() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_opt;
}

void CVirtualToken::SetOptions(const SVtOptions& opt)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // A waiting answer survives as long as the new options still have a way of producing one, T=0
    // or an answer limit.
    if (!opt.m_bT0 && opt.m_nMaxAnswerData == 0)
        DropPending();
    m_opt = opt;
    // The card state holds its own copy of this switch, so it must follow the options. Turning it
    // off also forgets the PINs already kept for other directories.
    m_state.m_bKeepDirPins = opt.m_bKeepDirPinsAcrossSelect;
    if (!opt.m_bKeepDirPinsAcrossSelect)
        m_state.m_mapKeptPins.clear();
}

std::shared_ptr<IVtAccessPolicy> CVirtualToken::GetAccessPolicy() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_pPolicy;
}

void CVirtualToken::SetAccessPolicy(std::shared_ptr<IVtAccessPolicy> pPolicy)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_pPolicy = std::move(pPolicy);
}

// Counting starts at this call, with the rule's own counter at 0. Raising m_nNth from 0 to 1 keeps
// the subtraction in PendingFaults from wrapping.
void CVirtualToken::AddFault(const SVtFaultRule& rule)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SFault f;
    f.m_rule = rule;
    if (f.m_rule.m_nNth == 0)
        f.m_rule.m_nNth = 1;
    m_vecFaults.push_back(f);
}

void CVirtualToken::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecFaults.clear();
}

// A rule is spent once its last due match has been seen: m_nNth 3 with m_nCount 2 stays pending
// until match 4. A count of 0 never runs out.
size_t CVirtualToken::PendingFaults() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    size_t n = 0;
    for (const SFault& f : m_vecFaults)
        if (f.m_rule.m_nCount == 0 || f.m_nSeen < f.m_rule.m_nNth - 1 + f.m_rule.m_nCount)
            ++n;
    return n;
}

// Works from the log, so switched-off logging, ClearApduLog and the trimming in Transmit all lower
// the result; ExchangeCount is not affected by them.
size_t CVirtualToken::CountCommands(uint8_t byIns, int32_t nEF) const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    size_t n = 0;
    for (const SVtApduLogEntry& e : m_vecLog) {
        if (e.m_vecCommand.size() >= 2 && e.m_vecCommand[1] == byIns && (nEF < 0 || e.m_nSelectedEF == nEF))
            ++n;
    }
    return n;
}

size_t CVirtualToken::CountCommands() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecLog.size();
}

uint64_t CVirtualToken::ExchangeCount() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_nExchanges;
}

std::vector<SVtApduLogEntry> CVirtualToken::GetApduLog() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecLog;
}

void CVirtualToken::ClearApduLog()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecLog.clear();
}

std::vector<uint8_t> CVirtualToken::SaveState() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return VtSaveState(m_state);
}

// Decodes into a local state before taking the lock, so a bad snapshot changes nothing and other
// calls are not held up meanwhile.
TSRV CVirtualToken::LoadState(const uint8_t* pData, size_t nLen)
{
    CVtCardState st;
    TSRV rv = VtLoadState(pData, nLen, &st);
    if (rv != TSR_OK)
        return rv;
    std::lock_guard<std::mutex> lock(m_mtx);
    m_state = std::move(st);
    // The snapshot carries no options, so the token's current switch is applied to the new state;
    // the waiting answer came from the old state and is dropped.
    m_state.m_bKeepDirPins = m_opt.m_bKeepDirPinsAcrossSelect;
    DropPending();
    return TSR_OK;
}

// Takes no lock itself, since SaveState does. An existing file is emptied on opening, so a failed
// write does not leave its former content.
TSRV CVirtualToken::SaveStateToFile(const std::string& strPath) const
{
    std::vector<uint8_t> vec = SaveState();
    std::ofstream f(strPath, std::ios::binary | std::ios::trunc);
    if (!f)
        return TSR_FILE_ACCESS;
    f.write(reinterpret_cast<const char*>(vec.data()), static_cast<std::streamsize>(vec.size()));
    // Closed before the stream is tested, so that an error while flushing the last bytes is
    // reported too.
    f.close();
    return f ? TSR_OK : TSR_FILE_ACCESS;
}

TSRV CVirtualToken::LoadStateFromFile(const std::string& strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    // Every failure to open is reported as not found, whatever the cause.
    if (!f)
        return TSR_FILE_NOT_FOUND;
    std::vector<uint8_t> vec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad())
        return TSR_FILE_ACCESS;
    return LoadState(vec.data(), vec.size());
}

SVtDeviceAttributes CVirtualToken::GetAttributes() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_state.m_attr;
}

// Without a master file only the range check applies.
bool CVirtualToken::SetAttributes(const SVtDeviceAttributes& attr)
{
    if (!attr.IsValid())
        return false;
    std::lock_guard<std::mutex> lock(m_mtx);
    // The files already on the card must still fit.
    if (m_state.m_fs.m_pMF && m_state.m_fs.m_pMF->UsedRoom() > attr.m_nCapacity)
        return false;
    m_state.m_attr = attr;
    return true;
}

// Fills a local view and moves it out at the end, so *pView is untouched on failure and holds
// copies rather than pointers into the file tree. Key records are not part of it; InspectKeys
// returns those.
bool CVirtualToken::InspectFile(const std::vector<uint16_t>& vecPath, SVtFileView* pView) const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    const CVtFile* p = m_state.m_fs.Resolve(vecPath);
    if (p == nullptr || pView == nullptr)
        return false;
    SVtFileView v;
    v.m_eKind = p->m_eKind;
    v.m_wFid = p->m_wFid;
    v.m_byType = p->m_byType;
    v.m_nSize = p->m_nSize;
    std::copy(p->m_byAccess, p->m_byAccess + 4, v.m_byAccess);
    v.m_vecExtra = p->m_vecExtra;
    v.m_vecName = p->m_vecName;
    v.m_vecContent = p->m_vecContent;
    for (const auto& c : p->m_vecChildren)
        v.m_vecChildren.push_back(c->m_wFid);
    // Other kinds of file keep the view's free room of 0.
    if (p->IsDF())
        v.m_nFreeRoom = m_state.m_fs.FreeRoom(*p, m_state.m_attr.m_nCapacity);
    *pView = std::move(v);
    return true;
}

std::vector<uint16_t> CVirtualToken::CurrentDFPath() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return CVtFileSystem::PathOf(m_state.m_fs.m_pCurDF);
}

bool CVirtualToken::CurrentEF(uint16_t* pFid) const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_state.m_fs.m_pCurEF == nullptr)
        return false;
    // A null pFid is allowed, for callers that only ask whether a file is selected.
    if (pFid != nullptr)
        *pFid = m_state.m_fs.m_pCurEF->m_wFid;
    return true;
}

SVtSecurityState CVirtualToken::GetSecurityState() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_state.m_sec;
}

// Replaces the security state outright, without any PIN or key check; PINs kept for other
// directories are not touched.
void CVirtualToken::SetSecurityState(const SVtSecurityState& sec)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_state.m_sec = sec;
}

std::vector<uint8_t> CVirtualToken::GetChallenge() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_state.m_vecChallenge;
}

bool CVirtualToken::SetChallenge(const std::vector<uint8_t>& vecChallenge)
{
    if (vecChallenge.size() > 256)
        return false;
    std::lock_guard<std::mutex> lock(m_mtx);
    m_state.m_vecChallenge = vecChallenge;
    return true;
}

bool CVirtualToken::InspectKeys(const std::vector<uint16_t>& vecDFPath, std::vector<SVtKeyRecord>* pKeys) const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    const CVtFile* pDF = m_state.m_fs.Resolve(vecDFPath);
    // A missing path, a path to a file that is no directory and a directory without a key file all
    // end as null here, and *pKeys then stays as it was.
    const CVtFile* pKeyFile = pDF != nullptr && pDF->IsDF() ? pDF->KeyFile() : nullptr;
    if (pKeyFile == nullptr || pKeys == nullptr)
        return false;
    *pKeys = pKeyFile->m_vecKeys;
    return true;
}

bool CVirtualToken::InspectKey(const std::vector<uint16_t>& vecDFPath, uint8_t byType, uint8_t byId,
                               SVtKeyRecord* pKey) const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    const CVtFile* pDF = m_state.m_fs.Resolve(vecDFPath);
    const CVtFile* pKeyFile = pDF != nullptr && pDF->IsDF() ? pDF->KeyFile() : nullptr;
    const SVtKeyRecord* p = pKeyFile != nullptr ? pKeyFile->FindKey(byType, byId) : nullptr;
    if (p == nullptr || pKey == nullptr)
        return false;
    *pKey = *p;
    return true;
}

std::vector<SVtSessionSlot> CVirtualToken::InspectSessionSlots() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // Free slots are copied too, so the index in the result is the slot's id.
    return std::vector<SVtSessionSlot>(m_state.m_slots, m_state.m_slots + VT_SESSION_SLOTS);
}

}  // namespace vtoken
