/* The reader gate around database reloads. Every query enters it as a
 * reader; a reload closes it while memory-mapped images are switched and
 * waits until the readers inside have left. Readers that arrive while it
 * is closed wait on a condition (no spinning) and go on with the new
 * images once it opens.
 *
 * Readers are counted in per-thread-group slots on separate cache lines,
 * so queries on many threads do not fight over one counter: entering and
 * leaving cost one uncontended atomic add each while the gate is open. */
#ifndef KVT1_EMBEDDED_MT_RELOAD_MANAGER_H
#define KVT1_EMBEDDED_MT_RELOAD_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <mutex>

class mt_reload_manager {
 public:
  enum { kOpen = 0, kReloading = 4 };

  mt_reload_manager();
  mt_reload_manager(const mt_reload_manager &) = delete;
  mt_reload_manager &operator=(const mt_reload_manager &) = delete;

  /* Enters as a reader; waits while a reload holds the gate closed. 0. */
  int AddRef();
  /* Leaves; wakes a reload waiting for the last reader. 0. */
  int Release();
  /* Closes the gate and returns once no reader is inside. One reload at a
   * time: a second ReloadBegin waits until the first one's ReloadEnd. 0. */
  int ReloadBegin();
  /* Opens the gate and wakes the waiting readers. 0. */
  int ReloadEnd();

  /* Readers inside now (a snapshot, for tests and statistics). */
  long readers() const;
  int state() const { return state_.load(); }

 private:
  static constexpr int kSlots = 64;
  struct alignas(64) slot_t_ {
    std::atomic<long> count{0};
  };
  std::atomic<long> &my_slot();

  slot_t_ slots_[kSlots];
  std::atomic<int> state_{kOpen};
  std::mutex reload_serial_;        /* held from ReloadBegin to ReloadEnd */
  std::mutex wait_lock_;            /* with the two conditions below */
  std::condition_variable opened_;  /* readers wait for ReloadEnd */
  std::condition_variable drained_; /* the reload waits for the last reader */
};

/* The process's one gate. */
extern mt_reload_manager reload_manager;

/* Holds a reader reference for a scope. */
class reload_reader_t_ {
 public:
  explicit reload_reader_t_(mt_reload_manager &m) : m_(m) { m_.AddRef(); }
  ~reload_reader_t_() { m_.Release(); }
  reload_reader_t_(const reload_reader_t_ &) = delete;
  reload_reader_t_ &operator=(const reload_reader_t_ &) = delete;

 private:
  mt_reload_manager &m_;
};

#endif
