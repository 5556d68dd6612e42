/*
 * Names the platform and processor; both answers are fixed at build time, the processor's by
 * predefined compiler macros.
 */
#include "shell/platform_info.h"

namespace zolta::shell {

std::string_view platform_name()
{
    return "linux";
}

std::string_view build_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    // Must come before the plain __powerpc64__ branch, which would match this target too.
    return "powerpc64le";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__loongarch64)
    return "loongarch64";
#else
#error "Name this processor architecture for get_build_arch"
#endif
}

}
