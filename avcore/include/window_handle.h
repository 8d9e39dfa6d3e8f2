// The window a render draws into or a capture reads from: an X11 window id
// (the GUI hands over a native child widget's winId()). Pointer-sized, so the
// records that carry it keep their layout.
#pragma once

#include <cstdint>

using ZRWindowHandle = std::uintptr_t;

static_assert(sizeof(ZRWindowHandle) == sizeof(void*));
