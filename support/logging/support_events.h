// Catalogue templates of the service identifiers that the support types and
// the HTTP client log (category 199, text arguments): the service logger's
// blocks write these numbers, and krv-evtdump renders them with these
// templates. Each name is the ErrorMessage case of the same number.
#pragma once

#include "runtime/eventlog/typed_event.h"

namespace krv::support {

#define KRV_SUPPORT_EVENTS(EVENT)                                                                          \
  EVENT(EV_DATAPIPE_HOUR_MINUTE_NOT_SET_ON_DATE, 199, 38012,                                             \
        "A time of day was compared without its hour or minute")                                         \
  EVENT(EV_DATAPIPE_COULD_NOT_CONVERT_HEADER_TO_STRING, 199, 38041,                                      \
        "The HTTP response header is not UTF-8 text")                                                    \
  EVENT(EV_DATAPIPE_COULD_NOT_PARSE_CONTENT_LENGTH, 199, 38042,                                          \
        "The Content-Length of the HTTP response is not a number")                                       \
  EVENT(EV_DATAPIPE_COULD_NOT_CREATE_REQUEST_HEADER, 199, 38049,                                         \
        "The HTTP request header could not be written (no host, or a line break or NUL in a field)")     \
  EVENT(EV_DATAPIPE_HTTP_DATATASK_ERROR, 199, 38155, "HTTP data task error: %1$s", ::krv::evt::Text)
KRV_DECLARE_EVENTS(kSupportEvents, KRV_SUPPORT_EVENTS)

}  // namespace krv::support
