// The object behind an SKF MAC handle; it holds a reference on its session key.
#pragma once

#include "gm/SKObjects/SKeyObject.h"

class CSKeyMAC : public CSKeyObject {
public:
    explicit CSKeyMAC(CSKeySymmKey* pKey);
    ~CSKeyMAC() override;

    // The session key's device; null without a key.
    CSKeyDevice* RelatedDevice() const override;
    CSKeySymmKey* GetKey() const { return m_pSKeySymmKey; }

private:
    CSKeySymmKey* m_pSKeySymmKey;
};
