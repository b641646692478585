// The card's cryptography, all of it through OpenSSL: two-key triple DES (K1 K2 K1) in
// ECB and the command MAC of secure messaging, SM4 in ECB, and wiping of secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtoken {

const size_t VT_DES_BLOCK = 8;
const size_t VT_SM4_BLOCK = 16;
const size_t VT_MAC_LEN = 4;

// ECB over n bytes (a multiple of the block) with a 16-byte key; false on a bad length or
// an OpenSSL failure. In and out may be the same buffer.
bool VtDes3Ecb(const uint8_t* pKey, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt);
bool VtSm4Ecb(const uint8_t* pKey, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt);

// The MAC of secure messaging: the input padded with 80 and zero bytes to the next
// multiple of 8 (always at least one byte), enciphered with triple DES in CBC mode under
// the 16-byte key with the 8-byte initial value; the first 4 bytes of the last block.
bool VtDes3Mac(const uint8_t* pKey, const uint8_t* pIv, const uint8_t* pIn, size_t n, uint8_t pMac[VT_MAC_LEN]);

// The command MAC: the MAC above over the four header bytes, the data length (one byte)
// and the data.
bool VtDes3CommandMac(const uint8_t* pKey, const uint8_t* pIv, const uint8_t pHeader[4], const uint8_t* pData,
                      size_t nData, uint8_t pMac[VT_MAC_LEN]);

// Equality that takes the same time whatever the bytes.
bool VtSecretEqual(const uint8_t* pA, const uint8_t* pB, size_t n);

// Random bytes from OpenSSL's generator.
bool VtRandom(uint8_t* p, size_t n);

void VtWipe(void* p, size_t n);
void VtWipe(std::vector<uint8_t>& vec);

// A byte buffer for secrets that is wiped when it goes.
class CVtSecretBytes {
public:
    explicit CVtSecretBytes(size_t n = 0) : m_vec(n, 0) {}
    CVtSecretBytes(const CVtSecretBytes&) = delete;
    CVtSecretBytes& operator=(const CVtSecretBytes&) = delete;
    ~CVtSecretBytes() { VtWipe(m_vec); }

    uint8_t* data() { return m_vec.data(); }
    const uint8_t* data() const { return m_vec.data(); }
    size_t size() const { return m_vec.size(); }
    uint8_t& operator[](size_t i) { return m_vec[i]; }
    const uint8_t& operator[](size_t i) const { return m_vec[i]; }

private:
    std::vector<uint8_t> m_vec;
};

}  // namespace vtoken
