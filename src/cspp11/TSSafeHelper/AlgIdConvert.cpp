/*
 * Translates algorithm ids by scanning small fixed tables from the top and returning the first
 * match. One table serves both directions between CryptoAPI and internal ids, because no value
 * repeats in either of its columns; the card codes have a separate table for each direction. A
 * null pointer gives 0, the same answer as an id that is not listed.
 */
#include "cspp11/TSSafeHelper/AlgIdConvert.h"

#include <cstddef>

namespace {

struct SCalgPair {
    u32 nCalg;
    u32 nAlgId;
};

// CryptoAPI id and internal id, read both ways.
const SCalgPair kCalgTable[] = {
    {0x6601u, 0x101u},                                          // CALG_DES
    {0x6609u, 0x102u},                                          // CALG_3DES_112
    {0x6603u, 0x103u},                                          // CALG_3DES
    {CALG_SM1, 0x109u}, {CALG_SM4, 0x10Au}, {0x8003u, 0x403u},  // CALG_MD5
    {0x8008u, 0x404u},                                          // CALG_SSL3_SHAMD5
    {CALG_SM3, 0x405u}, {0x8004u, 0x406u},                      // CALG_SHA1
    {0x800Cu, 0x407u},                                          // CALG_SHA_256
};

struct SCardPair {
    u32 nAlgId;
    u8 byCode;
};

const SCardPair kToCard[] = {
    {0x101u, 0x00u}, {0x102u, 0x02u}, {0x103u, 0x02u}, {0x109u, 0x05u}, {0x10Au, 0x06u},
    {0x10Bu, 0x03u}, {0x201u, 0xA1u}, {0x202u, 0xA2u}, {0x203u, 0xA4u}, {0x403u, 0x21u},
    {0x405u, 0x22u}, {0x406u, 0x11u}, {0x407u, 0x12u},
};

const SCardPair kFromCard[] = {
    {0x101u, 0x00u}, {0x103u, 0x02u}, {0x109u, 0x05u}, {0x10Au, 0x06u}, {0x406u, 0x11u}, {0x407u, 0x12u},
    {0x403u, 0x21u}, {0x405u, 0x22u}, {0x201u, 0xA1u}, {0x202u, 0xA2u}, {0x203u, 0xA4u},
};

}  // namespace

u32 CalgToAlgID(const u32* pCalg)
{
    if (pCalg == nullptr)
        return 0;
    for (const SCalgPair& p : kCalgTable)
        if (p.nCalg == *pCalg)
            return p.nAlgId;
    return 0;
}

u32 AlgIDToCalg(const u32* pAlgId)
{
    if (pAlgId == nullptr)
        return 0;
    for (const SCalgPair& p : kCalgTable)
        if (p.nAlgId == *pAlgId)
            return p.nCalg;
    return 0;
}

// 0 is also the card code of DES (0x101), so the result alone cannot tell DES from a miss or a
// null pointer.
u8 AlgIDToCardAlg(const u32* pAlgId)
{
    if (pAlgId == nullptr)
        return 0;
    for (const SCardPair& p : kToCard)
        if (p.nAlgId == *pAlgId)
            return p.byCode;
    return 0;
}

// Code 0 is a listed code here, not a miss: it yields 0x101, so callers must know that a key
// exists before they convert its code.
u32 CardAlgToAlgID(const u8* pCode)
{
    if (pCode == nullptr)
        return 0;
    for (const SCardPair& p : kFromCard)
        if (p.byCode == *pCode)
            return p.nAlgId;
    return 0;
}
