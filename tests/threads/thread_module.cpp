#include <quorvel/platform.h>

// A second extension module for the thread test, loaded and unloaded while other threads
// evaluate formulas and look up classes and strings: a serial class, a string table and an
// entry function like those of Quorvel's own module.

class CThreadProbe : public CObject {
    DECLARE_SERIAL(CThreadProbe)
};

IMPLEMENT_SERIAL(CThreadProbe, CObject, 0)

namespace {

AFX_EXTENSION_MODULE threadModule = {};

} // namespace

extern "C" int APIENTRY DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        if (!AfxInitExtensionModule(threadModule, hInstance))
            return 0;
        new CDynLinkLibrary(threadModule);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        AfxTermExtensionModule(threadModule);
    }
    return 1;
}
