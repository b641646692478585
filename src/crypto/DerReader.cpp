/*
 * Turns tag-length-value bytes into a tree of nodes and draws an RSA private key out of that tree.
 * ParseDerTree walks the buffer with an explicit stack and calls DerReadNode for each element,
 * which in turn uses the identifier and length readers. Nodes come from the caller's pool and
 * point into the caller's buffer, so a tree is usable only while both exist and the pool is not
 * parsed into again. GetRsaPriKeyFromAsn1 runs the parse on its own pool, then steps along the
 * siblings with CopyDerInteger and hands out the finished blob at the end.
 */
#include "crypto/DerReader.h"

#include <cstring>

#include "platform/PlatWipe.h"

void DerPoolInit(DerNodePool* pool)
{
    if (pool == nullptr)
        return;
    std::memset(pool, 0, sizeof(*pool));
    pool->m_nCapacity = DER_POOL_CAPACITY;
}

// On success the cursor stands on an octet that is still inside the data. DerReadNode relies on
// this when it reads the length octet without a check of its own.
i32 DerReadIdentifier(DerNode* node, DerCursor* cursor)
{
    if (node == nullptr || cursor == nullptr || cursor->m_pCur == nullptr)
        return DER_ERR_NO_DATA;
    if (cursor->m_pCur >= cursor->m_pEnd)
        return DER_ERR_TRUNCATED;
    const u8 first = *cursor->m_pCur++;
    node->m_byClass = static_cast<u8>(first & 0xC0);
    node->m_byConstructed = static_cast<u8>(first & DER_CONSTRUCTED);
    u32 tag = first & 0x1F;
    node->m_byLowTag = 0;
    if (cursor->m_pCur >= cursor->m_pEnd)
        return DER_ERR_TRUNCATED;
    if (tag == DER_HIGH_TAG) {
        node->m_byLowTag = DER_HIGH_TAG;
        tag = 0;
        // Seven bits per octet, highest group first; a clear top bit marks the last one. The
        // octets 81 00 give 1, then (1 << 7) | 0 = 128.
        for (;;) {
            if (cursor->m_pCur >= cursor->m_pEnd)
                return DER_ERR_TAG;
            const u8 octet = *cursor->m_pCur++;
            // Seven more bits must still fit in 32.
            if (tag > (0xFFFFFFFFu >> 7))
                return DER_ERR_TAG;
            tag = (tag << 7) | (octet & 0x7F);
            if ((octet & 0x80) == 0)
                break;
        }
        if (cursor->m_pCur >= cursor->m_pEnd)
            return DER_ERR_TRUNCATED;
    }
    node->m_nTag = tag;
    return DER_OK;
}

i32 DerReadLength(DerCursor* cursor, u32* length)
{
    if (cursor == nullptr || cursor->m_pCur == nullptr || length == nullptr)
        return DER_ERR_NO_DATA;
    if (cursor->m_pCur >= cursor->m_pEnd)
        return DER_ERR_TRUNCATED;
    // The low seven bits tell how many length octets follow: 82 01 00 has two of them, giving 1
    // and then (1 << 8) | 0 = 256.
    const u32 count = *cursor->m_pCur++ & 0x7Fu;
    if (cursor->m_pCur >= cursor->m_pEnd)
        return DER_ERR_TRUNCATED;
    u32 value = 0;
    for (u32 i = 0; i < count; ++i) {
        if (cursor->m_pCur >= cursor->m_pEnd)
            return DER_ERR_TRUNCATED;
        // Eight more bits must still fit in 32.
        if (value > (0xFFFFFFFFu >> 8))
            return DER_ERR_LENGTH_OVERFLOW;
        value = (value << 8) | *cursor->m_pCur++;
        // At least one more byte must follow, be it a length octet or content. The exception is a
        // final length of zero, which has no content, so 81 00 may end the data.
        if (cursor->m_pCur >= cursor->m_pEnd && !(i + 1 == count && value == 0))
            return DER_ERR_TRUNCATED;
    }
    *length = value;
    return DER_OK;
}

i32 DerReadNode(const u8** position, u32* remaining, DerNode** node, DerNodePool* pool)
{
    if (position == nullptr || *position == nullptr || remaining == nullptr || node == nullptr)
        return DER_ERR_NO_POSITION;
    if (*remaining == 0) {
        *node = nullptr;
        return DER_OK;
    }
    // An exhausted pool leaves *node and m_pFailed as they were. The key import can therefore tell
    // this error from an outer element that could not be read.
    if (pool == nullptr || pool->m_nUsed >= pool->m_nCapacity || pool->m_nUsed >= DER_POOL_CAPACITY)
        return DER_ERR_POOL;
    DerNode* n = &pool->m_nodes[pool->m_nUsed++];
    std::memset(n, 0, sizeof(*n));
    *node = n;

    // A failure leaves the node that could not be read in the pool, for the caller.
    auto fail = [pool, n](i32 code) {
        pool->m_pFailed = n;
        return code;
    };

    // The work is done on a local cursor, so a failed read leaves the caller's position and
    // remaining count unchanged.
    DerCursor cursor;
    cursor.m_pBegin = *position;
    cursor.m_pCur = *position;
    cursor.m_pEnd = *position + *remaining;

    i32 rv = DerReadIdentifier(n, &cursor);
    if (rv != DER_OK)
        return fail(rv);

    // The identifier reader has made sure that a length octet follows.
    const u8 lengthOctet = *cursor.m_pCur;
    u32 length = 0;
    if (lengthOctet < 0x80) {
        ++cursor.m_pCur;
        n->m_nLengthForm = DER_LENGTH_SHORT;
        length = lengthOctet;
        // Even a constructed element needs its first content byte here, though the rest of its
        // content may be cut off.
        if (length != 0 && cursor.m_pCur >= cursor.m_pEnd)
            rv = DER_ERR_TRUNCATED;
    } else if (lengthOctet == 0x80) {
        ++cursor.m_pCur;
        n->m_nLengthForm = DER_LENGTH_INDEFINITE;
        if (cursor.m_pCur >= cursor.m_pEnd)
            rv = DER_ERR_TRUNCATED;
    } else {
        n->m_nLengthForm = DER_LENGTH_LONG;
        rv = DerReadLength(&cursor, &length);
    }
    if (rv != DER_OK)
        return fail(rv);
    n->m_nLength = length;
    n->m_pValue = cursor.m_pCur;

    const u32 left = static_cast<u32>(cursor.m_pEnd - cursor.m_pCur);
    // With three bytes left, a claimed length of 5 fails for a primitive element, while a
    // constructed one is kept with m_nLength 5 and m_nAvailable 3.
    if (length != 0) {
        n->m_nAvailable = length < left ? length : left;
        if (n->m_byConstructed == 0) {
            if (length > left)
                return fail(DER_ERR_TRUNCATED);
            cursor.m_pCur += length;
        }
        // A constructed element's children are read next, from its first content byte.
    } else if (n->m_nLengthForm == DER_LENGTH_INDEFINITE) {
        if (n->m_byConstructed == 0)
            return fail(DER_ERR_INDEFINITE_PRIMITIVE);
        // Provisional: everything left in this level counts as content until ParseDerTree meets
        // the closing element and sets the real length.
        n->m_nAvailable = left;
    } else if (n->m_byClass == DER_CLASS_UNIVERSAL && n->m_byConstructed == 0 && n->m_nTag == 0 && n->m_byLowTag == 0) {
        n->m_nEndOfContents = 1;
    }

    *position = cursor.m_pCur;
    *remaining = static_cast<u32>(cursor.m_pEnd - cursor.m_pCur);
    return DER_OK;
}

namespace {

// Nodes have no link to their parent, so the way back up from a finished level is kept here.
struct DerFrame {
    DerNode* m_pNode;        // an open constructed element
    const u8* m_pParentEnd;  // end of the bytes of the level that holds it
};

}  // namespace

i32 ParseDerTree(const u8* buffer, u32 length, DerNode** root, DerNodePool* pool)
{
    if (root == nullptr || pool == nullptr)
        return DER_ERR_NO_POSITION;
    *root = nullptr;
    if (buffer == nullptr || length == 0)
        return DER_ERR_NO_DATA;
    // Restarting the pool reuses its nodes, so a tree from an earlier parse into the same pool is
    // lost.
    pool->m_nUsed = 0;
    pool->m_pFailed = nullptr;
    if (pool->m_nCapacity == 0 || pool->m_nCapacity > DER_POOL_CAPACITY)
        pool->m_nCapacity = DER_POOL_CAPACITY;

    DerFrame stack[DER_MAX_DEPTH];
    u32 depth = 0;
    const u8* pos = buffer;
    const u8* levelEnd = buffer + length;
    DerNode** link = root;

    for (;;) {
        // An empty constructed element also ends up here at once, because its level ends where it
        // starts; the next element then becomes its sibling.
        if (pos >= levelEnd) {
            // The current level is used up: back to the element that holds it.
            if (depth == 0)
                return DER_OK;
            --depth;
            link = &stack[depth].m_pNode->m_pNext;
            levelEnd = stack[depth].m_pParentEnd;
            continue;
        }
        u32 remaining = static_cast<u32>(levelEnd - pos);
        i32 rv = DerReadNode(&pos, &remaining, link, pool);
        if (rv != DER_OK)
            return rv;
        DerNode* node = *link;

        if (node->m_nEndOfContents) {
            // Closes the innermost open element of indefinite length, if there is one.
            u32 k = depth;
            // Elements of definite length opened inside the indefinite one are passed over and
            // closed along with it.
            while (k > 0 && stack[k - 1].m_pNode->m_nLengthForm != DER_LENGTH_INDEFINITE)
                --k;
            if (k > 0) {
                DerNode* open = stack[k - 1].m_pNode;
                *link = nullptr;
                // The marker is not part of the tree, so its node goes back to the pool for the
                // next element.
                if (pool->m_nUsed > 0 && node == &pool->m_nodes[pool->m_nUsed - 1])
                    --pool->m_nUsed;
                const u32 content = static_cast<u32>((pos - 2) - open->m_pValue);
                open->m_nLength = content;
                open->m_nAvailable = content;
                depth = k - 1;
                link = &open->m_pNext;
                levelEnd = stack[depth].m_pParentEnd;
                continue;
            }
            // With no indefinite element open, 00 00 stays as an ordinary sibling. Zero padding
            // after a key thus uses up nodes and may end the parse with DER_ERR_POOL, which the
            // key import tolerates once the root has been read.
            link = &node->m_pNext;
            continue;
        }

        if (node->m_byConstructed) {
            if (depth >= DER_MAX_DEPTH)
                return DER_ERR_DEPTH;
            stack[depth].m_pNode = node;
            stack[depth].m_pParentEnd = levelEnd;
            ++depth;
            // The children get what the element claims, as far as its parent holds it.
            levelEnd = node->m_pValue + node->m_nAvailable;
            link = &node->m_pChild;
            continue;
        }
        link = &node->m_pNext;
    }
}

// Returning the element just copied lets the caller pass it back as `previous` and so walk along
// the siblings.
DerNode* CopyDerInteger(u8* field, u32 fieldSize, DerNode* previous)
{
    if (field == nullptr || previous == nullptr)
        return nullptr;
    DerNode* node = previous->m_pNext;
    if (node == nullptr || node->m_pValue == nullptr)
        return nullptr;
    // Only a complete element with at least one content byte.
    if (node->m_nLength == 0 || node->m_nAvailable != node->m_nLength)
        return nullptr;
    const u8* value = node->m_pValue;
    u32 length = node->m_nLength;
    // An integer whose top bit is set carries a 00 in front to stay positive, so a 1024-bit
    // modulus may take 129 bytes for 128 of value. A lone 00 leaves length 0 and the field becomes
    // all zeros.
    if (value[0] == 0x00) {
        ++value;
        --length;
    }
    if (length > fieldSize)
        return nullptr;
    // The bytes 01 00 01 in a four-byte field become 00 01 00 01.
    std::memset(field, 0, fieldSize - length);
    if (length != 0)
        std::memcpy(field + fieldSize - length, value, length);
    return node;
}

TSRV GetRsaPriKeyFromAsn1(const u8* der, u32 derLength, RSAPRIVATEKEYBLOB* blob, u32* bits)
{
    if (der == nullptr || blob == nullptr || bits == nullptr)
        return SAR_FAIL;

    DerNodePool pool;
    DerPoolInit(&pool);
    DerNode* root = nullptr;
    const i32 rv = ParseDerTree(der, derLength, &root, &pool);
    // m_pFailed equals root only if the outer element's own header or value failed. Errors further
    // in are let through to the checks below.
    if (rv != DER_OK && (root == nullptr || pool.m_pFailed == root)) {
        // The outer element itself is unreadable.
        if (rv == DER_ERR_LENGTH_OVERFLOW || rv == DER_ERR_TAG)
            return SAR_INDATAERR;
        return SAR_FAIL;
    }
    // A failure after the outer element (such as padding after the key) leaves the tree
    // read so far; the checks below find anything missing from it.
    if (root == nullptr)
        return SAR_FAIL;
    // The version serves as the starting point for the walk; its value is not examined.
    DerNode* version = root->m_pChild;
    if (version == nullptr)
        return SAR_FAIL;
    DerNode* modulus = version->m_pNext;
    if (modulus == nullptr)
        return SAR_INDATAERR;
    u32 nBits;
    // The length may be one byte above the key size for a leading 00, or one below. A 129-byte
    // value that does not start with 00 passes here but is refused by CopyDerInteger.
    if (modulus->m_nAvailable >= 127 && modulus->m_nAvailable <= 129)
        nBits = 1024;
    else if (modulus->m_nAvailable >= 255 && modulus->m_nAvailable <= 257)
        nBits = 2048;
    else
        return SAR_INDATAERR;
    const u32 modLen = nBits / 8;

    RSAPRIVATEKEYBLOB key;
    // A modulus shorter than its field is placed at the field's end, and this clearing supplies
    // the zeros before it.
    std::memset(&key, 0, sizeof(key));
    key.AlgID = SGD_RSA;
    key.BitLen = nBits;

    // The elements by position, whatever their tags. The modulus must fit the key size
    // its length announced; the others their fields of the blob.
    const struct {
        u8* m_pField;
        u32 m_nSize;
    } fields[] = {
        {key.Modulus + sizeof(key.Modulus) - modLen, modLen},
        {key.PublicExponent, sizeof(key.PublicExponent)},
        {key.PrivateExponent, sizeof(key.PrivateExponent)},
        {key.Prime1, sizeof(key.Prime1)},
        {key.Prime2, sizeof(key.Prime2)},
        {key.Prime1Exponent, sizeof(key.Prime1Exponent)},
        {key.Prime2Exponent, sizeof(key.Prime2Exponent)},
        {key.Coefficient, sizeof(key.Coefficient)},
    };
    // Starting from the version makes the first copy take the modulus. The table must keep the
    // order of the elements in the key, since nothing else ties a field to its value.
    DerNode* node = version;
    for (const auto& f : fields) {
        node = CopyDerInteger(f.m_pField, f.m_nSize, node);
        if (node == nullptr) {
            // Private parts may already have been copied by now, so the local key is wiped on this
            // path too. The pool holds just pointers and lengths, no key bytes.
            SecureZeroObject(key);
            return SAR_INDATAERR;
        }
    }
    // The caller's blob is first touched here, after all eight values have been accepted.
    std::memcpy(blob, &key, sizeof(key));
    *bits = nBits;
    SecureZeroObject(key);
    return 0;
}
