// A stand-in for the NVIDIA management library, for the sampler's tests only. Its behaviour
// comes from FAKE_NVML, read at every initialisation: comma-separated words
//   devices=N                 how many devices exist (default 0)
//   fail_init, fail_count     those calls fail
//   fail_<query>=I            that query fails for device I; query is one of
//                             handle, util, memory, temp, power, name
// Device I reports utilisation 10+I %, 512 MiB used of (I+1) GiB, 40+I degrees, 150.5+I W and
// the name "Fake GPU I". FAKE_NVML_LOG names a file that gets one line per init and shutdown.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kSuccess = 0;
constexpr int kError = 999;
constexpr int kVersionMismatch = 25;

struct Memory {
    unsigned version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};
constexpr unsigned kMemoryVersion = static_cast<unsigned>(sizeof(Memory)) | (2u << 24);

struct Utilization {
    unsigned gpu;
    unsigned memory;
};

std::string script() {
    const char* s = std::getenv("FAKE_NVML");
    return s ? s : "";
}

bool has_word(std::string_view word) {
    const std::string s = "," + script() + ",";
    return s.find("," + std::string(word) + ",") != std::string::npos;
}

unsigned device_count() {
    const std::string s = script();
    const auto at = s.find("devices=");
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(s.c_str() + at + 8, nullptr, 10));
}

bool fails(const char* query, unsigned index) { return has_word(std::string("fail_") + query + "=" + std::to_string(index)); }

void log_line(const char* line) {
    const char* path = std::getenv("FAKE_NVML_LOG");
    if (!path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

// Devices are their index plus one, so that no handle is null.
unsigned index_of(void* device) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(device) - 1); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInit_v2() {
    log_line("init");
    return has_word("fail_init") ? kError : kSuccess;
}

__attribute__((visibility("default"))) int nvmlShutdown() {
    log_line("shutdown");
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned* count) {
    if (has_word("fail_count")) return kError;
    *count = device_count();
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
    if (index >= device_count() || fails("handle", index)) return kError;
    *device = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index) + 1);
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(void* device, Utilization* util) {
    if (fails("util", index_of(device))) return kError;
    *util = Utilization{10 + index_of(device), 5};
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo_v2(void* device, Memory* memory) {
    if (memory->version != kMemoryVersion) return kVersionMismatch;
    if (fails("memory", index_of(device))) return kError;
    const unsigned long long gib = 1ull << 30;
    memory->total = (index_of(device) + 1ull) * gib;
    memory->used = 512ull << 20;
    memory->reserved = 0;
    memory->free = memory->total - memory->used;
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetTemperature(void* device, unsigned sensor, unsigned* celsius) {
    if (sensor != 0 || fails("temp", index_of(device))) return kError;
    *celsius = 40 + index_of(device);
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetPowerUsage(void* device, unsigned* milliwatts) {
    if (fails("power", index_of(device))) return kError;
    *milliwatts = 150500 + 1000 * index_of(device);
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetName(void* device, char* name, unsigned length) {
    if (fails("name", index_of(device))) return kError;
    std::snprintf(name, length, "Fake GPU %u", index_of(device));
    return kSuccess;
}

}  // extern "C"
