/*
 * Replaces and releases key records so that old key bytes are wiped, not just dropped.
 */
#include "vtoken/VtKeyRecord.h"

#include "vtoken/VtCrypto.h"

namespace vtoken {

SVtKeyRecord::~SVtKeyRecord() { VtWipe(m_vecKey); }

// The assignments wipe the key they replace before taking the other's.
SVtKeyRecord& SVtKeyRecord::operator=(const SVtKeyRecord& o)
{
    // Without this test, self-assignment would wipe the key before copying it.
    if (this != &o) {
        VtWipe(m_vecKey);
        m_byType = o.m_byType;
        m_byId = o.m_byId;
        m_byAttr2 = o.m_byAttr2;
        m_byAttr3 = o.m_byAttr3;
        m_byRetry = o.m_byRetry;
        m_byAttr5 = o.m_byAttr5;
        m_bChanged = o.m_bChanged;
        m_vecKey = o.m_vecKey;
    }
    return *this;
}

SVtKeyRecord& SVtKeyRecord::operator=(SVtKeyRecord&& o)
{
    if (this != &o) {
        *this = static_cast<const SVtKeyRecord&>(o);
        // The key was copied, so the source still holds it until this wipe.
        VtWipe(o.m_vecKey);
    }
    return *this;
}

void SVtKeyRecord::SetKey(const uint8_t* pKey, size_t nLen)
{
    // pKey must not point into m_vecKey, which is wiped before pKey is read.
    VtWipe(m_vecKey);
    if (pKey != nullptr)
        m_vecKey.assign(pKey, pKey + nLen);
}

}  // namespace vtoken
