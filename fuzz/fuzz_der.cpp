// Fuzz target: the DER reader and the RSA private-key import.
// Input: any bytes, read as a DER RSAPrivateKey (possibly followed by padding).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/DerReader.h"

namespace {

// Every node of the tree must describe bytes inside the input.
void CheckTree(const DerNode* node, const uint8_t* begin, const uint8_t* end, int depth)
{
    for (; node != nullptr; node = node->m_pNext) {
        if (depth > 64)
            __builtin_trap();
        if (node->m_pValue != nullptr) {
            if (node->m_pValue < begin || node->m_pValue > end ||
                node->m_nAvailable > static_cast<size_t>(end - node->m_pValue))
                __builtin_trap();
        }
        CheckTree(node->m_pChild, begin, end, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const u32 length = static_cast<u32>(size);

    DerNodePool pool;
    DerPoolInit(&pool);
    DerNode* root = nullptr;
    ParseDerTree(data, length, &root, &pool);
    CheckTree(root, data, data + size, 0);

    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xA5, sizeof(blob));
    u32 bits = 0;
    const u32 rv = GetRsaPriKeyFromAsn1(data, length, &blob, &bits);
    if (rv == 0) {
        if ((bits != 1024 && bits != 2048) || blob.BitLen != bits || blob.AlgID != SGD_RSA)
            __builtin_trap();
        // The modulus stands in the last bits / 8 bytes of its field.
        for (u32 i = 0; i < sizeof(blob.Modulus) - bits / 8; ++i)
            if (blob.Modulus[i] != 0)
                __builtin_trap();
    } else if (rv != SAR_FAIL && rv != SAR_INDATAERR) {
        __builtin_trap();
    }
    return 0;
}
