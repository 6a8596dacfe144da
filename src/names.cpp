// Which test names lead to one file, found from the folder's listing: the
// identities it gives for regular files, compared only where one recurs,
// and where the symbolic links among the test names end.

#include "names.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace rungen {
namespace {

// Where a name leads: a regular file, or a name in a folder where there is
// nothing yet, which a run would make.
struct place {
  file_id file;
  file_id folder;
  std::string name;
};

auto order_of(const place& p) {
  return std::tie(p.file.known, p.file.volume, p.file.number, p.folder.volume,
                  p.folder.number, p.name);
}

struct member {
  place where;
  char name[kNameMax];
  test_name of;
};

// Only test names are kept, and each fits.
void copy_name(std::string_view name, char (&to)[kNameMax]) {
  name.copy(to, kNameMax - 1);
}

member member_at(const place& where, std::string_view name, test_name of) {
  member m{where, {}, of};
  copy_name(name, m.name);
  return m;
}

// Two names of one file, for the test of the first: the test's own pair
// first, then its input's, then its answer's.
struct pair_found {
  std::int64_t test;
  int rank;
  char name[kNameMax];
  char other[kNameMax];
  bool other_test;
};
std::vector<pair_found> pairs;

void add_pair(const member& m, const member& other) {
  pair_found p{m.of.test, 0, {}, {}, other.of.test != m.of.test};
  const bool own = !p.other_test;
  p.rank = own ? 0 : m.of.answer ? 2 : 1;
  // Of the test's own pair, the answer's name is the one refused.
  const member& first = own && !m.of.answer ? other : m;
  const member& second = own && !m.of.answer ? m : other;
  copy_name(first.name, p.name);
  copy_name(second.name, p.other);
  pairs.push_back(p);
}

// For each name of a group that leads to one place, its names apart and
// sorted by test: the other name of its own test where that is there, next
// to it, else the first of another test.
void pair_up(std::vector<member>::const_iterator first,
             std::vector<member>::const_iterator last) {
  const auto another_test = std::find_if(
      first, last, [&](const member& n) { return n.of.test != first->of.test; });
  for (auto m = first; m != last; ++m) {
    const bool own_before = m != first && (m - 1)->of.test == m->of.test;
    const bool own_after = m + 1 != last && (m + 1)->of.test == m->of.test;
    const auto other = m->of.test != first->of.test ? first : another_test;
    if (own_before || own_after) {
      add_pair(*m, own_before ? *(m - 1) : *(m + 1));
    } else if (other != last) {
      add_pair(*m, *other);
    }
  }
}

struct kept_name {
  char name[kNameMax];
};
std::map<std::pair<std::uint64_t, std::uint64_t>, kept_name> kept;

}  // namespace

test_name parse_test_name(std::string_view name) {
  std::int64_t k = 0;
  const char* const end = name.data() + name.size();
  if (name.size() < 2 || name[0] != '.' || name[1] == '0') return {};
  const auto [rest, error] = std::from_chars(name.data() + 1, end, k);
  const std::string_view suffix(rest, static_cast<std::size_t>(end - rest));
  if (error != std::errc() || k <= 0 || (suffix != ".in" && suffix != ".out")) return {};
  return {k, suffix == ".out"};
}

void look_at_folder() {
  pairs.clear();
  std::vector<member> members;  // the links, where they end, and what shares a file
  std::vector<std::uint64_t> numbers;  // of the regular files at test names
  file_id volume;
  rewind_folder();
  for (folder_entry entry; next_entry(entry);) {
    const test_name of = parse_test_name(entry.name);
    if (of.test == 0) {
      continue;
    }
    if (entry.kind == entry_kind::regular && entry.id.known) {
      numbers.push_back(entry.id.number);
      volume = entry.id;
    } else if (entry.kind == entry_kind::link) {
      char name[kNameMax] = {};
      copy_name(entry.name, name);
      const link_end end = end_of_link(name);
      if (!end.file.known && !end.folder.known) {
        continue;
      }
      const place where{end.file, end.file.known ? file_id{} : end.folder,
                        end.file.known ? std::string() : std::string(end.name)};
      members.push_back(member_at(where, name, of));
      // The test name it ends at, by name, whatever identity the listing
      // gives that name's file, and whether or not it is there yet.
      if (const test_name at = parse_test_name(end.name);
          end.in_working_folder && at.test) {
        members.push_back(member_at(where, end.name, at));
      }
    }
  }
  // Only the identities that recur are compared, by name.
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::uint64_t> recurring;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] == numbers[i - 1]) recurring.push_back(numbers[i]);
  }
  for (const member& m : members) {
    const file_id& f = m.where.file;
    if (f.known && volume.known && f.volume == volume.volume &&
        std::binary_search(numbers.begin(), numbers.end(), f.number)) {
      recurring.push_back(f.number);
    }
  }
  numbers = {};
  std::sort(recurring.begin(), recurring.end());
  if (!recurring.empty()) {
    rewind_folder();
    for (folder_entry entry; next_entry(entry);) {
      const test_name of = parse_test_name(entry.name);
      if (of.test != 0 && entry.kind == entry_kind::regular && entry.id.known &&
          entry.id.volume == volume.volume &&
          std::binary_search(recurring.begin(), recurring.end(), entry.id.number)) {
        members.push_back(member_at({entry.id, {}, {}}, entry.name, of));
      }
    }
  }
  const auto before = [](const member& a, const member& b) {
    return std::tuple_cat(order_of(a.where), std::tie(a.of.test, a.of.answer)) <
           std::tuple_cat(order_of(b.where), std::tie(b.of.test, b.of.answer));
  };
  std::sort(members.begin(), members.end(), before);
  // A name met twice, as a link and as where another link ends, is one name.
  members.erase(std::unique(members.begin(), members.end(),
                            [](const member& a, const member& b) {
                              return order_of(a.where) == order_of(b.where) &&
                                     std::string_view(a.name) == b.name;
                            }),
                members.end());
  for (auto first = members.begin(); first != members.end();) {
    auto last = std::find_if(first, members.end(), [&](const member& m) {
      return order_of(m.where) != order_of(first->where);
    });
    pair_up(first, last);
    first = last;
  }
  std::sort(pairs.begin(), pairs.end(), [](const pair_found& a, const pair_found& b) {
    return std::tie(a.test, a.rank) < std::tie(b.test, b.rank);
  });
}

void look_again_if_changed() {
  if (folder_changed()) {
    look_at_folder();
  }
}

two_names one_file_of(std::int64_t k) {
  const auto at =
      std::lower_bound(pairs.begin(), pairs.end(), k,
                       [](const pair_found& p, std::int64_t t) { return p.test < t; });
  if (at == pairs.end() || at->test != k) {
    return {};
  }
  return {at->name, at->other, at->other_test};
}

void keep_file(std::string_view name, const file_id& id) {
  kept_name k{};
  copy_name(name, k.name);
  kept.emplace(std::pair(id.volume, id.number), k);
}

std::string_view kept_name_of(const file_id& id) {
  const auto found = id.known ? kept.find({id.volume, id.number}) : kept.end();
  return found == kept.end() ? std::string_view() : found->second.name;
}

}  // namespace rungen
