// One key record of a key file as WRITE KEY installs it: the key type and id that name it,
// the four attribute bytes of the command, and the key. For PIN keys (type 3A) the retry
// byte holds the maximum tries in its high nibble and the remaining tries in its low one,
// and the record remembers whether the PIN was changed since it was loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtoken {

// Key types the card gives a meaning to.
enum : uint8_t {
    VT_KEY_TRANSFER = 0x36,     // protected file transfer of a directory
    VT_KEY_PIN = 0x3A,          // PIN key: id 01 the administrator PIN, id 00 the user PIN
    VT_KEY_KEK = 0x3C,          // key-encryption key for a new device-authentication key
    VT_KEY_DEV_AUTH = 0x3F,     // device authentication (master file)
    VT_KEY_MF_TRANSFER = 0xF6,  // protected file transfer where a directory has no key of its own
    VT_KEY_EXT_AUTH = 0xF9,     // external authentication (master file)
};

const uint8_t VT_PIN_ID_USER = 0x00;
const uint8_t VT_PIN_ID_ADMIN = 0x01;
const size_t VT_MAX_KEY_LEN = 32;
// Room a record takes in its key file: id, key length, the five attribute bytes, the key.
const size_t VT_KEY_RECORD_OVERHEAD = 7;

struct SVtKeyRecord {
    SVtKeyRecord() = default;
    SVtKeyRecord(const SVtKeyRecord&) = default;
    SVtKeyRecord(SVtKeyRecord&&) = default;
    SVtKeyRecord& operator=(const SVtKeyRecord& o);
    SVtKeyRecord& operator=(SVtKeyRecord&& o);
    // The key is a secret: wiped when the record goes.
    ~SVtKeyRecord();

    uint8_t MaxTries() const { return static_cast<uint8_t>(m_byRetry >> 4); }
    uint8_t RemainingTries() const { return static_cast<uint8_t>(m_byRetry & 0x0F); }
    void SetRemainingTries(uint8_t n) { m_byRetry = static_cast<uint8_t>((m_byRetry & 0xF0) | (n & 0x0F)); }
    size_t Room() const { return VT_KEY_RECORD_OVERHEAD + m_vecKey.size(); }
    // Replaces the key, wiping the old one.
    void SetKey(const uint8_t* pKey, size_t nLen);

    uint8_t m_byType = 0;
    uint8_t m_byId = 0;
    uint8_t m_byAttr2 = 0;
    uint8_t m_byAttr3 = 0;
    uint8_t m_byRetry = 0;
    uint8_t m_byAttr5 = 0;
    bool m_bChanged = false;  // PIN keys: changed by CHANGE PIN or UNBLOCK since loading
    std::vector<uint8_t> m_vecKey;
};

}  // namespace vtoken
