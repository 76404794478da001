// Catalogue templates of the service identifiers that the support types, the
// HTTP client and the reporting pipeline log (category 199, text arguments):
// the service logger's blocks write these numbers, and krv-evtdump renders
// them with these templates. Each name is the ErrorMessage case of the same
// number.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::support {

#define KRV_SUPPORT_EVENTS(EVENT)                                                                          \
  EVENT(EV_DATAPIPE_CANNOT_DECODE_SAMPLE, 199, 38000,                                                    \
        "Cannot decode the sample: %1$s", ::krv::evt::Text)                                              \
  EVENT(EV_DATAPIPE_CANNOT_ENCODE_SAMPLE, 199, 38001,                                                    \
        "Cannot encode the sample: %1$s", ::krv::evt::Text)                                              \
  EVENT(EV_DATAPIPE_CANNOT_SAVE_REPORT, 199, 38002,                                                      \
        "Cannot save the sample: there is no samples folder")                                            \
  EVENT(EV_DATAPIPE_CANNOT_ENCODE_SAMPLE_TO_JSON, 199, 38003,                                            \
        "Cannot save the sample: it could not be encoded as JSON")                                       \
  EVENT(EV_DATAPIPE_CANNOT_CONVERT_TO_JSON_STRING, 199, 38004,                                           \
        "Cannot save the sample: its JSON is not UTF-8 text")                                            \
  EVENT(EV_DATAPIPE_ERROR_SAVING_SAMPLE, 199, 38005, "Error saving the sample: %1$s", ::krv::evt::Text)  \
  EVENT(EV_DATAPIPE_ERROR_SAVING_REPORT_NO_DIRECTORY, 199, 38006, "There is no samples folder")          \
  EVENT(EV_DATAPIPE_CANNOT_READ_SAMPLES_DIRECTORY, 199, 38007, "Cannot read the samples folder")         \
  EVENT(EV_DATAPIPE_ERROR_DELETING_FILE, 199, 38008, "Error deleting a file: %1$s", ::krv::evt::Text)    \
  EVENT(EV_DATAPIPE_ERROR_FETCHING_OLDEST_SAMPLE, 199, 38009,                                            \
        "Error finding the oldest sample: %1$s", ::krv::evt::Text)                                       \
  EVENT(EV_DATAPIPE_ERROR_LOADING_FILES, 199, 38010,                                                     \
        "Error listing the samples folder: %1$s", ::krv::evt::Text)                                      \
  EVENT(EV_DATAPIPE_HOUR_MINUTE_NOT_SET_ON_DATE, 199, 38012,                                             \
        "A time of day was compared without its hour or minute")                                         \
  EVENT(EV_DATAPIPE_COULD_NOT_CONVERT_HEADER_TO_STRING, 199, 38041,                                      \
        "The HTTP response header is not UTF-8 text")                                                    \
  EVENT(EV_DATAPIPE_COULD_NOT_PARSE_CONTENT_LENGTH, 199, 38042,                                          \
        "The Content-Length of the HTTP response is not a number")                                       \
  EVENT(EV_DATAPIPE_COULD_NOT_CREATE_REQUEST_HEADER, 199, 38049,                                         \
        "The HTTP request header could not be written (no host, or a line break or NUL in a field)")     \
  EVENT(EV_DATAPIPE_SAMPLE_IS_NIL, 199, 38127, "No current sample: a continuous event is dropped")       \
  EVENT(EV_DATAPIPE_SAMPLE_BAD_TIMESTAMP, 199, 38128,                                                    \
        "A continuous event at %1$s is dropped: it lies before the sample start %2$s",                   \
        ::krv::evt::Text, ::krv::evt::Text)                                                              \
  EVENT(EV_DATAPIPE_PURGE_SAMPLE_BY_AGE, 199, 38141, "Purging the sample file %1$s", ::krv::evt::Text)   \
  EVENT(EV_DATAPIPE_PURGE_SAMPLE_BY_SIZE, 199, 38142,                                                    \
        "The unsaved sample %1$s started %2$s is dropped: too many samples wait for disk space",         \
        ::krv::evt::Text, ::krv::evt::Text)                                                              \
  EVENT(EV_DATAPIPE_SAMPLE_START_EQUALS_END, 199, 38145,                                                 \
        "The sample is not completed: its end lies in its start second")                                 \
  EVENT(EV_DATAPIPE_CLOCK_CHANGED, 199, 38146,                                                           \
        "The clock was set back: the end time is not after the sample start")                            \
  EVENT(EV_DATAPIPE_SAMPLE_COMPLETE, 199, 38147,                                                         \
        "Sample %1$s complete: %2$s to %3$s", ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)      \
  EVENT(EV_DATAPIPE_SAMPLE_MOVE_DELTAS, 199, 38148,                                                      \
        "The continuous event at %1$s stays for the next sample", ::krv::evt::Text)                      \
  EVENT(EV_DATAPIPE_SAMPLE_MOVE_VALUE, 199, 38149, "  with the value %1$s", ::krv::evt::Text)            \
  EVENT(EV_DATAPIPE_SAMPLE_MOVE_DISCRETE, 199, 38150,                                                    \
        "The discrete event at %1$s stays for the next sample", ::krv::evt::Text)                        \
  EVENT(EV_DATAPIPE_SAMPLE_NO_EVENTS, 199, 38151,                                                        \
        "Nothing to report for the period: the sample is not stored")                                    \
  EVENT(EV_DATAPIPE_SKIP_BASELINE_DELTA, 199, 38152,                                                     \
        "The delta of %1$s at %2$s is left out of the next baseline: it is not before its start",        \
        ::krv::evt::Text, ::krv::evt::Text)                                                              \
  EVENT(EV_DATAPIPE_HTTP_DATATASK_ERROR, 199, 38155, "HTTP data task error: %1$s", ::krv::evt::Text)     \
  EVENT(EV_DATAPIPE_REMOVE_NULL_BASELINE_DELTA, 199, 38167,                                              \
        "A null delta removes %1$s from the next baseline", ::krv::evt::Text)                            \
  EVENT(EV_DATAPIPE_NO_CURRENT_SAMPLE, 199, 38208, "No current sample: a discrete event is dropped")     \
  EVENT(EV_DATAPIPE_EVENT_TIME_BEFORE_START_TIME, 199, 38209,                                            \
        "A discrete event is dropped: it is stamped before the sample start")
KRV_DECLARE_EVENTS(kSupportEvents, KRV_SUPPORT_EVENTS)

}  // namespace krv::support
