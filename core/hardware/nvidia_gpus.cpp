/*
 * Loads the NVIDIA management library at run time with dlopen, binds the functions it needs by
 * name into an NvmlApi table, initialises it and queries each device in index order. LoadedLibrary
 * unloads the library when the function returns, and Session calls shutdown. Session is declared
 * after LoadedLibrary, so it is destroyed first and shutdown runs before the library is unloaded.
 * A missing symbol or a failed per-device query leaves only that member empty. A failed load,
 * init, device count or handle lookup gives an empty list.
 */
#include "core/hardware/nvidia_gpus.hpp"

#include <cstring>
#include <dlfcn.h>
#include <string_view>

namespace vondrik::system_monitor {
namespace {

// The library's calling convention: every function returns 0 on success.
using NvmlReturn = int;
using NvmlDevice = struct NvmlDeviceOpaque*;
constexpr NvmlReturn kNvmlSuccess = 0;
constexpr unsigned kTemperatureGpu = 0;
// query_device zero-fills a buffer of this size and measures the name with strnlen, so a name with
// no terminator is cut at 96 bytes instead of being read past the buffer.
constexpr unsigned kNameBufferSize = 96;

struct NvmlUtilization {
    unsigned gpu;
    unsigned memory;
};

// The v2 memory figures; the caller states the layout it expects in `version`.
struct NvmlMemoryV2 {
    unsigned version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};
// The struct size goes in the low bits and layout version 2 goes in the top byte. With 8-byte
// alignment the struct is 4 + 4 padding + 4×8 = 40 bytes, which gives 40 | (2 << 24).
constexpr unsigned kMemoryV2Version = static_cast<unsigned>(sizeof(NvmlMemoryV2)) | (2u << 24);

// A pointer stays null when its symbol is absent, and every call site tests it before calling.
struct NvmlApi {
    NvmlReturn (*init)() = nullptr;
    NvmlReturn (*shutdown)() = nullptr;
    NvmlReturn (*device_count)(unsigned*) = nullptr;
    NvmlReturn (*handle_by_index)(unsigned, NvmlDevice*) = nullptr;
    NvmlReturn (*utilization)(NvmlDevice, NvmlUtilization*) = nullptr;
    NvmlReturn (*memory)(NvmlDevice, NvmlMemoryV2*) = nullptr;
    NvmlReturn (*temperature)(NvmlDevice, unsigned, unsigned*) = nullptr;
    NvmlReturn (*power)(NvmlDevice, unsigned*) = nullptr;
    NvmlReturn (*name)(NvmlDevice, char*, unsigned) = nullptr;
};

template <typename Fn>
void bind(void* library, const char* symbol, Fn& fn) {
    // dlsym gives null for a symbol the library lacks, so the matching pointer stays null and its
    // query is skipped.
    fn = reinterpret_cast<Fn>(::dlsym(library, symbol));
}

class LoadedLibrary {
public:
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here and not during a
    // call. RTLD_LOCAL keeps its symbols out of lookups made for other libraries. A failed load
    // leaves the handle null, and the destructor checks for that.
    explicit LoadedLibrary(const std::string& name) : handle_(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedLibrary() {
        if (handle_) ::dlclose(handle_);
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    void* handle() const { return handle_; }

private:
    void* handle_;
};

// Calls the library's shutdown once it has been initialised, on every way out.
class Session {
public:
    explicit Session(const NvmlApi& api) : api_(api) {}
    ~Session() {
        if (api_.shutdown) api_.shutdown();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    // Only a reference is kept, so the NvmlApi must outlive the Session; in sample_nvidia_gpus
    // both are locals and the api is declared first.
    const NvmlApi& api_;
};

GpuSample query_device(const NvmlApi& api, unsigned index, NvmlDevice device) {
    GpuSample gpu;
    gpu.vendor = "nvidia";
    gpu.index = index;
    // The library reports utilisation as a percent, so 57 becomes 0.57, the fraction GpuSample
    // expects.
    if (NvmlUtilization util{}; api.utilization && api.utilization(device, &util) == kNvmlSuccess)
        gpu.gpu_util = static_cast<double>(util.gpu) / 100.0;
    // The comma expression stores the version before the call, because the library reads that
    // field to learn which layout to fill.
    if (NvmlMemoryV2 memory{}; api.memory && (memory.version = kMemoryV2Version, api.memory(device, &memory)) == kNvmlSuccess) {
        gpu.mem_used_mb = static_cast<double>(memory.used) / kBytesPerMb;
        gpu.mem_total_mb = static_cast<double>(memory.total) / kBytesPerMb;
    }
    if (unsigned celsius = 0; api.temperature && api.temperature(device, kTemperatureGpu, &celsius) == kNvmlSuccess)
        gpu.temp_c = static_cast<double>(celsius);
    // Power arrives in milliwatts: 153250 becomes 153.25 W.
    if (unsigned milliwatts = 0; api.power && api.power(device, &milliwatts) == kNvmlSuccess)
        gpu.power_w = static_cast<double>(milliwatts) / 1000.0;
    if (char name[kNameBufferSize] = {}; api.name && api.name(device, name, kNameBufferSize) == kNvmlSuccess) {
        gpu.name = std::string(name, ::strnlen(name, kNameBufferSize));
    }
    return gpu;
}

}  // namespace

std::vector<GpuSample> sample_nvidia_gpus(const std::string& library_name) {
    const LoadedLibrary library(library_name);
    if (!library.handle()) return {};

    NvmlApi api;
    void* lib = library.handle();
    bind(lib, "nvmlInit_v2", api.init);
    bind(lib, "nvmlShutdown", api.shutdown);
    bind(lib, "nvmlDeviceGetCount_v2", api.device_count);
    bind(lib, "nvmlDeviceGetHandleByIndex_v2", api.handle_by_index);
    bind(lib, "nvmlDeviceGetUtilizationRates", api.utilization);
    bind(lib, "nvmlDeviceGetMemoryInfo_v2", api.memory);
    bind(lib, "nvmlDeviceGetTemperature", api.temperature);
    bind(lib, "nvmlDeviceGetPowerUsage", api.power);
    bind(lib, "nvmlDeviceGetName", api.name);
    // init runs only after every symbol is bound. A failed init returns before the Session exists,
    // so shutdown is never called on a library that was not initialised.
    if (!api.init || api.init() != kNvmlSuccess) return {};
    const Session session(api);

    unsigned count = 0;
    if (!api.device_count || api.device_count(&count) != kNvmlSuccess) return {};
    std::vector<GpuSample> gpus;
    gpus.reserve(count);
    for (unsigned index = 0; index < count; ++index) {
        NvmlDevice device = nullptr;
        // One device that cannot be named makes the whole list untrustworthy.
        if (!api.handle_by_index || api.handle_by_index(index, &device) != kNvmlSuccess) return {};
        // The stored index is the loop index, so the entries are numbered 0 to count − 1 in the
        // library's own order.
        gpus.push_back(query_device(api, index, device));
    }
    return gpus;
}

}  // namespace vondrik::system_monitor
