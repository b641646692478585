// The token's format information as the format-information cache or the token hands it
// over, and the decision which application's changes are signalled. Input: two bytes
// (record index, name length), the name, then the record (of which the decision gets the head
// that a device object keeps). Checked: the decision reads nothing outside that head, and a
// named model matches only the exact name.
#include <cstdint>
#include <cstring>
#include <string>

#include "gm/SKObjects/SKRecords.h"

static void Check(bool b)
{
    if (!b)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const u16 wIndex = data[0] % 20u;
    const size_t nName = data[1] % 48u;
    if (size < 2 + nName)
        return 0;
    const std::string strName(reinterpret_cast<const char*>(data + 2), nName);
    FormatInfoHead* pFi = new FormatInfoHead;
    std::memset(pFi, 0, sizeof(*pFi));
    const size_t nRec = size - 2 - nName;
    std::memcpy(pFi->ab, data + 2 + nName, nRec < sizeof(pFi->ab) ? nRec : sizeof(pFi->ab));
    const bool bNotify = SKIsNotifyApplication(*pFi, strName.c_str(), wIndex);
    if (bNotify) {
        Check(SKFormatInfoUsable(pFi->ab) && (pFi->ab[SK_FI_IFMASK] & SK_FI_IF_PKCS11) != 0);
        if (pFi->ab[SK_FI_APPMODEL] == SK_MODEL_CONFIG)
            Check(std::strncmp(reinterpret_cast<const char*>(pFi->ab + SK_FI_APPNAME), strName.c_str(),
                               SK_FI_APPNAME_LEN) == 0);
        if (pFi->ab[SK_FI_APPMODEL] == SK_MODEL_FIRSTAPP)
            Check(wIndex == 0);
    }
    delete pFi;
    return 0;
}
