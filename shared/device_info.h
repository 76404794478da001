// Device information: the facts that describe the machine the programs run
// on (operating system, processor, model, computer and host names, machine
// identifier, battery and power supply) and the reachability verdict of an
// address, in the forms the engine's records, the reports and the settings
// use. Built into both programs; the facts come from the system-information
// layer (platform/sysinfo) on every call, except the model-information entry,
// which is loaded once.
//
// Numeric results are status codes: 0, kStatusFail, kStatusInvalidArg or
// kStatusMoreData (a buffer too small).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/plist/property_list.h"
#include "core/status.h"

struct SilSockAddress;

namespace krv {

// Processor-architecture codes of getProcessorArchitecture.
constexpr uint32_t kProcessorArchitectureIntel = 0;
constexpr uint32_t kProcessorArchitectureArm = 5;
constexpr uint32_t kProcessorArchitectureArm64 = 12;
constexpr uint32_t kProcessorArchitecturePowerPc = 3;
constexpr uint32_t kProcessorArchitectureUnknown = 65535;
// The operating-system platform code.
constexpr uint32_t kOsPlatformCode = 259;

// Battery flag values of getPowerSourceInfo.
constexpr int32_t kBatteryFlagHigh = 1;      // 90 % or more
constexpr int32_t kBatteryFlagLow = 2;       // below 16 %
constexpr int32_t kBatteryFlagCritical = 4;  // below 6 % (low is set too)
constexpr int32_t kBatteryFlagCharging = 8;

// --- operating system ------------------------------------------------------
// The operating system's name ("Linux" when the system does not say).
std::string osName();
// Writes each requested part of the version (0 when unknown); with a build
// output its status is getOsBuildNumber's, else 0.
Status getOsVersion(uint32_t* major, uint32_t* minor, uint32_t* patch, uint32_t* build);
// The build text read as a hexadecimal number up to its first other
// character; kStatusFail for a null output, no text or a zero value.
Status getOsBuildNumber(uint32_t* build);
// "major.minor.patch", or nothing.
std::optional<std::string> copyOsVersionString();
// Writes kOsPlatformCode.
Status getOsPlatform(uint32_t* platform);

// --- processor and model -----------------------------------------------------
Status getProcessorArchitecture(uint32_t* architecture);
// A named system value as ASCII text, or nothing.
std::optional<std::string> copySysctlString(const char* name);
// The processor's brand, or "Unknown".
std::string copyCpuBrand();
std::optional<std::string> copyHardwareProductId();
// The hardware's maker (ASCII, under 64 bytes); nothing when unknown.
std::optional<std::string> copyHardwareVendor();
// The entry of this machine's product identifier in the bundle's
// "ModelInformationMacOSX.plist" (loaded on first use, kept for the process
// lifetime), or null.
const platform::PlistValue::Dictionary* modelInformation();
// The entry for `productId` in the model-information file of the bundle's
// resource folder, when there is one.
std::optional<platform::PlistValue::Dictionary> loadModelInformation(const std::string& productId);
// The entry's "model", else the product identifier, else "Unknown device".
std::string copyModelName();
// "<model> running <OS name> <version> on <processor>".
std::string copyDeviceDescription();
// Fills each requested output in turn: the platform code, the architecture,
// the version and build (a failure of either ends the call), and the device
// description as ASCII into `text` of `textSize` bytes (kStatusFail when it
// does not fit or is not ASCII). kStatusFail when nothing was requested.
Status getDeviceInfo(uint32_t* architecture, uint32_t* platform, uint32_t* major, uint32_t* minor, uint32_t* patch,
                     uint32_t* build, char* text, size_t textSize);

// --- names and identifiers ---------------------------------------------------
// The computer's name as people set it; nothing when it cannot be had.
std::optional<std::string> copyComputerName();
// The computer's name after KRVStringUtils::normalizeDeviceName.
std::optional<std::string> normalizedDeviceName();
// The host name up to its first ".".
std::optional<std::string> copyShortHostName();
// The short host name as NUL-terminated UTF-16 in a block of the utility heap
// (freed with heapFree); `length` counts units with the NUL. kStatusFail and
// nothing written on any failure.
Status getHostNameWide(char16_t** block, uint32_t* length);
// The machine's platform UUID text, or nothing.
std::optional<std::string> copyPlatformUuid();

// --- power ---------------------------------------------------------------------
// The description of the first power source, or nothing (no battery).
std::optional<platform::PlistValue::Dictionary> copyPowerSourceDescription();
// Writes the requested outputs from the first power source; callers preset
// them. kStatusFail and nothing written without a power source; otherwise the
// status of the last number lookup (0, or kStatusNotFound).
Status getPowerSourceInfo(int32_t* batteryFlag, int32_t* batteryLifePercent, int32_t* batteryLifetime,
                          int32_t* batteryFullLifetime, int32_t* powerSystemStatus, int32_t* aCLineStatus);

// --- reachability ----------------------------------------------------------------
// The system's reachability flags of an IPv4 or IPv6 socket address value;
// kStatusFail for other families or when the system cannot say.
Status getAddressReachabilityFlags(const SilSockAddress& address, uint32_t* flags);
// Eight characters, one per flag ('-' when clear): R reachable, t transient,
// c connection required, C on traffic, i intervention required, D on demand,
// l local address, d direct. kStatusInvalidArg for no buffer; kStatusMoreData
// (text cut to the buffer) below 9 bytes.
Status formatReachabilityFlags(uint32_t flags, char* buffer, size_t size);

}  // namespace krv
