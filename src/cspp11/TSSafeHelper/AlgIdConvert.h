// Conversions between CryptoAPI algorithm ids, the library's internal algorithm ids and the
// one-byte card codes of the container record. Pure table lookups; 0 for anything not in
// a table. The card-code tables are deliberately not inverses of each other: both triple-DES
// variants store 0x02, which reads back as three-key triple DES; SSF33 stores 0x03, which
// reads back as nothing; the MD5-and-SHA-1 digest stores 0x00, the code of DES.
#pragma once

#include "common/base/BaseTypes.h"

// The CryptoAPI ids of the Chinese algorithms (not in the system's header).
#define CALG_SM1 0x6681u
#define CALG_SM4 0x6684u
#define CALG_SM3 0x8083u

u32 CalgToAlgID(const u32* pCalg);
u32 AlgIDToCalg(const u32* pAlgId);
u8 AlgIDToCardAlg(const u32* pAlgId);
u32 CardAlgToAlgID(const u8* pCode);
