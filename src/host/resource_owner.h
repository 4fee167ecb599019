// The one owner of what a run holds beyond what a run on one thread needs:
// the look-up workers (their stacks, their own descriptors, what their
// scans took) and, on a POSIX host, the thread that writes the listing with
// its buffers. Each host's Disk holds one. When memory or descriptors run
// short on the run's thread, these are given back in a fixed order, the
// writer first, then the workers, whichever was started first, and the
// call that ran short is tried again: so a run needs no memory and no
// descriptor that a run without them would not. The writer goes first:
// it saves the run only the copying of the listing's bytes, where the
// workers overlap the look-ups, on a slow disk most of a run. (At the edge
// of the address space a plain run needs, the other order also left some
// runs short where the plain run listed.)
#pragma once

#include <cstddef>
#include <new>
#include <thread>

namespace host {

// What ran short.
enum class Shortage { memory, descriptors };

// Something a run holds that it can do without.
class Spare {
 public:
  virtual ~Spare() = default;
  // Gives back what it holds, on the run's thread; true when that gave back
  // some of what ran short. It is then never taken again.
  virtual bool give_back(Shortage shortage) = 0;
};

class ResourceOwner {
 public:
  // What the owner may hold, in the order it is given back.
  enum class Part { writer, workers };
  static constexpr std::size_t kParts = 2;

  // Made on the run's thread. While an owner lives, an allocation that
  // fails on the thread that made it gives back a part, in order, and is
  // tried again (a C++ new-handler, the only one of the program); on any
  // other thread it fails as it would have. The allocator is set up here
  // for threads (share_one_allocation_pool), alike with and without them,
  // so that a run that gave its threads back goes on as one that had none.
  ResourceOwner();
  ~ResourceOwner();
  ResourceOwner(const ResourceOwner&) = delete;
  ResourceOwner& operator=(const ResourceOwner&) = delete;

  // From now on `spare` holds `part`, until let_go; on the run's thread.
  void hold(Part part, Spare& spare);
  // The part holds nothing any more: it gave back what it held of itself.
  void let_go(Part part);

  // Gives back the first part held that holds some of what ran short; true
  // when one did, and the call that ran short is then worth trying again.
  // Only on the run's thread.
  bool give_back(Shortage shortage);

  // While one lives on the run's thread, nothing is given back for an
  // allocation that fails there: for code that holds what a worker may
  // wait for (the scan of a directory whose names the workers' look-ups
  // need) or that changes a part (the pool's list of threads). The
  // allocation fails as it would have, and the caller gives back and tries
  // again where it can. Elsewhere it does nothing.
  class NothingGivenBack {
   public:
    explicit NothingGivenBack(ResourceOwner& owner);
    ~NothingGivenBack();
    NothingGivenBack(const NothingGivenBack&) = delete;
    NothingGivenBack& operator=(const NothingGivenBack&) = delete;

   private:
    ResourceOwner* owner_;  // null off the run's thread
  };

 private:
  static void give_back_for_room();
  bool on_run_thread() const { return std::this_thread::get_id() == run_thread_; }

  std::thread::id run_thread_;
  Spare* parts_[kParts] = {};
  int nothing_given_back_ = 0;     // NothingGivenBack alive on the run's thread
  ResourceOwner* next_ = nullptr;  // the owners alive, guarded by their lock
};

}  // namespace host
