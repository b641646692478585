// The card's asymmetric cryptography through OpenSSL (EVP, BIGNUM, EC with NID_sm2):
// RSA key generation and raw block operations (the private one in CRT form from p, q,
// d mod (p-1), d mod (q-1) and q^-1 mod p, with n = p * q), and SM2 key generation,
// signing and verification of a 32-byte value, encryption and decryption in the cipher
// form X || Y || C2 || C3 with the SM3 key derivation. Integers are big-endian byte
// strings of fixed length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtoken {

const size_t VT_SM2_LEN = 32;

struct SVtRsaPrivate {
    std::vector<uint8_t> m_n, m_e, m_d, m_p, m_q, m_dp, m_dq, m_qi;
    ~SVtRsaPrivate();
};

// bits 1024 or 2048, e = 65537; n and d of bits / 8 bytes, the CRT values of bits / 16,
// e of 4 bytes.
bool VtRsaGenerate(int nBits, SVtRsaPrivate* pKey);
// m^e mod n of one block of the modulus length (the block below n).
bool VtRsaPublic(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e, const uint8_t* pIn, size_t nLen,
                 std::vector<uint8_t>* pOut);
// The private operation from the CRT values; the block is 2 * |p| bytes and below p * q.
bool VtRsaPrivateCrt(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q, const std::vector<uint8_t>& dp,
                     const std::vector<uint8_t>& dq, const std::vector<uint8_t>& qi, const uint8_t* pIn, size_t nLen,
                     std::vector<uint8_t>* pOut);

// d in [1, n - 2] and its public point.
bool VtSm2Generate(std::vector<uint8_t>* pD, std::vector<uint8_t>* pX, std::vector<uint8_t>* pY);
// r || s (64 bytes) over the 32-byte value e.
bool VtSm2Sign(const uint8_t* pD, const uint8_t* pE, std::vector<uint8_t>* pSig);
bool VtSm2Verify(const uint8_t* pX, const uint8_t* pY, const uint8_t* pE, const uint8_t* pSig);
// Encryption in two steps as the card answers it: a fresh k gives C1 = kG (X || Y) and
// the shared point kP (x2 || y2, a secret); then C2 || C3 for the message.
bool VtSm2EncryptStart(const uint8_t* pX, const uint8_t* pY, std::vector<uint8_t>* pC1, std::vector<uint8_t>* pShared);
bool VtSm2EncryptFinish(const std::vector<uint8_t>& vecShared, const uint8_t* pMsg, size_t nMsg,
                        std::vector<uint8_t>* pC2C3);
// Decryption of C1 (64), C2 (nC2 bytes) and C3 (32): false when C1 is not on the curve,
// the key stream is zero or C3 does not match.
bool VtSm2Decrypt(const uint8_t* pD, const uint8_t* pC1, const uint8_t* pC2, size_t nC2, const uint8_t* pC3,
                  std::vector<uint8_t>* pMsg);

bool VtSm3(const uint8_t* p, size_t n, uint8_t pOut[32]);

}  // namespace vtoken
