// Engine status codes.
//
// Every engine call returns a Status: a signed 32-bit value where a negative
// value is a failure. The families are 0x8000xxxx (general), 0x8007xxxx
// (system errors), 0x8003xxxx (tunnel protocol), 0x8015xxxx (socket layer) and
// a few others that the owning units add here. Subsystems add their own named
// constants to this header, in their family's block, so that one name function
// knows them all.
#pragma once

#include <cstdint>

using Status = int32_t;

constexpr Status makeStatus(uint32_t v) { return static_cast<Status>(v); }

constexpr bool failed(Status s) { return s < 0; }
constexpr bool succeeded(Status s) { return s >= 0; }

// --- success values ---------------------------------------------------------
constexpr Status kStatusSuccess = 0;
constexpr Status kStatusPending = 2;          // work queued; completion follows

// --- general family 0x8000xxxx ----------------------------------------------
constexpr Status kStatusFail             = makeStatus(0x80000000);  // general failure or malformed input
constexpr Status kStatusNoMemory         = makeStatus(0x80000001);  // out of memory or resources
constexpr Status kStatusCancelled        = makeStatus(0x80000002);
constexpr Status kStatusAlreadyExists    = makeStatus(0x80000003);
constexpr Status kStatusTimeout          = makeStatus(0x80000004);
constexpr Status kStatusNotConfigured    = makeStatus(0x80000005);  // a needed setting or address is absent
constexpr Status kStatusInvalidArg       = makeStatus(0x80000006);
constexpr Status kStatusMoreData         = makeStatus(0x80000007);  // the size needed is reported
constexpr Status kStatusInvalidState     = makeStatus(0x80000008);  // call not allowed in the current state
constexpr Status kStatusNotFound         = makeStatus(0x80000009);
constexpr Status kStatusAccessDenied     = makeStatus(0x8000000C);
constexpr Status kStatusNotActive        = makeStatus(0x8000000D);
constexpr Status kStatusBusy             = makeStatus(0x8000000F);
constexpr Status kStatusNotSupported     = makeStatus(0x80000010);
constexpr Status kStatusWrongState       = makeStatus(0x80000011);
constexpr Status kStatusNotInitialized   = makeStatus(0x80000012);
constexpr Status kStatusTooLong          = makeStatus(0x80000013);  // does not fit its field or buffer
constexpr Status kStatusEndOfData        = makeStatus(0x80000014);  // end of options or entries reached
constexpr Status kStatusCheckFailed      = makeStatus(0x80000017);  // a requirement or check not met; cut-short input
constexpr Status kStatusIncomplete       = makeStatus(0x8000001B);  // more pieces needed (holes remain, too many items)
constexpr Status kStatusWouldBlock       = makeStatus(0x80000020);  // the receiver cannot take it now
constexpr Status kStatusConnectionReset  = makeStatus(0x80000021);
constexpr Status kStatusUnsupportedInput = makeStatus(0x80000024);  // input of a kind this parser does not handle
constexpr Status kStatusUnexpectedNextHeader = makeStatus(0x80000025);  // a header that must end a header chain does not
constexpr Status kStatusDecryptFailed    = makeStatus(0x80000028);  // an encrypted value that does not decrypt

// Buffer too small (fixed-size outputs that do not take a size query).
constexpr Status kStatusBufferTooSmall   = makeStatus(0xD0000008);

// Wrapped platform error for the system-error family: 0x8007xxxx.
constexpr Status statusFromSystemCode(uint32_t code) { return makeStatus(0x80070000u | (code & 0xFFFFu)); }
constexpr Status kStatusSysInvalidArg    = makeStatus(0x80070057);  // invalid argument of the bounded string calls
constexpr Status kStatusSysTruncated     = makeStatus(0x8007007A);  // a bounded copy was cut

// Session security's values of the system-error family.
constexpr Status kStatusBadFrameLayout   = makeStatus(0x80000005);  // a frame not made of the blocks the operation needs
constexpr Status kStatusSecUnusable      = makeStatus(0x80070004);  // key material not ready, a malformed peer value, no frame or tag block
constexpr Status kStatusSecBadRecord     = makeStatus(0x8007000D);  // a record or frame that cannot be decrypted
constexpr Status kStatusTagMismatch      = makeStatus(0x80070023);  // an authentication tag or MAC that does not match
constexpr Status kStatusSequenceNotAbove = makeStatus(0x80070025);  // a sequence number not above the last one used

// The authentication engine's values of the system-error family.
constexpr Status kStatusAuthFrameCancelled = makeStatus(0x80070007);  // a frame completed unprotected: its binding is gone
constexpr Status kStatusAuthNotRunning     = makeStatus(0x8007000C);  // engine stopping or not started, or out of binding ids
constexpr Status kStatusAuthNoRtKeys       = makeStatus(0x80070024);  // the binding has no real-time keys yet
constexpr Status kStatusAuthNoSingleEntity = makeStatus(0xFFFFFFFF);  // not exactly one regular entity
// Binding failures of the authentication engine (the status of a disconnect).
constexpr Status kStatusAuthRejected        = makeStatus(0x80070001);  // the server or the client refused the entity
constexpr Status kStatusAuthServerFailed    = makeStatus(0x80070003);  // the server failed the request itself
constexpr Status kStatusAuthSignatureFailed = makeStatus(0x80070005);  // a message signature or security check failed
constexpr Status kStatusAuthUserDisconnect  = makeStatus(0x80070006);  // the user or the server ended the session
constexpr Status kStatusAuthUserAtDesktop   = makeStatus(0x8007000A);  // another user took the desktop
constexpr Status kStatusAuthBadMessage      = makeStatus(0x8007000E);  // a malformed authentication message

// --- socket layer 0x8015xxxx -------------------------------------------------
// Named by the socket layer; the base lets it build its codes.
constexpr uint32_t kStatusSilFamily = 0x80150000u;
constexpr Status silStatus(uint32_t code) { return makeStatus(kStatusSilFamily | (code & 0xFFFFu)); }
constexpr Status kStatusSilFailure             = silStatus(0x0000);  // no more specific code
constexpr Status kStatusSilNotSupported        = silStatus(0x0001);  // raw sockets, unsupported requests
constexpr Status kStatusSilInvalidArg          = silStatus(0x0002);  // null pointers, bad values, wrong kind
constexpr Status kStatusSilUnusable            = silStatus(0x0003);  // object not usable or out of resources
constexpr Status kStatusSilTimeout             = silStatus(0x0004);
constexpr Status kStatusSilShuttingDown        = silStatus(0x0005);  // the provider is shutting down
constexpr Status kStatusSilPending             = silStatus(0x0006);  // the completion context reports the outcome
constexpr Status kStatusSilCancelled           = silStatus(0x0007);  // the socket closed while the operation waited
// Address not available, also an address of another family given to bind,
// and text that is not an acceptable address.
constexpr Status kStatusSilBadAddress          = silStatus(0x0008);
constexpr Status kStatusSilWrongFamily         = silStatus(0x0009);  // connect to an address of another family
constexpr Status kStatusSilAlreadyRegistered   = silStatus(0x000A);  // already registered or in progress
constexpr Status kStatusSilBufferTooSmall      = silStatus(0x000C);
constexpr Status kStatusSilAddressInUse        = silStatus(0x000D);
constexpr Status kStatusSilMessageTooLong      = silStatus(0x000E);  // also an option value shorter than needed
constexpr Status kStatusSilAlreadyInstalled    = silStatus(0x0010);  // task offload, protect function, hook
constexpr Status kStatusSilNotStarted          = silStatus(0x0011);  // not started or not installed
constexpr Status kStatusSilNoDevice            = silStatus(0x0012);
constexpr Status kStatusSilNetUnreachable      = silStatus(0x0014);
constexpr Status kStatusSilHostUnreachable     = silStatus(0x0015);
constexpr Status kStatusSilReceiveDeclined     = silStatus(0x0018);  // a receive callback declined the data
constexpr Status kStatusSilNetDown             = silStatus(0x0019);
constexpr Status kStatusSilNotConnected        = silStatus(0x001A);
constexpr Status kStatusSilConnectionRefused   = silStatus(0x001B);
constexpr Status kStatusSilConnectInProgress   = silStatus(0x001C);
constexpr Status kStatusSilAlreadyConnected    = silStatus(0x001D);
constexpr Status kStatusSilConnectionReset     = silStatus(0x001E);  // reset or broken
constexpr Status kStatusSilInterrupted         = silStatus(0x001F);  // also a partial send inside the stream socket
constexpr Status kStatusSilAccessDenied        = silStatus(0x0020);
constexpr Status kStatusSilHostDown            = silStatus(0x0021);
constexpr Status kStatusSilProtocolNotSupported = silStatus(0x0028);
constexpr Status kStatusSilNoEntry             = silStatus(0x0029);
constexpr Status kStatusSilNoProcess           = silStatus(0x0030);

// --- certificate validation 0x8012xxxx ---------------------------------------
constexpr Status kStatusCertNotTrusted   = makeStatus(0x80120001);  // the chain is not trusted, or no trust object
constexpr Status kStatusCertHostMismatch = makeStatus(0x80120004);  // no name of the certificate matches the host
constexpr Status kStatusCertNoInput      = makeStatus(0x80120005);  // no chain data, no certificate in it, no policy

// --- tunnel protocol 0x8003xxxx ----------------------------------------------
constexpr uint32_t kStatusHvxFamily = 0x80030000u;
constexpr Status hvxStatus(uint32_t code) { return makeStatus(kStatusHvxFamily | (code & 0xFFFFu)); }
constexpr Status kStatusHvxNoConnection      = hvxStatus(0x0004);  // a frame that needs a connection has none
constexpr Status kStatusHvxBadRequest        = hvxStatus(0x0008);  // bad request or frame, or unknown connection
constexpr Status kStatusHvxConnectionEnding  = hvxStatus(0x000C);  // the connection is closing or released
constexpr Status kStatusHvxMalformedFrame    = hvxStatus(0x000D);  // a frame or block whose layout does not hold
constexpr Status kStatusHvxIdentityNotSet    = hvxStatus(0x1006);  // an identity (or address) of all zeros
// The tunnel engine's request, socket and query outcomes.
constexpr Status kStatusHvxStopping          = hvxStatus(0x0001);  // engine stopping, or the connection is gone
constexpr Status kStatusHvxDown              = hvxStatus(0x0002);  // engine down
constexpr Status kStatusHvxQueueFull         = hvxStatus(0x0003);  // a queue or table refused the entry
constexpr Status kStatusHvxNoMemory          = hvxStatus(0x0007);
constexpr Status kStatusHvxTimedOut          = hvxStatus(0x000A);
constexpr Status kStatusHvxInvalidAddress    = hvxStatus(0x000B);
constexpr Status kStatusHvxNotStarted        = hvxStatus(0x000F);
constexpr Status kStatusHvxMessageTooLong    = hvxStatus(0x0013);
constexpr Status kStatusHvxSocketOpening     = hvxStatus(0x0015);
constexpr Status kStatusHvxPortNotSet        = hvxStatus(0x1007);  // port 0, or a family other than IPv4 and IPv6
constexpr Status kStatusHvxLocalAddressBusy  = hvxStatus(0x100C);  // the local address talks to another server

// Name of a status for logs and test output: the constant's name when known,
// else its family and hexadecimal value. Never null; the text is static or
// thread-local and valid until the next call on the same thread.
const char* statusName(Status s);
