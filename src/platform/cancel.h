#pragma once
// A request to stop early, set by whoever may end work (a signal handler,
// a library caller) and polled by the work where it can stop cleanly. A
// request may follow another (a batch's, the process's): it is then set
// when either is.
#include <atomic>

class CancelRequest {
 public:
  CancelRequest() = default;
  explicit CancelRequest(const CancelRequest* parent) : Parent(parent) {}
  CancelRequest(const CancelRequest&) = delete;
  CancelRequest& operator=(const CancelRequest&) = delete;
  // Lock-free, so a signal handler may call it.
  void Request() { Flag.store(true, std::memory_order_relaxed); }
  void Clear() { Flag.store(false, std::memory_order_relaxed); }
  bool Requested() const { return Flag.load(std::memory_order_relaxed) || (Parent && Parent->Requested()); }

 private:
  std::atomic<bool> Flag{false};
  const CancelRequest* Parent = nullptr;
};
static_assert(std::atomic<bool>::is_always_lock_free);
