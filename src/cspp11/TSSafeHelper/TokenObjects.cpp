// The token's object list: loading the token objects from the data map, the data records and
// the container records, adding, destroying and clearing objects, and the object-change
// stamp that tells the other processes to load again.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/log/Logger.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSSafeHelper/Object/DataObj.h"
#include "cspp11/TSSafeHelper/Object/KeyObjects.h"
#include "cspp11/TSSafeHelper/Object/SecretKeyObj.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "platform/PlatTime.h"

namespace {

using CCSGuard = plat::CsGuard;

IObject* Resolve(u32 h)
{
    CTokenMgr* pMgr = CTokenMgr::ExistingInstance();
    return pMgr != nullptr ? pMgr->GetObject(h) : nullptr;
}

// A loader template: attributes with values of their own.
class CTemplate {
public:
    void U32(CK_ATTRIBUTE_TYPE t, u32 v) { Add(t, &v, 4); }
    void U16(CK_ATTRIBUTE_TYPE t, u16 v) { Add(t, &v, 2); }
    void U8(CK_ATTRIBUTE_TYPE t, u8 v) { Add(t, &v, 1); }
    void Add(CK_ATTRIBUTE_TYPE t, const void* p, size_t n)
    {
        m_vecTypes.push_back(t);
        const u8* b = static_cast<const u8*>(p);
        m_vecValues.emplace_back(b, b + n);
    }
    // A text value with its terminating zero (a label's length counts it).
    void Text(CK_ATTRIBUTE_TYPE t, const char* sz, size_t n)
    {
        std::vector<u8> v(sz, sz + n);
        v.push_back(0);
        m_vecTypes.push_back(t);
        m_vecValues.push_back(v);
    }
    std::vector<CK_ATTRIBUTE> Build()
    {
        std::vector<CK_ATTRIBUTE> out;
        for (size_t i = 0; i < m_vecTypes.size(); ++i)
            out.push_back(CK_ATTRIBUTE{m_vecTypes[i], m_vecValues[i].empty() ? nullptr : m_vecValues[i].data(),
                                       static_cast<CK_ULONG>(m_vecValues[i].size())});
        return out;
    }

private:
    std::vector<CK_ATTRIBUTE_TYPE> m_vecTypes;
    std::vector<std::vector<u8>> m_vecValues;
};

// Makes and creates one object from a loader template; its handle, or 0 when the factory
// or the class refused it (the object then ended).
u32 MakeObject(IDevice* pDev, CTemplate& t)
{
    IObject* p = nullptr;
    try {
        std::vector<CK_ATTRIBUTE> v = t.Build();
        const u32 n = static_cast<u32>(v.size());
        CK_RV rv = IObject::CreateIObject(pDev, v.data(), &n, &p);
        if (rv == CKR_OK)
            rv = p->Create(v.data(), &n);
        if (rv != CKR_OK) {
            TS_LOG(TS_LOG_WRN, "LoadObjects: an object was not made. rv = 0x%08x", rv);
            delete p;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        delete p;
        return 0;
    }
    return p->GetHandle();
}

void Append(std::vector<u32>* pvec, u32 h)
{
    if (h == 0)
        return;
    try {
        pvec->push_back(h);
    } catch (const std::bad_alloc&) {
        delete Resolve(h);
    }
}

}  // namespace

void CToken::DeleteObjects(const std::vector<u32>& vecHandles)
{
    for (u32 h : vecHandles)
        delete Resolve(h);
}

TSRV CToken::LoadDataObjects(std::vector<u32>* pvecOut)
{
    u8 abMap[DATA_OBJ_SLOTS];
    TSRV rv = ReadPlain(m_pIDevice, FID_DATA_INFO, 0, abMap, sizeof(abMap));
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "LoadObjects: the data map cannot be read. rv = 0x%08x", rv);
        return rv;
    }
    for (u32 k = 0; k < DATA_OBJ_SLOTS; ++k) {
        if (abMap[k] == 0)
            continue;
        const u16 wFid = static_cast<u16>(FID_DATAOBJ_BASE + k);
        // A record that cannot be read or does not hold together drops only its object.
        u8 hdr[DATA_RECORD_HEADER_LEN];
        if (ReadPlain(m_pIDevice, wFid, 0, hdr, sizeof(hdr)) != TSR_OK)
            continue;
        const u32 n = static_cast<u32>(hdr[1]) << 8 | hdr[2];
        std::vector<u8> body;
        SDataRecordFields f;
        try {
            body.assign(n, 0);
        } catch (const std::bad_alloc&) {
            return TSR_NO_MEMORY;
        }
        if ((n != 0 && ReadPlain(m_pIDevice, wFid, DATA_RECORD_HEADER_LEN, body.data(), n) != TSR_OK) ||
            ParseDataRecordBody(body.data(), n, &f) != TSR_OK) {
            TS_LOG(TS_LOG_WRN, "LoadObjects: data record 0x%04x is not usable.", wFid);
            continue;
        }
        CTemplate t;
        try {
            t.U32(CKA_CLASS, CKO_DATA);
            t.U8(CKA_MODIFIABLE, 1);
            t.U8(CKA_TOKEN, 1);
            t.U8(CKA_PRIVATE, f.bPrivate);
            if (f.bHasLabel && !f.label.empty()) {
                // The label's length counts a terminator when the label field has room for it.
                const char* szLabel = reinterpret_cast<const char*>(f.label.data());
                const size_t nLabel = strnlen(szLabel, f.label.size());
                if (nLabel < OBJ_LABEL_LEN)
                    t.Text(CKA_LABEL, szLabel, nLabel);
                else
                    t.Add(CKA_LABEL, szLabel, nLabel);
            }
            t.U16(CKA_VENDOR_OBJECT_FID, wFid);
            if (f.bHasValue)
                t.Add(CKA_VALUE, f.value.data(), f.value.size());
            if (f.bHasApplication)
                t.Add(CKA_APPLICATION, f.application.data(), f.application.size());
            if (f.bHasObjectId)
                t.Add(CKA_OBJECT_ID, f.objectId.data(), f.objectId.size());
        } catch (const std::bad_alloc&) {
            return TSR_NO_MEMORY;
        }
        Append(pvecOut, MakeObject(m_pIDevice, t));
    }
    return TSR_OK;
}

TSRV CToken::LoadContainerObjects(std::vector<u32>* pvecOut)
{
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadContainerFile(m_pIDevice, file);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "LoadObjects: the container file cannot be read. rv = 0x%08x", rv);
        return rv;
    }
    try {
        for (u32 i = 0; i < APP_MAX_CONTAINERS; ++i) {
            const u8* r = file + ContainerRecordOffset(i);
            if (r[REC_OFF_STATUS] == 0)
                continue;
            const char* szName = reinterpret_cast<const char*>(r + REC_OFF_NAME);
            const size_t nName = strnlen(szName, CONTAINER_NAME_LEN);
            {
                // The container's name object: public, with empty application and object id.
                CTemplate t;
                t.U32(CKA_CLASS, CKO_DATA);
                t.U8(CKA_MODIFIABLE, 1);
                t.U8(CKA_TOKEN, 1);
                t.U8(CKA_PRIVATE, 0);
                t.Text(CKA_LABEL, DATA_OBJ_CONTAINER_LABEL, sizeof(DATA_OBJ_CONTAINER_LABEL) - 1);
                t.U16(CKA_VENDOR_OBJECT_FID, static_cast<u16>(i + 1));
                t.Text(CKA_VALUE, szName, nName);
                t.Add(CKA_APPLICATION, nullptr, 0);
                t.Add(CKA_OBJECT_ID, nullptr, 0);
                Append(pvecOut, MakeObject(m_pIDevice, t));
            }
            const u32 nKeyType = r[REC_OFF_TYPE] == CONTAINER_TYPE_RSA ? CKK_RSA : 0x80000201u;
            auto cert = [&](u16 wFid, const char* szSuffix) {
                char szLabel[CONTAINER_NAME_LEN + 8];
                std::snprintf(szLabel, sizeof(szLabel), "%.*s%s", static_cast<int>(nName), szName, szSuffix);
                CTemplate t;
                t.U32(CKA_CLASS, CKO_CERTIFICATE);
                t.U32(CKA_CERTIFICATE_TYPE, CKC_X_509);
                t.U8(CKA_MODIFIABLE, 1);
                t.U8(CKA_TOKEN, 1);
                t.U8(CKA_PRIVATE, 0);
                t.Text(CKA_LABEL, szLabel, std::strlen(szLabel));
                t.U16(CKA_VENDOR_OBJECT_FID, wFid);
                Append(pvecOut, MakeObject(m_pIDevice, t));
            };
            if (r[REC_OFF_ROOT_CERT] == 1)
                cert(static_cast<u16>(FID_ROOTCERT_BASE + i), "Cert0");
            for (u32 s = 0; s < 2; ++s) {
                const u8* blk = r + REC_OFF_KEY_BLOCK + REC_KEY_BLOCK_LEN * s;
                const u8 byFiles = r[REC_OFF_KEY_FILES + s];
                if (r[REC_OFF_CERT_FLAG + s] == 1 && r[REC_OFF_STATUS] == CONTAINER_STATUS_CERT_IMPORTED)
                    cert(static_cast<u16>(FID_CERT_EXCH + 2 * i + s), "");
                for (int bPrivate = 0; bPrivate < 2; ++bPrivate) {
                    if ((byFiles & (bPrivate ? KEY_FILE_PRIVATE : KEY_FILE_PUBLIC)) == 0)
                        continue;
                    CTemplate t;
                    t.U32(CKA_CLASS, bPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
                    t.U32(CKA_KEY_TYPE, nKeyType);
                    t.U8(CKA_MODIFIABLE, 1);
                    t.U8(CKA_TOKEN, 1);
                    t.U8(CKA_PRIVATE, static_cast<u8>(bPrivate));
                    t.Text(CKA_LABEL, szName, nName);
                    t.U8(CKA_VENDOR_CARD_ALG, r[REC_OFF_CARD_ALG + s]);
                    t.U16(CKA_VENDOR_OBJECT_FID,
                          static_cast<u16>((bPrivate ? FID_PRIKEY_EXCH : FID_PUBKEY_EXCH) + 2 * i + s));
                    if (bPrivate) {
                        t.U8(CKA_SIGN, blk[BLK_OFF_SIGN] ? 1 : 0);
                        t.U8(CKA_DECRYPT, blk[BLK_OFF_DECRYPT] ? 1 : 0);
                    } else {
                        t.U8(CKA_VERIFY, blk[BLK_OFF_VERIFY] ? 1 : 0);
                        t.U8(CKA_ENCRYPT, blk[BLK_OFF_ENCRYPT] ? 1 : 0);
                    }
                    Append(pvecOut, MakeObject(m_pIDevice, t));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return TSR_NO_MEMORY;
    }
    return TSR_OK;
}

TSRV CToken::LoadObjects()
{
    if (m_pIDevice == nullptr)
        return TSR_DEVICE_REMOVED;
    CCSGuard g(m_csObjects);
    std::vector<u32> vecNew;
    TSRV rv = LoadDataObjects(&vecNew);
    if (rv == TSR_OK)
        rv = LoadContainerObjects(&vecNew);
    if (rv != TSR_OK) {
        // A load that failed part way (a refused read during a card reset) is not adopted:
        // the old list stays, and the caller keeps its old stamp to try again.
        DeleteObjects(vecNew);
        return rv;
    }
    // Objects the token does not store (secret keys) stay; every other object of the old
    // list was read again or is gone from the token, and ends.
    std::vector<u32> vecDrop;
    for (u32 h : m_vecObjects) {
        IObject* p = Resolve(h);
        if (p == nullptr)
            continue;
        if (static_cast<CObject*>(p)->GetClass() == CKO_SECRET_KEY)
            Append(&vecNew, h);
        else
            Append(&vecDrop, h);
    }
    m_vecObjects.swap(vecNew);
    DeleteObjects(vecDrop);
    return rv;
}

CK_RV CToken::AddObject(IObject* pObject)
{
    if (pObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    {
        CCSGuard g(m_csObjects);
        try {
            m_vecObjects.push_back(pObject->GetHandle());
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        }
    }
    SetObjectChanged();
    return CKR_OK;
}

void CToken::DestroyObject(IObject* pObject)
{
    if (pObject == nullptr)
        return;
    CCSGuard g(m_csObjects);
    // The object is found by the handles of the list, never through the caller's pointer.
    size_t i = 0;
    while (i < m_vecObjects.size() && Resolve(m_vecObjects[i]) != pObject)
        ++i;
    if (i == m_vecObjects.size())
        return;
    char szLabel[65] = {};
    CK_ATTRIBUTE a{CKA_LABEL, szLabel, 64};
    const u32 n = 1;
    if (pObject->GetAttributeValue(&a, &n) != CKR_OK)
        szLabel[0] = '\0';
    const bool bContainer =
        std::strcmp(szLabel, DATA_OBJ_CONTAINER_LABEL) == 0 && static_cast<CObject*>(pObject)->GetClass() == CKO_DATA;
    m_vecObjects.erase(m_vecObjects.begin() + static_cast<std::ptrdiff_t>(i));
    pObject->Release();
    // The container went with its name object: its keys and certificates go too.
    if (bContainer)
        LoadObjects();
    SetObjectChanged();
}

std::vector<u32> CToken::GetObjectList(u32 bCheck)
{
    CCSGuard g(m_csObjects);
    if (bCheck != 0) {
        CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
        u32 v = 0;
        bool bEntry = false;
        if (pTable->IsMapped()) {
            pTable->SharedMemoryRecursiveLock();
            bEntry = pTable->GetValue(m_szSerial, &v);
            pTable->Unlock();
        }
        // Loaded outside the table's lock: a change made meanwhile stamps a value this one
        // does not hold, and the next look loads again. A failed load keeps the old stamp.
        if (bEntry && v != m_nObjectStamp && LoadObjects() == TSR_OK)
            m_nObjectStamp = v;
    }
    try {
        return m_vecObjects;
    } catch (const std::bad_alloc&) {
        return std::vector<u32>();
    }
}

void CToken::ClearObjects()
{
    {
        CCSGuard g(m_csObjects);
        std::vector<u32> vecOld;
        vecOld.swap(m_vecObjects);
        DeleteObjects(vecOld);
    }
    SetObjectChanged();
}

void CToken::SetObjectChanged()
{
    CCSGuard g(m_csObjects);
    CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
    u32 v = 0;
    if (m_nSerialLen != 0 && pTable->IsMapped()) {
        pTable->SharedMemoryRecursiveLock();
        u32 vStored = 0;
        const bool bStored = pTable->GetValue(m_szSerial, &vStored);
        pTable->StampChange(m_szSerial, 0);
        const bool bEntry = pTable->GetValue(m_szSerial, &v);
        pTable->Unlock();
        if (bEntry) {
            // Another process changed the token since this one last looked: its change is
            // not in this list, so the old stamp stays and the next look loads.
            if (!bStored || vStored == m_nObjectStamp)
                m_nObjectStamp = v;
            else if (m_nObjectStamp == v)
                m_nObjectStamp = ~v;  // kept unequal to the table's value
            return;
        }
    }
    m_nObjectStamp = plat::TickCount();
}
