#include <quorvel/platform.h>

#include <stdexcept>

// An extension module whose DllMain throws at load and at unload: the entry shim must keep
// both exceptions from the loader and refuse the load.
extern "C" int APIENTRY DllMain(HINSTANCE, DWORD dwReason, LPVOID) {
    TRACE("throwing: reason %u\n", static_cast<unsigned>(dwReason));
    throw std::runtime_error("DllMain failed");
}
