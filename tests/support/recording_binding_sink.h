// The one recording double of the engine's binding entry points
// (NullBindingSink): every completion and post is logged as a line, in the
// order made, and each frame's completions are counted so a test can check
// that every frame completed exactly once.
//
//   "tx H B <frame> S"                 hvxTxFrameComplete
//   "rx H B <frame> LEN MARKER S"      hvxRxFrameComplete
//   "txrt H <frame> S"                 hvxTxRtFrameComplete
//   "rxrt H <frame> TAG S"             hvxRxRtFrameComplete
//   "params H C FLAGS p0,...,p6"       hvxPostBindingParameters
//   "state H C FLAGS"                  hvxPostBindingState
//
// <frame> is the test's name for the frame pointer (see name()); S is the
// status as statusName writes it. Safe for concurrent use. Header only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/null_binding/null_binding.h"

namespace krv::testing {

class RecordingBindingSink final : public NullBindingSink {
 public:
  // Names a frame pointer in the log lines ("f1"); unnamed ones show as "?".
  void name(const void* frame, std::string label) {
    std::lock_guard<std::mutex> g(mu_);
    names_[frame] = std::move(label);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::vector<std::string> takeLines() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // How often a frame was completed.
  int completions(const void* frame) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = counts_.find(frame);
    return it == counts_.end() ? 0 : it->second;
  }
  size_t completedFrames() const {
    std::lock_guard<std::mutex> g(mu_);
    return counts_.size();
  }

  void hvxTxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, void* frame, Status status) override {
    add(frame, "tx " + std::to_string(tunnelHandle) + " " + std::to_string(bindingId) + " " + label(frame) + " " +
                   statusName(status));
  }
  void hvxRxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                          uint8_t*, uint8_t typeByte, Status status) override {
    add(frame, "rx " + std::to_string(tunnelHandle) + " " + std::to_string(bindingId) + " " + label(frame) + " " +
                   std::to_string(payloadLength) + " " + std::to_string(typeByte) + " " + statusName(status));
  }
  void hvxTxRtFrameComplete(uint32_t tunnelHandle, void* frame, Status status) override {
    add(frame, "txrt " + std::to_string(tunnelHandle) + " " + label(frame) + " " + statusName(status));
  }
  void hvxRxRtFrameComplete(uint32_t tunnelHandle, void* frame, uint32_t tagLength, Status status) override {
    add(frame, "rxrt " + std::to_string(tunnelHandle) + " " + label(frame) + " " + std::to_string(tagLength) + " " +
                   statusName(status));
  }
  Status hvxPostBindingParameters(uint32_t handle, uint32_t context, uint32_t securityFlags, uint32_t, uint32_t,
                                  const NullBindingBlockParams& blockParams, uint32_t) override {
    std::string line = "params " + std::to_string(handle) + " " + std::to_string(context) + " " +
                       std::to_string(securityFlags) + " ";
    for (size_t i = 0; i < blockParams.size(); ++i) line += (i ? "," : "") + std::to_string(blockParams[i]);
    add(nullptr, std::move(line));
    return kStatusSuccess;
  }
  Status hvxPostBindingState(uint32_t handle, uint32_t context, uint32_t flags) override {
    add(nullptr, "state " + std::to_string(handle) + " " + std::to_string(context) + " " + std::to_string(flags));
    return kStatusSuccess;
  }

 private:
  std::string label(const void* frame) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = names_.find(frame);
    return it == names_.end() ? "?" : it->second;
  }
  void add(const void* frame, std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    if (frame) ++counts_[frame];
    lines_.push_back(std::move(line));
  }

  mutable std::mutex mu_;
  std::map<const void*, std::string> names_;
  std::map<const void*, int> counts_;
  std::vector<std::string> lines_;
};

}  // namespace krv::testing
