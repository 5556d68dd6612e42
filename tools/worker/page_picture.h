#pragma once

#include <string>
#include <string_view>

namespace standin {

// A small PNG that stands for a picture of a browser page: a window bar over a blank page with a coloured band,
// the band's colour chosen from `seed` (the page address), so two pages look different. The stand-in has no
// browser, so this is all its screenshots and covers show.
std::string page_picture_png(std::string_view seed);

}
