// The access-policy layer: every file operation asks it before it changes or reveals
// anything. Tests switch single rules off, or replace the policy.
#pragma once

#include <cstdint>

#include "vtoken/VtCardState.h"

namespace vtoken {

enum EVtFileOp {
    VT_OP_READ,     // READ BINARY of the file
    VT_OP_UPDATE,   // UPDATE BINARY of the file
    VT_OP_CREATE,   // CREATE FILE in the directory
    VT_OP_DELETE,   // DELETE of the file
    VT_OP_ERASE,    // ERASE of the master file
};

class IVtAccessPolicy {
public:
    virtual ~IVtAccessPolicy() = default;
    // VT_SW_OK to allow, or the status word of the refusal.
    virtual uint16_t CheckFileAccess(const CVtCardState& state, const CVtFile& file, EVtFileOp eOp) const = 0;
};

// The token's own rules, each of which can be switched off.
class CVtAccessPolicy : public IVtAccessPolicy {
public:
    enum : uint32_t {
        // Private-key files never leave the token.
        VT_RULE_PRIVATE_KEY_UNREADABLE = 0x00000001u,
        VT_RULE_ALL = 0x00000001u,
    };

    uint16_t CheckFileAccess(const CVtCardState& state, const CVtFile& file, EVtFileOp eOp) const override;

    void SetRule(uint32_t nRule, bool bOn) { m_nRules = bOn ? (m_nRules | nRule) : (m_nRules & ~nRule); }
    bool RuleOn(uint32_t nRule) const { return (m_nRules & nRule) != 0; }

private:
    uint32_t m_nRules = VT_RULE_ALL;
};

// The state's policy decides; without one everything is allowed.
inline uint16_t VtCheckAccess(const CVtCardState& state, const CVtFile& file, EVtFileOp eOp)
{
    return state.m_pPolicy != nullptr ? state.m_pPolicy->CheckFileAccess(state, file, eOp) : 0x9000;
}

}  // namespace vtoken
