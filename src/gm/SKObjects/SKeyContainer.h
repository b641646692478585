// The object behind an SKF container handle: one record of the application's container
// file, bound by Create or Open.
#pragma once

#include "gm/SKObjects/SKLayout.h"
#include "gm/SKObjects/SKeyObject.h"

class CSKeyContainer : public CSKeyObject {
public:
    explicit CSKeyContainer(CSKeyApplication* pApp);
    ~CSKeyContainer() override;

    // The device of the container's application; null when the container or its
    // application has none.
    CSKeyDevice* RelatedDevice() const override;
    CSKeyDevice* GetDevice() const { return m_pSKeyDevice; }
    CSKeyApplication* GetApplication() const { return m_pSKeyApplication; }

    u32 Create(const char* szName, u8* pbIndex);
    u32 Open(const char* szName, u8* pbIndex);
    u32 _UpdateContainerInfo(const ContainerInfoRecord* pRec);

    u8 GetIndex() const { return m_bContainerIndex; }
    const ContainerInfoRecord& GetInfo() const { return m_containerInfo; }

private:
    ContainerInfoRecord m_containerInfo;
    u8 m_bContainerIndex;
    CSKeyApplication* m_pSKeyApplication;
    CSKeyDevice* m_pSKeyDevice;
};
