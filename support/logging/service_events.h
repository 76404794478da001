// Catalogue templates of the service logger's identifiers that no other
// table declares: every identifier of the reporting (38000-38212) and
// diagnostics (44000-44051) blocks that the logger takes has a template, so
// an event of these blocks always renders as text (krv-evtcatalogue refuses a
// catalogue in which one has none). The logger hands every argument over as
// text, so each argument here is text. Each name is the ErrorMessage case of
// the same number.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::support {

#define KRV_SERVICE_EVENTS(EVENT)                                                                                    \
  EVENT(EV_DATAPIPE_ERROR_READING_FILE_ATTRIBUTES, 199, 38011, "The attributes of a sample file could not be read")  \
  EVENT(EV_DATAPIPE_CANNOT_SET_LOCATION_ACCURACY, 199, 38013, "The location accuracy could not be set")              \
  EVENT(EV_DATAPIPE_STARTUP_ERROR, 199, 38014, "The upload cannot start: %1$s", ::krv::evt::Text)                    \
  EVENT(EV_DATAPIPE_INVALID_SERVER_RESPONSE, 199, 38015, "The upload server's response is not an HTTP response")     \
  EVENT(EV_DATAPIPE_SENT_INTERVAL_NOT_SET, 199, 38016, "The reporting interval is not set")                          \
  EVENT(EV_DATAPIPE_DEVICE_ID_NOT_SET, 199, 38017, "The device identifier is not set")                               \
  EVENT(EV_DATAPIPE_HTTP_CONNECTING, 199, 38018,                                                                     \
        "HTTP request to %1$s port %2$s: through the tunnel %3$s, TLS %4$s, trusted certificate required "           \
        "%5$s, pinned thumbprint of %6$s bytes",                                                                     \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)  \
  EVENT(EV_DATAPIPE_CANNOT_DECODE_SETTINGS, 199, 38019,                                                              \
        "The test settings cannot be decoded: %1$s", ::krv::evt::Text)                                               \
  EVENT(EV_DATAPIPE_FLOW_APP_GROUP_NOT_FOUND, 199, 38020, "The application group of a flow was not found")           \
  EVENT(EV_DATAPIPE_FLOW_PROCESSS_KEY_DOES_NOT_EXIST, 199, 38021, "The process of a flow is not known")              \
  EVENT(EV_DATAPIPE_CANNOT_ADD_FLOW_TO_SAMPLE, 199, 38022, "A flow could not be added to the sample")                \
  EVENT(EV_DATAPIPE_CANNOT_DECODE_DEVCAPS, 199, 38023, "The device capabilities cannot be decoded")                  \
  EVENT(EV_DATAPIPE_BANDWIDTH_REQUEST_NOT_CREATED, 199, 38024,                                                       \
        "The bandwidth test request to %1$s could not be created", ::krv::evt::Text)                                 \
  EVENT(EV_DATAPIPE_TEST_SETTINGS_NOT_FOUND, 199, 38025, "No test settings are configured")                          \
  EVENT(EV_DATAPIPE_BANDWIDTH_URL_NOT_PARSED, 199, 38026,                                                            \
        "The bandwidth test server address %1$s is not a URL", ::krv::evt::Text)                                     \
  EVENT(EV_DATAPIPE_NO_BANDWIDTH_TOKEN, 199, 38027, "No bandwidth test token is configured")                         \
  EVENT(EV_DATAPIPE_NO_SERVER_RESPONSE, 199, 38028, "The server did not respond")                                    \
  EVENT(EV_DATAPIPE_URL_NOT_PARSED, 199, 38029, "The test address %1$s is not a URL", ::krv::evt::Text)              \
  EVENT(EV_DATAPIPE_NO_HOST_DNS_TEST, 199, 38030, "The name resolution test has no host name")                       \
  EVENT(EV_DATAPIPE_NO_INTERNET_REACHABILITY, 199, 38031, "The internet is not reachable")                           \
  EVENT(EV_DATAPIPE_PING_TARGET_NOT_SET, 199, 38032, "The ping test has no target")                                  \
  EVENT(EV_DATAPIPE_TUNNEL_PROVIDER_NIL, 199, 38034,                                                                 \
        "No tunnel provider: the connection through the tunnel cannot be made")                                      \
  EVENT(EV_DATAPIPE_HOST_PORT_NOT_SPECIFIED, 199, 38035, "The TCP test has no host or no port")                      \
  EVENT(EV_DATAPIPE_TRACEROUTE_TARGET_NOT_SET, 199, 38036, "The traceroute test has no target")                      \
  EVENT(EV_DATAPIPE_SCHEDULE_SETTINGS_INTERVAL_NOT_SET, 199, 38037, "The test schedule has no interval")             \
  EVENT(EV_DATAPIPE_SCHEDULE_TEST_KEY_NOT_SET, 199, 38038, "The test schedule names no test")                        \
  EVENT(EV_DATAPIPE_UNKNOWN_DIAGNOSTIC_TEST_TYPE, 199, 38039,                                                        \
        "Unknown diagnostic test type: %1$s", ::krv::evt::Text)                                                      \
  EVENT(EV_DATAPIPE_TEST_EXECUTOR_NOT_SET, 199, 38040, "No test executor is installed")                              \
  EVENT(EV_DATAPIPE_COULD_NOT_PARSE_CHUNK_SIZE, 199, 38043, "The chunk size of the HTTP response is not a number")   \
  EVENT(EV_DATAPIPE_ERROR_WRITING_OUTPUT_STREAM, 199, 38044, "Error writing the request to the connection")          \
  EVENT(EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR, 199, 38045,                                                         \
        "The connection through the tunnel failed: %1$s", ::krv::evt::Text)                                          \
  EVENT(EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_CREATING_TRUST, 199, 38046,                                          \
        "The server certificate check could not be prepared")                                                        \
  EVENT(EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_SETTING_ANCHOR, 199, 38047,                                          \
        "The trusted certificate could not be set for the server certificate check")                                 \
  EVENT(EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_EVALUATING_TRUST, 199, 38048,                                        \
        "The server certificate is not trusted: %1$s", ::krv::evt::Text)                                             \
  EVENT(EV_DATAPIPE_HTTP_CONNECTION_URL_NOT_SET, 199, 38050, "The HTTP connection has no address")                   \
  EVENT(EV_DATAPIPE_INVALID_TCP_CONECTION_TYPE, 199, 38051, "The TCP connection is of an unknown kind")              \
  EVENT(EV_DATAPIPE_ERROR_READING_BYTES_FROM_STREAM, 199, 38052, "Error reading bytes from the stream")              \
  EVENT(EV_DATAPIPE_ERROR_CREATING_HTTP_CONNECTION, 199, 38053, "The HTTP connection could not be created")          \
  EVENT(EV_DATAPIPE_ERROR_DECOMPRESSING_RESPONSE, 199, 38054, "The HTTP response could not be decompressed")         \
  EVENT(EV_DATAPIPE_ERROR_CREATING_DIRECTORY, 199, 38055, "A folder could not be created")                           \
  EVENT(EV_DATAPIPE_COULD_NOT_READ_INTERFACE_BYTE_COUNT, 199, 38056,                                                 \
        "The byte counts of the interface could not be read")                                                        \
  EVENT(EV_DATAPIPE_BANDWIDTH_TEST_ERROR, 199, 38057, "The bandwidth test failed")                                   \
  EVENT(EV_DATAPIPE_NO_LATENCY_RESULT, 199, 38058, "The latency test has no result")                                 \
  EVENT(EV_DATAPIPE_UNKNOWN_SERVER_RESPONSE_CODE, 199, 38059,                                                        \
        "The upload server answered with the unexpected status %1$s", ::krv::evt::Text)                              \
  EVENT(EV_DATAPIPE_BANDWIDTH_NO_ACTIVE_ADAPTER, 199, 38060, "The bandwidth test has no active network interface")   \
  EVENT(EV_DATAPIPE_SEND_INTERVAL_NOT_SET, 199, 38061, "The sending interval is not set")                            \
  EVENT(EV_DATAPIPE_START_COLLECTION, 199, 38093, "Reporting started: server %1$s", ::krv::evt::Text)                \
  EVENT(EV_DATAPIPE_STOP_COLLECTION, 199, 38094, "Reporting stopped")                                                \
  EVENT(EV_DATAPIPE_COLLECTION_ENABLED, 199, 38095, "Reporting is configured: collection starts")                    \
  EVENT(EV_DATAPIPE_COLLECTION_DISABLED, 199, 38096, "Reporting is no longer configured: collection stops")          \
  EVENT(EV_DATAPIPE_ROAM_EMPTY_POP, 199, 38097, "A roam was reported without an address")                            \
  EVENT(EV_DATAPIPE_DIAGS_START, 199, 38098,                                                                         \
        "Diagnostics run started by %1$s, comment: %2$s", ::krv::evt::Text, ::krv::evt::Text)                        \
  EVENT(EV_DATAPIPE_DIAGS_COMPLETE, 199, 38099, "Diagnostics run complete, status %1$s", ::krv::evt::Text)           \
  EVENT(EV_DATAPIPE_DIAGS_TEST_START, 199, 38100, "Test started: %1$s", ::krv::evt::Text)                            \
  EVENT(EV_DATAPIPE_DIAGS_TEST_END, 199, 38101, "Test ended: %1$s, status %2$s", ::krv::evt::Text, ::krv::evt::Text) \
  EVENT(EV_DATAPIPE_ZIP_FAILED, 199, 38102, "The sample could not be compressed")                                    \
  EVENT(EV_DATAPIPE_NETWORK_CHANGE, 199, 38103,                                                                      \
        "Network change: status %1$s, expensive %2$s, IPv4 %3$s, IPv6 %4$s, DNS %5$s",                               \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)                    \
  EVENT(EV_DATAPIPE_NETWORK_INTERFACE_SUMMARY, 199, 38104,                                                           \
        "  interface %1$s, index %2$s, type %3$s", ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)             \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_SETTINGS, 199, 38105, "Diagnostics schedule: %1$s", ::krv::evt::Text)             \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_RESTART, 199, 38106,                                                              \
        "The test schedule restarts: the first run is at %1$s", ::krv::evt::Text)                                    \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_START_SKIPPED, 199, 38108,                                                        \
        "A scheduled test run is skipped: outside the schedule's window")                                            \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_UNCHANGED, 199, 38109, "The test schedule is unchanged")                          \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_DISABLED, 199, 38110, "The test schedule is off")                                 \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_INTERVAL, 199, 38111,                                                     \
        "The schedule's interval %1$s minutes is not valid: %2$s minutes are used",                                  \
        ::krv::evt::Text, ::krv::evt::Text)                                                                          \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_DAYS, 199, 38112,                                                   \
        "The schedule's days %1$s name no day: the setting is ignored", ::krv::evt::Text)                            \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_TIME, 199, 38113,                                                   \
        "The schedule's time range %1$s is not valid: the setting is ignored", ::krv::evt::Text)                     \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_ERROR_DAY_OF_WEEK, 199, 38114, "The day of the week could not be determined")     \
  EVENT(EV_DATAPIPE_DIAGS_SCHEDULE_ERROR_DAY_OF_WEEK_PREVIOUS, 199, 38115,                                           \
        "The previous day of the week could not be determined")                                                      \
  EVENT(EV_DATAPIPE_TEST_NOT_ENABLED_IN_CONFIG, 199, 38116, "The test is not enabled in the configuration")          \
  EVENT(EV_DATAPIPE_BANDWIDTH_START, 199, 38117,                                                                     \
        "Bandwidth test started by %1$s, comment: %2$s", ::krv::evt::Text, ::krv::evt::Text)                         \
  EVENT(EV_DATAPIPE_BANDWIDTH_COMPLETE, 199, 38118, "Bandwidth test complete")                                       \
  EVENT(EV_DATAPIPE_TEST_IN_PROGRESS, 199, 38119, "A test is already running")                                       \
  EVENT(EV_DATAPIPE_HTTP_BAD_REQUEST, 199, 38120,                                                                    \
        "The upload server refused the request as bad (400): the sample is dropped")                                 \
  EVENT(EV_DATAPIPE_HTTP_UNAUTHORIZED, 199, 38121, "The upload server refused the credentials (401)")                \
  EVENT(EV_DATAPIPE_HTTP_UNAVAILABLE, 199, 38122, "The upload server is unavailable")                                \
  EVENT(EV_DATAPIPE_PID_NOT_FOUND, 199, 38123, "The reporting PID was not found")                                    \
  EVENT(EV_DATAPIPE_ADAPTER_NAME_NOT_FOUND, 199, 38124, "The name of the network interface was not found")           \
  EVENT(EV_DATAPIPE_DIAGS_SKIP_TEST_FAILURE, 199, 38125,                                                             \
        "Test skipped after an earlier failure: %1$s", ::krv::evt::Text)                                             \
  EVENT(EV_DATAPIPE_DIAGS_TEST_FAILED, 199, 38126, "Test failed: %1$s: %2$s", ::krv::evt::Text, ::krv::evt::Text)    \
  EVENT(EV_DATAPIPE_BANDWIDTH_SCHEDULE_SETTINGS, 199, 38129, "Bandwidth test schedule: %1$s", ::krv::evt::Text)      \
  EVENT(EV_DATAPIPE_TUNNEL_TESTS_NOT_ALLOWED, 199, 38130, "Tests through the tunnel are not allowed")                \
  EVENT(EV_DATAPIPE_MANUAL_TESTS_NOT_ALLOWED, 199, 38131, "Tests started by the user are not allowed")               \
  EVENT(EV_DATAPIPE_UNKNOWN_SAMPLE_FILENAME, 199, 38132, "A file in the samples folder is not named as a sample")    \
  EVENT(EV_DATAPIPE_DIAGS_WEBRESOURCE_TEST_START, 199, 38133, "Web resource step started: %1$s", ::krv::evt::Text)   \
  EVENT(EV_DATAPIPE_ERROR_TUNNEL_POLICY_HOST_UNDEFINED, 199, 38135,                                                  \
        "The reporting server address has no host: no tunnel rule is installed")                                     \
  EVENT(EV_DATAPIPE_AUTH_TOKEN_CHANGE, 199, 38138, "The reporting authorization token changed")                      \
  EVENT(EV_DATAPIPE_KRS_CHANGED, 199, 38139, "The VPN server changed: unsent samples are deleted")                   \
  EVENT(EV_DATAPIPE_KRS_CHANGED_ERROR, 199, 38140, "The configured or last configured VPN server is not known")      \
  EVENT(EV_DATAPIPE_CREATE_NEW_SAMPLE, 199, 38153, "A new sample is started")                                        \
  EVENT(EV_DATAPIPE_CONNECTION_CHANGE, 199, 38154, "Connection state changed to %1$s", ::krv::evt::Text)             \
  EVENT(EV_DATAPIPE_SERVER_CERT_NOT_VALID, 199, 38156, "The upload server's certificate is not valid")               \
  EVENT(EV_DATAPIPE_SERVER_URL_NOT_VALID, 199, 38157,                                                                \
        "The upload server address %1$s is not valid", ::krv::evt::Text)                                             \
  EVENT(EV_DATAPIPE_ERROR_SENDING_SAMPLE, 199, 38158, "Error sending the upload: %1$s", ::krv::evt::Text)            \
  EVENT(EV_DATAPIPE_SAMPLE_HTTP_STATUS, 199, 38159, "The upload server answered %1$s", ::krv::evt::Text)             \
  EVENT(EV_DATAPIPE_SAMPLE_UPLOAD_NEEDS_BASELINE, 199, 38160, "The upload server asks for a baseline (409)")         \
  EVENT(EV_DATAPIPE_SAVE_SAMPLE_FAILED, 199, 38161, "The sample could not be saved")                                 \
  EVENT(EV_DATAPIPE_EVENTS_SHUTDOWN, 199, 38162, "The event dispatcher stopped")                                     \
  EVENT(EV_DATAPIPE_EVENTS_SHUTDOWN_TIMEOUT, 199, 38163, "The event dispatcher did not stop in time")                \
  EVENT(EV_DATAPIPE_BANDWIDTH_NO_AUTH_TOKEN, 199, 38164, "The bandwidth test has no authorization token")            \
  EVENT(EV_DATAPIPE_BANDWIDTH_ERROR_SAVING_RESULTS, 199, 38165, "The bandwidth test results could not be saved")     \
  EVENT(EV_DATAPIPE_CONNECTION_POOL_CREATE, 199, 38168,                                                              \
        "New pooled connection to %1$s port %2$s", ::krv::evt::Text, ::krv::evt::Text)                               \
  EVENT(EV_DATAPIPE_CONNECTION_POOL_REUSE, 199, 38169,                                                               \
        "Pooled connection to %1$s port %2$s reused", ::krv::evt::Text, ::krv::evt::Text)                            \
  EVENT(EV_DATAPIPE_CONNECTION_POOL_CLOSE, 199, 38170,                                                               \
        "Pooled connection to %1$s port %2$s closed, last used %3$s",                                                \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)                                                        \
  EVENT(EV_DATAPIPE_NEW_SAMPLE_URLSESSION, 199, 38171, "A new upload session is created")                            \
  EVENT(EV_DATAPIPE_BANDWIDTH_TEST_TIMED_OUT, 199, 38172, "The bandwidth test reached its time limit")               \
  EVENT(EV_DATAPIPE_BANDWIDTH_TEST_DELAY_START, 199, 38173, "The bandwidth test waits for the network to settle")    \
  EVENT(EV_DATAPIPE_LOCATION_STARTING, 199, 38175, "Location updates start")                                         \
  EVENT(EV_DATAPIPE_LOCATION_DISABLED_DEVICE, 199, 38176, "Location services are off on the device")                 \
  EVENT(EV_DATAPIPE_LOCATION_STOPPING, 199, 38177, "Location updates stop")                                          \
  EVENT(EV_DATAPIPE_LOCATION_AUTH_CHANGE, 199, 38178,                                                                \
        "Location authorization %1$s (%2$s)", ::krv::evt::Text, ::krv::evt::Text)                                    \
  EVENT(EV_DATAPIPE_LOCATION_SAMPLE, 199, 38179,                                                                     \
        "Location %1$s: taken at %2$s, accuracy %3$s m", ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)       \
  EVENT(EV_DATAPIPE_LOCATION_PAUSED, 199, 38180, "Location updates are paused")                                      \
  EVENT(EV_DATAPIPE_LOCATION_PROVIDER_STARTING, 199, 38181, "The location provider starts")                          \
  EVENT(EV_DATAPIPE_LOCATION_PROVIDER_STOPPING, 199, 38182, "The location provider stops")                           \
  EVENT(EV_DATAPIPE_INCLUDING_BASELINE, 199, 38183, "The upload includes the baseline")                              \
  EVENT(EV_DATAPIPE_LOCATION_STATS, 199, 38184,                                                                      \
        "Locations: %1$s events, %2$s callbacks, %3$s reported, %4$s too inaccurate, %5$s stale",                    \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)                    \
  EVENT(EV_DATAPIPE_TCP_OPEN_STREAM_ERROR, 199, 38185,                                                               \
        "The connection to %1$s port %2$s could not be opened", ::krv::evt::Text, ::krv::evt::Text)                  \
  EVENT(EV_DATAPIPE_TCP_OUTPUT_STREAM_NIL, 199, 38186, "The connection has no output stream")                        \
  EVENT(EV_DATAPIPE_TCP_OUTPUT_WRITE_ERR, 199, 38187, "Error writing to the connection: %1$s", ::krv::evt::Text)     \
  EVENT(EV_DATAPIPE_TCP_ERR_CODE, 199, 38188, "The connection reported an error without a code")                     \
  EVENT(EV_DATAPIPE_TCP_END_OF_STREAM, 199, 38189, "End of the stream")                                              \
  EVENT(EV_DATAPIPE_TCP_BYTE_COUNT, 199, 38190, "%1$s bytes read", ::krv::evt::Text)                                 \
  EVENT(EV_DATAPIPE_TCP_NO_DATA, 199, 38191, "No data available")                                                    \
  EVENT(EV_DATAPIPE_TCP_HOST_TIME, 199, 38192, "The connection to %1$s timed out", ::krv::evt::Text)                 \
  EVENT(EV_DATAPIPE_TCP_ERR, 199, 38193, "Connection error: %1$s", ::krv::evt::Text)                                 \
  EVENT(EV_DATAPIPE_TCP_INPUT, 199, 38194, "Input stream event %1$s", ::krv::evt::Text)                              \
  EVENT(EV_DATAPIPE_TCP_READY, 199, 38195, "Bytes are available to read")                                            \
  EVENT(EV_DATAPIPE_TCP_OUTPUT_EVENT, 199, 38196, "Output stream event %1$s", ::krv::evt::Text)                      \
  EVENT(EV_DATAPIPE_TCP_CONNECTED, 199, 38197, "The connection is open")                                             \
  EVENT(EV_DATAPIPE_TCP_STREAM_ERR, 199, 38198, "The %1$s stream failed: %2$s", ::krv::evt::Text, ::krv::evt::Text)  \
  EVENT(EV_DATAPIPE_TCP_STREAM_ERR_INFO, 199, 38199,                                                                 \
        "The %1$s stream's error: %2$s", ::krv::evt::Text, ::krv::evt::Text)                                         \
  EVENT(EV_DATAPIPE_ACTIVE_INTERFACE_SET, 199, 38201,                                                                \
        "Active interface: %1$s, index %2$s", ::krv::evt::Text, ::krv::evt::Text)                                    \
  EVENT(EV_DATAPIPE_ACTIVE_INTERFACE_CLEARED, 199, 38202, "No active interface")                                     \
  EVENT(EV_DATAPIPE_UPDATE_ADAPTERS, 199, 38203, "The network interfaces are read again: %1$s", ::krv::evt::Text)    \
  EVENT(EV_DATAPIPE_REPORT_SLEEP, 199, 38204,                                                                        \
        "The device slept %1$s seconds (more than %2$s) from %3$s",                                                  \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)                                                        \
  EVENT(EV_DATAPIPE_SKIP_NEW_SAMPLE_DURING_SLEEP, 199, 38205, "No new sample while the device sleeps")               \
  EVENT(EV_DATAPIPE_LOCATION_ERROR, 199, 38206, "Location error: %1$s", ::krv::evt::Text)                            \
  EVENT(EV_DATAPIPE_LOCATION_CALLBACKS_NOT_RECEIVED, 199, 38207, "No location updates were received")                \
  EVENT(EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_GETTING_TRUST, 199, 38212,                                           \
        "The server certificate could not be read")                                                                  \
  EVENT(EV_DIAGS_CANCEL, 199, 44000, "The test run is cancelled")                                                    \
  EVENT(EV_DIAGS_CANCEL_NETWORK_CHANGE, 199, 44001, "The test run is cancelled: the network changed")                \
  EVENT(EV_DIAGS_TEST_CANCEL, 199, 44002, "Test cancelled: %1$s", ::krv::evt::Text)                                  \
  EVENT(EV_DIAGS_CANCEL_COMPLETE, 199, 44003, "Cancellation complete (%1$s ms past the second)", ::krv::evt::Text)   \
  EVENT(EV_DIAGS_BANDWIDTH_COMPLETE_ERROR, 199, 44004,                                                               \
        "The bandwidth transfer ended with an error: %1$s", ::krv::evt::Text)                                        \
  EVENT(EV_DIAGS_BANDWIDTH_HTTP_ERROR, 199, 44005, "The bandwidth test server answered %1$s", ::krv::evt::Text)      \
  EVENT(EV_DIAGS_BANDWIDTH_BAD_TOKEN, 199, 44006, "The bandwidth test server refused the token")                     \
  EVENT(EV_DIAGS_BANDWIDTH_MAX_TESTS_EXCEEDED, 199, 44007, "The bandwidth test server runs too many tests")          \
  EVENT(EV_DIAGS_BANDWIDTH_INSUFFICIENT_DATA, 199, 44008, "Not enough data for a bandwidth figure")                  \
  EVENT(EV_DIAGS_BANDWIDTH_INSUFFICIENT_RAW_SAMPLES, 199, 44009,                                                     \
        "Fewer than two byte-count samples: no bandwidth figure")                                                    \
  EVENT(EV_DIAGS_BANDWIDTH_SAMPLE_COUNTS, 199, 44010,                                                                \
        "Bandwidth samples: %1$s taken, %2$s kept after trimming idle ones", ::krv::evt::Text, ::krv::evt::Text)     \
  EVENT(EV_DIAGS_BANDWIDTH_INSUFFICIENT_SAMPLES, 199, 44011,                                                         \
        "Fewer than two samples after trimming: no bandwidth figure")                                                \
  EVENT(EV_DIAGS_BANDWIDTH_INSUFFICIENT_TEST_DURATION, 199, 44012, "The samples span no time: no bandwidth figure")  \
  EVENT(EV_DIAGS_BANDWIDTH_RESULTS_SUMMARY, 199, 44013,                                                              \
        "Bandwidth transfer: %1$s MB in %2$s s", ::krv::evt::Text, ::krv::evt::Text)                                 \
  EVENT(EV_DIAGS_BANDWIDTH_CALC_AVG, 199, 44014, "The bandwidth is the average over the whole transfer")             \
  EVENT(EV_DIAGS_BANDWIDTH_CALC_WINDOW, 199, 44015, "The bandwidth is the best sliding-window average")              \
  EVENT(EV_DIAGS_BANDWIDTH_CALC_SUMMARY, 199, 44016,                                                                 \
        "Bandwidth %1$s bytes per second, accurate %2$s", ::krv::evt::Text, ::krv::evt::Text)                        \
  EVENT(EV_DIAGS_BANDWIDTH_ADAPTER, 199, 44017, "Bandwidth test network interface")                                  \
  EVENT(EV_DIAGS_BANDWIDTH_LATENCY_VALUE, 199, 44018,                                                                \
        "Latency probe %1$s: %2$s ms", ::krv::evt::Text, ::krv::evt::Text)                                           \
  EVENT(EV_DIAGS_BANDWIDTH_LATENCY_CANCEL_COMPLETE, 199, 44019, "The latency test is cancelled")                     \
  EVENT(EV_DIAGS_WEBRESOURCE_PING4_FAILED, 199, 44024, "The web resource's IPv4 ping failed")                        \
  EVENT(EV_DIAGS_WEBRESOURCE_PING6_FAILED, 199, 44025, "The web resource's IPv6 ping failed")                        \
  EVENT(EV_DIAGS_WEBRESOURCE_CANCEL_TEST, 199, 44026, "Web resource step cancelled: %1$s", ::krv::evt::Text)         \
  EVENT(EV_DIAGS_WEBRESOURCE_CANCEL_COMPLETE, 199, 44027, "The web resource test is cancelled")                      \
  EVENT(EV_DIAGS_QUEUE_TEST, 199, 44028, "A %1$s test is queued until the running test ends", ::krv::evt::Text)      \
  EVENT(EV_DIAGS_AUTOMATED_START_STATUS, 199, 44029, "Scheduled test start: %1$s", ::krv::evt::Text)
KRV_DECLARE_EVENTS(kServiceEvents, KRV_SERVICE_EVENTS)

}  // namespace krv::support
