// Operations the token does not offer, and the command groups that are not part of the
// device layer yet: key pairs and private-key operations, session keys, token ciphers and
// digests, and the operations with a caller's key. Each of the latter is built with its
// command group; until then it refuses with TSR_NOT_SUPPORTED.
#include "cspp11/TSKeyMgr/CDevice.h"

// Not offered by the token.
TSRV CDevice::UnsupportedAsymOp() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedKeyOp1() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedKeyOp2() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedKeyOp3() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedSymOp1() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedSymOp2() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedSymOp3() { return TSR_NOT_SUPPORTED; }

// Key pairs and the operations with key files: built with the asymmetric key commands.
TSRV CDevice::GenAsymKeyPair(u32*, u16*, u16*, u8**, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::ExportPublicKey(u16*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SendAsymKeyCommand(u32*, u32*, u16*, const u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::RSAPriKeyOperation(u16*, const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::VerifyByKeyFid(u16*, const u8*, u32*, const u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::PubKeyEncryptByFid(u16*, const u8*, u32*, u8*, u32*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::AsymDecrypt(u16*, const u8*, u32*, u8*, u32*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::EccDecrypt(u16, const ECCCIPHERBLOB*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::EccSignData(u16, const u8*, u32*, u8*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::GenExtRSAKey(u32, u8*, u32*) { return TSR_NOT_SUPPORTED; }

// Session keys, token ciphers and token digests: built with the session-key commands.
TSRV CDevice::ImportSessionKey(u16*, u32*, const u8*, u32*, u16*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::GenSessionKeyWrapped(u32*, const u8*, u8*, u32*, u16*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::DestroySessionKey(u16*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymEncryptInit(u16*, u32*, const u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymEncryptUpdate(const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymEncryptFinal(const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymCryptByKeyId(u16, u32, const u8*, u32, const u8*, u32, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymDecryptInit(u16*, u32*, const u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymDecryptUpdate(const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymDecryptFinal(const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::SymCryptUpdateBlock(const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::Digest(u32*, const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::DigestInit(u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::DigestUpdate(const u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::DigestFinal(const u8*, u8*, u8*, u32*) { return TSR_NOT_SUPPORTED; }

// Operations with a caller's key: built with the external-key commands.
TSRV CDevice::ExtPubKeyVerify(const u8*, u32, const u8*, u32*, const u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::ExtRSAVerify(const u8*, u32, const u8*, u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB*, const u8*, u32, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::ExtRSAPubKeyOperation(const u8*, u32, const u8*, u32*, u8*, u32) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::ExtRSAPriKeyOperation(const u8*, u32, const u8*, u32*, u8*, u32) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::ExtEccSign(const u8*, u32, const u8*, u32, u8*) { return TSR_NOT_SUPPORTED; }
TSRV CDevice::ExtECCDecrypt(const u8*, u32, const u8*, u32, const u8*, u32, const u8*, u32, u8*, u32*)
{
    return TSR_NOT_SUPPORTED;
}
