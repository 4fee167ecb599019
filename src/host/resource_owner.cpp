#include "host/resource_owner.h"

#include <mutex>

#include "host/worker_thread.h"

namespace host {

namespace {

// The owners alive, newest first, and the new-handler that was in place
// before the first: it is put back once the last has gone.
std::mutex owners_lock;
ResourceOwner* owners = nullptr;
std::new_handler handler_before_owners = nullptr;

}  // namespace

ResourceOwner::ResourceOwner() : run_thread_(std::this_thread::get_id()) {
  share_one_allocation_pool();
  ask_for_short_time_slices();
  std::lock_guard<std::mutex> lock(owners_lock);
  if (!owners) handler_before_owners = std::set_new_handler(give_back_for_room);
  next_ = owners;
  owners = this;
}

ResourceOwner::~ResourceOwner() {
  std::lock_guard<std::mutex> lock(owners_lock);
  ResourceOwner** link = &owners;
  while (*link != this) link = &(*link)->next_;
  *link = next_;
  if (!owners) std::set_new_handler(handler_before_owners);
}

void ResourceOwner::hold(Part part, Spare& spare) {
  parts_[static_cast<std::size_t>(part)] = &spare;
}

void ResourceOwner::let_go(Part part) {
  parts_[static_cast<std::size_t>(part)] = nullptr;
}

bool ResourceOwner::give_back(Shortage shortage) {
  for (Spare*& part : parts_) {
    if (!part || !part->give_back(shortage)) continue;
    part = nullptr;
    return true;
  }
  return false;
}

// Called where an allocation fails, on any thread: on the thread that made
// an owner which holds something, its next part is given back and the
// allocation tried again. Anywhere else the allocation fails.
void ResourceOwner::give_back_for_room() {
  ResourceOwner* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(owners_lock);
    for (ResourceOwner* owner = owners; owner && !found; owner = owner->next_) {
      if (!owner->on_run_thread() || owner->nothing_given_back_ > 0) continue;
      for (Spare* part : owner->parts_) {
        if (part) found = owner;
      }
    }
  }
  if (!found || !found->give_back(Shortage::memory)) throw std::bad_alloc();
}

ResourceOwner::NothingGivenBack::NothingGivenBack(ResourceOwner& owner)
    : owner_(owner.on_run_thread() ? &owner : nullptr) {
  if (owner_) ++owner_->nothing_given_back_;
}

ResourceOwner::NothingGivenBack::~NothingGivenBack() {
  if (owner_) --owner_->nothing_given_back_;
}

}  // namespace host
