// The process-wide smart-card service instance, and what both backends share.
#include <atomic>
#include <cstring>

#include "platform/PcscBackend.h"
#include "platform/PlatPcsc.h"

namespace plat {

// The system's service, from the backend.
IPcsc* SystemPcsc();

namespace {
// Not owned; null makes GetPcsc() fall back to the system's service.
std::atomic<IPcsc*> g_pTestPcsc{nullptr};
}  // namespace

IPcsc* GetPcsc()
{
    IPcsc* p = g_pTestPcsc.load(std::memory_order_acquire);
    return p != nullptr ? p : SystemPcsc();
}

void SetPcscForTests(IPcsc* pcsc) { g_pTestPcsc.store(pcsc, std::memory_order_release); }

// Calls list once for the length and once for the data, up to eight rounds. The output is cleared
// first, so a failure leaves it empty.
uint32_t PcscListReaders(const PcscListFn& list, std::vector<char>* readers)
{
    if (readers == nullptr)
        return PCSC_E_INVALID_PARAMETER;
    readers->clear();
    // The list may grow between asking for its length and reading it: ask again then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint32_t len = 0;
        uint32_t rv = list(nullptr, &len);
        if (rv != PCSC_S_SUCCESS)
            return rv;
        // Two spare bytes give room for a double terminator, and the enlarged size is what the
        // second call is told.
        std::vector<char> buf(static_cast<size_t>(len) + 2, '\0');
        len = static_cast<uint32_t>(buf.size());
        rv = list(buf.data(), &len);
        if (rv == PCSC_E_INSUFFICIENT_BUFFER)
            continue;
        if (rv != PCSC_S_SUCCESS)
            return rv;
        // Clamped so that a reported length beyond the buffer cannot make resize add bytes the
        // service did not write.
        if (len > buf.size())
            len = static_cast<uint32_t>(buf.size());
        buf.resize(len);
        // Always ends with an empty name, whatever the service wrote.
        while (buf.size() < 2 || buf[buf.size() - 1] != '\0' || buf[buf.size() - 2] != '\0')
            buf.push_back('\0');
        readers->swap(buf);
        return PCSC_S_SUCCESS;
    }
    return PCSC_E_INSUFFICIENT_BUFFER;
}

// Queries into local buffers and then copies out what the caller asked for; each output pointer
// may be null, but atr needs atrLen to give its room.
uint32_t PcscStatus(const PcscStatusFn& query, std::string* reader, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                    uint32_t* atrLen)
{
    if (atr != nullptr && atrLen == nullptr)
        return PCSC_E_INVALID_PARAMETER;
    std::vector<char> name(264, '\0');
    uint8_t atrBuf[PCSC_MAX_ATR];
    uint32_t rv = PCSC_S_SUCCESS;
    uint32_t nameLen = 0, st = 0, proto = 0, atrBufLen = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        nameLen = static_cast<uint32_t>(name.size());
        atrBufLen = sizeof(atrBuf);
        rv = query(name.data(), &nameLen, &st, &proto, atrBuf, &atrBufLen);
        // Another try helps only if the name was what did not fit. When nameLen fits the buffer,
        // the error is returned as it is.
        if (rv != PCSC_E_INSUFFICIENT_BUFFER || nameLen <= name.size())
            break;
        name.assign(static_cast<size_t>(nameLen) + 1, '\0');
    }
    if (rv != PCSC_S_SUCCESS)
        return rv;
    if (atrBufLen > sizeof(atrBuf))
        atrBufLen = sizeof(atrBuf);
    // Bounds the scan below, which reads name up to nameLen.
    if (nameLen > name.size())
        nameLen = static_cast<uint32_t>(name.size());
    if (reader != nullptr) {
        // The length counts the list's NULs; the name ends at the first.
        size_t n = 0;
        while (n < nameLen && name[n] != '\0')
            ++n;
        reader->assign(name.data(), n);
    }
    if (state != nullptr)
        *state = st;
    if (protocol != nullptr)
        *protocol = proto;
    if (atrLen != nullptr) {
        // The caller's room is saved before *atrLen is overwritten with the actual length. With
        // room 10 and a 20-byte ATR the call fails, but *atrLen says 20 and the reader, state and
        // protocol are already filled in. A null atr asks for the length alone.
        uint32_t room = *atrLen;
        *atrLen = atrBufLen;
        if (atr != nullptr) {
            if (room < atrBufLen)
                return PCSC_E_INSUFFICIENT_BUFFER;
            memcpy(atr, atrBuf, atrBufLen);
        }
    }
    return PCSC_S_SUCCESS;
}

void PcscSetReaderAtr(PcscReaderState* s, const uint8_t* atr, size_t len, size_t room)
{
    // The copied length is the smallest of len, room and PCSC_MAX_ATR, and atrLen records that
    // number rather than len. Bytes of s->atr beyond it keep their old content.
    size_t n = len;
    if (n > room)
        n = room;
    if (n > PCSC_MAX_ATR)
        n = PCSC_MAX_ATR;
    memcpy(s->atr, atr, n);
    s->atrLen = static_cast<uint32_t>(n);
}

}  // namespace plat
