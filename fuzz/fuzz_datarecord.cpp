// Fuzz target: the data-record reader of the token object loader.
// Input: the body of a data record (the bytes after its 3-byte header), as a token file holds it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cspp11/TSSafeHelper/Object/DataObj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    SDataRecordFields f;
    if (ParseDataRecordBody(data, static_cast<u32>(size), &f) != TSR_OK)
        return 0;
    if (f.label.size() > OBJ_LABEL_LEN || f.application.size() > size || f.objectId.size() > size ||
        f.value.size() > size)
        __builtin_trap();
    // What was read writes back as a record that reads the same.
    std::vector<u8> rec;
    if (BuildDataRecord(f, &rec) != TSR_OK)
        return 0;
    SDataRecordFields g;
    if (rec.size() < DATA_RECORD_HEADER_LEN ||
        ParseDataRecordBody(rec.data() + DATA_RECORD_HEADER_LEN, static_cast<u32>(rec.size() - DATA_RECORD_HEADER_LEN),
                            &g) != TSR_OK)
        __builtin_trap();
    if (g.label != f.label || g.application != f.application || g.objectId != f.objectId || g.value != f.value ||
        g.bPrivate != f.bPrivate)
        __builtin_trap();
    return 0;
}
