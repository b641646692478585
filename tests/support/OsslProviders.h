// OpenSSL's providers for the tests and benchmarks that compare with its ciphers: single
// DES lives in the legacy provider, so it is loaded next to the default one. Header-only,
// so that the benchmark binary can use it without the test support library.
#pragma once

#include <openssl/provider.h>

namespace testsupport {

// Loads both providers once per process; they are unloaded again at exit.
inline void LoadOsslProviders()
{
    struct CProviders {
        OSSL_PROVIDER* m_pLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* m_pDefault = OSSL_PROVIDER_load(nullptr, "default");
        ~CProviders()
        {
            if (m_pLegacy != nullptr)
                OSSL_PROVIDER_unload(m_pLegacy);
            if (m_pDefault != nullptr)
                OSSL_PROVIDER_unload(m_pDefault);
        }
    };
    static CProviders s_providers;
}

}  // namespace testsupport
