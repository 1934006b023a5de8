#include "src/linux/libkvt1_embedded_client/mt_reload_manager.h"

mt_reload_manager reload_manager;

mt_reload_manager::mt_reload_manager() = default;

std::atomic<long> &mt_reload_manager::my_slot() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned index = next.fetch_add(1) % kSlots;
  return slots_[index].count;
}

long mt_reload_manager::readers() const {
  long n = 0;
  for (const slot_t_ &s : slots_) n += s.count.load();
  return n;
}

int mt_reload_manager::AddRef() {
  std::atomic<long> &slot = my_slot();
  for (;;) {
    /* Count first, then look at the state: ReloadBegin sets the state
     * first, then sums the counts. With both orders sequentially
     * consistent, either the reload sees this reader or the reader sees
     * the reload, never neither. */
    slot.fetch_add(1);
    if (state_.load() == kOpen) return 0;
    slot.fetch_sub(1);
    std::unique_lock<std::mutex> lock(wait_lock_);
    drained_.notify_all();
    opened_.wait(lock, [this] { return state_.load() == kOpen; });
  }
}

int mt_reload_manager::Release() {
  my_slot().fetch_sub(1);
  if (state_.load() != kOpen) {
    /* Under the lock, so the wake-up cannot fall between the reload's
     * look at the counts and its wait. */
    std::lock_guard<std::mutex> lock(wait_lock_);
    drained_.notify_all();
  }
  return 0;
}

int mt_reload_manager::ReloadBegin() {
  reload_serial_.lock();
  state_.store(kReloading);
  std::unique_lock<std::mutex> lock(wait_lock_);
  drained_.wait(lock, [this] { return readers() == 0; });
  return 0;
}

int mt_reload_manager::ReloadEnd() {
  {
    std::lock_guard<std::mutex> lock(wait_lock_);
    state_.store(kOpen);
    opened_.notify_all();
  }
  reload_serial_.unlock();
  return 0;
}
