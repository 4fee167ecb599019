#include "failure/messages.h"

namespace failure {

namespace {

struct Text {
  const char* before;  // text up to the subject
  const char* after;   // text after it; null when the message has no subject
};

Text text_of(Message message) {
  switch (message) {
    case Message::Usage:
      return {"\n\n Usage \"DORVANEX <outfile> <privilege>\"", nullptr};
    case Message::NotInHomeDirectory:
      return {"\nKESTRANO must be run from your Quarlen directory!", nullptr};
    case Message::CannotCreate:
    case Message::ListingIsBoardFile:
      return {"\nUnable to creat ", "\n\n"};
    case Message::AreaFileNotFound:
      return {"\nFILEAREA.BBS not found!\n", nullptr};
    case Message::ListFileNotFound:
      return {"\n", " not found!\n"};
    case Message::CannotWrite:
      return {"\nUnable to write ", "\n\n"};
    case Message::CannotRead:
      return {"\nUnable to read ", "\n\n"};
    case Message::OutOfMemory:
      return {"\nNot enough memory\n\n", nullptr};
  }
  return {"", nullptr};
}

}  // namespace

void fail(Message message, std::string_view subject) {
  throw Failure{message, std::string(subject)};
}

void print_message(std::FILE* out, const Failure& failure) {
  Text text = text_of(failure.message);
  std::fputs(text.before, out);
  if (text.after) {
    // The subject is written as bytes: a board path may hold any of them.
    std::fwrite(failure.subject.data(), 1, failure.subject.size(), out);
    std::fputs(text.after, out);
  }
  std::fflush(out);
}

}  // namespace failure
