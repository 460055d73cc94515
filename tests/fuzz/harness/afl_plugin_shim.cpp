// Loads AFL++'s GCC instrumentation plugin into a GCC whose package revision differs from the
// one the plugin was built against. Same GCC release, but GCC's plugin check compares the full
// configure line, which carries the package revision, so the plugin refuses to load. This proxy
// hands the plugin the compiler's version with the configure line it was built with; every
// other field must still match. scripts/fuzz.sh builds it only when the plugin refuses the
// compiler.
//
// g++ -shared -fPIC -O2 -DAFL_GCC_PASS='"/usr/lib/afl/afl-gcc-pass.so"' afl_plugin_shim.cpp -ldl

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

// Layout of GCC's struct plugin_gcc_version (gcc-plugin.h).
struct plugin_gcc_version {
    const char* basever;
    const char* datestamp;
    const char* devphase;
    const char* revision;
    const char* configuration_arguments;
};
struct plugin_name_args;

extern "C" {

int plugin_is_GPL_compatible;

int plugin_init(plugin_name_args* info, plugin_gcc_version* version) {
    // The configure line the plugin was built with: the one string in it that starts so.
    std::ifstream in(AFL_GCC_PASS, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), {}};
    const auto at = image.find("../src/configure ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "afl plugin shim: no configure line in %s\n", AFL_GCC_PASS);
        return 1;
    }
    static const std::string configure = image.substr(at, image.find('\0', at) - at);
    void* plugin = dlopen(AFL_GCC_PASS, RTLD_NOW | RTLD_GLOBAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "afl plugin shim: %s\n", dlerror());
        return 1;
    }
    auto init = reinterpret_cast<int (*)(plugin_name_args*, plugin_gcc_version*)>(dlsym(plugin, "plugin_init"));
    if (init == nullptr) return 1;
    static plugin_gcc_version patched;
    patched = *version;
    patched.configuration_arguments = configure.c_str();
    return init(info, &patched);
}

}  // extern "C"
