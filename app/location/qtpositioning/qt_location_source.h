// The location source of the application on Linux: Qt Positioning's source
// of the named plugin ("geoclue2", the desktop's location service). Without
// that plugin or its service the status is 1 (restricted) and nothing is
// reported. Created and used on the main queue, whose thread runs Qt's event
// loop. Qt stays inside this library: the header names none of it.
#pragma once

#include <memory>
#include <string>

#include "app/location/location_source.h"

namespace krv::app {

inline constexpr char kGeoClueLocationPlugin[] = "geoclue2";

std::shared_ptr<LocationSource> makeQtLocationSource(const std::string& pluginName = kGeoClueLocationPlugin);

}  // namespace krv::app
