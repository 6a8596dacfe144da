// Which test names lead to one file: the symbolic links among them and
// where they end, and the files that other names may lead to, each told by
// the system from the file itself; compared by where they lead.

#include "names.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <tuple>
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

// A test name and where it leads, for the names that may share a file.
struct member {
  place where;
  test_name of;
};

auto order_of(const member& m) {
  return std::tuple_cat(order_of(m.where), std::tie(m.of.test, m.of.answer));
}

std::vector<member> members;

// Two names of one file, for the test of the first: the test's own pair
// first, then its input's, then its answer's.
struct pair_found {
  std::int64_t test;
  int rank;
  test_name name;
  test_name other;
};
std::vector<pair_found> pairs;

std::int64_t highest = 0;
// Whether the last look took the facts of every test name, and not only of
// its links.
bool every_name_seen = false;
// Whether the folder has been seen changed by another's hand since the
// first look.
bool seen_changed = false;

void add_pair(const member& m, const member& other) {
  const bool own = other.of.test == m.of.test;
  // Of the test's own pair, the answer's name is the one refused.
  const member& first = own && !m.of.answer ? other : m;
  const member& second = own && !m.of.answer ? m : other;
  pairs.push_back({m.of.test, own ? 0 : m.of.answer ? 2 : 1, first.of, second.of});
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

// Where the symbolic link at test name `of` ends, as a member, with the test
// name it ends at, where it ends at one in this folder: by its name,
// whether or not anything is there yet. True where the file there may have
// other names, which only a look at every name finds.
bool add_link(const char* name, test_name of) {
  const link_end end = end_of_link(name);
  if (!end.file.id.known && !end.folder.known) {
    return false;
  }
  const place where = end.file.id.known ? place{end.file.id, {}, {}}
                                        : place{{}, end.folder, std::string(end.name)};
  members.push_back({where, of});
  if (const test_name at = parse_test_name(end.name); end.in_working_folder && at.test) {
    members.push_back({where, at});
  }
  return end.file.more_names || end.file.mounted;
}

// Lists the folder: its links, and where `every_name`, the regular files at
// test names that other names may lead to, and those that are `also`. A file
// mounted over a name is another name's, which a second listing finds.
void look(bool every_name, const file_id& also) {
  members.clear();
  pairs.clear();
  highest = 0;
  bool ends_shared = false;
  std::vector<file_id> mounted;
  rewind_folder();
  for (folder_entry entry; next_entry(entry);) {
    const test_name of = parse_test_name(entry.name);
    if (of.test == 0) {
      continue;
    }
    highest = std::max(highest, of.test);
    if (entry.kind == entry_kind::link) {
      ends_shared = add_link(entry.name, of) || ends_shared;
    } else if (entry.kind == entry_kind::regular && (every_name || entry.listed_alike)) {
      const file_facts f = facts_of_entry(entry.name);
      if (f.more_names || f.mounted || (entry.listed_alike && f.id.known) ||
          same_file(f.id, also)) {
        members.push_back({{f.id, {}, {}}, of});
      }
      if (f.mounted) {
        mounted.push_back(f.id);
      }
    }
  }
  if (ends_shared && !every_name) {
    look(true, also);
    return;
  }
  if (!mounted.empty()) {
    rewind_folder();
    for (folder_entry entry; next_entry(entry);) {
      const test_name of = parse_test_name(entry.name);
      if (of.test == 0 || entry.kind != entry_kind::regular) {
        continue;
      }
      const file_facts f = facts_of_entry(entry.name);
      if (std::any_of(mounted.begin(), mounted.end(),
                      [&](const file_id& m) { return same_file(f.id, m); })) {
        members.push_back({{f.id, {}, {}}, of});
      }
    }
  }
  std::sort(members.begin(), members.end(),
            [](const member& a, const member& b) { return order_of(a) < order_of(b); });
  // A name met twice, as a link and as where another link ends, is one name.
  members.erase(std::unique(members.begin(), members.end(),
                            [](const member& a, const member& b) {
                              return order_of(a) == order_of(b);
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
  every_name_seen = every_name;
}

// Members are sorted by where they lead, so those at a file are found by
// its identity.
bool is_member(const file_id& id) {
  const auto key = std::make_tuple(true, id.volume, id.number);
  const auto at = std::lower_bound(
      members.begin(), members.end(), key, [](const member& m, const auto& k) {
        return std::make_tuple(m.where.file.known, m.where.file.volume,
                               m.where.file.number) < k;
      });
  return at != members.end() && same_file(at->where.file, id);
}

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

std::string_view write_test_name(test_name of, char* to) {
  const std::string_view suffix = of.answer ? ".out" : ".in";
  to[0] = '.';
  char* end = std::to_chars(to + 1, to + kNameMax - suffix.size() - 1, of.test).ptr;
  end = std::copy(suffix.begin(), suffix.end(), end);
  *end = '\0';
  return {to, static_cast<std::size_t>(end - to)};
}

void look_at_folder() { look(false, {}); }

std::int64_t highest_test_named() { return highest; }

two_names one_file_of(std::int64_t k) {
  static char name[kNameMax];
  static char other[kNameMax];
  const auto at =
      std::lower_bound(pairs.begin(), pairs.end(), k,
                       [](const pair_found& p, std::int64_t t) { return p.test < t; });
  if (at == pairs.end() || at->test != k) {
    return {};
  }
  return {write_test_name(at->name, name), write_test_name(at->other, other),
          at->other.test != k};
}

two_names one_file_with(std::int64_t k, const output& f) {
  const bool every_name = f.facts.more_names || f.facts.mounted;
  // A file this run just made at the end of a link is new: only a link made
  // to it since by another's hand can lead there too.
  const bool unseen =
      !f.created && (!is_member(f.facts.id) || (every_name && !every_name_seen));
  const bool changed = folder_changed();
  seen_changed = seen_changed || changed;
  if (changed || unseen) {
    look(every_name || every_name_seen, f.facts.id);
  }
  return one_file_of(k);
}

bool changed_since_first_look() {
  seen_changed = seen_changed || folder_changed();
  return seen_changed;
}

void watch_for(std::int64_t k) { watch_folder(k <= highest || !members.empty()); }

}  // namespace rungen
