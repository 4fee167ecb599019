// The name of the new file a listing is written to beside its outfile, the
// same on every host: the outfile's name and a suffix that tells a sysop
// what it is, and that no board file (CONFIG.BBS, FILEAREA.BBS,
// KESTRANO.BBS) ever has. A name too long to take the suffix keeps its
// start and a number made of the whole name, so that two such names in one
// directory seldom meet. Only the host knows how long a name may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace host {

inline constexpr std::string_view kNewFileSuffix = ".dorvanex-tmp";

// `path`'s new file, in its directory: `separators` end the directory part,
// `longest` is the most units the host's file system takes in a name. A
// name cut short never ends between the two halves of a UTF-16 pair.
template <typename Char>
std::basic_string<Char> new_file_name(std::basic_string_view<Char> path,
                                      std::basic_string_view<Char> separators,
                                      std::size_t longest) {
  std::size_t separator = path.find_last_of(separators);
  std::size_t base = separator == std::basic_string_view<Char>::npos ? 0 : separator + 1;
  bool shortened = path.size() - base + kNewFileSuffix.size() > longest;
  // "~" and eight hex digits, where the name is cut short, then the suffix.
  Char ending[9 + kNewFileSuffix.size()];
  std::size_t at = 0;
  std::size_t kept = path.size();
  if (shortened) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = base; i < path.size(); ++i) {
      auto unit = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(path[i]));
      for (std::size_t byte = 0; byte < sizeof(Char); ++byte) {
        hash = (hash ^ ((unit >> (8 * byte)) & 0xff)) * 16777619u;
      }
    }
    ending[at++] = Char('~');
    for (int shift = 28; shift >= 0; shift -= 4) {
      ending[at++] = Char("0123456789abcdef"[(hash >> shift) & 0xf]);
    }
    kept = base + longest - kNewFileSuffix.size() - at;
    auto last = static_cast<std::uint32_t>(path[kept - 1]);
    if (sizeof(Char) == 2 && kept > base + 1 && last >= 0xD800 && last <= 0xDBFF) --kept;
  }
  for (char c : kNewFileSuffix) ending[at++] = Char(c);
  std::basic_string<Char> name(path.substr(0, kept));
  name.append(ending, at);
  return name;
}

}  // namespace host
