#pragma once

// The tray and window images: 32 x 32 RGBA, drawn once on first use (a rounded
// square with a double downward chevron), so no image decoding happens at run
// time. Thread-safe.

#include "platform/web_view.h"

namespace tray {

enum class TrayColour { Grey, Green, Red };

// TRAY_IMAGE_GREY (not connected), TRAY_IMAGE_GREEN (connected) and
// TRAY_IMAGE_RED (upstream down).
const platform::RgbaImage& tray_image(TrayColour colour);

// The window's and taskbar's icon: the dark square with the green chevrons.
const platform::RgbaImage& window_icon();

}  // namespace tray
