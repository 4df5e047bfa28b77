#include <quorvel/platform.h>

// A small extension module that traces the order of its own start-up and shut-down: its
// static object, its serial class and its DllMain.

class CProbe : public CObject {
    DECLARE_SERIAL(CProbe)
};

IMPLEMENT_SERIAL(CProbe, CObject, 1)

namespace {

struct StaticProbe {
    StaticProbe() { TRACE("probe: static object built\n"); }
    ~StaticProbe() { TRACE("probe: static object destroyed\n"); }
} staticProbe;

AFX_EXTENSION_MODULE probeModule = {};

const char* Found(const char* pszName) {
    return CRuntimeClass::FromName(pszName) ? "found" : "not found";
}

} // namespace

extern "C" int APIENTRY DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        TRACE("probe: attach, CProbe %s\n", Found("CProbe"));
        if (!AfxInitExtensionModule(probeModule, hInstance))
            return 0;
        TRACE("probe: initialised, CProbe %s\n", Found("CProbe"));
        new CDynLinkLibrary(probeModule);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        TRACE("probe: detach\n");
        AfxTermExtensionModule(probeModule);
    }
    return 1;
}
