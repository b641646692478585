// Readers of the token's directory records (AppInfo and its cached copy, CONFIGFILE, the
// container file) and of the format information. Everything they read comes from the token
// or from shared memory: a name is measured within its field and never assumed to end in a
// NUL.
#pragma once

#include <string>

#include "gm/SKObjects/SKLayout.h"

// What makes a record count: AppInfo and CONFIGFILE records are empty when all their bytes
// are 0xFF or all 0x00; a container record is in use when its status byte is not 0.
enum ESKRecordKind { SK_REC_NAMED44, SK_REC_CONTAINER };

struct SKRecordTable {
    const u8* pRecords;
    u32 nRecords;
    ESKRecordKind eKind;
};

bool SKRecordUsed(const SKRecordTable& t, u32 i);
// The record's name: up to the first NUL within the name's room (31 characters for the
// 44-byte records, all 64 for a container).
std::string SKRecordName(const SKRecordTable& t, u32 i);
// The index of the first used record whose name field holds exactly the name; -1 when none.
int SKFindRecord(const SKRecordTable& t, const char* szName);
// The names of the used records, each followed by a NUL, and one more NUL.
std::string SKNameList(const SKRecordTable& t);
// Hands a list out: a null buffer gets only the size; a smaller *pulSize gives
// TSR_BUFFER_TOO_SMALL and leaves it as it is.
u32 SKCopyList(const std::string& strList, char* pBuf, u32* pulSize);

// True when the application (its name and record index) is the one whose changes are
// signalled, by the format information's interface mask and application model.
bool SKIsNotifyApplication(const FormatInfoHead& fi, const char* szName, u16 wIndex);
