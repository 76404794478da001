// Catalogue texts for the event-log fuzz targets: every category has a name
// and the small event identifiers have templates of every shape, so that
// arbitrary records reach the substitution. Tables made this way are never
// read from resources.
#pragma once

#include <string>

#include "eventlog/event_catalogue.h"

inline void fuzzCatalogueSetup() {
  for (uint32_t c = 0; c < 256; ++c) evtAddStringText(20000 + c, ("category " + std::to_string(c)).c_str());
  for (uint32_t id : {43751u, 43752u, 43753u, 0u, 1u, 2u, 3u}) evtAddStringText(id, "text");
  const char* templates[] = {"%1$s", "%1$s %2$s %3$s", "100%% %2$s of %1$s", "%47$s", "% bad", "%3",
                             "%1$s%1$s%1$s%1$s%1$s%1$s%1$s%1$s", "line\nbreak\t%1$s", ""};
  for (uint32_t id = 0; id < 16; ++id) evtAddMessageText(id, templates[id % 9]);
}
