// The application's named images (tray icon frames, the popover's status
// images, the gear, the menu images) as symbolic SVG drawn at any size:
// trays do not tint, so each carries its own colour. An unknown name gives
// a null icon.
#pragma once

#include <QIcon>
#include <QPixmap>

#include <string>

namespace krv::app {

QIcon namedIcon(const std::string& name);
QPixmap namedPixmap(const std::string& name, int size);
// Whether an image of that name exists.
bool hasNamedImage(const std::string& name);

}  // namespace krv::app
