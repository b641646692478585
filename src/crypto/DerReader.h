// A small reader of BER/DER tag-length-value data that builds a tree of nodes over the
// caller's buffer without copying values, and the import of a PKCS#1 RSAPrivateKey into
// the standard's RSAPRIVATEKEYBLOB.
//
// Nodes come from a fixed pool that the caller owns (usually on its stack), so parses on
// different threads do not interfere and no element costs an allocation.
#pragma once

#include <cstdint>

#include "common/base/TSResult.h"
#include "crypto/AlgId.h"
#include "skf.h"

// Reader results.
#define DER_OK 0
#define DER_ERR_TRUNCATED 1                // data ends inside an identifier, a length or a primitive value
#define DER_ERR_LENGTH_OVERFLOW 3          // a long-form length overflows 32 bits
#define DER_ERR_NO_DATA (-1)               // no data (length 0) or no cursor
#define DER_ERR_TAG (-3)                   // a high tag number overflows 32 bits or runs past the data
#define DER_ERR_POOL (-4)                  // the pool has no node left
#define DER_ERR_INDEFINITE_PRIMITIVE (-6)  // an indefinite length on a primitive element
#define DER_ERR_NO_POSITION (-7)           // no read position
#define DER_ERR_DEPTH (-8)                 // more than DER_MAX_DEPTH constructed elements open at once

#define DER_LENGTH_SHORT 1u
#define DER_LENGTH_LONG 2u
#define DER_LENGTH_INDEFINITE 3u

#define DER_CLASS_UNIVERSAL 0x00u
#define DER_CLASS_APPLICATION 0x40u
#define DER_CLASS_CONTEXT 0x80u
#define DER_CLASS_PRIVATE 0xC0u
#define DER_CONSTRUCTED 0x20u
#define DER_HIGH_TAG 31u

#define DER_POOL_CAPACITY 15u  // an RSAPrivateKey needs 10
#define DER_MAX_DEPTH 128u

// One parsed element.
struct DerNode {
    u8 m_byClass;          // the identifier's top two bits in place
    u8 m_byConstructed;    // DER_CONSTRUCTED or 0
    u8 m_byLowTag;         // DER_HIGH_TAG when the tag number follows in further bytes, else 0
    u32 m_nTag;            // tag number
    u32 m_nLengthForm;     // DER_LENGTH_*
    u32 m_nLength;         // as encoded; for an indefinite length the content length once closed
    const u8* m_pValue;    // first content byte, inside the caller's buffer
    u32 m_nAvailable;      // content bytes within the data (the length when complete)
    u32 m_nEndOfContents;  // 1 for the element 00 00
    DerNode* m_pNext;      // next sibling
    DerNode* m_pChild;     // first child (constructed elements only)
};

struct DerCursor {
    const u8* m_pCur;
    const u8* m_pBegin;
    const u8* m_pEnd;
};

struct DerNodePool {
    DerNode m_nodes[DER_POOL_CAPACITY];
    u32 m_nCapacity;
    u32 m_nUsed;
    DerNode* m_pFailed;  // the node whose read failed last, or null
};

void DerPoolInit(DerNodePool* pool);

// Reads the identifier octets at the cursor into the node; a length octet must follow.
i32 DerReadIdentifier(DerNode* node, DerCursor* cursor);
// Reads a long-form length whose first octet (0x81 to 0xFF) is at the cursor.
i32 DerReadLength(DerCursor* cursor, u32* length);
// Reads one element at *position with *remaining bytes left: takes a node from the pool
// and links it into *node at once (a node that fails to parse stays linked), advances
// the position past the header (and past the value of a primitive element) and updates
// *remaining. Nothing remaining: *node = null, DER_OK.
i32 DerReadNode(const u8** position, u32* remaining, DerNode** node, DerNodePool* pool);
// Parses the whole buffer into a tree (depth first; elements after the root are chained
// as the root's siblings). The first error ends the parse; what was read stays linked.
i32 ParseDerTree(const u8* buffer, u32 length, DerNode** root, DerNodePool* pool);
// Copies the value of the element after `previous` (its next sibling) right-aligned into
// a field of fieldSize bytes, zeros before it, after dropping one leading 0x00 byte.
// Returns that element, or null when there is none, it is incomplete or empty, or its
// value does not fit the field (the field is then unchanged).
DerNode* CopyDerInteger(u8* field, u32 fieldSize, DerNode* previous);

// Fills blob (and *bits: 1024 or 2048) from a DER RSAPrivateKey. Bytes after the key
// (such as cipher padding) are ignored. 0; SAR_FAIL for no data or no structure;
// SAR_INDATAERR for a key that is incomplete, of another size, has an element that does
// not fit its field or is empty, or a length or tag that overflows. Nothing is written on
// a failure.
TSRV GetRsaPriKeyFromAsn1(const u8* der, u32 derLength, RSAPRIVATEKEYBLOB* blob, u32* bits);
