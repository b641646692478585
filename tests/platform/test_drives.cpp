// The drives service: the POSIX drive map (letters in order, kinds, malformed entries and
// ".." refused), Windows-form paths mapped into it, and the real backend over a map of
// temporary directories: types, sizes, opens, transfers where a short one fails, and
// page-aligned sector buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlatDrives.h"
#include "platform/PlatFile.h"
#include "support/TestSupport.h"

using namespace plat;

namespace {

// Follows a drive from its entry in a map string to sectors read from a file. ParseDriveMap makes
// sorted entries out of the text, MapDrivePath turns a Windows-form path into a path below an
// entry's directory, and the backend from GetDrives works on the map given in ZMT300_DRIVES.
// Refusals show as an empty path, a null buffer or a nonzero code, while 0 from the backend's
// opens and transfers means success. The backend test sets the variable before it asks for the
// drives and runs on POSIX only.
TEST(Drives, TheDriveMap)
{
    std::vector<std::string> notes;
    const std::vector<DriveMapEntry> map = ParseDriveMap(
        "F:=/media/f,fixed; e:=/media/sd ;G=/x;H:=relative;I:=/a/../b;J:=/j,floppy;;E:=/again;K:=/k/,removable",
        &notes);
    ASSERT_EQ(map.size(), 3u);
    // E comes first although F leads the text. Its letter was lower case with a space before it,
    // and with no kind given it counts as removable.
    EXPECT_EQ(map[0].letter, 'E');
    EXPECT_EQ(map[0].directory, "/media/sd");
    EXPECT_TRUE(map[0].removable);
    EXPECT_EQ(map[1].letter, 'F');
    EXPECT_FALSE(map[1].removable);
    EXPECT_EQ(map[2].letter, 'K');
    // The trailing slash of "/k/" is dropped, so that joining a path does not double it.
    EXPECT_EQ(map[2].directory, "/k");
    EXPECT_EQ(notes.size(), 5u) << "G, H, I, J and the second E are skipped, each with a note";

    EXPECT_EQ(MapDrivePath(map, "E:\\PlaceHolder.key"), "/media/sd/PlaceHolder.key");
    EXPECT_EQ(MapDrivePath(map, "e:\\a\\b"), "/media/sd/a/b");
    EXPECT_EQ(MapDrivePath(map, "E:"), "/media/sd/");
    EXPECT_EQ(MapDrivePath(map, "E:\\..\\etc\\passwd"), "") << "never out of the drive";
    EXPECT_EQ(MapDrivePath(map, "Z:\\x"), "") << "an unmapped drive";
    EXPECT_EQ(MapDrivePath(map, "x"), "");
}

TEST(Drives, SectorBuffersArePageAligned)
{
    // Unbuffered I/O needs aligned memory, which a plain array does not promise. The buffer comes
    // zeroed, and the size is passed again to free it.
    void* p = AllocSectorBuffer(SECTOR_SIZE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(static_cast<unsigned char*>(p)[0], 0);
    FreeSectorBuffer(p, SECTOR_SIZE);
    EXPECT_EQ(AllocSectorBuffer(0), nullptr);
}

#ifndef _WIN32

TEST(Drives, TheRealBackendOverAMapOfTemporaryDirectories)
{
    testsupport::TempDir dir;
    ASSERT_EQ(CreateDir(dir.File("e")), Err::Ok);
    ASSERT_EQ(CreateDir(dir.File("f")), Err::Ok);
    // Two sectors of 512 bytes. The 'S' opens the second, so reading it first proves that the seek
    // took effect.
    std::string data(1024, 'x');
    data[512] = 'S';
    ASSERT_EQ(WriteWholeFile(dir.File("e") + "/PlaceHolder.key", data), Err::Ok);
    // G is well formed but its directory was never created: it is still listed, and only its type
    // tells that it has no root. "bad" gives the single note.
    testsupport::SetEnv("ZMT300_DRIVES",
                        "E:=" + dir.File("e") + ";F:=" + dir.File("f") + ",fixed;G:=" + dir.File("missing") + ";bad");
    IDrives* d = GetDrives();
    std::vector<std::string> roots, notes;
    ASSERT_EQ(d->ListDrives(&roots, &notes), 0u);
    EXPECT_EQ(roots, (std::vector<std::string>{"E:\\", "F:\\", "G:\\"}));
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_EQ(d->DriveType("E:\\"), DRIVE_TYPE_REMOVABLE);
    EXPECT_EQ(d->DriveType("F:\\"), DRIVE_TYPE_FIXED);
    EXPECT_EQ(d->DriveType("G:\\"), DRIVE_TYPE_NO_ROOT) << "a missing directory";
    EXPECT_EQ(d->DriveType("Q:\\"), DRIVE_TYPE_NO_ROOT);
    uint64_t nSize = 0;
    EXPECT_TRUE(d->TotalSize("E:\\", &nSize));
    EXPECT_GT(nSize, 0u);
    EXPECT_FALSE(d->TotalSize("Q:\\", &nSize));

    SECTOR_FILE f = 0;
    ASSERT_EQ(d->OpenRead("E:\\PlaceHolder.key", &f), 0u);
    char buf[512];
    ASSERT_EQ(d->Seek(f, 512), 0u);
    ASSERT_EQ(d->Read(f, buf, 512), 0u);
    EXPECT_EQ(buf[0], 'S');
    // The read before ended at byte 1024, the end of the file, so nothing is left for this one.
    EXPECT_NE(d->Read(f, buf, 512), 0u) << "a short read is a failure";
    EXPECT_NE(d->Write(f, buf, 512), 0u) << "the buffered open is read-only";
    d->Close(f);
    EXPECT_NE(d->OpenRead("E:\\absent", &f), 0u);
    EXPECT_NE(d->OpenSectorFile("E:\\absent", &f), 0u) << "existing files only";
    // A failed open leaves 0 in f, not the value of the file closed above.
    EXPECT_EQ(f, 0u);
    // The unbuffered open: O_DIRECT or nothing (some file systems refuse it; never a
    // buffered fallback).
    const uint32_t rv = d->OpenSectorFile("E:\\PlaceHolder.key", &f);
    if (rv == 0) {
        void* p = AllocSectorBuffer(SECTOR_SIZE);
        ASSERT_EQ(d->Seek(f, 512), 0u);
        EXPECT_EQ(d->Read(f, p, SECTOR_SIZE), 0u);
        EXPECT_EQ(static_cast<char*>(p)[0], 'S');
        FreeSectorBuffer(p, SECTOR_SIZE);
        d->Close(f);
    } else {
        EXPECT_EQ(rv, 22u) << "EINVAL: the file system has no unbuffered I/O";
    }
    // The variable belongs to the whole process, so later tests would otherwise see a map of
    // directories that are gone.
    testsupport::UnsetEnv("ZMT300_DRIVES");
}

#endif

}  // namespace
