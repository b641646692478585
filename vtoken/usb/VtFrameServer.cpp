/*
 * Turns each SCSI or HID call into one request message and one answer message on a loopback
 * socket, and holds both ends of that exchange. A remote object encodes an operation byte and the
 * arguments, then decodes a result code followed by the outputs. On the server one thread accepts
 * connections and gives each its own thread, which decodes a request, runs the call on the double
 * and sends the answer. The field order stands both in Answer and in the remote methods, so the
 * two must change together. A failed exchange gives the client kGone; a malformed request ends the
 * connection.
 */
#include "vtoken/usb/VtFrameServer.h"

#include <openssl/crypto.h>

#include <cstring>

namespace vtoken {

namespace {

// These values go over the wire, so client and server must agree on them. Answer tells the
// services apart by range: below OP_HID_LIST (20) is SCSI, from 20 on is HID, so a new SCSI
// operation must stay below 20.
enum : uint8_t {
    OP_SCSI_LIST = 1,
    OP_SCSI_OPEN,
    OP_SCSI_CLOSE,
    OP_SCSI_EXECUTE,
    OP_HID_LIST = 20,
    OP_HID_OPEN,
    OP_HID_CLOSE,
    OP_HID_CAPS,
    OP_HID_WRITE,
    OP_HID_READ,
    OP_HID_SET_FEATURE,
    OP_HID_GET_FEATURE,
    OP_HID_CONFIG,
};

const uint32_t kGone = plat::HID_ERROR_NOT_CONNECTED;  // the server cannot be reached
// Bounds one transfer on both sides: the client refuses more before it sends anything, and the
// server drops a connection that asks for more.
const size_t kMaxData = 4096;
// The rest of a request once its first byte came; a client that stops sending in the
// middle loses its connection.
const uint32_t kRequestMs = 30000;
// A client's wait for an answer: a server that stops answering fails the call with kGone
// instead of holding the client. Above the longest wait a double makes in one call.
const uint32_t kAnswerMs = 60000;
// How long a server thread may wait before it looks at m_bStop again.
const uint32_t kPollMs = 200;

void PutPaths(CVtWireOut& out, const std::vector<std::string>& paths)
{
    out.U32(static_cast<uint32_t>(paths.size()));
    for (const std::string& p : paths)
        out.Text(p);
}

bool GetPaths(CVtWireIn& in, std::vector<std::string>* paths)
{
    uint32_t n = 0;
    // A larger count is taken as malformed, and the caller then returns kGone even if the result
    // code before it was 0.
    if (!in.U32(&n) || n > 256)
        return false;
    paths->clear();
    for (uint32_t i = 0; i < n; ++i) {
        std::string s;
        if (!in.Text(&s))
            return false;
        paths->push_back(s);
    }
    return true;
}

// One request and its answer. A call that fails leaves the connection closed, so that a
// late answer is never taken for the next call's.
bool RemoteCall(VT_SOCKET* pSocket, const std::vector<uint8_t>& vecRequest, std::vector<uint8_t>* pAnswer)
{
    // A connection once lost is not opened again: each later call on the same remote object fails
    // here at once.
    if (*pSocket == VT_NO_SOCKET)
        return false;
    if (VtSendMessage(*pSocket, vecRequest) && VtReceiveMessage(*pSocket, pAnswer, kAnswerMs))
        return true;
    VtCloseSocket(*pSocket);
    *pSocket = VT_NO_SOCKET;
    return false;
}

}  // namespace

CVtFrameServer::CVtFrameServer(plat::IScsi* pScsi, plat::IHid* pHid) : m_pScsi(pScsi), m_pHid(pHid) {}

CVtFrameServer::~CVtFrameServer() { Stop(); }

bool CVtFrameServer::Start(uint16_t wPort)
{
    // Stop resets m_listen, so a stopped server can be started again, but not one that still
    // listens.
    if (m_listen != VT_NO_SOCKET)
        return false;
    m_listen = VtListenLoopback(wPort, &m_wPort);
    if (m_listen == VT_NO_SOCKET)
        return false;
    // Cleared before the thread starts, because AcceptLoop tests it first and would end at once
    // after an earlier Stop.
    m_bStop = false;
    m_accept = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters: the accept thread ends first, then the client sockets are shut down, their
// threads joined, and only then are the sockets closed. The destructor also comes through here
// after an explicit Stop, when both vectors are already empty.
void CVtFrameServer::Stop()
{
    m_bStop = true;
    if (m_accept.joinable())
        m_accept.join();
    // No thread is added any more: the clients' threads see the stop within one step.
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Shut down, not closed: a client thread may still be using the socket, and a closed
        // descriptor's number could be given to something else meanwhile.
        for (VT_SOCKET s : m_vecClients)
            VtShutdownSocket(s);
    }
    // Joined without m_mtx, since the accept thread, which alone adds to these vectors, has ended.
    for (std::thread& t : m_vecThreads)
        if (t.joinable())
            t.join();
    m_vecThreads.clear();
    for (VT_SOCKET s : m_vecClients)
        VtCloseSocket(s);
    m_vecClients.clear();
    VtCloseSocket(m_listen);
    m_listen = VT_NO_SOCKET;
}

void CVtFrameServer::AcceptLoop()
{
    while (!m_bStop) {
        const int r = VtWaitReadable(m_listen, kPollMs);
        if (r < 0)
            break;
        if (r == 0)
            continue;
        // A connection that went away before it was taken leaves nothing to accept: the
        // loop goes on for the next one.
        VT_SOCKET s = VtAccept(m_listen);
        if (s == VT_NO_SOCKET)
            continue;
        std::lock_guard<std::mutex> lock(m_mtx);
        // A stop that came during the accept must close the new socket here: it is not yet in
        // m_vecClients, so Stop would not find it.
        if (m_bStop) {
            VtCloseSocket(s);
            break;
        }
        // Both entries stay until Stop, also when the client has long gone.
        m_vecClients.push_back(s);
        m_vecThreads.emplace_back([this, s] { Serve(s); });
    }
}

void CVtFrameServer::Serve(VT_SOCKET s)
{
    std::vector<uint8_t> vecRequest, vecAnswer;
    // Waits in short steps so that a stop is seen whether or not the system wakes a
    // blocked receive of a socket that is shut down.
    while (!m_bStop) {
        const int r = VtWaitReadable(s, kPollMs);
        if (r < 0)
            break;
        if (r == 0)
            continue;
        // Requests of one connection are answered strictly in turn. One that Answer cannot decode
        // gets no reply; the loop ends and the client's waiting call fails.
        if (!VtReceiveMessage(s, &vecRequest, kRequestMs) || !Answer(vecRequest, &vecAnswer) ||
            !VtSendMessage(s, vecAnswer))
            break;
    }
    // The socket is left open because m_vecClients still lists it and Stop closes it; a close here
    // as well would close the same number twice.
    VtShutdownSocket(s);
    // The card ran OpenSSL in this thread: its thread-local state goes with the thread.
    OPENSSL_thread_stop();
}

// Decodes a request, makes the call and encodes the result. False means a malformed request or an
// absent service and costs the client its connection; an error code from the double is an ordinary
// answer and travels as its first field. *pAnswer is written only on success.
bool CVtFrameServer::Answer(const std::vector<uint8_t>& vecRequest, std::vector<uint8_t>* pAnswer)
{
    CVtWireIn in(vecRequest);
    CVtWireOut out;
    uint8_t op = 0;
    if (!in.U8(&op))
        return false;
    if (op < OP_HID_LIST && m_pScsi == nullptr)
        return false;
    if (op >= OP_HID_LIST && m_pHid == nullptr)
        return false;
    uint64_t h = 0;
    switch (op) {
    case OP_SCSI_LIST: {
        uint32_t cls = 0;
        if (!in.U32(&cls))
            return false;
        std::vector<std::string> paths;
        // The path list follows the result code even when the call failed, because the client
        // decodes both before it returns the code.
        out.U32(m_pScsi->ListInterfaces(cls, &paths));
        PutPaths(out, paths);
        break;
    }
    case OP_SCSI_OPEN: {
        std::string path;
        if (!in.Text(&path))
            return false;
        plat::SCSI_HANDLE hOut = 0;
        out.U32(m_pScsi->Open(path, &hOut)).U64(hOut);
        break;
    }
    case OP_SCSI_CLOSE:
        if (!in.U64(&h))
            return false;
        m_pScsi->Close(static_cast<plat::SCSI_HANDLE>(h));
        // Close has no result, but the client waits for an answer to every request; this zero
        // tells it that the handle is closed on the double.
        out.U32(0);
        break;
    case OP_SCSI_EXECUTE: {
        plat::ScsiCommand cmd;
        uint32_t nDataLen = 0;
        std::vector<uint8_t> cdb, data;
        // All lengths are checked before anything is copied: the CDB must fit cmd.cdb, and a data
        // length of 4097 is refused while 4096 passes.
        if (!in.U64(&h) || !in.U8(&cmd.pathId) || !in.U8(&cmd.targetId) || !in.U8(&cmd.lun) ||
            !in.Bytes(&cdb, plat::SCSI_CDB_ROOM) || !in.U8(&cmd.direction) || !in.U32(&cmd.timeoutSec) ||
            !in.U32(&nDataLen) || nDataLen > kMaxData || !in.Bytes(&data, kMaxData))
            return false;
        cmd.cdbLen = static_cast<uint8_t>(cdb.size());
        if (!cdb.empty())
            std::memcpy(cmd.cdb, cdb.data(), cdb.size());
        // Data to the device came with the request; a receive buffer arrives as the host
        // left it, so that the double sees whether it was zeroed.
        data.resize(nDataLen, 0);
        // A command without data passes a null pointer, as data() of an empty vector need not be
        // null.
        cmd.data = data.empty() ? nullptr : data.data();
        cmd.dataLen = nDataLen;
        const uint32_t rv = m_pScsi->Execute(static_cast<plat::SCSI_HANDLE>(h), &cmd);
        out.U32(rv).U8(cmd.scsiStatus).Bytes(cmd.sense, cmd.senseLen);
        // For a command that reads, the whole buffer goes back, whatever count Execute left in
        // cmd.dataLen. Other directions send an empty block, so that the field is still there for
        // the client.
        out.Bytes(data.data(), cmd.direction == plat::SCSI_DATA_IN ? data.size() : 0);
        break;
    }
    case OP_HID_LIST: {
        std::vector<std::string> paths;
        out.U32(m_pHid->ListInterfaces(&paths));
        PutPaths(out, paths);
        break;
    }
    case OP_HID_OPEN: {
        std::string path;
        if (!in.Text(&path))
            return false;
        plat::HID_HANDLE hOut = 0;
        out.U32(m_pHid->Open(path, &hOut)).U64(hOut);
        break;
    }
    case OP_HID_CLOSE:
        if (!in.U64(&h))
            return false;
        m_pHid->Close(static_cast<plat::HID_HANDLE>(h));
        out.U32(0);
        break;
    case OP_HID_CAPS: {
        if (!in.U64(&h))
            return false;
        plat::HidCaps caps;
        out.U32(m_pHid->GetCaps(static_cast<plat::HID_HANDLE>(h), &caps));
        out.U16(caps.inputReportLen).U16(caps.outputReportLen).U16(caps.featureReportLen);
        break;
    }
    // Both share one request layout; the timeout is decoded for either but used by Write alone.
    case OP_HID_WRITE:
    case OP_HID_SET_FEATURE: {
        uint32_t nTimeout = 0;
        std::vector<uint8_t> data;
        if (!in.U64(&h) || !in.U32(&nTimeout) || !in.Bytes(&data, kMaxData))
            return false;
        const auto hh = static_cast<plat::HID_HANDLE>(h);
        const uint32_t n = static_cast<uint32_t>(data.size());
        out.U32(op == OP_HID_WRITE ? m_pHid->Write(hh, data.data(), n, nTimeout)
                                   : m_pHid->SetFeature(hh, data.data(), n));
        break;
    }
    // The size of the buffer that the client sent is also the length asked of the double, so the
    // request needs no separate length field.
    case OP_HID_READ:
    case OP_HID_GET_FEATURE:
    case OP_HID_CONFIG: {
        uint32_t nTimeout = 0;
        std::vector<uint8_t> data;
        if (!in.U64(&h) || !in.U32(&nTimeout) || !in.Bytes(&data, kMaxData))
            return false;
        const auto hh = static_cast<plat::HID_HANDLE>(h);
        const uint32_t n = static_cast<uint32_t>(data.size());
        // Starts at the full length because only Read reports a count; the other two send the
        // whole buffer back.
        uint32_t got = n, rv;
        if (op == OP_HID_READ)
            rv = m_pHid->Read(hh, data.data(), n, nTimeout, &got);
        else if (op == OP_HID_GET_FEATURE)
            rv = m_pHid->GetFeature(hh, data.data(), n);
        else
            rv = m_pHid->GetConfiguration(hh, data.data(), n);
        // Keeps the answer inside the buffer: with n = 64 and a reported 70, 64 bytes are sent.
        if (got > n)
            got = n;
        out.U32(rv).Bytes(data.data(), got);
        break;
    }
    default: return false;
    }
    *pAnswer = out.Body();
    return true;
}

CVtScsiRemote::CVtScsiRemote(uint16_t wPort) : m_s(VtConnectLoopback(wPort)) {}

CVtScsiRemote::~CVtScsiRemote() { VtCloseSocket(m_s); }

// The lock spans sending and receiving, so that two threads sharing this object cannot take each
// other's answers.
bool CVtScsiRemote::Call(const std::vector<uint8_t>& vecRequest, std::vector<uint8_t>* pAnswer)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return RemoteCall(&m_s, vecRequest, pAnswer);
}

uint32_t CVtScsiRemote::ListInterfaces(uint32_t devClass, std::vector<std::string>* paths)
{
    std::vector<uint8_t> ans;
    uint32_t rv = kGone;
    // A null argument is refused before the exchange, which leaves the connection usable.
    if (paths == nullptr || !Call(CVtWireOut().U8(OP_SCSI_LIST).U32(devClass).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    return in.U32(&rv) && GetPaths(in, paths) ? rv : kGone;
}

uint32_t CVtScsiRemote::Open(const std::string& path, plat::SCSI_HANDLE* out)
{
    std::vector<uint8_t> ans;
    uint32_t rv = kGone;
    uint64_t h = 0;
    if (out == nullptr || !Call(CVtWireOut().U8(OP_SCSI_OPEN).Text(path).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    // *out is set only after a complete answer, but then also when the result code is an error;
    // the handle is then what the server's Open left, 0 if it wrote none.
    if (!in.U32(&rv) || !in.U64(&h))
        return kGone;
    *out = static_cast<plat::SCSI_HANDLE>(h);
    return rv;
}

void CVtScsiRemote::Close(plat::SCSI_HANDLE h)
{
    std::vector<uint8_t> ans;
    Call(CVtWireOut().U8(OP_SCSI_CLOSE).U64(h).Body(), &ans);
}

uint32_t CVtScsiRemote::Execute(plat::SCSI_HANDLE h, plat::ScsiCommand* cmd)
{
    // Refused here because the server would answer an oversized request by dropping the
    // connection, failing the later calls too.
    if (cmd == nullptr || cmd->dataLen > kMaxData)
        return kGone;
    CVtWireOut req;
    req.U8(OP_SCSI_EXECUTE).U64(h).U8(cmd->pathId).U8(cmd->targetId).U8(cmd->lun);
    req.Bytes(cmd->cdb, cmd->cdbLen > plat::SCSI_CDB_ROOM ? plat::SCSI_CDB_ROOM : cmd->cdbLen);
    req.U8(cmd->direction).U32(cmd->timeoutSec).U32(cmd->dataLen);
    // The buffer is sent for reads as well. With a null pointer and dataLen 36, an empty block
    // goes out and the server fills 36 zero bytes.
    req.Bytes(cmd->data, cmd->data != nullptr ? cmd->dataLen : 0);
    std::vector<uint8_t> ans, sense, data;
    uint32_t rv = kGone;
    if (!Call(req.Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    // The limits make the copies below fit: sense data within cmd->sense, and data within the
    // length the caller gave. An answer cut short gives kGone, though scsiStatus may already have
    // been changed.
    if (!in.U32(&rv) || !in.U8(&cmd->scsiStatus) || !in.Bytes(&sense, plat::SCSI_SENSE_ROOM) ||
        !in.Bytes(&data, cmd->dataLen))
        return kGone;
    cmd->senseLen = static_cast<uint8_t>(sense.size());
    if (!sense.empty())
        std::memcpy(cmd->sense, sense.data(), sense.size());
    if (!data.empty() && cmd->data != nullptr)
        std::memcpy(cmd->data, data.data(), data.size());
    return rv;
}

CVtHidRemote::CVtHidRemote(uint16_t wPort) : m_s(VtConnectLoopback(wPort)) {}

CVtHidRemote::~CVtHidRemote() { VtCloseSocket(m_s); }

// One exchange at a time, as for SCSI: a Read that waits on the server holds up a Write from
// another thread on this object.
bool CVtHidRemote::Call(const std::vector<uint8_t>& vecRequest, std::vector<uint8_t>* pAnswer)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return RemoteCall(&m_s, vecRequest, pAnswer);
}

uint32_t CVtHidRemote::ListInterfaces(std::vector<std::string>* paths)
{
    std::vector<uint8_t> ans;
    uint32_t rv = kGone;
    if (paths == nullptr || !Call(CVtWireOut().U8(OP_HID_LIST).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    return in.U32(&rv) && GetPaths(in, paths) ? rv : kGone;
}

uint32_t CVtHidRemote::Open(const std::string& path, plat::HID_HANDLE* out)
{
    std::vector<uint8_t> ans;
    uint32_t rv = kGone;
    uint64_t h = 0;
    if (out == nullptr || !Call(CVtWireOut().U8(OP_HID_OPEN).Text(path).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    if (!in.U32(&rv) || !in.U64(&h))
        return kGone;
    *out = static_cast<plat::HID_HANDLE>(h);
    return rv;
}

void CVtHidRemote::Close(plat::HID_HANDLE h)
{
    std::vector<uint8_t> ans;
    Call(CVtWireOut().U8(OP_HID_CLOSE).U64(h).Body(), &ans);
}

uint32_t CVtHidRemote::GetCaps(plat::HID_HANDLE h, plat::HidCaps* caps)
{
    std::vector<uint8_t> ans;
    uint32_t rv = kGone;
    if (caps == nullptr || !Call(CVtWireOut().U8(OP_HID_CAPS).U64(h).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    // The lengths are stored as they are decoded, so after kGone some of *caps may have changed.
    if (!in.U32(&rv) || !in.U16(&caps->inputReportLen) || !in.U16(&caps->outputReportLen) ||
        !in.U16(&caps->featureReportLen))
        return kGone;
    return rv;
}

uint32_t CVtHidRemote::Write(plat::HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs)
{
    std::vector<uint8_t> ans;
    uint32_t rv = kGone;
    if (report == nullptr || len > kMaxData ||
        !Call(CVtWireOut().U8(OP_HID_WRITE).U64(h).U32(timeoutMs).Bytes(report, len).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    return in.U32(&rv) ? rv : kGone;
}

uint32_t CVtHidRemote::SetFeature(plat::HID_HANDLE h, const uint8_t* report, uint32_t len)
{
    std::vector<uint8_t> ans;
    uint32_t rv = kGone;
    // The timeout of 0 only fills the field that the layout shared with OP_HID_WRITE requires.
    if (report == nullptr || len > kMaxData ||
        !Call(CVtWireOut().U8(OP_HID_SET_FEATURE).U64(h).U32(0).Bytes(report, len).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    return in.U32(&rv) ? rv : kGone;
}

namespace {
// A call that sends a buffer and gets it back filled.
template <typename CallFn>
uint32_t FillCall(CallFn call, uint8_t op, plat::HID_HANDLE h, uint32_t timeoutMs, uint8_t* buf, uint32_t len,
                  uint32_t* got)
{
    // The exchange comes in as a function because Call is private to CVtHidRemote; the methods
    // below wrap it in a lambda.
    std::vector<uint8_t> ans, data;
    uint32_t rv = kGone;
    if (buf == nullptr || len > kMaxData ||
        !call(CVtWireOut().U8(op).U64(h).U32(timeoutMs).Bytes(buf, len).Body(), &ans))
        return kGone;
    CVtWireIn in(ans);
    // An answer longer than len is refused, so the copy cannot overrun buf. A shorter one leaves
    // the rest of buf as it was.
    if (!in.U32(&rv) || !in.Bytes(&data, len))
        return kGone;
    if (!data.empty())
        std::memcpy(buf, data.data(), data.size());
    if (got != nullptr)
        *got = static_cast<uint32_t>(data.size());
    return rv;
}
}  // namespace

uint32_t CVtHidRemote::Read(plat::HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got)
{
    uint32_t n = 0;
    const uint32_t rv = FillCall([this](const std::vector<uint8_t>& q, std::vector<uint8_t>* a) { return Call(q, a); },
                                 OP_HID_READ, h, timeoutMs, report, len, &n);
    // A failed read reports 0 bytes, since the server's count starts at the full length and may
    // come back unchanged with an error.
    if (got != nullptr)
        *got = rv == 0 ? n : 0;
    return rv;
}

// No count is passed on, as the server returns the full buffer for this call and for
// GetConfiguration.
uint32_t CVtHidRemote::GetFeature(plat::HID_HANDLE h, uint8_t* report, uint32_t len)
{
    return FillCall([this](const std::vector<uint8_t>& q, std::vector<uint8_t>* a) { return Call(q, a); },
                    OP_HID_GET_FEATURE, h, 0, report, len, nullptr);
}

uint32_t CVtHidRemote::GetConfiguration(plat::HID_HANDLE h, uint8_t* buf, uint32_t len)
{
    return FillCall([this](const std::vector<uint8_t>& q, std::vector<uint8_t>* a) { return Call(q, a); },
                    OP_HID_CONFIG, h, 0, buf, len, nullptr);
}

}  // namespace vtoken
