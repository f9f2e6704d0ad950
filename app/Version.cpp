#include "app/Version.h"

#include "platform/System.h"

// The Windows build reads the version resource of its own executable, as the file's
// properties show it; elsewhere RZ_VERSION_* come from the build's project version.
void getVersion(std::string& major, std::string& minor, std::string& release, std::string& build) {
    if (const auto v = platform::programFileVersion()) {
        major = std::to_string((*v)[0]);
        minor = std::to_string((*v)[1]);
        release = std::to_string((*v)[2]);
        build = std::to_string((*v)[3]);
        return;
    }
#ifdef _WIN32
    // No resource to read: nothing to show, as for any program without one.
    major.clear();
    minor.clear();
    release.clear();
    build.clear();
#else
    major = std::to_string(RZ_VERSION_MAJOR);
    minor = std::to_string(RZ_VERSION_MINOR);
    release = std::to_string(RZ_VERSION_PATCH);
    build = std::to_string(RZ_VERSION_TWEAK);
#endif
}
