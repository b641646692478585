// A DER certificate of a token: its registration in the current user's certificate store
// with the token's container as key provider, its record in the token's certificate cache
// file, and its attributes as read with OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/base/TSResult.h"

#define CERT_TYPE_USER 1u
#define CERT_TYPE_CA 2u
#define CERT_MAX_DER 2048u

// GetAttribute numbers.
#define CERT_ATTR_SUBJECT 1u
#define CERT_ATTR_ISSUER 2u
#define CERT_ATTR_VERSION 3u
#define CERT_ATTR_SERIAL 4u
#define CERT_ATTR_SIGALG_PARAMS 5u
#define CERT_ATTR_NOT_BEFORE 6u
#define CERT_ATTR_NOT_AFTER 7u
#define CERT_ATTR_PUBLIC_KEY 8u
#define CERT_ATTR_KEY_USAGE 9u
#define CERT_ATTR_SUBJECT_KEY_ID 10u

#define CERT_PROVIDER_NAME "Tessarin Base CSP V1.0"

class ICertificate {
public:
    virtual ~ICertificate() {}
    virtual TSRV AddToCache(const char* const* pszName) = 0;
    virtual TSRV Reserved() = 0;
    // The certificate dialog; this system has none to show, so the call is only logged.
    virtual TSRV View(void* hParent) = 0;
    virtual void Release() = 0;
    virtual TSRV IsRegistered() = 0;
    virtual TSRV UnRegister() = 0;
    virtual TSRV Register(const char* szProvider, const char* szContainerPath, u32 nKeySpec) = 0;
    // *pnLen: the room at pOut on entry, the value's length on return (also when it does not
    // fit: TSR_BUFFER_TOO_SMALL). Unknown numbers write nothing and answer 0.
    virtual TSRV GetAttribute(u32 nAttr, u8* pOut, u32* pnLen, u32 bAsText) = 0;

    // Holds up to CERT_MAX_LEN bytes of the DER; null without memory.
    static ICertificate* CreateICertificate(u32 nType, const u8* pbDer, u32 nLen);
};

class CCertificate final : public ICertificate {
public:
    CCertificate(u32 nType, const u8* pbDer, u32 nLen);

    TSRV AddToCache(const char* const* pszName) override;
    TSRV Reserved() override { return TSR_OK; }
    TSRV View(void* hParent) override;
    void Release() override { delete this; }
    TSRV IsRegistered() override;
    TSRV UnRegister() override;
    TSRV Register(const char* szProvider, const char* szContainerPath, u32 nKeySpec) override;
    TSRV GetAttribute(u32 nAttr, u8* pOut, u32* pnLen, u32 bAsText) override;

    // 1 when the subject's and the issuer's common names are equal, 0 when not; an error
    // code when they cannot be read.
    TSRV IsSelfSigned();
    const u8* Der() const { return m_vecDer.data(); }
    u32 Len() const { return m_nLen; }

private:
    const char* StoreName();

    // The whole DER (a certificate of any 16-bit length; the cache takes only those that
    // fit its records).
    std::vector<u8> m_vecDer;
    u32 m_nLen;
    u32 m_nType;
};

// The attribute of a DER certificate (see ICertificate::GetAttribute); TSR_CERT_DATA when
// the DER cannot be parsed.
TSRV ReadCertAttribute(const u8* pbDer, size_t nLen, u32 nAttr, u8* pOut, u32* pnLen, u32 bAsText);
// The store's key id of a certificate: the hexadecimal SHA-256 of its public key info.
TSRV CertKeyId(const u8* pbDer, size_t nLen, std::string* pOut);
// Deletes the certificate with the same public key from "ROOT" (bRoot) or "CA" for type 2,
// "MY" otherwise.
TSRV DeleteCertFromStore(const u8* pbDer, u32 nLen, u32 nType, i32 bRoot);
