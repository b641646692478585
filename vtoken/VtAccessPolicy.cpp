/*
 * Decides whether a file operation may go ahead from the file's type, the card's security state
 * and the rules still switched on: the first broken rule answers 6982, anything else 9000.
 */
#include "vtoken/VtAccessPolicy.h"

#include "vtoken/VtApdu.h"

namespace vtoken {

uint16_t CVtAccessPolicy::CheckFileAccess(const CVtCardState& state, const CVtFile& file, EVtFileOp eOp) const
{
    bool bPrivateKey = file.m_eKind == VT_FILE_EF && file.m_byType == VT_EF_PRIVATE_KEY;
    switch (eOp) {
    case VT_OP_READ:
    case VT_OP_READ_PROTECTED:
        if (bPrivateKey && RuleOn(VT_RULE_PRIVATE_KEY_UNREADABLE))
            return VT_SW_SECURITY;
        if (file.IsKeyFile() && RuleOn(VT_RULE_KEY_FILE_UNREADABLE))
            return VT_SW_SECURITY;
        break;
    case VT_OP_UPDATE:
        // VT_OP_UPDATE_PROTECTED has no case here, so it reaches the default and passes.
        if (bPrivateKey && RuleOn(VT_RULE_PRIVATE_KEY_PROTECTED_WRITE))
            return VT_SW_SECURITY;
        break;
    case VT_OP_USE_KEY:
    case VT_OP_GENERATE:
        // The null test matters: a null parent would otherwise match a null current directory.
        if (RuleOn(VT_RULE_KEY_USE_NEEDS_USER_PIN) &&
            (!state.m_sec.m_bUserPin || file.m_pParent == nullptr || file.m_pParent != state.m_fs.m_pCurDF))
            return VT_SW_SECURITY;
        break;
    case VT_OP_ERASE:
        // Without that key in the master file, the erase needs no authentication.
        if (RuleOn(VT_RULE_ERASE_NEEDS_EXT_AUTH) && state.FindMFKey(VT_KEY_EXT_AUTH, 0x01) != nullptr &&
            !state.m_sec.m_bExtAuth)
            return VT_SW_SECURITY;
        break;
    default: break;
    }
    return VT_SW_OK;
}

}  // namespace vtoken
