// Helpers of the session's object operations: single attribute reads that count an
// unanswered attribute as 0, and the session's road to its token's object list.
#pragma once

#include <vector>

#include "cspp11/TSSafeHelper/TSPkcs11.h"

class CToken;
class IObject;

// One-byte, u32 and file-id attributes of an object; 0 when the object does not answer.
u8 ObjectFlag(IObject* pObject, CK_ATTRIBUTE_TYPE type);
u32 ObjectU32(IObject* pObject, CK_ATTRIBUTE_TYPE type);
u16 ObjectFid(IObject* pObject);
// The first byte of the template's value of the type (0 for an empty value); byDefault
// when the template does not name it.
u8 TemplateFlag(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, CK_ATTRIBUTE_TYPE type, u8 byDefault);

// The token's objects in list order; with bCheck the token first reloads them when another
// process changed them.
std::vector<IObject*> TokenObjectList(CToken* pToken, u32 bCheck);
bool TokenHoldsObject(CToken* pToken, IObject* pObject);
// The object joins the token's list (the token owns it from then on); on a failure it
// stays the caller's.
CK_RV TokenAddObject(CToken* pToken, IObject* pObject);
// Removes the object from the token (its files) and from the list.
void TokenDestroyObject(CToken* pToken, IObject* pObject);
