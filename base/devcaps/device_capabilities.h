// The device-capabilities document: the JSON form of the device-information
// records that describe the client machine (operating system and processor,
// power state, names, network attachment, compliance, antivirus and firewall).
//
// The record stream is packed records of u16 type, u16 value length (both
// little-endian) and the value. Every record is checked against the stream
// and against the size its kind needs before it is read: a record that runs
// past the stream or is shorter than its kind is skipped, and a text without
// a NUL unit ends at its record's end. Owned by the core utilities; the
// network layer builds the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The document as compact UTF-8 JSON: "_type": "devcaps" and one member per
// known record (later records of a type win), keys in byte order.
std::string buildDeviceCapabilitiesJson(const void* records, size_t length);

// Two lowercase hex digits per byte, separated by one space ("00 1a ff").
std::string formatBytesHex(const uint8_t* bytes, size_t count);

// Local date and time of seconds since 1970 as "%m-%d-%Y %H:%M:%S"; empty
// when the time cannot be represented.
std::string formatLocalTime(int64_t seconds);
