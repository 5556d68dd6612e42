#pragma once

#include <string_view>

namespace standin {

// A valid PNG file of one transparent-blue pixel: what the stand-in "generates".
std::string_view generated_png();

}
