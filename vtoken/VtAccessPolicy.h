// The access-policy layer: every file operation asks it before it changes or reveals
// anything. Tests switch single rules off, or replace the policy.
#pragma once

#include <cstdint>

#include "vtoken/VtCardState.h"

namespace vtoken {

enum EVtFileOp {
    VT_OP_READ,              // READ BINARY of the file
    VT_OP_UPDATE,            // UPDATE BINARY of the file
    VT_OP_CREATE,            // CREATE FILE in the directory
    VT_OP_DELETE,            // DELETE of the file
    VT_OP_ERASE,             // ERASE of the master file
    VT_OP_READ_PROTECTED,    // READ BINARY under secure messaging
    VT_OP_UPDATE_PROTECTED,  // UPDATE BINARY under secure messaging
    VT_OP_USE_KEY,           // a private-key operation with the key in the file
    VT_OP_GENERATE,          // key generation into the file
};

class IVtAccessPolicy {
public:
    virtual ~IVtAccessPolicy() = default;
    // VT_SW_OK to allow, or the status word of the refusal.
    virtual uint16_t CheckFileAccess(const CVtCardState& state, const CVtFile& file, EVtFileOp eOp) const = 0;
};

// The rules the host relies on, each of which can be switched off.
class CVtAccessPolicy : public IVtAccessPolicy {
public:
    enum : uint32_t {
        // Private-key files never leave the token, in either transfer mode.
        VT_RULE_PRIVATE_KEY_UNREADABLE = 0x00000001u,
        // Key files are never read.
        VT_RULE_KEY_FILE_UNREADABLE = 0x00000002u,
        // Private-key files are written only under secure messaging.
        VT_RULE_PRIVATE_KEY_PROTECTED_WRITE = 0x00000004u,
        // Using a private key or generating into a file needs the user PIN of the file's
        // directory, verified in that directory.
        VT_RULE_KEY_USE_NEEDS_USER_PIN = 0x00000008u,
        // Erasing a formatted token (one whose master file holds the external-authentication
        // key) needs the external authentication.
        VT_RULE_ERASE_NEEDS_EXT_AUTH = 0x00000010u,
        VT_RULE_ALL = 0x0000001Fu,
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
