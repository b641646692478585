#include "vtoken/VtAccessPolicy.h"

#include "vtoken/VtApdu.h"

namespace vtoken {

uint16_t CVtAccessPolicy::CheckFileAccess(const CVtCardState& state, const CVtFile& file, EVtFileOp eOp) const
{
    (void)state;
    if (eOp == VT_OP_READ && RuleOn(VT_RULE_PRIVATE_KEY_UNREADABLE) && file.m_eKind == VT_FILE_EF &&
        file.m_byType == VT_EF_PRIVATE_KEY)
        return VT_SW_SECURITY;
    return VT_SW_OK;
}

}  // namespace vtoken
