#pragma once
// Makes chosen file-system calls fail, for tests: installed while it lives.

#include <array>
#include <cstddef>

#include "platform/fs.hpp"

namespace tovir::testing {

class FsFaults : public platform::FsHooks {
 public:
  using FsOp = platform::FsOp;
  using FsError = platform::FsError;

  FsFaults() noexcept { platform::set_fs_hooks(this); }
  ~FsFaults() override { platform::set_fs_hooks(nullptr); }
  FsFaults(const FsFaults&) = delete;
  FsFaults& operator=(const FsFaults&) = delete;

  /// The next `times` attempts of `op` fail with `error` (the file system is not touched).
  void arm(FsOp op, FsError error, unsigned times = 1) noexcept {
    slots_[index(op)] = {times, error, false};
  }
  /// The next `times` attempts of `op` are interrupted, as by a signal (and then retried).
  void interrupt(FsOp op, unsigned times = 1) noexcept {
    slots_[index(op)] = {times, FsError::Other, true};
  }
  /// Attempts of `op` still to fail.
  unsigned remaining(FsOp op) const noexcept { return slots_[index(op)].times; }
  void clear() noexcept { slots_.fill({}); }

  Verdict before(const platform::FsEvent& e) noexcept override {
    Slot& slot = slots_[index(e.op)];
    if (slot.times == 0) return {};
    --slot.times;
    if (slot.interrupt) return {false, FsError::Other, true};
    return {true, slot.error, false};
  }

 private:
  struct Slot {
    unsigned times = 0;
    FsError error = FsError::Other;
    bool interrupt = false;
  };
  static constexpr std::size_t kOps = static_cast<std::size_t>(FsOp::List) + 1;
  static std::size_t index(FsOp op) noexcept { return static_cast<std::size_t>(op); }
  std::array<Slot, kOps> slots_{};
};

}  // namespace tovir::testing
