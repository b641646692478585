// Command handlers of the virtual token, looked up by CLA and INS.
//
// A handler checks and carries out one command on the card state and returns its status
// word; on VT_SW_OK its answer data are in `out` (they are dropped for any other status
// word). T=0 framing, GET RESPONSE, the reset request and fault injection are the token's
// (CVirtualToken), not the handlers'.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vtoken/VtApdu.h"
#include "vtoken/VtCardState.h"

namespace vtoken {

typedef uint16_t (*PFN_VtCommand)(CVtCardState& state, const CVtApdu& apdu, std::vector<uint8_t>& out);

class CVtCommandTable {
public:
    void Register(uint8_t byCla, uint8_t byIns, PFN_VtCommand pfn) { m_mapCommands[Key(byCla, byIns)] = pfn; }
    PFN_VtCommand Find(uint8_t byCla, uint8_t byIns) const;
    // True when some class carries this instruction, or some instruction this class.
    bool KnowsIns(uint8_t byIns) const;
    bool KnowsCla(uint8_t byCla) const;

private:
    static uint16_t Key(uint8_t byCla, uint8_t byIns) { return static_cast<uint16_t>((byCla << 8) | byIns); }
    std::map<uint16_t, PFN_VtCommand> m_mapCommands;
};

// Device information: serial number, label, firmware, capabilities, room, challenge.
void VtRegisterDeviceCommands(CVtCommandTable& table);
// File system: create, select, delete, erase, read and update binary (plain and protected),
// current DF, file information.
void VtRegisterFileCommands(CVtCommandTable& table);
// Keys, PINs and authentication: WRITE KEY, PIN information, VERIFY, CHANGE PIN, UNBLOCK,
// device and external authentication, clearing the security state.
void VtRegisterAuthCommands(CVtCommandTable& table);
// Asymmetric keys: generation into key files and of an exportable RSA pair, RSA private-
// and public-key blocks with key files or uploaded keys, SM2 signing, verification,
// encryption and decryption, the unwrapping of a session key.
void VtRegisterAsymCommands(CVtCommandTable& table);
// Session keys and symmetric ciphers: import under the transfer key, destroy, init and
// update in ECB or CBC, the SM4-OFB key stream, and the digest commands.
void VtRegisterSessionCommands(CVtCommandTable& table);

// Puts a session key into a free slot and answers its id (2 bytes); 6A84 when the three
// slots are taken, 6A80 for a key length the algorithm byte does not take, 6A81 for an
// algorithm the card does not run.
// The stand-in for SM1 and SSF33 (a non-standard cipher), ECB over whole 16-byte blocks.
bool VtStandInCipher(const uint8_t* pKey, const uint8_t* pIn, size_t n, uint8_t* pOut, bool bEncrypt);

uint16_t VtStoreSessionKey(CVtCardState& state, uint8_t byAlg, const uint8_t* pKey, size_t nKey,
                           std::vector<uint8_t>& out);

}  // namespace vtoken
