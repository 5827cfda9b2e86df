#include "platform/CpuFeatures.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <cstdio>
#include <sys/auxv.h>
#endif

namespace talmira
{
namespace
{
#if defined(__x86_64__)
uint64_t enabledRegisterStates()
{
    uint32_t low = 0;
    uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}

bool bit(unsigned word, int index)
{
    return ((word >> index) & 1u) != 0;
}

std::string readFeatures()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::string text = "x86-64";
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return text;
    const unsigned leaf1c = c;
    // An extension whose registers the system does not save is as good as absent.
    const uint64_t states = bit(leaf1c, 27) ? enabledRegisterStates() : 0;
    const bool ymm = (states & 0x6) == 0x6;
    const bool zmm = ymm && (states & 0xE0) == 0xE0;
    const bool tiles = (states & 0x60000) == 0x60000;

    unsigned leaf7b = 0, leaf7c = 0, leaf7d = 0, leaf71a = 0, leaf71d = 0;
    if (__get_cpuid_count(7, 0, &a, &leaf7b, &leaf7c, &leaf7d) != 0 && a >= 1)
        __get_cpuid_count(7, 1, &leaf71a, &b, &c, &leaf71d);

    const struct
    {
        const char* name;
        bool usable;
    } features[] = {
        {"sse4.1", bit(leaf1c, 19)},
        {"sse4.2", bit(leaf1c, 20)},
        {"avx", ymm && bit(leaf1c, 28)},
        {"f16c", ymm && bit(leaf1c, 29)},
        {"fma", ymm && bit(leaf1c, 12)},
        {"avx2", ymm && bit(leaf7b, 5)},
        {"avxvnni", ymm && bit(leaf71a, 4)},
        {"avxvnniint8", ymm && bit(leaf71d, 4)},
        {"avx512f", zmm && bit(leaf7b, 16)},
        {"avx512dq", zmm && bit(leaf7b, 17)},
        {"avx512bw", zmm && bit(leaf7b, 30)},
        {"avx512vl", zmm && bit(leaf7b, 31)},
        {"avx512vnni", zmm && bit(leaf7c, 11)},
        {"avx512bf16", zmm && bit(leaf71a, 5)},
        {"avx512fp16", zmm && bit(leaf7d, 23)},
        {"amx-bf16", tiles && bit(leaf7d, 22)},
        {"amx-tile", tiles && bit(leaf7d, 24)},
        {"amx-int8", tiles && bit(leaf7d, 25)},
        {"amx-fp16", tiles && bit(leaf71a, 21)},
    };
    for (const auto& f : features)
        if (f.usable)
            text += std::string(" ") + f.name;
    return text;
}
#elif defined(__aarch64__)
std::string readFeatures()
{
    // The kernel's capability words name every extension the kernels choose between.
    char text[64];
    std::snprintf(text, sizeof text, "aarch64 %lx %lx", getauxval(AT_HWCAP), getauxval(AT_HWCAP2));
    return text;
}
#else
std::string readFeatures()
{
    return "other";
}
#endif
} // namespace

std::string cpuFeatureText()
{
    static const std::string text = readFeatures();
    return text;
}
} // namespace talmira
