// The object behind an SKF hash handle; it holds a reference on its device.
#pragma once

#include "gm/SKObjects/SKeyObject.h"

class CSKeyHash : public CSKeyObject {
public:
    explicit CSKeyHash(CSKeyDevice* pDevice);
    ~CSKeyHash() override;

    CSKeyDevice* RelatedDevice() const override { return m_pSKeyDevice; }
    CSKeyDevice* GetDevice() const { return m_pSKeyDevice; }

private:
    CSKeyDevice* m_pSKeyDevice;
};
