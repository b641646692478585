/*
 * The maker's function table: what the maker's production tools obtain through
 * SKFI_Func and ordinary applications are not given. SKFI_FormatKey formats a token with
 * a format information record; SKFI_CardReset resets a token's card and puts it back in
 * its master file. The table lives as long as the library; the caller does not free it.
 */
#ifndef SKF_MAKER_H
#define SKF_MAKER_H

#include "skf.h"
#include "skf_formatinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG(DEVAPI* PFN_SKFI_FormatKey)(DEVHANDLE hDev, FormatInfo* pFormatParam);
typedef ULONG(DEVAPI* PFN_SKFI_CardReset)(DEVHANDLE hDev);

#pragma pack(push, 1)
typedef struct Struct_SKFI_FUNCLIST {
    PFN_SKFI_FormatKey SKFI_FormatKey;
    PFN_SKFI_CardReset SKFI_CardReset;
} SKFI_FUNCLIST, *PSKFI_FUNCLIST;
#pragma pack(pop)

SKF_STATIC_ASSERT(sizeof(SKFI_FUNCLIST) == 2 * sizeof(void*), "SKFI_FUNCLIST layout");

/* pbCode, ulCodeLen: the maker's access code. */
ULONG DEVAPI SKFI_Func(PSKFI_FUNCLIST* ppFuncTable, BYTE* pbCode, ULONG ulCodeLen);

#ifdef __cplusplus
}
#endif

#endif /* SKF_MAKER_H */
