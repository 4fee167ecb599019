// The one owner of what a run holds beyond a plain run, with stand-ins for
// its parts: the order they are given back in, that only the thread that
// made the owner gives anything back when an allocation fails, and that
// nothing is given back while the run's thread holds what a part may wait
// for. The new-handler is called as operator new calls it.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/resource_owner.h"

namespace {

using host::ResourceOwner;
using host::Shortage;

// Notes each giving back; the writer holds no descriptor, as on the host.
class StandIn : public host::Spare {
 public:
  StandIn(std::vector<std::string>& given, std::string name, bool holds_descriptors)
      : given_(given), name_(std::move(name)), holds_descriptors_(holds_descriptors) {}
  bool give_back(Shortage shortage) override {
    if (shortage == Shortage::descriptors && !holds_descriptors_) return false;
    given_.push_back(name_);
    return true;
  }

 private:
  std::vector<std::string>& given_;
  std::string name_;
  bool holds_descriptors_;
};

// The handler an allocation that fails calls; false when it threw.
bool room_made() {
  try {
    std::get_new_handler()();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

TEST(ResourceOwner, GivesBackTheWriterThenTheWorkersOnItsOwnThreadOnly) {
  std::vector<std::string> given;
  ResourceOwner owner;
  StandIn workers(given, "workers", true);
  StandIn writer(given, "writer", false);
  // Taken in the order of an existing outfile: the workers first.
  owner.hold(ResourceOwner::Part::workers, workers);
  owner.hold(ResourceOwner::Part::writer, writer);

  bool elsewhere = true;
  std::thread([&] { elsewhere = room_made(); }).join();
  EXPECT_FALSE(elsewhere) << "a thread other than the run's gave something back";
  {
    ResourceOwner::NothingGivenBack scanning(owner);
    EXPECT_FALSE(room_made()) << "something was given back while nothing may be";
  }
  EXPECT_TRUE(given.empty());

  EXPECT_TRUE(room_made());
  EXPECT_TRUE(room_made());
  EXPECT_FALSE(room_made()) << "something was left to give back";
  EXPECT_EQ(given, (std::vector<std::string>{"writer", "workers"}));
}

// For descriptors the writer, which holds none, stays; a part that let go
// of itself is not asked.
TEST(ResourceOwner, DescriptorsAreGivenBackByTheWorkersAlone) {
  std::vector<std::string> given;
  ResourceOwner owner;
  StandIn workers(given, "workers", true);
  StandIn writer(given, "writer", false);
  owner.hold(ResourceOwner::Part::writer, writer);
  owner.hold(ResourceOwner::Part::workers, workers);
  EXPECT_TRUE(owner.give_back(Shortage::descriptors));
  EXPECT_FALSE(owner.give_back(Shortage::descriptors));
  EXPECT_EQ(given, (std::vector<std::string>{"workers"}));
  owner.let_go(ResourceOwner::Part::writer);
  EXPECT_FALSE(owner.give_back(Shortage::memory));
}

}  // namespace
