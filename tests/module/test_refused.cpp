#include "TraceCapture.h"

#include <quorvel/platform.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

// A host whose own AfxInitExtensionModule takes the place of the platform's for the module
// it loads (the program exports it, and the loader binds the module's call to it): it
// refuses every load.

namespace {
int nInitCalls = 0;
}

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE&, HINSTANCE) {
    ++nInitCalls;
    return FALSE;
}

TEST(RefusedLoad, WritesBothLinesUnloadsAndGivesNull) {
    TraceCapture capture;
    for (int nRound = 1; nRound <= 2; ++nRound) {
        EXPECT_EQ(AfxLoadLibrary(QUORVEL_MODULE_PATH), nullptr) << "round " << nRound;
        EXPECT_EQ(nInitCalls, nRound);
        const std::vector<std::string> lines = TraceCapture::Take();
        ASSERT_EQ(lines.size(), 2u) << "round " << nRound;
        EXPECT_NE(lines[0].find("dllmain.cpp("), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("): Quorvel.DLL Initializing!\n"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("): Quorvel.DLL Terminating!\n"), std::string::npos) << lines[1];

        void* pHandle = dlopen(QUORVEL_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(pHandle, nullptr) << "the refused module is still mapped";
        if (pHandle)
            dlclose(pHandle);
        EXPECT_EQ(CRuntimeClass::FromName("CExpressionBase"), nullptr);
        EXPECT_EQ(CRuntimeClass::FromName("CValue"), nullptr);
        CString str;
        EXPECT_FALSE(str.LoadString(6021));
    }
}

// Classes that the host registers after a refused load still go into the host's own list.
TEST(RefusedLoad, LeavesRegistrationToTheHost) {
    EXPECT_EQ(AfxLoadLibrary(QUORVEL_MODULE_PATH), nullptr);
    static CRuntimeClass classLate = {"CLateHostClass", 0, 1, nullptr, nullptr, nullptr};
    AFX_CLASSINIT registration(&classLate);
    EXPECT_EQ(CRuntimeClass::FromName("CLateHostClass"), &classLate);
}
