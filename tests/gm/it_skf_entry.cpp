// The library's attach and detach in this process, the device-state manager's thread
// started and stopped with them (leak checks of the sanitizer builds see every object).
#include <gtest/gtest.h>

#include "vtoken/pcsc/VtPcscDouble.h"

#include "gm/KeyDevStateManager.h"
#include "gm/SkfEntry.h"
#include "platform/PlatPcsc.h"

TEST(SkfEntry, AttachAndDetachTwice)
{
    vtoken::CVtPcscDouble pcsc;
    plat::SetPcscForTests(&pcsc);
    for (int i = 0; i < 2; ++i) {
        SkfLibraryAttach(nullptr);
#if !defined(_WIN32)
        ASSERT_NE(g_pKeyDevStateManager, nullptr);
        EXPECT_TRUE(g_pKeyDevStateManager->IsInitialized());
#endif
        SkfLibraryDetach();
        EXPECT_EQ(g_pKeyDevStateManager, nullptr);
    }
    plat::SetPcscForTests(nullptr);
}
