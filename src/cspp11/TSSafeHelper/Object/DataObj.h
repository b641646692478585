// PKCS#11 data objects: a label, an application name, an object identifier and a value. A
// token data object is stored in one of the ten data slots of the application (the data
// map FID_DATA_INFO and the record file FID_DATAOBJ_BASE + k); a data object labelled
// "CONTAINER" stands for the key container its value names and is not stored itself.
#pragma once

#include <vector>

#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSSafeHelper/Object/Object.h"

#define DATA_OBJ_SLOTS 10u
#define DATA_OBJ_CONTAINER_LABEL "CONTAINER"
// Tags of a data record's fields.
#define DATA_TAG_LABEL 1u
#define DATA_TAG_APPLICATION 2u
#define DATA_TAG_OBJECT_ID 3u
#define DATA_TAG_VALUE 4u
#define DATA_TAG_PRIVATE 5u
// The record header: 0x01, then the length of the rest as 16 bits big-endian.
#define DATA_RECORD_HEADER_LEN 3u
#define DATA_RECORD_MAGIC 0x01u
// A record file is created this much larger than its record.
#define DATA_RECORD_FILE_SLACK 16u

// The fields of a data record, as read back from its file.
struct SDataRecordFields {
    std::vector<u8> label;
    std::vector<u8> application;
    std::vector<u8> objectId;
    std::vector<u8> value;
    u8 bPrivate = 0;
    bool bHasLabel = false;
    bool bHasApplication = false;
    bool bHasObjectId = false;
    bool bHasValue = false;
};

// Walks the tag-length-value fields of a record's body (the bytes after the header): every
// field header and value must lie within the n bytes, else TSR_DATA_ERROR; unknown tags
// are passed over; a label is cut to the object's label field.
TSRV ParseDataRecordBody(const u8* pb, u32 n, SDataRecordFields* pOut);
// The whole record (header included) in the writer's order. TSR_DATA_LEN_RANGE when it
// does not fit its 16-bit length.
TSRV BuildDataRecord(const SDataRecordFields& f, std::vector<u8>* pOut);

class CData final : public CStorage {
public:
    explicit CData(IDevice* pDevice);
    ~CData() override;

    // Removes the object's trace on the token (its record file and slot, or the container
    // it names), then destroys it.
    void Release() override;
    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetObjectSize(u32* pnSize) override;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Clone(IObject** ppOut) override;
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;

    // Stores a new token data object in the first free slot; its file id is set on success.
    CK_RV _WriteDataObjToSCard();
    // Whether the object stands for a key container (label "CONTAINER").
    bool IsContainerRequest() const;

private:
    // The container name the value holds (up to its first zero byte).
    void ContainerName(char* szOut, u32 nRoom) const;

    std::vector<u8> m_vecApplication;
    std::vector<u8> m_vecObjectId;
    std::vector<u8> m_vecValue;
    bool m_bHasApplication;
    bool m_bHasObjectId;
    bool m_bHasValue;
    u16 m_wLabelLen;
};
