#pragma once

#include <string_view>

namespace zolta::shell {

// The operating system the application runs on: "linux".
std::string_view platform_name();

// The processor architecture the program was built for, named as the web interface expects ("x86_64",
// "aarch64", ...).
std::string_view build_arch();

}
