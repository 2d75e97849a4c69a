#pragma once

// The tray and window images: 32 x 32 RGBA (8 bits a channel, rows from the
// top, 4,096 bytes), a rounded square with a double downward chevron. Their
// pixels are computed at compile time from the drawing in images.cpp, so
// nothing is decoded or drawn at run time. Thread-safe.

#include "platform/web_view.h"

namespace tray {

enum class TrayColour { Grey, Green, Red };

// TRAY_IMAGE_GREY (not connected), TRAY_IMAGE_GREEN (connected) and
// TRAY_IMAGE_RED (upstream down).
const platform::RgbaImage& tray_image(TrayColour colour);

// The window's and taskbar's icon: the dark square with the green chevrons.
const platform::RgbaImage& window_icon();

}  // namespace tray
