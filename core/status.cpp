#include "core/status.h"

#include <cstdio>

namespace {

struct StatusNameEntry {
  Status value;
  const char* name;
};

constexpr StatusNameEntry kNames[] = {
    {kStatusSuccess, "Success"},
    {kStatusPending, "Pending"},
    {kStatusFail, "Fail"},
    {kStatusNoMemory, "NoMemory"},
    {kStatusCancelled, "Cancelled"},
    {kStatusAlreadyExists, "AlreadyExists"},
    {kStatusTimeout, "Timeout"},
    {kStatusNotConfigured, "NotConfigured"},
    {kStatusInvalidArg, "InvalidArg"},
    {kStatusMoreData, "MoreData"},
    {kStatusInvalidState, "InvalidState"},
    {kStatusNotFound, "NotFound"},
    {kStatusAccessDenied, "AccessDenied"},
    {kStatusNotActive, "NotActive"},
    {kStatusBusy, "Busy"},
    {kStatusNotSupported, "NotSupported"},
    {kStatusWrongState, "WrongState"},
    {kStatusNotInitialized, "NotInitialized"},
    {kStatusTooLong, "TooLong"},
    {kStatusEndOfData, "EndOfData"},
    {kStatusCheckFailed, "CheckFailed"},
    {kStatusIncomplete, "Incomplete"},
    {kStatusWouldBlock, "WouldBlock"},
    {kStatusConnectionReset, "ConnectionReset"},
    {kStatusUnsupportedInput, "UnsupportedInput"},
    {kStatusUnexpectedNextHeader, "UnexpectedNextHeader"},
    {kStatusDecryptFailed, "DecryptFailed"},
    {kStatusBufferTooSmall, "BufferTooSmall"},
    {kStatusSysInvalidArg, "SysInvalidArg"},
    {kStatusSysTruncated, "SysTruncated"},
    {kStatusBadFrameLayout, "BadFrameLayout"},
    {kStatusSecUnusable, "SecUnusable"},
    {kStatusSecBadRecord, "SecBadRecord"},
    {kStatusTagMismatch, "TagMismatch"},
    {kStatusSequenceNotAbove, "SequenceNotAbove"},
    {kStatusAuthFrameCancelled, "AuthFrameCancelled"},
    {kStatusAuthNotRunning, "AuthNotRunning"},
    {kStatusAuthNoRtKeys, "AuthNoRtKeys"},
    {kStatusAuthNoSingleEntity, "AuthNoSingleEntity"},
    {kStatusSilFailure, "SilFailure"},
    {kStatusSilNotSupported, "SilNotSupported"},
    {kStatusSilInvalidArg, "SilInvalidArg"},
    {kStatusSilUnusable, "SilUnusable"},
    {kStatusSilTimeout, "SilTimeout"},
    {kStatusSilShuttingDown, "SilShuttingDown"},
    {kStatusSilPending, "SilPending"},
    {kStatusSilCancelled, "SilCancelled"},
    {kStatusSilBadAddress, "SilBadAddress"},
    {kStatusSilWrongFamily, "SilWrongFamily"},
    {kStatusSilAlreadyRegistered, "SilAlreadyRegistered"},
    {kStatusSilBufferTooSmall, "SilBufferTooSmall"},
    {kStatusSilAddressInUse, "SilAddressInUse"},
    {kStatusSilMessageTooLong, "SilMessageTooLong"},
    {kStatusSilAlreadyInstalled, "SilAlreadyInstalled"},
    {kStatusSilNotStarted, "SilNotStarted"},
    {kStatusSilNoDevice, "SilNoDevice"},
    {kStatusSilNetUnreachable, "SilNetUnreachable"},
    {kStatusSilHostUnreachable, "SilHostUnreachable"},
    {kStatusSilReceiveDeclined, "SilReceiveDeclined"},
    {kStatusSilNetDown, "SilNetDown"},
    {kStatusSilNotConnected, "SilNotConnected"},
    {kStatusSilConnectionRefused, "SilConnectionRefused"},
    {kStatusSilConnectInProgress, "SilConnectInProgress"},
    {kStatusSilAlreadyConnected, "SilAlreadyConnected"},
    {kStatusSilConnectionReset, "SilConnectionReset"},
    {kStatusSilInterrupted, "SilInterrupted"},
    {kStatusSilAccessDenied, "SilAccessDenied"},
    {kStatusSilHostDown, "SilHostDown"},
    {kStatusSilProtocolNotSupported, "SilProtocolNotSupported"},
    {kStatusSilNoEntry, "SilNoEntry"},
    {kStatusSilNoProcess, "SilNoProcess"},
    {kStatusCertNotTrusted, "CertNotTrusted"},
    {kStatusCertHostMismatch, "CertHostMismatch"},
    {kStatusCertNoInput, "CertNoInput"},
    {kStatusHvxNoConnection, "HvxNoConnection"},
    {kStatusHvxBadRequest, "HvxBadRequest"},
    {kStatusHvxConnectionEnding, "HvxConnectionEnding"},
    {kStatusHvxMalformedFrame, "HvxMalformedFrame"},
    {kStatusHvxIdentityNotSet, "HvxIdentityNotSet"},
    {kStatusHvxStopping, "HvxStopping"},
    {kStatusHvxDown, "HvxDown"},
    {kStatusHvxQueueFull, "HvxQueueFull"},
    {kStatusHvxNoMemory, "HvxNoMemory"},
    {kStatusHvxTimedOut, "HvxTimedOut"},
    {kStatusHvxInvalidAddress, "HvxInvalidAddress"},
    {kStatusHvxNotStarted, "HvxNotStarted"},
    {kStatusHvxMessageTooLong, "HvxMessageTooLong"},
    {kStatusHvxSocketOpening, "HvxSocketOpening"},
    {kStatusHvxPortNotSet, "HvxPortNotSet"},
    {kStatusHvxLocalAddressBusy, "HvxLocalAddressBusy"},
};

}  // namespace

const char* statusName(Status s) {
  for (const auto& e : kNames) {
    if (e.value == s) return e.name;
  }
  thread_local char buf[32];
  const auto v = static_cast<uint32_t>(s);
  const char* family = "status";
  switch (v & 0xFFFF0000u) {
    case 0x80000000u: family = "general"; break;
    case 0x80070000u: family = "system"; break;
    case 0x80030000u: family = "hvx"; break;
    case 0x80150000u: family = "sil"; break;
    case 0x80120000u: family = "cert"; break;
    default: break;
  }
  std::snprintf(buf, sizeof buf, "%s 0x%08X", family, v);
  return buf;
}
