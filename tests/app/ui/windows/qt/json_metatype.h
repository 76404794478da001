// JSON values as Qt Test data columns (one declaration for every suite of
// this program, which a unity build may compile as one unit).
#pragma once

#include <QMetaType>

#include <nlohmann/json.hpp>

Q_DECLARE_METATYPE(nlohmann::json)
