// The object behind an SKF session-key handle: made from a container (holding references
// on the container, its application and its device) or from a device alone.
#pragma once

#include "gm/SKObjects/SKeyObject.h"

class CSKeySymmKey : public CSKeyObject {
public:
    // From a container: references on the container, its application and its device.
    explicit CSKeySymmKey(CSKeyContainer* pContainer);
    // From a device alone.
    explicit CSKeySymmKey(CSKeyDevice* pDevice);
    ~CSKeySymmKey() override;

    CSKeyDevice* RelatedDevice() const override { return m_pSKeyDevice; }
    CSKeyDevice* GetDevice() const { return m_pSKeyDevice; }
    CSKeyContainer* GetContainer() const { return m_pSKeyContainer; }

private:
    CSKeyContainer* m_pSKeyContainer;
    CSKeyApplication* m_pSKeyApplication;
    CSKeyDevice* m_pSKeyDevice;
};
