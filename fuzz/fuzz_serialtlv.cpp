// The token's serial-number items and label as the token may answer them. Input: the
// transport's answers (see FuzzScriptDevice.h); the first answers the serial-number
// query, the next the label query. Checked: the texts stay within the callers' 33-byte
// buffers and a serial number is 16 or 32 upper-case hexadecimal digits.
#include <cstdint>
#include <cstring>

#include "FuzzScriptDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzScriptDevice* pDev = CFuzzScriptDevice::Get();
    pDev->Load(data, size);

    char* pSN = new char[DEV_SN_TEXT_LEN];
    if (pDev->GetSN(pSN) == TSR_OK) {
        const size_t n = strnlen(pSN, DEV_SN_TEXT_LEN);
        FuzzCheck(n == 16 || n == 32);
        for (size_t i = 0; i < n; ++i)
            FuzzCheck((pSN[i] >= '0' && pSN[i] <= '9') || (pSN[i] >= 'A' && pSN[i] <= 'F'));
    }
    delete[] pSN;

    char* pLabel = new char[DEV_LABEL_TEXT_LEN];
    if (pDev->GetLabel(pLabel) == TSR_OK)
        FuzzCheck(strnlen(pLabel, DEV_LABEL_TEXT_LEN) < DEV_LABEL_TEXT_LEN);
    delete[] pLabel;

    // The device information record takes both, and the rest of the answers.
    DeviceInfoRecord* pInfo = new DeviceInfoRecord;
    if (pDev->GetDevInfo(pInfo) == TSR_OK) {
        FuzzCheck(pInfo->szLabel[31] == '\0');
        FuzzCheck(pInfo->szSerialNumber[31] == '\0');
    }
    delete pInfo;
    return 0;
}
