// Parser of the registry export format read by the POSIX registry emulation.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tessarin\ZMT300\LOG_CONFIG\GM]
//   "MaxLogLevel"=dword:00000005
//   "LogFolder"="/var/log/zmt300"
//   "Blob"=hex:01,02,03,<backslash, then a new line>  04,05
//
// Only HKEY_LOCAL_MACHINE sections are kept. Strings take the escapes \\ and \".
// A line that does not parse is skipped; the text is outside input.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/PlatRegistry.h"

namespace plat {
namespace regfile {

// Value names folded to lower case ("" is the default value "@").
typedef std::map<std::string, RegValue> ValueMap;
// Key paths below HKEY_LOCAL_MACHINE folded to lower case, without leading or
// trailing separators, e.g. "software\\tessarin\\zmt300".
typedef std::map<std::string, ValueMap> KeyMap;

// ASCII lower case, as the names compare without regard to case.
std::string FoldCase(const std::string& s);

// Brings a key path into the form of KeyMap's keys; false when it is malformed (an
// empty component: two separators in a row). "" is HKEY_LOCAL_MACHINE itself.
bool NormaliseKeyPath(const std::string& path, std::string* out);

// Parses the whole text. False (and no keys) when it does not begin with the header line.
// Values may be installation secrets: the parser wipes every copy of their bytes that it
// frees, and the caller wipes the text and the keys (WipeKeys) before freeing them.
bool ParseRegFile(std::string_view text, KeyMap* out);

// Zeroes the bytes of every value, before the maps are freed.
void WipeValues(ValueMap* values);
void WipeKeys(KeyMap* keys);

}  // namespace regfile
}  // namespace plat
