/*
 * Turns a card state into a flat byte string and back. VtSaveState builds each part of the state
 * in its own CWriter and wraps it as a tagged section; VtLoadState walks the sections in the same
 * order and hands each body to its own CReader and the matching Read function. The order carries
 * meaning: the file tree is checked against the capacity from the attributes, and the selection is
 * resolved in the tree just built. Write and Read functions mirror each other field by field, so a
 * change on one side needs the same change on the other.
 */
#include "vtoken/VtSnapshot.h"

#include <cstring>
#include <set>

#include "vtoken/VtCrypto.h"

namespace vtoken {

namespace {

// Eight single characters without a closing zero, so sizeof gives exactly the bytes that are
// written and compared.
const char kMagic[8] = {'V', 'T', 'O', 'K', 'S', 'N', 'A', 'P'};
// Loading accepts this number alone. A change to the layout needs a new one, or bytes of the old
// layout would be read as the new.
const uint16_t kVersion = 3;

enum : uint8_t {
    VT_SEC_ATTRIBUTES = 1,
    VT_SEC_FILES = 2,
    VT_SEC_SELECTION = 3,
    VT_SEC_SECURITY = 4,
    VT_SEC_CHALLENGE = 5,
    VT_SEC_SESSION_KEYS = 6,
    // Upper bound of the loop in VtLoadState. A new section has to raise it and get a case in the
    // switch there, since a tag without a case fails the load.
    VT_SEC_LAST = 6,
};

// Both limits are applied while loading, before the bytes they bound are copied.
const size_t kMaxExtra = 16;
const size_t kMaxChallenge = 256;

class CWriter {
public:
    void U8(uint8_t v) { m_vec.push_back(v); }
    void U16(uint16_t v)
    {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    // Goes through U16 so that the byte order is fixed in one place: 0x00010203 is stored as 00 01
    // 02 03.
    void U32(uint32_t v)
    {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void Raw(const uint8_t* p, size_t n) { m_vec.insert(m_vec.end(), p, p + n); }
    // Short byte strings (at most 255 bytes) with a u8 length, long ones with a u32.
    void Bytes8(const std::vector<uint8_t>& v)
    {
        U8(static_cast<uint8_t>(v.size()));
        Raw(v.data(), v.size());
    }
    void Bytes32(const std::vector<uint8_t>& v)
    {
        U32(static_cast<uint32_t>(v.size()));
        Raw(v.data(), v.size());
    }
    // The length is known because the body is finished first, so nothing is patched afterwards.
    // The body is copied, which is why callers wipe their own buffer after this call.
    void Section(uint8_t byTag, const CWriter& body)
    {
        U8(byTag);
        Bytes32(body.m_vec);
    }
    std::vector<uint8_t> m_vec;
};

// Failure is sticky: after one read that does not fit, m_bOk stays false, later reads fail too and
// the numeric ones return 0. Callers can therefore read a run of fields and check once at the end.
// The bytes are not owned and must outlive the reader.
class CReader {
public:
    CReader(const uint8_t* p, size_t n) : m_p(p), m_nLen(n) {}
    bool Ok() const { return m_bOk; }
    bool AtEnd() const { return m_nPos == m_nLen; }
    size_t Left() const { return m_nLen - m_nPos; }
    bool Raw(uint8_t* pOut, size_t n)
    {
        // Comparing with Left() instead of adding n to the position cannot overflow, and it keeps
        // m_nPos at or below m_nLen, which Left() relies on.
        if (!m_bOk || n > Left())
            return m_bOk = false;
        // An empty body may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n != 0)
            std::memcpy(pOut, m_p + m_nPos, n);
        m_nPos += n;
        return true;
    }
    uint8_t U8()
    {
        uint8_t v = 0;
        Raw(&v, 1);
        return v;
    }
    uint16_t U16()
    {
        uint8_t b[2] = {0, 0};
        Raw(b, 2);
        return static_cast<uint16_t>((b[0] << 8) | b[1]);
    }
    uint32_t U32()
    {
        // The high half needs a statement of its own, because the order in which two U16 calls in
        // one expression run is not fixed. The bytes 00 01 00 02 give hi = 1 and then 0x00010002.
        uint32_t hi = U16();
        return (hi << 16) | U16();
    }
    bool Bytes(size_t n, std::vector<uint8_t>* pOut)
    {
        // The check comes before the assign, so a length larger than the data left cannot cause a
        // large allocation.
        if (!m_bOk || n > Left())
            return m_bOk = false;
        pOut->assign(m_p + m_nPos, m_p + m_nPos + n);
        m_nPos += n;
        return true;
    }
    bool Bytes8(std::vector<uint8_t>* pOut, size_t nMax)
    {
        // When the length byte itself is missing, n is 0 and passes the limit, but Bytes then
        // refuses because m_bOk is already false.
        size_t n = U8();
        if (n > nMax)
            return m_bOk = false;
        return Bytes(n, pOut);
    }
    bool Bytes32(std::vector<uint8_t>* pOut, size_t nMax)
    {
        size_t n = U32();
        if (n > nMax)
            return m_bOk = false;
        return Bytes(n, pOut);
    }
    bool Fail() { return m_bOk = false; }

private:
    const uint8_t* m_p;
    size_t m_nLen;
    size_t m_nPos = 0;
    bool m_bOk = true;
};

void WriteAttributes(CWriter& w, const SVtDeviceAttributes& a)
{
    w.Bytes8(a.m_vecSerial);
    w.Bytes8(std::vector<uint8_t>(a.m_strLabel.begin(), a.m_strLabel.end()));
    w.Bytes8(a.m_vecFirmware);
    w.U8(a.m_byAuthAlg);
    w.U8(a.m_bySymCaps);
    w.U8(a.m_byHashCaps);
    w.U8(a.m_byAsymCaps);
    w.Bytes8(a.m_vecATR);
    w.U32(a.m_nCapacity);
}

// Reads without looking at the single results, since the sticky flag collects them. AtEnd refuses
// a body with bytes left over, and IsValid is asked only once all fields are really there.
bool ReadAttributes(CReader& r, SVtDeviceAttributes* pA)
{
    std::vector<uint8_t> vecLabel;
    r.Bytes8(&pA->m_vecSerial, 255);
    r.Bytes8(&vecLabel, 255);
    r.Bytes8(&pA->m_vecFirmware, 255);
    pA->m_byAuthAlg = r.U8();
    pA->m_bySymCaps = r.U8();
    pA->m_byHashCaps = r.U8();
    pA->m_byAsymCaps = r.U8();
    r.Bytes8(&pA->m_vecATR, 255);
    pA->m_nCapacity = r.U32();
    pA->m_strLabel.assign(vecLabel.begin(), vecLabel.end());
    return r.Ok() && r.AtEnd() && pA->IsValid();
}

// Writes the tree depth first, parent before children. The child count stands directly before the
// children, which tells ReadNode how many times to call itself.
void WriteNode(CWriter& w, const CVtFile& f)
{
    w.U8(static_cast<uint8_t>(f.m_eKind));
    w.U16(f.m_wFid);
    w.U8(f.m_byType);
    w.U32(f.m_nSize);
    w.Raw(f.m_byAccess, 4);
    w.Bytes8(f.m_vecExtra);
    w.Bytes8(f.m_vecName);
    w.Bytes32(f.m_vecContent);
    w.U16(static_cast<uint16_t>(f.m_vecKeys.size()));
    for (const SVtKeyRecord& k : f.m_vecKeys) {
        w.U8(k.m_byType);
        w.U8(k.m_byId);
        w.U8(k.m_byAttr2);
        w.U8(k.m_byAttr3);
        w.U8(k.m_byRetry);
        w.U8(k.m_byAttr5);
        w.U8(k.m_bChanged ? 1 : 0);
        w.Bytes8(k.m_vecKey);
    }
    w.U16(static_cast<uint16_t>(f.m_vecChildren.size()));
    for (const auto& p : f.m_vecChildren)
        WriteNode(w, *p);
}

// Key records: only a key file has them; each as WRITE KEY would have left it (a key of 1
// to 32 bytes, PIN records with no more tries left than their maximum), no two with one
// type and id, all within the file's size.
bool ReadKeys(CReader& r, CVtFile* pFile)
{
    uint16_t nKeys = r.U16();
    // A count of zero passes for any kind of file, because WriteNode writes the count for
    // directories and other files too.
    if (!r.Ok() || (nKeys != 0 && (pFile->m_eKind != VT_FILE_EF || pFile->m_byType != VT_EF_KEY_FILE)))
        return false;
    std::set<uint16_t> setNames;
    size_t nRoom = 0;
    for (uint16_t i = 0; i < nKeys; ++i) {
        SVtKeyRecord k;
        k.m_byType = r.U8();
        k.m_byId = r.U8();
        k.m_byAttr2 = r.U8();
        k.m_byAttr3 = r.U8();
        k.m_byRetry = r.U8();
        k.m_byAttr5 = r.U8();
        // Kept as the raw byte so that values other than 0 and 1 can be refused below.
        uint8_t byChanged = r.U8();
        k.m_bChanged = byChanged != 0;
        if (!r.Bytes8(&k.m_vecKey, VT_MAX_KEY_LEN) || k.m_vecKey.empty() || byChanged > 1)
            return false;
        if (k.m_byType == VT_KEY_PIN && k.RemainingTries() > k.MaxTries())
            return false;
        // Type and id are packed into one number, for example type 1 and id 2 into 0x0102; insert
        // reports false when the pair was there before.
        if (!setNames.insert(static_cast<uint16_t>((k.m_byType << 8) | k.m_byId)).second)
            return false;
        // Must come before the push_back, which moves the record's contents away.
        nRoom += k.Room();
        pFile->m_vecKeys.push_back(std::move(k));
    }
    return nRoom <= pFile->m_nSize;
}

// One file and, for a directory, its children. nDepth counts the directories above.
std::unique_ptr<CVtFile> ReadNode(CReader& r, const CVtFileSystem& fs, uint32_t nCapacity, size_t nDepth)
{
    // Owns everything read so far, so each early return also frees the children already attached.
    auto p = std::make_unique<CVtFile>();
    uint8_t byKind = r.U8();
    // The range is checked before the cast to the enum. The second half allows a master file at
    // depth 0 and nowhere else, and nothing but a master file there.
    if (byKind > VT_FILE_EF || (byKind == VT_FILE_MF) != (nDepth == 0))
        return nullptr;
    p->m_eKind = static_cast<EVtFileKind>(byKind);
    p->m_wFid = r.U16();
    p->m_byType = r.U8();
    p->m_nSize = r.U32();
    r.Raw(p->m_byAccess, 4);
    r.Bytes8(&p->m_vecExtra, kMaxExtra);
    r.Bytes8(&p->m_vecName, VT_MAX_DF_NAME);
    // r.Left() is taken before the four length bytes are read, so it is only a rough limit. With
    // 10 bytes left a length of 8 passes it, but just 6 bytes remain and Bytes refuses.
    r.Bytes32(&p->m_vecContent, r.Left());
    if (!ReadKeys(r, p.get()))
        return nullptr;
    uint16_t nChildren = r.U16();
    // One check of the sticky flag covers all reads of this node, before their values are judged.
    if (!r.Ok() || p->m_nSize > 0xFFFF)
        return nullptr;
    if (p->m_eKind == VT_FILE_MF ? p->m_wFid != VT_FID_MF : (p->m_wFid == VT_FID_MF || p->m_wFid == 0xFFFF))
        return nullptr;
    if (p->IsDF()) {
        // The depth limit also bounds the recursion: only directories may have children, and one
        // at depth VT_MAX_DF_DEPTH is refused before its children are read.
        if (p->m_byType != 0 || !p->m_vecContent.empty() || p->m_vecName.empty() || nDepth >= VT_MAX_DF_DEPTH)
            return nullptr;
    } else {
        switch (p->m_byType) {
        case VT_EF_BINARY:
        case VT_EF_TYPE01:
        case VT_EF_TYPE02:
        case VT_EF_TYPE03:
        case VT_EF_PRIVATE_KEY:
        case VT_EF_KEY_FILE: break;
        default: return nullptr;
        }
        if (nChildren != 0 || !p->m_vecName.empty())
            return nullptr;
        // A transparent file carries exactly as many content bytes as its size, so a size of 32
        // needs 32 of them; the other types carry none.
        if (p->m_vecContent.size() != (p->IsTransparent() ? p->m_nSize : 0))
            return nullptr;
    }
    // Ids are unique among siblings and differ from the parent's, so that an id picks out one
    // file.
    std::set<uint16_t> setFids;
    for (uint16_t i = 0; i < nChildren; ++i) {
        std::unique_ptr<CVtFile> pChild = ReadNode(r, fs, nCapacity, nDepth + 1);
        if (!pChild || pChild->m_wFid == p->m_wFid || !setFids.insert(pChild->m_wFid).second)
            return nullptr;
        // Set only after the child's own ReadNode has returned, so the checks inside that call run
        // without a parent link. The raw pointer stays good because the parent is a heap object
        // and only its unique_ptr moves.
        pChild->m_pParent = p.get();
        p->m_vecChildren.push_back(std::move(pChild));
    }
    // Done last, when all children are attached. Nested directories have passed the same check in
    // their own call.
    if (p->IsDF() && p->UsedRoom() > fs.Capacity(*p, nCapacity))
        return nullptr;
    return p;
}

bool ReadFiles(CReader& r, CVtCardState* pSt)
{
    uint8_t byHasMF = r.U8();
    if (!r.Ok() || byHasMF > 1)
        return false;
    if (byHasMF == 1) {
        pSt->m_fs.m_pMF = ReadNode(r, pSt->m_fs, pSt->m_attr.m_nCapacity, 0);
        if (!pSt->m_fs.m_pMF)
            return false;
    }
    return r.Ok() && r.AtEnd();
}

// Pointers mean nothing in a stored state, so the current directory is written as its path of ids
// and the current file as a flag and an id.
void WriteSelection(CWriter& w, const CVtFileSystem& fs)
{
    std::vector<uint16_t> vecPath = CVtFileSystem::PathOf(fs.m_pCurDF);
    w.U8(static_cast<uint8_t>(vecPath.size()));
    for (uint16_t wFid : vecPath)
        w.U16(wFid);
    w.U8(fs.m_pCurEF != nullptr ? 1 : 0);
    w.U16(fs.m_pCurEF != nullptr ? fs.m_pCurEF->m_wFid : 0);
}

bool ReadSelection(CReader& r, CVtFileSystem* pFs)
{
    size_t nDepth = r.U8();
    if (nDepth > VT_MAX_DF_DEPTH)
        return false;
    std::vector<uint16_t> vecPath;
    for (size_t i = 0; i < nDepth; ++i)
        vecPath.push_back(r.U16());
    uint8_t byHasEF = r.U8();
    uint16_t wEF = r.U16();
    // Without a current file the id has to be 0, as WriteSelection writes it, so one state has one
    // encoding.
    if (!r.Ok() || !r.AtEnd() || byHasEF > 1 || (byHasEF == 0 && wEF != 0))
        return false;
    // With a master file some directory is current; without one nothing is.
    if (!pFs->m_pMF)
        return nDepth == 0 && byHasEF == 0;
    CVtFile* pDF = pFs->Resolve(vecPath);
    if (pDF == nullptr || !pDF->IsDF())
        return false;
    pFs->m_pCurDF = pDF;
    if (byHasEF) {
        // The current file is looked up directly under the current directory, and an id that names
        // a directory there is refused.
        CVtFile* pEF = pDF->FindChild(wEF);
        if (pEF == nullptr || pEF->IsDF())
            return false;
        pFs->m_pCurEF = pEF;
    }
    return true;
}

// Session-key slots: a free slot holds nothing; a used one an algorithm byte the card
// knows with a key of its length.
bool ReadSessionKeys(CReader& r, CVtCardState* pSt)
{
    // The number of slots is fixed by m_slots and is not stored, so changing it changes the
    // format.
    for (SVtSessionSlot& slot : pSt->m_slots) {
        uint8_t byUsed = r.U8();
        slot.m_byAlg = r.U8();
        if (!r.Bytes8(&slot.m_vecKey, VT_MAX_KEY_LEN) || byUsed > 1)
            return false;
        slot.m_bUsed = byUsed == 1;
        // Key length by algorithm byte. Algorithm 1 needs 16 bytes; 4, and anything from 7 up,
        // gives 0, which makes a used slot invalid.
        static const uint8_t kLen[] = {8, 16, 24, 16, 0, 16, 16};
        size_t nNeed = slot.m_byAlg < sizeof(kLen) ? kLen[slot.m_byAlg] : 0;
        if (slot.m_bUsed ? (nNeed == 0 || slot.m_vecKey.size() != nNeed)
                         : (slot.m_byAlg != 0 || !slot.m_vecKey.empty()))
            return false;
    }
    return r.Ok() && r.AtEnd();
}

}  // namespace

std::vector<uint8_t> VtSaveState(const CVtCardState& st)
{
    CWriter w;
    w.Raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof(kMagic));
    w.U16(kVersion);

    CWriter attr;
    WriteAttributes(attr, st.m_attr);
    w.Section(VT_SEC_ATTRIBUTES, attr);

    CWriter files;
    files.U8(st.m_fs.m_pMF ? 1 : 0);
    if (st.m_fs.m_pMF)
        WriteNode(files, *st.m_fs.m_pMF);
    w.Section(VT_SEC_FILES, files);
    VtWipe(files.m_vec);  // it holds the keys

    CWriter sel;
    WriteSelection(sel, st.m_fs);
    w.Section(VT_SEC_SELECTION, sel);

    // Two level bytes and four flags, in the order in which VtLoadState takes them back.
    CWriter sec;
    sec.U8(st.m_sec.m_byMFLevel);
    sec.U8(st.m_sec.m_byDFLevel);
    sec.U8(st.m_sec.m_bDevAuth ? 1 : 0);
    sec.U8(st.m_sec.m_bExtAuth ? 1 : 0);
    sec.U8(st.m_sec.m_bUserPin ? 1 : 0);
    sec.U8(st.m_sec.m_bAdminPin ? 1 : 0);
    w.Section(VT_SEC_SECURITY, sec);

    CWriter chal;
    // The length takes two bytes because kMaxChallenge is 256, one more than a single byte can
    // hold.
    chal.U16(static_cast<uint16_t>(st.m_vecChallenge.size()));
    chal.Raw(st.m_vecChallenge.data(), st.m_vecChallenge.size());
    w.Section(VT_SEC_CHALLENGE, chal);

    CWriter keys;
    for (const SVtSessionSlot& slot : st.m_slots) {
        keys.U8(slot.m_bUsed ? 1 : 0);
        keys.U8(slot.m_byAlg);
        keys.Bytes8(slot.m_vecKey);
    }
    w.Section(VT_SEC_SESSION_KEYS, keys);
    VtWipe(keys.m_vec);
    return w.m_vec;
}

TSRV VtLoadState(const uint8_t* pData, size_t nLen, CVtCardState* pOut)
{
    if (pData == nullptr || pOut == nullptr)
        return TSR_DATA_ERROR;
    CReader r(pData, nLen);
    char magic[sizeof(kMagic)];
    if (!r.Raw(reinterpret_cast<uint8_t*>(magic), sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(magic)) != 0 ||
        r.U16() != kVersion || !r.Ok())
        return TSR_DATA_ERROR;

    // Sections in tag order, each exactly once: later ones depend on earlier ones.
    for (uint8_t byTag = 1; byTag <= VT_SEC_LAST; ++byTag) {
        std::vector<uint8_t> vecBody;
        if (r.U8() != byTag || !r.Bytes32(&vecBody, r.Left()))
            return TSR_DATA_ERROR;
        // A reader over this body alone keeps a section from running into the next one, and lets
        // AtEnd notice a body that is too long.
        CReader b(vecBody.data(), vecBody.size());
        bool bOk = false;
        switch (byTag) {
        case VT_SEC_ATTRIBUTES: bOk = ReadAttributes(b, &pOut->m_attr); break;
        case VT_SEC_FILES: bOk = ReadFiles(b, pOut); break;
        case VT_SEC_SELECTION: bOk = ReadSelection(b, &pOut->m_fs); break;
        case VT_SEC_SECURITY: {
            pOut->m_sec.m_byMFLevel = b.U8();
            pOut->m_sec.m_byDFLevel = b.U8();
            uint8_t byFlags[4];
            bool bFlagsOk = true;
            for (uint8_t& by : byFlags) {
                by = b.U8();
                // All four flag bytes are read even after a bad one; the verdict waits until the
                // end of the case.
                bFlagsOk = bFlagsOk && by <= 1;
            }
            pOut->m_sec.m_bDevAuth = byFlags[0] != 0;
            pOut->m_sec.m_bExtAuth = byFlags[1] != 0;
            pOut->m_sec.m_bUserPin = byFlags[2] != 0;
            pOut->m_sec.m_bAdminPin = byFlags[3] != 0;
            bOk = b.Ok() && b.AtEnd() && bFlagsOk;
            break;
        }
        case VT_SEC_CHALLENGE: {
            size_t n = b.U16();
            bOk = n <= kMaxChallenge && b.Bytes(n, &pOut->m_vecChallenge) && b.AtEnd();
            break;
        }
        case VT_SEC_SESSION_KEYS: bOk = ReadSessionKeys(b, pOut); break;
        default: break;
        }
        // Comes before the result is looked at, so the copy is cleared on failure as well.
        VtWipe(vecBody);  // the files section holds the keys
        if (!bOk)
            return TSR_DATA_ERROR;
    }
    // Bytes after the last section make the whole input invalid.
    return r.AtEnd() ? TSR_OK : TSR_DATA_ERROR;
}

}  // namespace vtoken
