// Certificates made with OpenSSL for the certificate-store and cache tests, and a fixture
// that points the store and the cache folder at a temporary folder (under Windows the
// cache folder only: the store is the user's real one, and the tests remove what they add).
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tokobj {

// Builds signed X.509 certificates in DER form from a small description, and gives tests temporary
// folders to store them in. A test derives from CertTest, changes the fields of SCertSpec it cares
// about and passes it to MakeCert, which signs with the shared TestKey unless given another key.
// SetUp publishes the folders through environment variables, so code under test has to read them
// after that point.
typedef std::vector<uint8_t> Der;

struct SCertSpec {
    std::string strSubjectCN = "Token User";
    std::string strIssuerCN = "Token CA";
    long nSerial = 0x01A3;
    bool bSki = true;
    const char* szKeyUsage = "digitalSignature,nonRepudiation";
    bool bCa = false;
};

// One key for all test certificates (generating is the slow part).
inline EVP_PKEY* TestKey()
{
    // Made on first use and kept for the whole process; callers must not free it.
    static EVP_PKEY* s_pKey = EVP_RSA_gen(1024);
    return s_pKey;
}

inline Der MakeCert(const SCertSpec& spec, EVP_PKEY* pKey = nullptr)
{
    if (pKey == nullptr)
        pKey = TestKey();
    X509* x = X509_new();
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.nSerial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME* subj = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subj, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tessarin"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.strSubjectCN.c_str()), -1, -1, 0);
    X509_NAME* iss = X509_get_issuer_name(x);
    X509_NAME_add_entry_by_txt(iss, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.strIssuerCN.c_str()), -1, -1, 0);
    // Must come before the extensions: the "hash" key identifier is computed from the public key
    // already in the certificate.
    X509_set_pubkey(x, pKey);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* val) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
        if (e != nullptr) {
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        }
    };
    if (spec.bSki)
        add(NID_subject_key_identifier, "hash");
    if (spec.szKeyUsage != nullptr)
        add(NID_key_usage, spec.szKeyUsage);
    if (spec.bCa)
        add(NID_basic_constraints, "critical,CA:TRUE");
    // Signing comes last because the signature covers the names, key and extensions set above.
    X509_sign(x, pKey, EVP_sha256());
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    // A failed encoding gives an empty result.
    Der out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

class CertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strCache = m_tmp.Path() + "/cache";
        testsupport::SetEnv("ZMT300_CERTCACHE", m_strCache);
        testsupport::SetEnv("ZMT300_CERTSTORE", m_tmp.Path() + "/store");
    }
    void TearDown() override
    {
        testsupport::UnsetEnv("ZMT300_CERTCACHE");
        testsupport::UnsetEnv("ZMT300_CERTSTORE");
        std::error_code ec;
        // Restores the owner's rights first, as a folder left read-only could not be emptied.
        // Errors go to ec, so cleanup does not throw.
        std::filesystem::permissions(m_tmp.Path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        for (const auto& e : std::filesystem::directory_iterator(m_tmp.Path(), ec))
            std::filesystem::remove_all(e.path(), ec);
    }

    testsupport::TempDir m_tmp;
    std::string m_strCache;
};

}  // namespace tokobj
